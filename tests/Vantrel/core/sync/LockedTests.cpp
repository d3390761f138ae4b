// Locked values: the guarded box, the replaceable callback and the lock-free count.
#include "Vantrel/core/sync/Locked.hpp"
#include "Vantrel/core/sync/LockedCount.hpp"
#include "Vantrel/core/sync/LockedVoidCallback.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// Checks three holders for state shared between threads. The box and the count are written by
// other threads and judged after those are joined, while the callback holder is driven from one
// thread: empty, cleared, and replaced from inside its own call.
TEST(LockedTests, BoxGuardsItsValueAcrossThreads) {
  Locked<std::vector<int>> box;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        box.with([&](std::vector<int>& value) { value.push_back(t); });
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Four threads push 1000 values each, so a single lost push gives less than 4000.
  EXPECT_EQ(box.with([](const std::vector<int>& value) { return value.size(); }), 4000u);
}

TEST(LockedVoidCallbackTests, InvokeOnEmptyHolderDoesNothing) {
  LockedVoidCallback holder;
  holder.invoke();
  EXPECT_FALSE(holder.callback());
  int calls = 0;
  holder.set([&] { ++calls; });
  holder.invoke();
  holder.set(nullptr);
  holder.invoke();
  EXPECT_EQ(calls, 1);
}

TEST(LockedVoidCallbackTests, CallbackMayReplaceItselfWithoutDeadlock) {
  LockedVoidCallback holder;
  std::vector<int> calls;
  holder.set([&] {
    calls.push_back(1);
    // This replaces the closure that is still running and uses its captured holder again below, so
    // invoke() has to keep the old closure alive and hold no plain mutex during the call.
    holder.set([&] { calls.push_back(2); });
    // The holder is usable from inside the callback.
    EXPECT_TRUE(holder.callback());
  });
  holder.invoke();
  holder.invoke();
  holder.invoke();
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));
}

TEST(LockedCountTests, StartsAtZeroAndPublishesAcrossThreads) {
  LockedCount count;
  EXPECT_EQ(count.load(), 0);
  std::thread writer([&] { count.store(-42); });
  writer.join();
  EXPECT_EQ(count.load(), -42);
}

} // namespace
} // namespace vantrel
