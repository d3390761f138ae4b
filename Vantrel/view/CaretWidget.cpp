#include "Vantrel/view/CaretWidget.hpp"

#include <QPainter>

namespace vantrel::view {

CaretWidget::CaretWidget(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
}

void CaretWidget::setCaretColor(const QColor& color) {
  _color = color;
  update();
}

void CaretWidget::setCursorStyle(CursorStyle style) {
  _style = style;
  update();
}

void CaretWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF r = rect();
  switch (_style) {
  case CursorStyle::blinkUnderline:
  case CursorStyle::steadyUnderline:
    painter.fillRect(QRectF(0, r.height() - 2, r.width(), 2), _color);
    break;
  case CursorStyle::blinkBar:
  case CursorStyle::steadyBar:
    painter.fillRect(QRectF(0, 0, 2, r.height()), _color);
    break;
  default:
    painter.fillRect(r, _color);
    break;
  }
}

} // namespace vantrel::view
