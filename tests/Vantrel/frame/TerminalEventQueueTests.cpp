// The terminal event queue: coalescing, delivery order, inline delivery on the main thread.
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "Vantrel/frame/TerminalEventQueue.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// Posts terminal events from a background thread and from the test's own thread, and records what
// reaches the handler. A background post waits for a drain that the loop must run, while a post on
// the test's thread delivers at once if the configured predicate allows it. The handler appends to
// a vector, so merging and order show as plain contents. The queue sits behind a pointer so that a
// test can replace or destroy it while a drain is still scheduled on the loop.
class TerminalEventQueueTests : public ::testing::Test {
protected:
  void SetUp() override {
    queue->configure([this](TerminalEvent event) { delivered.push_back(event); },
                     [this] { return inlineAllowed; });
  }

  // Joins the thread before returning, so all posts are in the queue when the test goes on and no
  // polling is needed.
  void postFromBackground(std::vector<TerminalEvent> events) {
    std::thread([&] {
      for (TerminalEvent event : events) queue->post(event);
    }).join();
  }

  ManualRunLoop loop;
  std::unique_ptr<TerminalEventQueue> queue = std::make_unique<TerminalEventQueue>(loop);
  std::vector<TerminalEvent> delivered;
  bool inlineAllowed = true;
};

TEST_F(TerminalEventQueueTests, BackgroundPostsCoalesceIntoOneDrainInRawOrder) {
  struct Case {
    const char* name;
    std::vector<TerminalEvent> posted;
    std::vector<TerminalEvent> expected;
  };
  const std::vector<Case> cases = {
      {"bell three times",
       {TerminalEvent::bell, TerminalEvent::bell, TerminalEvent::bell},
       {TerminalEvent::bell}},
      {"status then buffer",
       {TerminalEvent::programStatusChanged, TerminalEvent::bufferActivated},
       {TerminalEvent::bufferActivated, TerminalEvent::programStatusChanged}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A queue takes configure only once, so each case builds a new one and runs SetUp again to
    // connect it.
    queue = std::make_unique<TerminalEventQueue>(loop);
    delivered.clear();
    SetUp();
    postFromBackground(c.posted);
    EXPECT_TRUE(delivered.empty());
    // Only one task was scheduled however many events came in: three bells give posts() 3,
    // drains() 1 and one delivered bell.
    EXPECT_EQ(loop.runUntilIdle(), 1u);
    EXPECT_EQ(delivered, c.expected);
    EXPECT_EQ(queue->posts(), static_cast<std::int64_t>(c.posted.size()));
    EXPECT_EQ(queue->drains(), 1);
  }
}

TEST_F(TerminalEventQueueTests, MainThreadPostDeliversAtOnceWithWhatIsPending) {
  postFromBackground({TerminalEvent::programStatusChanged, TerminalEvent::bell});
  queue->post(TerminalEvent::mouseModeChanged);
  EXPECT_EQ(delivered,
            (std::vector<TerminalEvent>{TerminalEvent::mouseModeChanged, TerminalEvent::bell,
                                        TerminalEvent::programStatusChanged}));
  loop.runUntilIdle(); // the drain scheduled earlier finds nothing
  EXPECT_EQ(delivered.size(), 3u);
  // The inline delivery counts as one drain, and the scheduled one that found nothing counts as
  // the second.
  EXPECT_EQ(queue->drains(), 2);
}

TEST_F(TerminalEventQueueTests, MainThreadHoldingTheTerminalLockSchedulesADrain) {
  inlineAllowed = false;
  queue->post(TerminalEvent::bell);
  EXPECT_TRUE(delivered.empty());
  loop.runUntilIdle();
  EXPECT_EQ(delivered, std::vector<TerminalEvent>{TerminalEvent::bell});
}

TEST_F(TerminalEventQueueTests, DrainAfterTheQueueIsGoneDoesNothing) {
  postFromBackground({TerminalEvent::bell});
  // The drain is already scheduled, so the task outlives the queue: it still runs, as the count of
  // 1 shows, and must not reach the destroyed object.
  queue.reset();
  EXPECT_EQ(loop.runUntilIdle(), 1u);
  EXPECT_TRUE(delivered.empty());
}

TEST(TerminalEventQueueMiscTests, UnconfiguredQueueDropsAndRawValuesMap) {
  ManualRunLoop loop;
  TerminalEventQueue queue(loop);
  queue.post(TerminalEvent::bell); // no predicate: a drain, no handler: dropped
  loop.runUntilIdle();
  EXPECT_EQ(queue.drains(), 1);
  EXPECT_EQ(terminalEventFromRaw(3), TerminalEvent::programStatusChanged);
  EXPECT_EQ(terminalEventFromRaw(4), std::nullopt);
}

TEST(TerminalEventQueueDeathTests, SecondConfigureStopsTheProcess) {
  EXPECT_DEATH(
      {
        ManualRunLoop loop;
        TerminalEventQueue queue(loop);
        queue.configure({}, {});
        queue.configure({}, {});
      },
      "");
}

} // namespace
} // namespace vantrel
