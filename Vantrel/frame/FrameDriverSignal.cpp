// Merging frame events and scheduling at most one main-thread delivery per burst.
#include "Vantrel/frame/FrameDriverSignal.hpp"

#include <cstdlib>

namespace vantrel {

// Holds event bits under _lock until the main thread takes them. Methods that may wake it work in
// two steps: scheduleLocked sets _deliveryScheduled and copies the sink under the lock, then
// startDelivery posts that copy after the lock is released, so executor code does not run under
// it. An empty Sink means there is nothing to post. The flag stays set until takePending, so bits
// raised in between join the same delivery.
FrameDriverSignal::Sink FrameDriverSignal::scheduleLocked() {
  if (!_sink || _deliveryScheduled) return {};
  _deliveryScheduled = true;
  return _sink;
}

void FrameDriverSignal::startDelivery(Sink sink) {
  if (sink) _main.async(std::move(sink));
}

void FrameDriverSignal::signal(std::uint8_t events) {
  Sink sink;
  {
    std::lock_guard guard(_lock);
    if (_shutdownRequested) return;
    _pending.raw |= events;
    // While the link runs, dirty and viewUpdate wait for its next tick: no main-thread hop.
    const bool waitsForLink = _linkRunning && (events & 0xEE) == 0;
    // The mask 0xEE leaves out dirty (0x01) and viewUpdate (0x10). Dirty alone gives 0 and waits;
    // 0x05, dirty with displayLinkTick, gives 0x04 and is delivered.
    if (!waitsForLink) sink = scheduleLocked();
  }
  startDelivery(std::move(sink));
}

void FrameDriverSignal::configureSink(Sink sink) {
  Sink toRun;
  {
    std::lock_guard guard(_lock);
    if (_sinkConfigured) std::abort(); // configured twice: a programming error
    _sinkConfigured = true;
    _sink = std::move(sink);
    if (!_pending.empty()) toRun = scheduleLocked();
  }
  startDelivery(std::move(toRun));
}

void FrameDriverSignal::setLinkRunning(bool running) {
  Sink toRun;
  {
    std::lock_guard guard(_lock);
    _linkRunning = running;
    // Bits held back for the link's next tick would be stranded once it stops, so they get a
    // delivery of their own.
    if (!running && !_pending.empty()) toRun = scheduleLocked();
  }
  startDelivery(std::move(toRun));
}

void FrameDriverSignal::requestShutdown() {
  Sink toRun;
  {
    std::lock_guard guard(_lock);
    if (_shutdownRequested) return;
    _shutdownRequested = true;
    _pending.raw = FrameEvents::shutdown;
    toRun = scheduleLocked();
  }
  startDelivery(std::move(toRun));
}

FrameEvents FrameDriverSignal::takePending() {
  std::lock_guard guard(_lock);
  FrameEvents taken = _pending;
  _pending = {};
  // Cleared under the same lock as the bits, so a signal arriving just afterwards schedules a new
  // delivery.
  _deliveryScheduled = false;
  return taken;
}

void FrameDriverSignal::clearForTeardown() {
  Sink dropped;
  {
    std::lock_guard guard(_lock);
    // Moved out so that the sink's captures are destroyed after the lock is released; their
    // destructors could call back into this signal.
    dropped = std::move(_sink);
    _sink = nullptr;
    _pending = {};
    _deliveryScheduled = false;
    _linkRunning = false;
  }
}

bool FrameDriverSignal::linkRunning() const {
  std::lock_guard guard(_lock);
  return _linkRunning;
}

bool FrameDriverSignal::deliveryScheduled() const {
  std::lock_guard guard(_lock);
  return _deliveryScheduled;
}

} // namespace vantrel
