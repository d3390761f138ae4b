// The view's scrolling: the scroll position and thumb, scrolling to a row, by lines and by
// pages, the scrollback size, and the legacy and overlay scrollers.
#include "Vantrel/view/CaretWidget.hpp"
#include "Vantrel/view/TerminalView.hpp"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace vantrel {

using namespace view;

namespace {

// The caller holds the terminal lock. With 200 lines and 50 rows the span is 150, so a top row of
// 75 gives 0.5. The test for a top row of zero or less comes before the division, so a buffer
// shorter than the screen returns 0 and a zero span is never a divisor.
double scrollPositionLocked(Terminal& terminal) {
  if (terminal.isCurrentBufferAlternate()) return 0;
  const Buffer& buffer = terminal.buffer();
  const std::int64_t span = buffer.lines().count() - terminal.rows();
  if (buffer.yDisp() <= 0) return 0;
  if (buffer.yDisp() >= span) return 1;
  return static_cast<double>(buffer.yDisp()) / static_cast<double>(span);
}

} // namespace

// The highest row that can be the top of the screen, which is also the row that follows new
// output: 200 lines in 50 rows give 150. The floor of 0 covers a buffer with fewer lines than rows
// and keeps the clamps that use this as an upper bound valid. Call it with the terminal lock held.
std::int64_t TerminalView::maxScrollLocked() const {
  return std::max<std::int64_t>(_terminal->buffer().lines().count() - _terminal->rows(), 0);
}

double TerminalView::scrollPosition() {
  return _terminal->terminalLock().with([&] { return scrollPositionLocked(*_terminal); });
}

// The share of the buffer that fits on the screen: 50 rows of 1000 lines give 0.05. The floor of
// 0.01 keeps a thumb for very long buffers, so 50 rows of 10000 lines give 0.01 and not 0.005.
double TerminalView::scrollThumbsize() {
  return _terminal->terminalLock().with([&]() -> double {
    if (_terminal->isCurrentBufferAlternate()) return 0;
    const auto count = _terminal->buffer().lines().count();
    if (count <= 0) return 1;
    return std::max(static_cast<double>(_terminal->rows()) / static_cast<double>(count), 0.01);
  });
}

bool TerminalView::canScroll() {
  return _terminal->terminalLock().with([&] {
    return !_terminal->isCurrentBufferAlternate() && _terminal->buffer().hasScrollback() &&
           _terminal->rows() < _terminal->buffer().lines().count();
  });
}

// The move happens under the terminal lock, but the mailbox, the host and the scroller are handled
// after its release. The position is taken inside the lock, so the host hears the value that
// belongs to this move.
void TerminalView::scrollTo(std::int64_t row, bool notifyAccessibility) {
  bool moved = false;
  double position = 0;
  _terminal->terminalLock().with([&] {
    Buffer& buffer = _terminal->buffer();
    const std::int64_t maxScroll = maxScrollLocked();
    row = std::clamp<std::int64_t>(row, 0, maxScroll);
    // Resting on the last possible row ends user scrolling; any row above it starts it. With a
    // maximum of 150, row 149 sets the flag and row 150 clears it, in the view and the terminal
    // alike, even when the row does not change.
    _userScrolling = row < maxScroll;
    _terminal->setUserScrolling(_userScrolling);
    if (row != buffer.yDisp() && buffer.yDisp() >= 0) {
      buffer.setYDisp(row);
      markWholeScreenLocked();
      moved = true;
    }
    position = scrollPositionLocked(*_terminal);
  });
  if (!moved) return;
  // Written on each move, false as well as true, so an earlier quiet scroll does not silence a
  // later one.
  _renderOwner->mailbox().with(
      [&](auto& box) { box.suppressAccessibility = !notifyAccessibility; });
  signalDirty();
  withHost([&](TerminalViewDelegate& host) { host.scrolled(*this, position); });
  requestScrollerUpdate();
  showOverlayScroller();
}

