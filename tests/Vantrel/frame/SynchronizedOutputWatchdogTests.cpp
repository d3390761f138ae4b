// The synchronized-output watchdog on a manual clock, and its invalidation against a real
// timer queue while a fire waits for the terminal lock.
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "Vantrel/core/sync/SerialQueue.hpp"
#include "Vantrel/frame/SynchronizedOutputWatchdog.hpp"
#include "tests/Vantrel/frame/FrameTestSupport.hpp"
#include "tests/support/TerminalTestAccess.hpp"
#include "tests/support/Wait.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using pellmoor::testing::waitUntil;
using testing::RecordingTerminal;

class WatchdogTests : public ::testing::Test {
protected:
  void SetUp() override { watchdog.bind(terminal); }

  // Feeds, then hands the last recorded pair to the watchdog once the lock is released.
  void feed(std::string_view bytes) {
    terminal->pairs.clear();
    terminal->feedLocked(bytes);
    if (!terminal->pairs.empty()) {
      const auto pair = terminal->pairs.back();
      watchdog.update(pair.active, pair.generation,
                      TerminalTestAccess(*terminal).core().synchronizedOutputTimeoutSeconds());
    }
  }

  ManualRunLoop timers;
  SynchronizedOutputWatchdog watchdog{timers};
  std::shared_ptr<RecordingTerminal> terminal = std::make_shared<RecordingTerminal>();
};

TEST_F(WatchdogTests, StuckUpdateEndsAfterTheTimeout) {
  feed("\x1b[?2026h");
  feed("hello");
  EXPECT_TRUE(TerminalTestAccess(*terminal).core().synchronizedOutputActive());
  timers.advance(999ms);
  EXPECT_TRUE(TerminalTestAccess(*terminal).core().synchronizedOutputActive());
  timers.advance(1ms);
  EXPECT_FALSE(TerminalTestAccess(*terminal).core().synchronizedOutputActive());
  EXPECT_EQ(watchdog.counters(), (SynchronizedOutputWatchdogCounts{.armed = 1, .fired = 1}));
  EXPECT_FALSE(watchdog.isArmed());
  EXPECT_EQ(terminal->screenRow(0), "hello");
}

TEST_F(WatchdogTests, ClosingInALaterFeedCancels) {
  feed("\x1b[?2026h");
  feed("\x1b[?2026l");
  timers.advance(5s);
  EXPECT_EQ(watchdog.counters(), (SynchronizedOutputWatchdogCounts{.armed = 1, .cancelled = 1}));
}

TEST_F(WatchdogTests, OpenAndCloseInOneFeedLeavesItUntouched) {
  feed("\x1b[?2026hx\x1b[?2026l");
  EXPECT_EQ(watchdog.counters(), SynchronizedOutputWatchdogCounts{});
  EXPECT_EQ(timers.pendingDelayedCount(), 0u);
}

TEST_F(WatchdogTests, GenerationsFiveAndSix) {
  struct Step {
    bool active;
    std::uint64_t generation;
    std::optional<std::uint64_t> armedAfter;
  };
  const Step steps[] = {
      {true, 5, 5},  // armed
      {true, 6, 6},  // re-armed with a new deadline
      {true, 5, 6},  // an older opening is ignored
      {false, 5, 6}, // the end of an older generation leaves the newer arming
  };
  for (const Step& step : steps) {
    watchdog.update(step.active, step.generation, 1.0);
    EXPECT_EQ(watchdog.armedGeneration(), step.armedAfter);
    timers.advance(300ms);
  }
  EXPECT_EQ(watchdog.counters(), (SynchronizedOutputWatchdogCounts{.armed = 1, .rearmed = 1}));
  // Generation 6 was armed at 0.3 s: the first deadline (1.0 s) passes without a fire, the
  // new one (1.3 s) fires and disarms even though the terminal has nothing open.
  timers.advance(99ms);
  EXPECT_EQ(watchdog.counters().fired, 0);
  timers.advance(1ms);
  EXPECT_EQ(watchdog.counters().fired, 1);
  EXPECT_FALSE(watchdog.isArmed());
}

TEST_F(WatchdogTests, BindingAnotherTerminalDisarms) {
  feed("\x1b[?2026h");
  auto other = std::make_shared<RecordingTerminal>();
  watchdog.bind(terminal); // the same terminal changes nothing
  EXPECT_TRUE(watchdog.isArmed());
  watchdog.bind(other);
  EXPECT_FALSE(watchdog.isArmed());
  EXPECT_EQ(watchdog.counters().cancelled, 1);
  timers.advance(5s);
  EXPECT_TRUE(TerminalTestAccess(*terminal)
                  .core()
                  .synchronizedOutputActive()); // the old terminal is never fired
  EXPECT_EQ(watchdog.counters().fired, 0);
}

TEST(WatchdogDeathTests, InvalidateWhileHoldingTheTerminalLockStopsTheProcess) {
  EXPECT_DEATH(
      {
        ManualRunLoop timers;
        auto terminal = std::make_shared<RecordingTerminal>();
        SynchronizedOutputWatchdog watchdog(timers);
        watchdog.bind(terminal);
        terminal->terminalLock().lock();
        watchdog.invalidate();
      },
      "");
}

TEST(WatchdogInvalidateTests, WaitsForAFireInsideTheTerminal) {
  SerialQueue queue("test.watchdog-timers");
  auto terminal = std::make_shared<RecordingTerminal>();
  SynchronizedOutputWatchdog watchdog(queue);
  watchdog.bind(terminal);
  terminal->feedLocked("\x1b[?2026h");
  terminal->terminalLock().lock();
  watchdog.update(true, TerminalTestAccess(*terminal).core().synchronizedOutputGeneration(), 0.001);
  ASSERT_TRUE(waitUntil([&] { return terminal->terminalLock().waiters() == 1; }));

  // A later opening arms the watchdog again, so the invalidation shows: it disarms it and, under
  // the same hold of the watchdog's lock, starts waiting for the fire.
  watchdog.update(true, TerminalTestAccess(*terminal).core().synchronizedOutputGeneration() + 1,
                  60);
  ASSERT_TRUE(watchdog.isArmed());
  std::atomic<bool> returned = false;
  std::thread invalidator([&] {
    watchdog.invalidate();
    returned = true;
  });
  ASSERT_TRUE(waitUntil([&] { return !watchdog.isArmed(); }));
  EXPECT_FALSE(returned); // the fire waits for the lock this thread holds
  terminal->terminalLock().unlock();
  invalidator.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(watchdog.counters().fired, 1);
  terminal->terminalLock().with(
      [&] { EXPECT_FALSE(TerminalTestAccess(*terminal).core().synchronizedOutputActive()); });

  watchdog.update(true, 99, 0.001); // later updates do nothing
  EXPECT_FALSE(watchdog.isArmed());
}

} // namespace
} // namespace vantrel
