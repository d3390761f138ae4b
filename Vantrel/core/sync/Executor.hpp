// The one interface through which engine and application code hand work to a serial queue: the
// engine's own SerialQueue, the application's main-thread executor over the Qt event loop, or a
// manual run loop with a manual clock in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace vantrel {

// Handle of a delayed task; cancelling it before it runs keeps it from running. Copies share
// one flag; a default-constructed handle refers to nothing.
class DelayedWork {
public:
  DelayedWork() = default;
  explicit DelayedWork(std::shared_ptr<std::atomic<bool>> cancelled)
      : _cancelled(std::move(cancelled)) {}

  void cancel();
  bool isCancelled() const;

private:
  std::shared_ptr<std::atomic<bool>> _cancelled;
};

class Executor {
public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  virtual ~Executor() = default;

  // Queues the task; tasks run one at a time in submission order.
  virtual void async(Task task) = 0;
  // Runs the task on the queue and waits until it has run. Calling it from the queue itself
  // is a programming error.
  virtual void sync(Task task) = 0;
  // Whether the calling thread is the one running this queue's tasks.
  virtual bool isCurrent() const = 0;

  // Queues the task once the delay has passed on this executor's monotonic clock (a
  // non-positive delay queues it at once).
  virtual DelayedWork asyncAfter(std::chrono::nanoseconds delay, Task task) = 0;
  // The executor's monotonic clock: the real steady clock, or a manual one in tests.
  virtual TimePoint now() const = 0;
};

// Posts the task and waits until it has run, or until the executor dropped it unrun; rethrows
// what the task threw. For `sync`, once it has made sure the caller is not the executor's thread.
void postAndWait(Executor& executor, Executor::Task task);

// Wraps a task so that it does nothing once the returned handle has been cancelled.
std::pair<DelayedWork, Executor::Task> makeCancellable(Executor::Task task);

} // namespace vantrel
