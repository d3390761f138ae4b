/*
 * Paints the caret over its cell and takes its blink phase from a clock rather than by counting
 * timer ticks. Style and focus changes go through updateCursorStyle, which stops the blink and
 * starts it again only for a blinking style drawn as focused. From then on blinkStep works out the
 * phase, sets the opacity and arms the timer for its own next call. paintEvent draws underlay,
 * shape and character from the stored state.
 */
#include "Vantrel/view/CaretWidget.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QTimer>
#include <chrono>
#include <cmath>

namespace vantrel::view {

namespace {

constexpr std::int64_t stepNs =
    std::int64_t{CaretWidget::blinkHalfPeriodMs} * 1'000'000 / CaretWidget::blinkStepsPerFade;

} // namespace

CaretWidget::BlinkPhase CaretWidget::blinkPhase(std::int64_t elapsed) {
  if (elapsed < 0) return {1, -elapsed + stepNs}; // the first step shows it in full as well
  // Ease-in on each half: the fade starts slowly and ends fast, then plays back.
  const std::int64_t steps = 2 * blinkStepsPerFade;
  // With one step per fade stepNs is 700,000,000: at 1,000,000,000 ns k is 1, so the opacity is 0
  // and the next change is 400,000,000 ns away.
  const std::int64_t k = (elapsed / stepNs) % steps;
  const std::int64_t fromEnd = k <= blinkStepsPerFade ? k : steps - k;
  const double t = static_cast<double>(fromEnd) / blinkStepsPerFade;
  return {1 - t * t, stepNs - elapsed % stepNs};
}

CaretWidget::CaretWidget(QWidget* parent)
    : QWidget(parent), _clock([] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
      }),
      _blink(new QTimer(this)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  _blink->setSingleShot(true);
  connect(_blink, &QTimer::timeout, this, [this] { blinkStep(); });
}

void CaretWidget::setUnderlay(QImage pixels) {
  _underlay = std::move(pixels);
  // Opaque lets Qt skip painting what lies under the widget, which works only while the underlay
  // fills it in; without one the parent must show through.
  setAttribute(Qt::WA_OpaquePaintEvent, !_underlay.isNull());
  update();
}

void CaretWidget::moveEvent(QMoveEvent*) {
  setUnderlay({});
}

void CaretWidget::resizeEvent(QResizeEvent*) {
  setUnderlay({});
}

void CaretWidget::setClock(std::function<std::uint64_t()> clock) {
  _clock = std::move(clock);
}

void CaretWidget::setCaretColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  update();
}

void CaretWidget::setCursorStyle(CursorStyle style) {
  _style = style;
  updateCursorStyle();
}

void CaretWidget::setRenderData(const CaretRenderData& data, const QFont& font) {
  // Invisible text, and blinking text in its off phase, becomes a space, which paintEvent skips,
  // leaving a plain block.
  const bool hidden =
      (data.cellAttribute.style.rawValue & CharacterStyle::invisible) ||
      ((data.cellAttribute.style.rawValue & CharacterStyle::blink) && !data.textBlinkVisible);
  QString character = hidden ? QStringLiteral(" ") : QString::fromStdString(data.character);
  const QColor text = QColor::fromRgbF(data.textColor.red, data.textColor.green,
                                       data.textColor.blue, data.textColor.alpha);
  // Comes before the early return, since the caret colour can change while the rest stays the
  // same.
  setCaretColor(QColor::fromRgbF(data.cursorColor.red, data.cursorColor.green,
                                 data.cursorColor.blue, data.cursorColor.alpha));
  if (character == _character && text == _textColor && font == _font) return;
  _character = std::move(character);
  _textColor = text;
  _font = font;
  update();
}

void CaretWidget::setFocused(bool focused) {
  if (focused == _focused) return;
  _focused = focused;
  updateCursorStyle();
}

void CaretWidget::setTracksFocus(bool on) {
  _tracksFocus = on;
  updateCursorStyle();
}

bool CaretWidget::blinkingStyle() const {
  return _style == CursorStyle::blinkBlock || _style == CursorStyle::blinkUnderline ||
         _style == CursorStyle::blinkBar;
}

bool CaretWidget::blinking() const {
  return _blinkWanted;
}

