// Ends a synchronized update (DEC mode 2026) that a program opened and left open: armed with a
// deadline on every opening of a newer generation, it takes the terminal lock when the deadline
// passes and has the terminal end that same generation. The render owner feeds it the
// (active, generation) pairs the terminal records during a feed, after the terminal lock is
// released.
#pragma once

#include "Vantrel/core/sync/Executor.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vantrel {

class Terminal;

struct SynchronizedOutputWatchdogCounts {
  std::int64_t armed = 0;
  std::int64_t rearmed = 0;
  std::int64_t cancelled = 0;
  std::int64_t fired = 0;
  bool operator==(const SynchronizedOutputWatchdogCounts&) const = default;
};

class SynchronizedOutputWatchdog {
public:
  // Timers run on the given serial queue: the process's "vantrel-io-timers" queue by default.
  SynchronizedOutputWatchdog();
  explicit SynchronizedOutputWatchdog(Executor& timerQueue);
  // Invalidates first.
  ~SynchronizedOutputWatchdog();
  SynchronizedOutputWatchdog(const SynchronizedOutputWatchdog&) = delete;
  SynchronizedOutputWatchdog& operator=(const SynchronizedOutputWatchdog&) = delete;

  // Main thread. Binding another terminal disarms; the same one changes nothing.
  void bind(std::shared_ptr<Terminal> terminal);
  // The feeding thread, after the terminal lock was released.
  void update(bool active, std::uint64_t generation, double timeoutSeconds);
  // Final. Returns once no fire is inside the terminal. Must not be called while holding the
  // terminal lock (a fire waiting for it would never leave).
  void invalidate();

  SynchronizedOutputWatchdogCounts counters() const;
  bool isArmed() const;
  std::optional<std::uint64_t> armedGeneration() const;

private:
  struct Target;
  std::shared_ptr<Target> _target;
};

} // namespace vantrel
