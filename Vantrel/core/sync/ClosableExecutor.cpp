/*
 * Forwards calls to the target under a shared lock, so callers can run side by side while the
 * target pointer stays valid. close() takes that lock exclusively and clears the pointer, after
 * which calls find null and drop their task.
 */
#include "Vantrel/core/sync/ClosableExecutor.hpp"

#include <mutex>

namespace vantrel {

void ClosableExecutor::close() {
  std::unique_lock lock(_mutex);
  _target = nullptr;
}

void ClosableExecutor::async(Task task) {
  std::shared_lock lock(_mutex);
  if (_target) _target->async(std::move(task));
}

void ClosableExecutor::sync(Task task) {
  {
    std::shared_lock lock(_mutex);
    if (!_target) return;
  }
  // Not under the lock: the queue's own thread may be closing this meanwhile.
  postAndWait(*this, std::move(task));
}

bool ClosableExecutor::isCurrent() const {
  std::shared_lock lock(_mutex);
  return _target && _target->isCurrent();
}

DelayedWork ClosableExecutor::asyncAfter(std::chrono::nanoseconds delay, Task task) {
  std::shared_lock lock(_mutex);
  // The task is dropped, so the handle's flag starts out already true.
  if (!_target) return DelayedWork(std::make_shared<std::atomic<bool>>(true));
  return _target->asyncAfter(delay, std::move(task));
}

Executor::TimePoint ClosableExecutor::now() const {
  std::shared_lock lock(_mutex);
  return _target ? _target->now() : Clock::now();
}

} // namespace vantrel
