// The thread-safe frame signal of one terminal view: any thread raises event bits; the bits
// merge into one pending set and the main thread is woken at most once until the frame driver
// has taken them.
#pragma once

#include "Vantrel/core/sync/Executor.hpp"

#include <cstdint>
#include <functional>
#include <mutex>

namespace vantrel {

struct FrameEvents {
  std::uint8_t raw = 0;

  static constexpr std::uint8_t dirty = 0x01;           // content changed; a frame is wanted
  static constexpr std::uint8_t immediateTick = 0x02;   // tick now, counted as immediate
  static constexpr std::uint8_t displayLinkTick = 0x04; // the tick source fired
  static constexpr std::uint8_t shutdown = 0x08;        // tear the driver down
  static constexpr std::uint8_t viewUpdate = 0x10;      // run the view's cross-thread update

  bool contains(std::uint8_t bits) const { return (raw & bits) == bits; }
  bool empty() const { return raw == 0; }
  bool operator==(const FrameEvents&) const = default;
};

class FrameDriverSignal {
public:
  using Sink = std::function<void()>;

  // Deliveries run as tasks on the main executor, which must outlive the signal's deliveries.
  explicit FrameDriverSignal(Executor& main) : _main(main) {}
  FrameDriverSignal(const FrameDriverSignal&) = delete;
  FrameDriverSignal& operator=(const FrameDriverSignal&) = delete;

  // Any thread. Merges the bits; schedules one main-thread delivery unless one is scheduled,
  // or the link runs and only dirty/viewUpdate arrived (the next tick takes those).
  void signal(std::uint8_t events);
  // Once only (a second call stops the process). Delivers bits that waited for a sink.
  void configureSink(Sink sink);
  // The driver keeps this in step with its tick source.
  void setLinkRunning(bool running);
  // Replaces every pending bit with shutdown; later signals are dropped.
  void requestShutdown();

  Executor& mainExecutor() const { return _main; }

  // For the driver: takes the pending bits and clears the scheduled flag.
  FrameEvents takePending();
  // For the driver's teardown: drops the sink and every pending bit.
  void clearForTeardown();

  // Diagnostics and tests.
  bool linkRunning() const;
  bool deliveryScheduled() const;

private:
  // Under the lock: marks a delivery scheduled and returns the sink to run, or nothing.
  Sink scheduleLocked();
  void startDelivery(Sink sink);

  Executor& _main;
  mutable std::mutex _lock;
  FrameEvents _pending;
  bool _deliveryScheduled = false;
  bool _linkRunning = false;
  bool _shutdownRequested = false;
  bool _sinkConfigured = false;
  Sink _sink;
};

} // namespace vantrel
