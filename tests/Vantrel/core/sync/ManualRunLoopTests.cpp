// Manual run loop: delayed tasks fall due only when the clock is advanced, in deadline order at
// their own time; cancellation; tasks and sync calls from other threads.
#include "Vantrel/core/sync/ManualRunLoop.hpp"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(ManualRunLoopTests, DelayedTasksRunInDeadlineOrderAtTheirOwnTime) {
  ManualRunLoop loop;
  const auto start = loop.now();
  std::vector<std::string> ran;
  auto record = [&](std::string name) {
    return [&, name] { ran.push_back(name + "@" + std::to_string((loop.now() - start) / 1ms)); };
  };
  loop.asyncAfter(30ms, record("c"));
  loop.asyncAfter(10ms, record("a"));
  loop.asyncAfter(10ms, record("b")); // same deadline: submission order
  auto cancelled = loop.asyncAfter(20ms, record("cancelled"));
  loop.async(record("now"));
  cancelled.cancel();

  EXPECT_TRUE(ran.empty()); // nothing runs until asked
  loop.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"now@0"}));
  loop.advance(9ms);
  EXPECT_EQ(ran.size(), 1U);
  loop.advance(25ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"now@0", "a@10", "b@10", "c@30"}));
  EXPECT_EQ(loop.now() - start, 34ms);
  EXPECT_TRUE(cancelled.isCancelled());
}

TEST(ManualRunLoopTests, TaskScheduledByADueTaskRunsWhenItsOwnTimeComes) {
  ManualRunLoop loop;
  std::vector<int> ran;
  loop.asyncAfter(10ms, [&] {
    ran.push_back(1);
    loop.asyncAfter(10ms, [&] { ran.push_back(2); });
    loop.asyncAfter(100ms, [&] { ran.push_back(3); });
  });
  loop.advance(25ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop.pendingDelayedCount(), 1U);
}

TEST(ManualRunLoopTests, OtherThreadsPostAndSyncThroughTheLoop) {
  ManualRunLoop loop;
  EXPECT_TRUE(loop.isCurrent());
  int value = 0;
  bool otherWasCurrent = true;
  std::thread other([&] {
    otherWasCurrent = loop.isCurrent();
    loop.sync([&] { value = 41; }); // waits until the loop runs it
    loop.async([&] { value += 1; });
  });
  EXPECT_TRUE(loop.runUntil([&] { return value == 42; }, 10s));
  other.join();
  EXPECT_FALSE(otherWasCurrent);
  EXPECT_FALSE(loop.runUntil([] { return false; }, 1ms));
}

} // namespace
} // namespace vantrel
