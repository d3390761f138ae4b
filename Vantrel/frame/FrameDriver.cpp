// Turning frame signals into main-thread ticks.
#include "Vantrel/frame/FrameDriver.hpp"

#include "Log/Log.hpp"

#include <cstdlib>

namespace vantrel {

// Turns signalled event bits into onTick calls, starting and pausing a tick source as work comes
// and goes. A delivery enters processSignalledEvents, which records dirty in _dirty and starts a
// paused source; later source ticks reach tick, which either runs onTick or counts towards a
// pause. _running is reported to the signal through setLinkRunning, because the signal holds back
// deliveries while it is set. The sink captures the driver weakly: the driver owns the signal, so
// a strong capture would make a cycle. After teardown _invalidated stays set and ticking cannot
// resume.
std::shared_ptr<FrameDriver> FrameDriver::make(std::shared_ptr<FrameDriverSignal> signal) {
  std::shared_ptr<FrameDriver> driver(new FrameDriver(signal));
  std::weak_ptr<FrameDriver> weak = driver;
  signal->configureSink([weak] {
    if (auto strong = weak.lock()) {
      strong->_counters.deliveries += 1;
      strong->processSignalledEvents();
    }
  });
  return driver;
}

FrameDriver::FrameDriver(std::shared_ptr<FrameDriverSignal> signal) : _signal(std::move(signal)) {
  Executor* main = &_signal->mainExecutor();
  _now = [main] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(main->now().time_since_epoch())
            .count());
  };
}

FrameDriver::~FrameDriver() {
  // The sink's weak pointer no longer locks at this point, so a delivery scheduled here does
  // nothing. That is why the tick source is invalidated directly below.
  _signal->requestShutdown();
  if (_tickSource) _tickSource->invalidate();
}

void FrameDriver::preconditionMain() const {
  if (!_signal->mainExecutor().isCurrent()) std::abort(); // main-thread state touched elsewhere
}

void FrameDriver::processSignalledEvents() {
  const FrameEvents taken = _signal->takePending();
  if (taken.empty()) return;
  if (taken.contains(FrameEvents::shutdown)) {
    teardown();
    return;
  }
  if (_invalidated) return;
  if (taken.contains(FrameEvents::viewUpdate) && onViewUpdate) onViewUpdate();
  if (taken.contains(FrameEvents::dirty)) {
    _dirty = true;
    // The extra tick is considered only when this call started the source. If it was already
    // running, its next refresh picks up _dirty.
    if (resumeLinkIfNeeded()) immediateTickIfDue();
  }
  if (taken.contains(FrameEvents::immediateTick)) tick(true);
  if (taken.contains(FrameEvents::displayLinkTick)) {
    // The current bits are already taken, so this call sees only newer ones. A dirty bit among
    // them is drawn by the tick below, and a shutdown makes that tick return early.
    processSignalledEvents(); // bits signalled meanwhile join this refresh
    tick(false);
  }
}

void FrameDriver::tick(bool immediate) {
  if (_invalidated) return;
  if (immediate) _counters.immediateTicks += 1;
  _counters.ticks += 1;
  if (_dirty) {
    // Cleared before the callback, so that work marked dirty while onTick runs is kept for a later
    // tick.
    _dirty = false;
    _idleTickCount = 0;
    _counters.frames += 1;
    if (onTick) onTick();
    return;
  }
  // A tick that arrives while paused must not count as idle.
  if (!_running) return;
  _idleTickCount += 1;
  _counters.idleTicks += 1;
  // A drawn frame resets the count: after seven idle ticks and one frame, eight more idle ticks
  // are needed to pause.
  if (_idleTickCount >= idleTicksBeforePause) {
    _idleTickCount = 0;
    _running = false;
    // Stopping the link on the signal also schedules delivery of bits that were waiting for the
    // next tick. With _running already false, that delivery can start the source again.
    _signal->setLinkRunning(false);
    _counters.pauses += 1;
    pauseLink();
  }
}

bool FrameDriver::resumeLinkIfNeeded() {
  if (_invalidated || !_dirty || _running || _visibilitySuspended || !_tickSource) return false;
  // _invalidated is checked again because resume runs the source's own code, which may lead back
  // into the driver.
  if (!startLink() || _invalidated) return false;
  const bool wasRunning = _running;
  _running = true;
  if (!wasRunning) _signal->setLinkRunning(true);
  _idleTickCount = 0;
  return true;
}

