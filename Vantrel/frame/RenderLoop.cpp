// The render thread's wake-up protocol.
#include "Vantrel/frame/RenderLoop.hpp"

#include "Vantrel/core/sync/ThreadName.hpp"

namespace vantrel {

RenderLoop::~RenderLoop() {
  stop();
  if (_thread.joinable()) {
    if (_thread.get_id() == std::this_thread::get_id()) {
      _thread.detach(); // the last owner let go inside a pass; the thread ends on its own
    } else {
      _thread.join();
    }
  }
}

void RenderLoop::start() {
  std::lock_guard guard(_control);
  if (_hasThread || _stopped) return;
  _hasThread = true;
  _thread = std::thread([this] { run(); });
  _threadId = _thread.get_id();
}

void RenderLoop::signal() {
  {
    std::lock_guard guard(_control);
    _counters.signals += 1;
    if (_stopped) return;
    if (_pending) {
      _counters.coalesced += 1;
      return;
    }
    _pending = true;
  }
  // Released only when pending goes from false to true, and pending is cleared only after the
  // thread took the wake-up: the count never exceeds one.
  _semaphore.release();
}

void RenderLoop::run() {
  setCurrentThreadName("vantrel-render");
  _semaphore.acquire();
  std::unique_lock control(_control);
  while (!_stopped) {
    _pending = false;
    _counters.frames += 1;
    control.unlock();
    {
      std::lock_guard frame(_frameLock);
      control.lock();
      const bool stopped = _stopped;
      control.unlock();
      if (stopped) return;
      _onRender();
    }
    _semaphore.acquire();
    control.lock();
  }
}

void RenderLoop::stop() {
  bool onRenderThread = false;
  bool wake = false;
  {
    std::lock_guard guard(_control);
    if (_stopped) return;
    // With a pass pending the thread already holds or is about to take a wake-up and will see
    // the stop; otherwise the semaphore is empty and one release wakes it.
    wake = !_pending;
    _pending = false;
    _stopped = true;
    onRenderThread = _hasThread && std::this_thread::get_id() == _threadId;
  }
  if (wake) _semaphore.release();
  if (!onRenderThread) {
    { std::lock_guard frame(_frameLock); } // waits for a pass in progress
    if (_thread.joinable()) _thread.join();
  }
  std::lock_guard guard(_control);
  _hasThread = false;
}

bool RenderLoop::isRunning() const {
  std::lock_guard guard(_control);
  return _hasThread && !_stopped;
}

RenderLoopCounters RenderLoop::counters() const {
  std::lock_guard guard(_control);
  return _counters;
}

void RenderLoop::resetCounters() {
  std::lock_guard guard(_control);
  _counters = {};
}

} // namespace vantrel