void CaretWidget::setOpacity(double opacity) {
  if (opacity == _opacity) return;
  _opacity = opacity;
  update();
}

void CaretWidget::startBlinkAt(std::uint64_t start) {
  _blinkWanted = true;
  _blinkStart = start;
  blinkStep();
}

void CaretWidget::stopBlink() {
  _blinkWanted = false;
  _blink->stop();
  setOpacity(1);
}

void CaretWidget::blinkStep() {
  _blink->stop();
  // No timer is armed here, so the blink rests while hidden; showEvent calls back in and the kept
  // _blinkStart gives the current phase.
  if (!_blinkWanted || !isVisible()) {
    setOpacity(1);
    return;
  }
  // A start in the future wraps in the unsigned subtraction, and the cast turns it into the
  // negative elapsed time blinkPhase expects.
  const BlinkPhase phase = blinkPhase(static_cast<std::int64_t>(_clock() - _blinkStart));
  setOpacity(phase.opacity);
  // Rounded up, so the timer never fires just before the phase point it waits for.
  _blink->start(static_cast<int>((phase.untilChange + 999'999) / 1'000'000));
}

void CaretWidget::showEvent(QShowEvent*) {
  if (_blinkWanted) blinkStep();
}

void CaretWidget::hideEvent(QHideEvent*) {
  // Nothing to draw while hidden; the phase goes on by the clock.
  _blink->stop();
}

void CaretWidget::startBlinkAnimation(bool focused) {
  stopBlink();
  if (focused) startBlinkAt(_clock());
}

void CaretWidget::updateCursorStyle() {
  if (blinkingStyle()) {
    startBlinkAnimation(drawsFocused());
  } else {
    stopBlink();
  }
  update();
}

// With one step per fade the added offset comes to 0, so the blink starts now and its first step
// is the solid 700 ms.
void CaretWidget::restartBlinkAfterInput() {
  if (!drawsFocused() || !blinkingStyle()) return;
  stopBlink();
  // The first step after the start shows it in full too: it ends the solid half period.
  startBlinkAt(_clock() + std::uint64_t{blinkHalfPeriodMs} * 1'000'000 -
               static_cast<std::uint64_t>(stepNs));
}

void CaretWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF r = rect();
  if (!_underlay.isNull()) {
    // Source replaces the pixels, alpha included, instead of blending, so nothing of the previous
    // step's caret remains.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QPointF(0, 0), _underlay);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  // Drawn before _opacity is applied, and in the same form whatever the cursor style.
  if (!drawsFocused()) {
    // Half of a 3-pixel stroke lies outside the widget: a 1.5-pixel frame.
    painter.setPen(QPen(_color, 3));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(r);
    return;
  }
  painter.setOpacity(_opacity);
  switch (_style) {
  case CursorStyle::blinkUnderline:
  case CursorStyle::steadyUnderline:
    painter.fillRect(QRectF(0, r.height() - 2, r.width(), 2), _color);
    return;
  case CursorStyle::blinkBar:
  case CursorStyle::steadyBar:
    painter.fillRect(QRectF(0, 0, 2, r.height()), _color);
    return;
  default:
    painter.fillRect(r, _color);
    break;
  }
  if (_character.trimmed().isEmpty()) return;
  const QFontMetricsF metrics(_font);
  // Centres the text in the spare height, measured up from the bottom: with height 20, ascent 12,
  // descent 4 and no leading, used is 16 and fromBottom 2 + 4, so the baseline is at 14. A cell
  // shorter than the text has no spare.
  const double used = std::ceil(metrics.ascent() + metrics.descent() + metrics.leading());
  const double fromBottom = std::floor(std::max(r.height() - used, 0.0) * 0.5) +
                            std::ceil(metrics.descent() + metrics.leading());
  const double advance = metrics.horizontalAdvance(_character);
  // A character at least as wide as the cell starts at the left edge; any excess is cut off on the
  // right.
  const double x = advance < r.width() ? (r.width() - advance) / 2 : 0;
  painter.setFont(_font);
  painter.setPen(_textColor);
  painter.drawText(QPointF(std::round(x), std::round(r.height() - fromBottom)), _character);
}

} // namespace vantrel::view
