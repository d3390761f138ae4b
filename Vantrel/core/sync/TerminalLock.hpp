// The single lock that guards all state of one terminal: a first-come-first-served ticket lock
// on one condition variable, so a parse thread feeding batch after batch cannot starve the main
// thread and the other way round. It records its owner thread; re-entry and release by a thread
// that does not hold it are programming errors that stop the process.
#pragma once

#include "Vantrel/core/sync/Profiling.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace vantrel {

class TerminalLock final {
public:
  TerminalLock() = default;
  // Starts the ticket counters at the given value instead of 0; lets tests cross the 2^64
  // wrap-around.
  explicit TerminalLock(std::uint64_t firstTicket);
  TerminalLock(const TerminalLock&) = delete;
  TerminalLock& operator=(const TerminalLock&) = delete;

  // Blocks until the calling thread holds the lock. Threads are served in the order they asked.
  void lock();
  // Releases the lock held by the calling thread and lets the next ticket in.
  void unlock();
  // Takes a place in line like lock() but waits at most `patience` for its turn; false, having
  // given the place up, when the lock stayed busy. A frame uses it so that a terminal busy with
  // one long sequence delays only its own pane.
  bool tryLockFor(std::chrono::nanoseconds patience);

  // Stops the process unless the calling thread holds the lock. The caller's file and line are
  // only there to identify the caller in a debugger.
  void preconditionLocked(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;
  // Whether the calling thread holds the lock, for callers that may run inside or outside it.
  bool isHeldByCurrentThread() const;

  // lock(), run the body, unlock(); the lock is released also when the body throws.
  // Threads currently sleeping in lock(); for diagnostics and tests.
  std::int64_t waiters() const;

  template <typename Body> decltype(auto) with(Body&& body) {
    lock();
    struct Release {
      TerminalLock& lock;
      ~Release() { lock.unlock(); }
    } release{*this};
    return std::forward<Body>(body)();
  }

private:
  mutable std::mutex _mutex;
  std::condition_variable _condition;
  std::uint64_t _nextTicket = 0;
  std::uint64_t _nowServing = 0;
  std::int64_t _waiters = 0;
  // Tickets whose callers stopped waiting: their turn is passed over.
  std::vector<std::uint64_t> _abandoned;
  std::optional<std::thread::id> _owner;
  ProfilingInterval _holdInterval;
};

} // namespace vantrel
