// Manual run loop: a ready queue and an ordered map of delayed tasks keyed by manual time.
#include "Vantrel/core/sync/ManualRunLoop.hpp"

#include <cstdlib>

namespace vantrel {

ManualRunLoop::ManualRunLoop()
    : _now(TimePoint{} + std::chrono::hours(1)), _owner(std::this_thread::get_id()) {}

ManualRunLoop::~ManualRunLoop() = default;

void ManualRunLoop::async(Task task) {
  {
    std::lock_guard guard(_mutex);
    _ready.push_back(std::move(task));
  }
  _posted.notify_all();
}

void ManualRunLoop::sync(Task task) {
  // Waiting here would block the only thread that runs the tasks, so the task runs in place, ahead
  // of those already queued.
  if (isCurrent()) {
    task();
    return;
  }
  postAndWait(*this, std::move(task));
}

bool ManualRunLoop::isCurrent() const {
  return std::this_thread::get_id() == _owner;
}

DelayedWork ManualRunLoop::asyncAfter(std::chrono::nanoseconds delay, Task task) {
  auto [handle, guarded] = makeCancellable(std::move(task));
  {
    std::lock_guard guard(_mutex);
    // A negative delay counts as zero. The sequence number in the key keeps tasks with equal
    // deadlines in posting order.
    const auto deadline = _now + std::max(delay, std::chrono::nanoseconds::zero());
    _delayed.emplace(std::make_pair(deadline, _nextSequence++), std::move(guarded));
  }
  _posted.notify_all();
  return handle;
}

Executor::TimePoint ManualRunLoop::now() const {
  std::lock_guard guard(_mutex);
  return _now;
}

bool ManualRunLoop::runOneReady() {
  Task task;
  {
    std::lock_guard guard(_mutex);
    // Due tasks go behind those already ready, earliest deadline first, so a due task never
    // overtakes one posted with async() and already waiting.
    while (!_delayed.empty() && _delayed.begin()->first.first <= _now) {
      _ready.push_back(std::move(_delayed.begin()->second));
      _delayed.erase(_delayed.begin());
    }
    if (_ready.empty()) {
      return false;
    }
    task = std::move(_ready.front());
    _ready.pop_front();
  }
  // Runs without the lock, because the task may itself post to this loop or ask for its time.
  task();
  return true;
}

std::size_t ManualRunLoop::runUntilIdle() {
  std::size_t count = 0;
  while (runOneReady()) {
    ++count;
  }
  return count;
}

void ManualRunLoop::advance(std::chrono::nanoseconds delta) {
  TimePoint target;
  {
    std::lock_guard guard(_mutex);
    target = _now + delta;
  }
  // With tasks due 10 ms and 30 ms from now, advance(20 ms) steps to 10, runs the first, then
  // finds 30 past the target and sets the clock to 20. The map is looked at afresh each round, so
  // a task that schedules another within the span has it run too.
  for (;;) {
    runUntilIdle();
    std::lock_guard guard(_mutex);
    if (_delayed.empty() || _delayed.begin()->first.first > target) {
      _now = target;
      break;
    }
    // Step to the next deadline so tasks observe their own time.
    _now = std::max(_now, _delayed.begin()->first.first);
  }
  runUntilIdle();
}

bool ManualRunLoop::runUntil(const std::function<bool()>& predicate,
                             std::chrono::milliseconds realTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + realTimeout;
  for (;;) {
    runUntilIdle();
    if (predicate()) {
      return true;
    }
    std::unique_lock guard(_mutex);
    // Delayed tasks already due count as well, since asyncAfter() puts even a zero delay into the
    // map and not the ready queue.
    const bool woke = _posted.wait_until(guard, deadline, [&] {
      return !_ready.empty() || (!_delayed.empty() && _delayed.begin()->first.first <= _now);
    });
    // The timeout passed with nothing to run; one last pass and predicate check catch a task or
    // state change that arrived just then.
    if (!woke) {
      guard.unlock();
      runUntilIdle();
      return predicate();
    }
  }
}

std::size_t ManualRunLoop::pendingDelayedCount() const {
  std::lock_guard guard(_mutex);
  return _delayed.size();
}

} // namespace vantrel