// Each scroll brings the overlay scroller back at full opacity and starts its hide timer, except
// while the slider is held. It reaches the terminal lock through canScroll(), so scrollTo() calls
// it after its own locked block.
void TerminalView::showOverlayScroller() {
  // With nothing to scroll it is never shown: the next frame's scroller state would take it
  // away at once.
  if (_scrollerStyle != ScrollerStyle::overlay || !_scroller || !canScroll()) return;
  // Stopped before the opacity is set, or a fade still running would go on lowering it.
  _overlayFade->stop();
  _overlayOpacity->setOpacity(1);
  _scroller->show();
  _scroller->raise();
  if (!_scroller->isSliderDown()) _overlayHideTimer->start();
}

void TerminalView::hideOverlayScroller(bool animated) {
  _overlayHideTimer->stop();
  if (_scrollerStyle != ScrollerStyle::overlay || !_scroller) return;
  // A slider being dragged must not vanish under the pointer, so the timer is started again and
  // the scroller stays.
  if (_scroller->isSliderDown()) {
    _overlayHideTimer->start();
    return;
  }
  _overlayFade->stop();
  if (!animated || _scroller->isHidden()) {
    _scroller->hide();
    _overlayOpacity->setOpacity(1);
    return;
  }
  // The fade starts from the opacity shown now, so one that was cut off at 0.4 goes on from there
  // without a jump back to full.
  _overlayFade->setStartValue(_overlayOpacity->opacity());
  _overlayFade->start();
}

// Maps a fraction to a top row, rounding down: 0.5 of a maximum of 151 gives row 75. Infinities
// and NaN are turned away first, because the clamp lets NaN through and converting it to an
// integer is undefined.
void TerminalView::scrollToPosition(double position) {
  if (!std::isfinite(position)) return;
  position = std::clamp(position, 0.0, 1.0);
  std::optional<std::int64_t> target;
  _terminal->terminalLock().with([&] {
    const std::int64_t maxScroll = maxScrollLocked();
    const auto row = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(position * static_cast<double>(maxScroll)), 0, maxScroll);
    // An unchanged row needs only the user scrolling flag refreshed. A new row is kept until the
    // lock is released, and scrollTo() then clamps it again against the buffer as it is by that
    // time.
    if (row != _terminal->buffer().yDisp()) {
      target = row;
    } else {
      _userScrolling = row < maxScroll;
      _terminal->setUserScrolling(_userScrolling);
    }
  });
  if (target) scrollTo(*target, true);
}

void TerminalView::scrollUp(std::int64_t lines) {
  const std::int64_t yDisp =
      _terminal->terminalLock().with([&] { return _terminal->buffer().yDisp(); });
  scrollTo(std::max<std::int64_t>(yDisp - lines, 0), true);
}

// Stops at the last possible row: from row 140, 20 lines down with a maximum of 150 gives 150,
// which also ends user scrolling in scrollTo().
void TerminalView::scrollDown(std::int64_t lines) {
  const std::int64_t target = _terminal->terminalLock().with([&] {
    return std::max<std::int64_t>(std::min(maxScrollLocked(), _terminal->buffer().yDisp() + lines),
                                  0);
  });
  scrollTo(target, true);
}

// A page is the full number of rows, with no overlap: one page up from row 120 on a 50-row screen
// lands on row 70.
void TerminalView::pageBy(std::int64_t pages) {
  bool alternate = false;
  std::int64_t target = 0;
  _terminal->terminalLock().with([&] {
    alternate = _terminal->isCurrentBufferAlternate();
    target = std::clamp<std::int64_t>(_terminal->buffer().yDisp() + pages * _terminal->rows(), 0,
                                      maxScrollLocked());
  });
  // The alternate screen has no scrollback: the program gets the key.
  if (alternate) {
    // These are the xterm sequences for Page Up and Page Down. Only the sign of the page count
    // matters here, so one key is sent whatever its size.
    send(std::string_view(pages < 0 ? "\x1b[5~" : "\x1b[6~"));
    return;
  }
  scrollTo(target, true);
}

