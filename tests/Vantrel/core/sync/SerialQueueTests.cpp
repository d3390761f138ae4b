// Serial queue and timer queue: order, sync, delayed work, cancellation, destruction, names.
#include "Vantrel/core/sync/SerialQueue.hpp"
#include "Vantrel/core/sync/ThreadName.hpp"
#include "tests/support/Threads.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using pellmoor::testing::threadsNamed;
using pellmoor::testing::waitUntil;

// Checks how labels become thread names, then how a serial queue runs tasks on a thread of its
// own. Most tests post work with async() or asyncAfter() and use sync() as a barrier: it returns
// once its own task has run, after those queued earlier, so plain locals can then be read. Where a
// result comes from a timer or from a queue that destroys itself, they poll with waitUntil() on an
// atomic or under a mutex.
TEST(ThreadNameTests, LabelsShortenByOneRule) {
  struct Case {
    const char* label;
    const char* name;
  };
  // A leading "vantrel-" becomes "vt-", a dotted label keeps its last part behind "vt-", and other
  // labels are cut to 15 characters, so the last case loses "-far-too-long". The name
  // "vt-child-reaper" fits exactly.
  const Case cases[] = {
      {"vantrel-io-gather", "vt-io-gather"},
      {"vantrel-io-reader", "vt-io-reader"},
      {"vantrel-parse", "vt-parse"},
      {"vantrel-writer", "vt-writer"},
      {"vantrel-child-reaper", "vt-child-reaper"},
      {"vantrel-io-timers", "vt-io-timers"},
      {"org.vantrel.local-process.delivery", "vt-delivery"},
      {"org.mirrowen.Vantrel.osc-events", "vt-osc-events"},
      {"short", "short"},
      {"a-label-that-is-far-too-long", "a-label-that-is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(threadNameForLabel(c.label), c.name);
    EXPECT_LE(threadNameForLabel(c.label).size(), maximumThreadNameLength);
  }
}

TEST(SerialQueueTests, RunsTasksInOrderOnItsOwnNamedThread) {
  SerialQueue queue("vantrel-test-queue");
  std::vector<int> order;
  std::string name;
  bool wasCurrent = false;
  for (int i = 0; i < 100; ++i) {
    queue.async([&, i] { order.push_back(i); });
  }
  // Queued behind the 100 tasks, so all of them have written to the unguarded vector when this
  // returns.
  queue.sync([&] {
    name = currentThreadName();
    wasCurrent = queue.isCurrent();
  });
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_TRUE(wasCurrent);
  EXPECT_EQ(name, "vt-test-queue");
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
}

TEST(SerialQueueTests, TheThreadStartsWithTheFirstTask) {
  {
    SerialQueue unused("vantrel-unused-queue");
    EXPECT_EQ(threadsNamed("vt-unused-queue"), 0u);
  }
  SerialQueue queue("vantrel-lazy-queue");
  EXPECT_EQ(threadsNamed("vt-lazy-queue"), 0u);
  queue.asyncAfter(std::chrono::hours(1), [] {});
  // Waits until the thread has run a task, so the count below cannot be taken before the thread
  // exists. The one-hour timer is still pending when the queue is destroyed.
  queue.sync([] {});
  EXPECT_EQ(threadsNamed("vt-lazy-queue"), 1u);
}

TEST(SerialQueueTests, SyncPassesExceptionsToTheCaller) {
  SerialQueue queue("vantrel-test-queue");
  // The exception is thrown on the queue's thread and has to be carried over to the thread waiting
  // in sync().
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("task failed"); }), std::runtime_error);
  // The queue keeps working after a failed task.
  int value = 0;
  queue.sync([&] { value = 7; });
  EXPECT_EQ(value, 7);
}

TEST(SerialQueueTests, DelayedTasksRunByDeadlineAndNotBefore) {
  SerialQueue queue("vantrel-test-queue");
  std::mutex mutex;
  std::vector<int> order;
  const auto start = SerialQueue::Clock::now();
  SerialQueue::Clock::time_point ranAt{};
  queue.asyncAfter(30ms, [&] {
    std::lock_guard guard(mutex);
    order.push_back(3);
    ranAt = SerialQueue::Clock::now();
  });
  queue.asyncAfter(10ms, [&] {
    std::lock_guard guard(mutex);
    order.push_back(2);
  });
  // Posted after both timers but due at once, so it runs first; the 10 ms task then overtakes the
  // 30 ms one posted before it.
  queue.async([&] {
    std::lock_guard guard(mutex);
    order.push_back(1);
  });
  auto cancelled = queue.asyncAfter(5ms, [&] {
    std::lock_guard guard(mutex);
    order.push_back(99);
  });
  cancelled.cancel();
  EXPECT_TRUE(cancelled.isCancelled());
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard guard(mutex);
    return order.size() >= 3;
  }));
  queue.sync([] {}); // nothing else is due before the last one ran
  std::lock_guard guard(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Only a lower bound can be checked, since a busy machine may run the task later.
  EXPECT_GE(ranAt - start, 30ms);
}

TEST(SerialQueueTests, DestructionRunsQueuedTasksAndDropsPendingTimers) {
  std::atomic<int> ran{0};
  std::atomic<bool> timerRan{false};
  {
    SerialQueue queue("vantrel-test-queue");
    for (int i = 0; i < 50; ++i) {
      queue.async([&] { ran += 1; });
    }
    queue.asyncAfter(1h, [&] { timerRan = true; });
  }
  // Read without waiting: the destructor has to finish all 50 queued tasks before it returns, but
  // must not wait an hour for the timer.
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(timerRan.load());
}

TEST(SerialQueueTests, DestroyedFromItsOwnTaskWithoutDeadlock) {
  auto holder = std::make_shared<std::unique_ptr<SerialQueue>>(
      std::make_unique<SerialQueue>("vantrel-test-queue"));
  std::atomic<bool> destroyed{false};
  SerialQueue* queue = holder->get();
  queue->async([holder, &destroyed] {
    // Runs the queue's destructor on the queue's own thread, which cannot join itself. The closure
    // must outlive the queue, because the next line still uses its captured reference.
    holder->reset();
    destroyed = true;
  });
  EXPECT_TRUE(waitUntil([&] { return destroyed.load(); }));
}

TEST(SerialQueueDeathTests, SyncFromTheQueueItselfStopsTheProcess) {
  // This style runs the death test in a freshly started process, which suits a statement that
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue queue("vantrel-test-queue");
        queue.sync([&] { queue.sync([] {}); });
      },
      "");
}

TEST(SerialQueueTests, SharedTimerQueueIsOneNamedQueue) {
  SerialQueue& timers = sharedTimerQueue();
  EXPECT_EQ(&timers, &sharedTimerQueue());
  EXPECT_EQ(timers.label(), "vantrel-io-timers");
  std::string name;
  std::atomic<bool> ran{false};
  timers.asyncAfter(1ms, [&] {
    // The plain string is written before the atomic flag, so the test thread reads it only after
    // the write is complete.
    name = currentThreadName();
    ran = true;
  });
  ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
  EXPECT_EQ(name, "vt-io-timers");
}

} // namespace
} // namespace vantrel
