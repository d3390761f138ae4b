// The caret: a child widget one cell in size that the frame tick moves onto the cursor cell.
// It draws the cursor style (block, underline or bar), the character under a block caret in
// the caret text colour, and a hollow frame while the view has no focus. Blinking fades the
// widget's own paint out and in through a few steps, each a single-shot timer set for the
// next phase point, so a blinking caret repaints only its rectangle a few times a second
// and an idle view does no other work.
#pragma once

#include "Vantrel/core/terminal/TerminalOptions.hpp"
#include "Vantrel/frame/TerminalSnapshot.hpp"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <functional>

class QTimer;

namespace vantrel::view {

class CaretWidget final : public QWidget {
  Q_OBJECT
public:
  // One fade out or in; a whole blink cycle is twice this.
  static constexpr int blinkHalfPeriodMs = 700;
  // Each fade is drawn in this many steps. Every step repaints the row under the caret, so
  // one: the caret turns off and on at the half periods, which keeps an idle focused view
  // near one frame a second.
  static constexpr int blinkStepsPerFade = 1;

  // Where a blink that started `elapsed` ns ago stands (negative: not yet started, shown in
  // full): the opacity to draw and the ns until the next phase point that changes it.
  struct BlinkPhase {
    double opacity = 1;
    std::int64_t untilChange = 0;
  };
  static BlinkPhase blinkPhase(std::int64_t elapsed);

  explicit CaretWidget(QWidget* parent);
  // Monotonic nanoseconds; the blink's phase is read from it.
  void setClock(std::function<std::uint64_t()> clock);
  // The colour until the next frame, which brings the frame's caret colour.
  void setCaretColor(const QColor& color);
  QColor caretColor() const { return _color; }
  void setCursorStyle(CursorStyle style);
  CursorStyle cursorStyle() const { return _style; }
  // The cursor cell and caret colour of the latest frame, and the font to draw its character
  // with.
  void setRenderData(const CaretRenderData& data, const QFont& font);
  QString character() const { return _character; }
  // The terminal's own pixels under the caret, drawn by the view with its last paint of this
  // cell: with them the caret paints itself whole, so a blink step leaves the terminal alone.
  // A move or resize forgets them until the view paints the cell again. A null image: none.
  void setUnderlay(QImage pixels);
  bool hasUnderlay() const { return !_underlay.isNull(); }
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
  // Keeps the caret solid for one half period from now, then blinks on.
  void restartBlinkAfterInput();
  bool blinking() const;
  double opacity() const { return _opacity; }
  // The blink timer's step: draws the phase the clock is in and sets the timer for the next
  // change.
  void blinkStep();

protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  bool blinkingStyle() const;
  void setOpacity(double opacity);
  // Blinking from `start` (clock time), while shown; solid otherwise.
  void startBlinkAt(std::uint64_t start);
  void stopBlink();

  QColor _color{Qt::gray};
  QColor _textColor{Qt::black};
  QString _character;
  QFont _font;
  QImage _underlay;
  CursorStyle _style = CursorStyle::blinkBlock;
  bool _focused = false;
  bool _tracksFocus = true;
  double _opacity = 1;
  bool _blinkWanted = false;
  std::uint64_t _blinkStart = 0;
  std::function<std::uint64_t()> _clock;
  QTimer* _blink;
};

} // namespace vantrel::view
