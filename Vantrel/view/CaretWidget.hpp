// The caret: a child widget one cell in size that the frame tick moves onto the cursor cell.
// It draws the cursor style (block, underline or bar), the character under a block caret in
// the caret text colour, and a hollow frame while the view has no focus. Blinking fades the
// widget's own paint in and out, so a blink step repaints only the caret's rectangle.
#pragma once

#include "Vantrel/core/terminal/TerminalOptions.hpp"
#include "Vantrel/frame/TerminalSnapshot.hpp"

#include <QColor>
#include <QFont>
#include <QWidget>

class QTimer;
class QVariantAnimation;

namespace vantrel::view {

class CaretWidget final : public QWidget {
  Q_OBJECT
public:
  // One fade out or in; a whole blink cycle is twice this.
  static constexpr int blinkHalfPeriodMs = 700;

  explicit CaretWidget(QWidget* parent);
  void setCaretColor(const QColor& color);
  QColor caretColor() const { return _color; }
  void setCursorStyle(CursorStyle style);
  CursorStyle cursorStyle() const { return _style; }
  // The cursor cell of the latest frame and the font to draw its character with.
  void setRenderData(const CaretRenderData& data, const QFont& font);
  QString character() const { return _character; }
  QColor textColor() const { return _textColor; }

  // The view's focus; without it the caret is hollow and still.
  void setFocused(bool focused);
  bool focused() const { return _focused; }
  // False: the caret draws and blinks as focused whatever the view's focus.
  void setTracksFocus(bool on);
  bool tracksFocus() const { return _tracksFocus; }
  bool drawsFocused() const { return !_tracksFocus || _focused; }

  // Applies the style and focus to the blink and repaints.
  void updateCursorStyle();
  void startBlinkAnimation(bool focused);
  // Keeps the caret solid for one half period, then blinks on.
  void restartBlinkAfterInput();
  bool blinking() const;
  double opacity() const { return _opacity; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  bool blinkingStyle() const;
  void setOpacity(double opacity);

  QColor _color{Qt::gray};
  QColor _textColor{Qt::black};
  QString _character;
  QFont _font;
  CursorStyle _style = CursorStyle::blinkBlock;
  bool _focused = false;
  bool _tracksFocus = true;
  double _opacity = 1;
  QVariantAnimation* _blink;
  QTimer* _resume;
};

} // namespace vantrel::view
