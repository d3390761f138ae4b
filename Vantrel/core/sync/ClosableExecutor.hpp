// An executor that forwards to one it does not own until closed, and drops work after that.
// Threads that can outlive their owner (a child's reaper, an output reader) are handed this
// instead of the owner's executor, so a late post after the owner and its executor are gone
// goes nowhere.
#pragma once

#include "Vantrel/core/sync/Executor.hpp"

#include <shared_mutex>

namespace vantrel {

class ClosableExecutor final : public Executor {
public:
  explicit ClosableExecutor(Executor& target) : _target(&target) {}

  // From here on every call is a no-op; waits for calls already forwarding to return.
  void close();

  void async(Task task) override;
  void sync(Task task) override;
  bool isCurrent() const override;
  DelayedWork asyncAfter(std::chrono::nanoseconds delay, Task task) override;
  TimePoint now() const override;

private:
  mutable std::shared_mutex _mutex;
  Executor* _target; // null once closed
};

} // namespace vantrel
