// The timer and manual tick sources.
#include "Vantrel/frame/FrameTickSource.hpp"

#include "Vantrel/core/sync/ThreadName.hpp"

namespace vantrel {

// Raises displayLinkTick on a frame signal, either from a timer thread or by hand. The timer's
// thread starts with the object but waits until resume; _running and _invalidated are guarded by
// _lock, and changes to them notify _changed so that run reacts before the period ends. invalidate
// joins that thread, so it must be called from a different one. The manual source has neither
// thread nor lock.
TimerTickSource::TimerTickSource(std::shared_ptr<FrameDriverSignal> signal,
                                 std::chrono::nanoseconds period)
    : _signal(std::move(signal)), _period(period) {
  _thread = std::thread([this] { run(); });
}

TimerTickSource::~TimerTickSource() {
  invalidate();
}

bool TimerTickSource::resume() {
  std::lock_guard guard(_lock);
  if (_invalidated) return false;
  _running = true;
  _changed.notify_all();
  return true;
}

void TimerTickSource::pause() {
  std::lock_guard guard(_lock);
  _running = false;
  _changed.notify_all();
}

void TimerTickSource::invalidate() {
  {
    std::lock_guard guard(_lock);
    _invalidated = true;
    _running = false;
    _changed.notify_all();
  }
  // Joined outside the lock, which run needs to leave its wait. The joinable check lets the
  // destructor repeat an earlier invalidate.
  if (_thread.joinable()) _thread.join();
}

void TimerTickSource::run() {
  setCurrentThreadName("vantrel-frame-timer");
  std::unique_lock guard(_lock);
  auto next = std::chrono::steady_clock::now() + _period;
  while (!_invalidated) {
    if (!_running) {
      _changed.wait(guard, [&] { return _invalidated || _running; });
      // Restarted after a pause, so the first tick comes a full period after resume and not at an
      // old deadline.
      next = std::chrono::steady_clock::now() + _period;
      continue;
    }
    // True means paused or invalidated, which the loop sorts out; false means the deadline passed
    // and a tick is due.
    if (_changed.wait_until(guard, next, [&] { return _invalidated || !_running; })) continue;
    // Paced to the period, never catching up on missed refreshes.
    next = std::max(next + _period, std::chrono::steady_clock::now());
    // Released while signalling, so pause and resume need not wait for the delivery to be posted.
    guard.unlock();
    _signal->signal(FrameEvents::displayLinkTick);
    guard.lock();
  }
}

bool ManualTickSource::resume() {
  if (_invalidated || _failResume) return false;
  // Only real changes of state count: a second resume in a row leaves _startCount alone.
  if (!_running) {
    _running = true;
    _startCount += 1;
  }
  return true;
}

void ManualTickSource::pause() {
  if (_running) {
    _running = false;
    _stopCount += 1;
  }
}

void ManualTickSource::invalidate() {
  // Counts a stop only if the source was running; afterwards resume refuses and fire returns
  // false.
  pause();
  _invalidated = true;
}

bool ManualTickSource::fire() {
  if (!_running) return false;
  _signal->signal(FrameEvents::displayLinkTick);
  return true;
}

} // namespace vantrel
