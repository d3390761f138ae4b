// KeyringThread: keyring calls in order on one thread of their own. The keyring service may hold
// a call behind its password prompt for as long as the user takes, and the keyring library does
// not always return from a call cancelled at its unlock prompt, so the owner never joins this
// thread: release() waits for the calls up to a deadline and then leaves the thread to end on its
// own (or with the process). A call's hand-off, which passes its result on, runs only while the
// thread is not released, so nothing reaches an owner that is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavrin {

class KeyringThread {
public:
  using Clock = std::chrono::steady_clock;
  // Runs on the thread; returns the hand-off of its result (or nothing).
  using Call = std::function<std::function<void()>()>;

  explicit KeyringThread(std::string label) : _state(std::make_shared<State>()) {
    _state->label = std::move(label);
  }
  // Releases at once: calls not started are dropped, a running one is left behind.
  ~KeyringThread() { release(Clock::now()); }
  KeyringThread(const KeyringThread&) = delete;
  KeyringThread& operator=(const KeyringThread&) = delete;

  void async(Call call);
  // Whether every call handed in so far has ended by `deadline`.
  bool waitIdle(Clock::time_point deadline);
  // Drops the calls not yet started, waits for the running one until `deadline`, and from then
  // on runs no hand-off. Whether the thread was idle by then.
  bool release(Clock::time_point deadline);

private:
  struct State {
    std::string label;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Call> calls;
    bool running = false; // a call is under way
    bool released = false;
    bool threadUp = false;
  };
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> _state;
};

} // namespace tavrin
