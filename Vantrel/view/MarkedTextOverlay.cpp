/*
 * Draws an input method's unfinished text in a child widget above the terminal. Its show method
 * stores the text and cell metrics and sizes the widget from an estimated line count; painting
 * then splits the text into graphemes again and places them cell by cell, wrapping at the right
 * edge.
 */
#include "Vantrel/view/MarkedTextOverlay.hpp"

#include <QPainter>
#include <QTextBoundaryFinder>
#include <cmath>

namespace vantrel::view {

namespace {

constexpr double inset = 4;

QStringList graphemes(const QString& text) {
  QStringList out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (finder.toNextBoundary() != -1) {
    const qsizetype end = finder.position();
    out.append(text.mid(start, end - start));
    start = end;
  }
  return out;
}

} // namespace

MarkedTextOverlay::MarkedTextOverlay(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Areas without a painted cell, such as the space before the caret on the first line, keep
  // showing the terminal beneath.
  setAttribute(Qt::WA_NoSystemBackground);
  hide();
}

void MarkedTextOverlay::show(const QString& text, const QFont& font, QColor foreground,
                             QColor background, QRectF caret, double cellWidth, double viewWidth) {
  _text = text;
  _font = font;
  _foreground = foreground;
  _background = background;
  // The lower bound of 1 keeps the divisions by cell width below from dividing by zero.
  _cellWidth = std::max(cellWidth, 1.0);
  _cellHeight = std::max(caret.height(), 1.0);
  const double width = std::max(viewWidth - 2 * inset, _cellWidth);
  _columns = std::max(1, static_cast<int>(width / _cellWidth));
  _firstColumnX = std::max(caret.x() - inset, 0.0);
  const int firstLineColumns =
      std::max(0, _columns - static_cast<int>(std::floor(_firstColumnX / _cellWidth)));
  const int count = static_cast<int>(graphemes(text).size());
  // The division rounds up: with 10 columns, 3 of them free on the first line, 15 graphemes give 1
  // + (12 + 9) / 10 = 3 lines.
  const int lines =
      count <= firstLineColumns ? 1 : 1 + (count - firstLineColumns + _columns - 1) / _columns;
  setGeometry(QRectF(inset, caret.y(), width, _cellHeight * lines).toAlignedRect());
  raise();
  QWidget::show();
  update();
}

void MarkedTextOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(_font);
  double x = _firstColumnX;
  double y = 0;
  const double right = _columns * _cellWidth;
  for (const QString& g : graphemes(_text)) {
    // The half-unit tolerance stops small rounding errors in x from wrapping the last cell of a
    // line too early.
    if (x + _cellWidth > right + 0.5) {
      x = 0;
      y += _cellHeight;
    }
    const QRectF cell(x, y, _cellWidth, _cellHeight);
    painter.fillRect(cell, _background);
    painter.setPen(_foreground);
    painter.drawText(cell, Qt::AlignLeft | Qt::AlignVCenter, g);
    QPen underline(_foreground);
    underline.setWidthF(1);
    painter.setPen(underline);
    painter.drawLine(QPointF(x, y + _cellHeight - 1), QPointF(x + _cellWidth, y + _cellHeight - 1));
    x += _cellWidth;
  }
}

} // namespace vantrel::view
