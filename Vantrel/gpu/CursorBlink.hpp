// The redraw hand-back and the caret's blink, shared by the drawing thread and the main
// thread through one lock: a frame skipped while another was in flight (or without a target)
// is redrawn through the callback once drawing can go on, and a blinking cursor's phase flips
// on a main-thread timer whose ticks ask for a frame.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

class QTimer;

namespace vantrel::gpu {

class RedrawState {
public:
  // Once, by the view that owns the renderer; a second time stops the process.
  void configure(std::function<void()> callback);
  bool pendingRedraw() const;
  void setPendingRedraw();
  bool cursorBlinkOn() const;
  void setCursorBlinkOn(bool on);
  bool cursorBlinkWanted() const;
  // False when the value was already set. Clearing it also shows the caret.
  bool setCursorBlinkWanted(bool wanted);
  void flipCursorBlink();
  // Clears the pending flag and calls the callback when it was set.
  void fireIfPending();
  // Calls the callback, outside the lock, when there is one.
  void requestRedraw();

private:
  mutable std::mutex _lock;
  bool _pending = false;
  bool _blinkOn = true;
  bool _blinkWanted = false;
  bool _configured = false;
  std::function<void()> _callback;
};

// Lives on the main thread. The renderer hands it each frame's wish through
// `GlTerminalRenderer::updateCursorBlinkWanted`; a wish that is stale when the main thread
// gets to it is dropped.
class CursorBlinkController {
public:
  // interval: the half-period in seconds, above 0 (anything else stops the process).
  CursorBlinkController(std::shared_ptr<RedrawState> state, double interval);
  ~CursorBlinkController();
  CursorBlinkController(const CursorBlinkController&) = delete;
  CursorBlinkController& operator=(const CursorBlinkController&) = delete;

  void setBlinkWanted(bool wanted);
  void stop();
  // After user input: the caret shows for a full interval again.
  void resetPhase();
  bool running() const;

private:
  std::shared_ptr<RedrawState> _state;
  double _interval;
  std::unique_ptr<QTimer> _timer;
};

} // namespace vantrel::gpu
