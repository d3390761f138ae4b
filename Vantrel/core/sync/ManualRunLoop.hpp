// A main-thread executor for tests: tasks run only when the test asks, and delayed tasks fall
// due on a manual clock that moves only through advance(). Other threads may post to it; the
// test thread picks their tasks up in runUntil().
#pragma once

#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vantrel {

class ManualRunLoop final : public Executor {
public:
  // The loop belongs to the constructing thread: isCurrent() is true there.
  ManualRunLoop();
  ~ManualRunLoop() override;
  ManualRunLoop(const ManualRunLoop&) = delete;
  ManualRunLoop& operator=(const ManualRunLoop&) = delete;

  void async(Task task) override;
  // From the loop's own thread the task runs at once; from another thread the call waits
  // until the loop runs it.
  void sync(Task task) override;
  bool isCurrent() const override;
  DelayedWork asyncAfter(std::chrono::nanoseconds delay, Task task) override;
  TimePoint now() const override;

  // Runs every task that is ready or due now, including tasks queued while running; returns
  // how many ran.
  std::size_t runUntilIdle();
  // Moves the manual clock forward, running due tasks in deadline order at their own time.
  void advance(std::chrono::nanoseconds delta);
  // Runs tasks posted from other threads as they arrive until the predicate holds or the real
  // timeout passes; returns whether the predicate held. The manual clock does not move.
  bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds realTimeout);
  // Number of delayed tasks not yet run (cancelled ones included until their time).
  std::size_t pendingDelayedCount() const;
  // Runs the oldest ready task, if any; whether there was one. Lets a test stop between two
  // results that arrived together.
  bool runOneReady();

private:
  mutable std::mutex _mutex;
  std::condition_variable _posted;
  std::deque<Task> _ready;
  std::map<std::pair<TimePoint, std::uint64_t>, Task> _delayed;
  std::uint64_t _nextSequence = 0;
  TimePoint _now;
  std::thread::id _owner;
};

} // namespace vantrel