void TerminalView::pageUp() {
  pageBy(-1);
}

void TerminalView::pageDown() {
  pageBy(1);
}

void TerminalView::changeScrollback(std::optional<std::int64_t> lines) {
  _terminal->terminalLock().with([&] { _terminal->changeScrollback(lines); });
  requestScrollerUpdate();
  // The line count may have changed without any scroll, so the position is read afresh and the
  // host is told directly instead of through scrollTo().
  const double position = scrollPosition();
  withHost([&](TerminalViewDelegate& host) { host.scrolled(*this, position); });
  signalDirty();
}

void TerminalView::clearScrollback() {
  _terminal->terminalLock().with([&] {
    _terminal->clearScrollback();
    markWholeScreenLocked();
  });
  requestScrollerUpdate();
  const double position = scrollPosition();
  withHost([&](TerminalViewDelegate& host) { host.scrolled(*this, position); });
  signalDirty();
}

void TerminalView::setScrollerStyle(ScrollerStyle style) {
  const bool changed = style != _scrollerStyle;
  _scrollerStyle = style;
  // The legacy scroller stays visible, while the overlay one starts hidden and waits for
  // showOverlayScroller(). Stopping the timer and the fade below keeps a pending hide from acting
  // on the new style.
  if (_scroller) _scroller->setVisible(style == ScrollerStyle::legacy);
  if (_overlayHideTimer) _overlayHideTimer->stop();
  if (_overlayFade) {
    _overlayFade->stop();
    _overlayOpacity->setOpacity(1);
  }
  layoutScroller();
  // The size is handled again although the widget has not been resized. This waits for a real
  // change of style, a known cell size and a view with some area.
  if (changed && _cellDimension && width() > 0 && height() > 0) processSizeChange(QSizeF(size()));
}

void TerminalView::layoutScroller() {
  if (!_scroller) return;
  const int w = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  _scroller->setGeometry(width() - w, 0, w, height());
}

void TerminalView::applyScrollerState(const ScrollerState& state) {
  if (!_scroller) return;
  _applyingScroller = true;
  // The scroll bar works in whole numbers, so fractions are spread over 0 to 10000: a position of
  // 0.5 becomes 5000.
  constexpr int resolution = 10000;
  _scroller->setEnabled(state.isEnabled);
  _scroller->setRange(0, resolution);
  _scroller->setPageStep(static_cast<int>(state.knobProportion * resolution));
  _scroller->setValue(static_cast<int>(std::lround(state.doubleValue * resolution)));
  // Setting the range and value can emit Qt's change signals. The flag is up from before the first
  // setter until here, so those can be told from a user's drag.
  _applyingScroller = false;
  if (!state.isEnabled && _scrollerStyle == ScrollerStyle::overlay) hideOverlayScroller(false);
}

// Leaves a request in the render owner's mailbox and signals the view dirty; the scroller itself
// is not touched here.
void TerminalView::requestScrollerUpdate() {
  if (!_terminal) return;
  _renderOwner->mailbox().with([](auto& box) { box.updateScroller = true; });
  signalDirty();
}

void TerminalView::ensureCaretIsVisible() {
  std::optional<std::int64_t> target;
  _terminal->terminalLock().with([&] {
    // Leaves only the locked block: no scroll is made during synchronized output, but the blink
    // below is still restarted.
    if (_terminal->synchronizedOutputActive()) return;
    const Buffer& buffer = _terminal->buffer();
    const std::int64_t row = buffer.yBase() + buffer.y();
    // The caret row counts from the start of the buffer. With a base of 150 and the caret on
    // screen row 10 it is 160: a 50-row view from row 100 ends at 149, so the view returns to 150,
    // while a view from row 120 already shows it and stays.
    if (row < buffer.yDisp() || row >= buffer.yDisp() + _terminal->rows()) target = buffer.yBase();
  });
  if (target) scrollTo(*target, true);
  if (_cursorBlinkResetsOnInput && _caret) _caret->restartBlinkAfterInput();
}

} // namespace vantrel
