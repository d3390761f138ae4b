// The caret: a child widget one cell in size that the frame tick moves onto the cursor cell.
#pragma once

#include "Vantrel/core/terminal/TerminalOptions.hpp"

#include <QColor>
#include <QWidget>

namespace vantrel::view {

class CaretWidget final : public QWidget {
  Q_OBJECT
public:
  explicit CaretWidget(QWidget* parent);
  void setCaretColor(const QColor& color);
  QColor caretColor() const { return _color; }
  void setCursorStyle(CursorStyle style);
  CursorStyle cursorStyle() const { return _style; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QColor _color{Qt::gray};
  CursorStyle _style = CursorStyle::blinkBlock;
};

} // namespace vantrel::view
