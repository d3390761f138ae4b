// Text an input method is still composing, drawn over the terminal from the caret cell on in
// that cell's colours, one cell per character; continuation lines start at the view's left edge.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace vantrel::view {

class MarkedTextOverlay final : public QWidget {
  Q_OBJECT
public:
  explicit MarkedTextOverlay(QWidget* parent);
  // Lays the text out from the caret rectangle within a view of the given width.
  void show(const QString& text, const QFont& font, QColor foreground, QColor background,
            QRectF caret, double cellWidth, double viewWidth);
  QString text() const { return _text; }
  QColor foreground() const { return _foreground; }
  QColor background() const { return _background; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QString _text;
  QFont _font;
  QColor _foreground;
  QColor _background;
  double _cellWidth = 1;
  double _cellHeight = 1;
  double _firstColumnX = 0;
  int _columns = 1;
};

} // namespace vantrel::view
