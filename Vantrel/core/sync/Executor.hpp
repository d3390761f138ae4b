// The one interface through which engine code hands work to a serial queue: the engine's own
// SerialQueue, or the application's main-thread executor (a Qt event loop; a small run loop of
// its own in tests).
#pragma once

#include <functional>

namespace vantrel {

class Executor {
public:
  using Task = std::function<void()>;

  virtual ~Executor() = default;

  // Queues the task; tasks run one at a time in submission order.
  virtual void async(Task task) = 0;
  // Runs the task on the queue and waits until it has run. Calling it from the queue itself
  // is a programming error.
  virtual void sync(Task task) = 0;
  // Whether the calling thread is the one running this queue's tasks.
  virtual bool isCurrent() const = 0;
};

} // namespace vantrel
