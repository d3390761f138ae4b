// A named serial work queue on one std::thread: tasks run one at a time in submission order;
// delayed tasks join the queue when their time comes. The thread starts with the first task, so
// a queue nothing is sent to (the writer of a pane nobody types into) costs no thread. The
// process-wide timer queue "vantrel-io-timers" is one of these.
#pragma once

#include "Vantrel/core/sync/Executor.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace vantrel {

class SerialQueue final : public Executor {
public:
  // The thread, once started, is named after the label (see ThreadName.hpp).
  explicit SerialQueue(std::string label);
  // Runs the tasks already queued, drops delayed tasks that are not yet due, and joins the
  // thread. Destroyed from one of its own tasks, the thread finishes on its own instead.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return _label; }

  void async(Task task) override;
  // Rethrows an exception thrown by the task in the caller.
  void sync(Task task) override;
  bool isCurrent() const override;

  DelayedWork asyncAfter(std::chrono::nanoseconds delay, Task task) override;
  DelayedWork asyncAt(Clock::time_point deadline, Task task);
  TimePoint now() const override { return Clock::now(); }

private:
  struct State;
  static void run(std::shared_ptr<State> state);
  // Called with the state's mutex held.
  void startThreadIfNeeded();

  std::string _label;
  std::shared_ptr<State> _state;
};

// The process-wide serial timer queue "vantrel-io-timers", created on first use and kept for
// the life of the process.
SerialQueue& sharedTimerQueue();

} // namespace vantrel
