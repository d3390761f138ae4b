// Holds the thread that starts background children, for tests that act before a child starts.
#pragma once

#include "Vantrel/core/process/LocalProcess.hpp"
#include "tests/support/Wait.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

namespace vantrel::testing {

// Keeps the launcher thread busy until released, so a test acts before a background start's
// child has started.
class LauncherHold {
public:
  LauncherHold() {
    LocalProcess::launcher().async([state = _state] {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->released; });
    });
  }
  ~LauncherHold() { release(); }
  LauncherHold(const LauncherHold&) = delete;
  LauncherHold& operator=(const LauncherHold&) = delete;

  void release() {
    {
      std::lock_guard guard(_state->mutex);
      _state->released = true;
    }
    _state->changed.notify_all();
  }

  // Waits until the launcher has run everything queued before this call.
  static void drain() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    LocalProcess::launcher().async([done] { done->store(true); });
    ASSERT_TRUE(pellmoor::testing::waitUntil([&] { return done->load(); }));
  }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace vantrel::testing
