// Ticket lock: waiters sleep on one condition and compare their ticket on every wake-up.
#include "Vantrel/core/sync/TerminalLock.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vantrel {

TerminalLock::TerminalLock(std::uint64_t firstTicket)
    : _nextTicket(firstTicket), _nowServing(firstTicket) {}

// Each caller draws a ticket under _mutex and sleeps until _nowServing reaches it. The mutex
// protects only the bookkeeping; between lock() and unlock() ownership is expressed by _owner.
void TerminalLock::lock() {
  const auto self = std::this_thread::get_id();
  const bool profiling = TerminalProfiling::intervalsEnabled();
  const std::optional<ProfilingOwner> owner =
      profiling ? std::optional<ProfilingOwner>(currentProfilingOwner()) : std::nullopt;

  std::unique_lock guard(_mutex);
  if (_owner == self) {
    std::abort(); // re-entry: the lock is not recursive
  }
  const std::uint64_t ticket = _nextTicket;
  _nextTicket += 1; // unsigned: wraps modulo 2^64
  // Tickets are compared only for equality, so the order survives the wrap from 2^64 - 1 to 0. An
  // uncontended call skips this branch and records no wait.
  if (ticket != _nowServing) {
    ProfilingInterval wait =
        profiling ? ProfilingInterval::begin(ProfilingEvent::lockWait, owner) : ProfilingInterval();
    if (_waiters == std::numeric_limits<std::int64_t>::max()) {
      std::abort();
    }
    _waiters += 1;
    _condition.wait(guard, [&] { return ticket == _nowServing; });
    _waiters -= 1;
    wait.end();
  }
  _owner = self;
  if (profiling) {
    _holdInterval = ProfilingInterval::begin(ProfilingEvent::lockHold, owner);
  }
}

bool TerminalLock::tryLockFor(std::chrono::nanoseconds patience) {
  const auto self = std::this_thread::get_id();
  const bool profiling = TerminalProfiling::intervalsEnabled();
  const std::optional<ProfilingOwner> owner =
      profiling ? std::optional<ProfilingOwner>(currentProfilingOwner()) : std::nullopt;
  // Taken before _mutex is acquired, so time spent getting the mutex counts against the patience.
  // With zero patience a free lock is still obtained, because the deadline matters only when
  // another ticket is being served.
  const auto deadline = std::chrono::steady_clock::now() + patience;

  std::unique_lock guard(_mutex);
  if (_owner == self) {
    std::abort(); // re-entry: the lock is not recursive
  }
  const std::uint64_t ticket = _nextTicket;
  _nextTicket += 1;
  if (ticket != _nowServing) {
    if (_waiters == std::numeric_limits<std::int64_t>::max()) {
      std::abort();
    }
    _waiters += 1;
    const bool served =
        _condition.wait_until(guard, deadline, [&] { return ticket == _nowServing; });
    _waiters -= 1;
    if (!served) {
      // Later tickets may already be handed out, so this one cannot be withdrawn. Leaving it
      // unrecorded would stall the line when _nowServing reached it.
      _abandoned.push_back(ticket);
      return false;
    }
  }
  _owner = self;
  if (profiling) {
    _holdInterval = ProfilingInterval::begin(ProfilingEvent::lockHold, owner);
  }
  return true;
}

void TerminalLock::unlock() {
  const auto self = std::this_thread::get_id();
  ProfilingInterval hold;
  {
    std::lock_guard guard(_mutex);
    if (_owner != self) {
      std::abort(); // free, or held by another thread
    }
    _owner.reset();
    // Copied out while _mutex is held, because the next owner overwrites _holdInterval as soon as
    // it gets in.
    hold = _holdInterval;
    _holdInterval = ProfilingInterval();
    _nowServing += 1;
    // Skips consecutive abandoned tickets, which may be stored in any order: releasing 5 with 7
    // and 6 abandoned moves _nowServing through 6 and 7 to 8.
    while (!_abandoned.empty()) {
      const auto given = std::find(_abandoned.begin(), _abandoned.end(), _nowServing);
      if (given == _abandoned.end()) break;
      _abandoned.erase(given);
      _nowServing += 1;
    }
    if (_waiters > 0) {
      // All waiters share one condition, so waking a single one could pick a thread whose ticket
      // is not next.
      _condition.notify_all();
    }
  }
  // Recording happens after _mutex is released, so it does not delay the next owner.
  hold.end();
}

std::int64_t TerminalLock::waiters() const {
  std::lock_guard guard(_mutex);
  return _waiters;
}

bool TerminalLock::isHeldByCurrentThread() const {
  std::lock_guard guard(_mutex);
  return _owner == std::this_thread::get_id();
}

void TerminalLock::preconditionLocked(const char* file, int line) const {
  (void)file;
  (void)line;
  std::lock_guard guard(_mutex);
  if (_owner != std::this_thread::get_id()) {
    std::abort();
  }
}

} // namespace vantrel
