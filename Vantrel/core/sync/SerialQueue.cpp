// Serial queue: a deque of ready tasks and an ordered map of delayed ones, one thread.
#include "Vantrel/core/sync/SerialQueue.hpp"

#include "Log/Log.hpp"
#include "Vantrel/core/sync/ThreadName.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vantrel {

// A handle without a flag has nothing to cancel. The flag is read just before the task is called,
// so cancelling a task that is already running does not stop it.
void DelayedWork::cancel() {
  if (_cancelled) {
    _cancelled->store(true);
  }
}

bool DelayedWork::isCancelled() const {
  return _cancelled && _cancelled->load();
}

// The handle and the wrapped task share one flag. Cancelling does not take the wrapper out of a
// queue; it still gets its turn there and returns without calling the task.
std::pair<DelayedWork, Executor::Task> makeCancellable(Executor::Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Executor::Task guarded = [cancelled, task = std::move(task)] {
    if (!cancelled->load()) {
      task();
    }
  };
  return {DelayedWork(std::move(cancelled)), std::move(guarded)};
}

struct SerialQueue::State {
  std::string label;
  std::mutex mutex;
  std::condition_variable condition;
  std::deque<Task> ready;
  // Keyed by deadline, then by submission number so equal deadlines keep their order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> delayed;
  std::uint64_t nextSequence = 0;
  bool stopping = false;
  std::thread thread;
  // Holds the default id, which no running thread has, until run() stores the real one; atomic
  // because isCurrent() reads it without the mutex.
  std::atomic<std::thread::id> threadId{};
};

SerialQueue::SerialQueue(std::string label)
    : _label(std::move(label)), _state(std::make_shared<State>()) {
  _state->label = _label;
}

SerialQueue::~SerialQueue() {
  {
    // Setting the flag under the mutex keeps the thread from testing it, finding it false and
    // going to sleep after the notification has passed.
    std::lock_guard guard(_state->mutex);
    _state->stopping = true;
  }
  _state->condition.notify_all();
  if (!_state->thread.joinable()) {
    return;
  }
  if (isCurrent()) {
    // A thread cannot join itself. run() holds its own reference to the state, so the loop can
    // finish after this queue is gone.
    _state->thread.detach();
  } else {
    _state->thread.join();
  }
}

void SerialQueue::run(std::shared_ptr<State> state) {
  setCurrentThreadName(state->label);
  state->threadId.store(std::this_thread::get_id());
  std::unique_lock guard(state->mutex);
  for (;;) {
    const auto now = Clock::now();
    // Due tasks line up behind those already ready, earliest deadline first: at time 10, deadlines
    // 5 and 8 move over and 12 stays.
    while (!state->delayed.empty() && state->delayed.begin()->first.first <= now) {
      state->ready.push_back(std::move(state->delayed.begin()->second));
      state->delayed.erase(state->delayed.begin());
    }
    if (!state->ready.empty()) {
      Task task = std::move(state->ready.front());
      state->ready.pop_front();
      // The task runs without the mutex, so it can submit further work to this queue without
      // deadlocking.
      guard.unlock();
      // An exception leaving the thread function would terminate the process, so it is logged and
      // the loop goes on.
      try {
        task();
      } catch (const std::exception& error) {
        pellmoor::log::write("vantrel", "queue", pellmoor::log::Level::error,
                             "task on " + state->label + " threw: " + error.what());
      } catch (...) {
        pellmoor::log::write("vantrel", "queue", pellmoor::log::Level::error,
                             "task on " + state->label + " threw");
      }
      task = nullptr; // drop the captures outside the lock
      guard.lock();
      continue;
    }
    // Reached only with no ready task left, so work queued before the destructor ran is still
    // executed.
    if (state->stopping) {
      state->delayed.clear();
      return;
    }
    if (state->delayed.empty()) {
      state->condition.wait(guard);
    } else {
      // Waking early is harmless: the loop reads the clock again and recomputes what is due.
      state->condition.wait_until(guard, state->delayed.begin()->first.first);
    }
  }
}

// Notifies under the lock: once it is released the task may run and destroy this queue.
void SerialQueue::async(Task task) {
  std::lock_guard guard(_state->mutex);
  startThreadIfNeeded();
  _state->ready.push_back(std::move(task));
  _state->condition.notify_one();
}

void SerialQueue::sync(Task task) {
  if (isCurrent()) {
    std::abort(); // would wait for itself
  }
  postAndWait(*this, std::move(task));
}

bool SerialQueue::isCurrent() const {
  return _state->threadId.load() == std::this_thread::get_id();
}

DelayedWork SerialQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
  return asyncAt(Clock::now() + delay, std::move(task));
}

DelayedWork SerialQueue::asyncAt(Clock::time_point deadline, Task task) {
  auto [handle, guarded] = makeCancellable(std::move(task));
  std::lock_guard guard(_state->mutex);
  startThreadIfNeeded();
  _state->delayed.emplace(std::make_pair(deadline, _state->nextSequence++), std::move(guarded));
  _state->condition.notify_one();
  return handle;
}

// The thread stays joinable until the destructor, so it is started once; the caller's mutex keeps
// two submitters from both starting it.
void SerialQueue::startThreadIfNeeded() {
  if (!_state->thread.joinable()) {
    _state->thread = std::thread(&SerialQueue::run, _state);
  }
}

SerialQueue& sharedTimerQueue() {
  // Never destroyed: timers may be scheduled until the process ends.
  static SerialQueue* queue = new SerialQueue("vantrel-io-timers");
  return *queue;
}

} // namespace vantrel
