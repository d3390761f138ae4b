/*
 * Keeps the caret's blink state behind a lock and flips it from a timer. RedrawState holds the
 * flags and the redraw callback; the controller owns the timer, which exists just while blinking
 * runs, and each tick flips the state and asks for a redraw.
 */
#include "Vantrel/gpu/CursorBlink.hpp"

#include <QTimer>
#include <cstdlib>

namespace vantrel::gpu {

// May be called once; a second call aborts the program.
void RedrawState::configure(std::function<void()> callback) {
  std::lock_guard lock(_lock);
  if (_configured) std::abort();
  _configured = true;
  _callback = std::move(callback);
}

bool RedrawState::pendingRedraw() const {
  std::lock_guard lock(_lock);
  return _pending;
}

void RedrawState::setPendingRedraw() {
  std::lock_guard lock(_lock);
  _pending = true;
}

bool RedrawState::cursorBlinkOn() const {
  std::lock_guard lock(_lock);
  return _blinkOn;
}

void RedrawState::setCursorBlinkOn(bool on) {
  std::lock_guard lock(_lock);
  _blinkOn = on;
}

bool RedrawState::cursorBlinkWanted() const {
  std::lock_guard lock(_lock);
  return _blinkWanted;
}

bool RedrawState::setCursorBlinkWanted(bool wanted) {
  std::lock_guard lock(_lock);
  if (_blinkWanted == wanted) return false;
  _blinkWanted = wanted;
  // Switching blinking off in the dark phase would otherwise leave the caret hidden.
  if (!wanted) _blinkOn = true;
  return true;
}

void RedrawState::flipCursorBlink() {
  std::lock_guard lock(_lock);
  _blinkOn = !_blinkOn;
}

void RedrawState::fireIfPending() {
  std::function<void()> callback;
  {
    std::lock_guard lock(_lock);
    if (!_pending) return;
    _pending = false;
    // Copied under the lock but called after it is released, because a callback that uses this
    // object would deadlock on the held mutex.
    callback = _callback;
  }
  if (callback) callback();
}

void RedrawState::requestRedraw() {
  std::function<void()> callback;
  {
    std::lock_guard lock(_lock);
    callback = _callback;
  }
  if (callback) callback();
}

CursorBlinkController::CursorBlinkController(std::shared_ptr<RedrawState> state, double interval)
    : _state(std::move(state)), _interval(interval) {
  // Written this way round so that NaN is rejected too.
  if (!(interval > 0)) std::abort();
}

// The timer goes with the controller, so no tick outlives it.
CursorBlinkController::~CursorBlinkController() = default;

bool CursorBlinkController::running() const {
  return _timer != nullptr;
}

void CursorBlinkController::setBlinkWanted(bool wanted) {
  // A later frame may have changed its mind since this was asked.
  if (_state->cursorBlinkWanted() != wanted) return;
  if (!wanted) {
    stop();
    return;
  }
  if (_timer) return;
  _state->setCursorBlinkOn(true);
  _timer = std::make_unique<QTimer>();
  // The interval is in seconds: 0.5 becomes 500 ms, and fractions of a millisecond are cut off.
  _timer->setInterval(static_cast<int>(_interval * 1000));
  QObject::connect(_timer.get(), &QTimer::timeout, [state = _state] {
    state->flipCursorBlink();
    state->requestRedraw();
  });
  _timer->start();
}

void CursorBlinkController::stop() {
  _timer.reset();
  // A caret that stops blinking is left visible.
  _state->setCursorBlinkOn(true);
}

void CursorBlinkController::resetPhase() {
  if (!_state->cursorBlinkWanted()) return;
  // The old timer has to go first, or setBlinkWanted would return early and the phase would not
  // restart.
  _timer.reset();
  _state->setCursorBlinkOn(true);
  _state->requestRedraw();
  setBlinkWanted(true);
}

} // namespace vantrel::gpu