void FrameDriver::immediateTickIfDue() {
  const std::uint64_t now = _now();
  if (_invalidated || !_dirty || _visibilitySuspended) return;
  // Zero means no resume tick has happened yet. With the last one at 100 ms, a resume at 110 ms
  // leaves _dirty set for the source's next tick, while one at 116 ms ticks at once.
  if (_lastResumeTickUptimeNs == 0 || now - _lastResumeTickUptimeNs >= resumeTickIntervalNs) {
    _lastResumeTickUptimeNs = now;
    tick(true);
  }
}

bool FrameDriver::startLink() {
  if (_tickSource->resume()) return true;
  // A timer that fails is not replaced by another, so a source is swapped at most once before
  // dropTickSource resets the flag.
  if (_tickSourceIsFallback) return false;
  // A source that cannot start would leave the view frozen until the next attach; the timer
  // keeps it drawing instead.
  pellmoor::log::write("vantrel", "frame", pellmoor::log::Level::notice,
                       "Tick source did not start; ticking from a timer");
  _tickSource->invalidate();
  _tickSource = std::make_shared<TimerTickSource>(_signal);
  _tickSourceIsFallback = true;
  return _tickSource->resume();
}

void FrameDriver::pauseLink() {
  if (_tickSource) _tickSource->pause();
}

void FrameDriver::dropTickSource() {
  if (_tickSource) _tickSource->invalidate();
  _tickSource.reset();
  _tickSourceIsFallback = false;
}

void FrameDriver::attach(std::optional<Window> window) {
  dropTickSource();
  // If _running stayed set, resumeLinkIfNeeded would take the new source for started and never
  // resume it.
  if (_running) {
    _running = false;
    _signal->setLinkRunning(false);
  }
  if (window) {
    _windowAttached = true;
    _lastReportedVisibility = window->visible;
  } else {
    _windowAttached = false;
  }
  // There is no tick source yet, so this settles visibility and suspension without starting
  // anything. The visibility callback may shut the driver down, hence the check that follows.
  updateVisibility();
  if (!window || _invalidated) return;

  if (window->makeTickSource) _tickSource = window->makeTickSource(_signal);
  if (!_tickSource) {
    _tickSource = std::make_shared<TimerTickSource>(_signal);
    _tickSourceIsFallback = true;
  }
  // Whatever state the factory left the source in, ticks begin only through resumeLinkIfNeeded,
  // when there is work.
  _tickSource->pause();
  updateVisibility();
  resumeLinkIfNeeded();
}

void FrameDriver::setWindowVisible(bool visible) {
  _lastReportedVisibility = visible;
  updateVisibility();
}

void FrameDriver::updateVisibility() {
  // Both conditions are needed: after a detach the last report may still be true, yet the view
  // counts as invisible.
  const bool visible = _lastReportedVisibility && _windowAttached;
  if (visible != _effectivelyVisible) {
    _effectivelyVisible = visible;
    if (onVisibilityChanged) onVisibilityChanged(visible);
  }
  // With suspension disabled, a hidden window is still reported through onVisibilityChanged but
  // keeps ticking.
  const bool suspended = !visible && _visibilitySuspensionEnabled;
  const bool changed = suspended != _visibilitySuspended;
  _visibilitySuspended = suspended;
  if (suspended) {
    const bool wasRunning = _running;
    _running = false;
    if (wasRunning) {
      _signal->setLinkRunning(false);
      if (changed) pauseLink();
    }
  } else if (changed) {
    // Changes that came in during suspension left _dirty set, so becoming visible can draw them at
    // once.
    if (resumeLinkIfNeeded()) immediateTickIfDue();
  }
}

void FrameDriver::setVisibilitySuspensionEnabled(bool enabled) {
  preconditionMain();
  _visibilitySuspensionEnabled = enabled;
  updateVisibility();
}

void FrameDriver::shutdown() {
  _signal->requestShutdown();
  // Takes the shutdown bit now instead of waiting for the executor; a delivery still queued then
  // finds nothing pending.
  processSignalledEvents();
}

void FrameDriver::teardown() {
  if (_invalidated) return;
  _dirty = false;
  const bool wasRunning = _running;
  _running = false;
  // Set before the calls below reach the signal and the tick source, so that code coming back into
  // the driver finds it finished.
  _invalidated = true;
  if (wasRunning) _signal->setLinkRunning(false);
  dropTickSource();
  onTick = nullptr;
  onViewUpdate = nullptr;
  _signal->clearForTeardown();
}

} // namespace vantrel
