// WorkerThreads: work that must not hold up the main thread (reading a folder a phone asked
// for) runs on a thread of its own; the owner's destructor waits for what is still running, so
// no thread outlives the objects its result is handed to.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrin {

class WorkerThreads {
public:
  WorkerThreads() = default;
  ~WorkerThreads() {
    std::unique_lock lock(_state->mutex);
    _state->finished.wait(lock, [&] { return _state->running == 0; });
  }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  void run(std::function<void()> work) {
    {
      std::lock_guard lock(_state->mutex);
      ++_state->running;
    }
    std::thread([state = _state, work = std::move(work)] {
      work();
      std::lock_guard lock(state->mutex);
      --state->running;
      state->finished.notify_all();
    }).detach();
  }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t running = 0;
  };
  std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace tavrin
