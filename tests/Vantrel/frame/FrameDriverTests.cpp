// The frame signal and driver on a manual run loop and clock, ticked by a manual source.
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "Vantrel/frame/FrameDriver.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Runs the frame driver against a hand-fired tick source and a hand-run main loop, so most tests
// decide exactly when a delivery, a refresh or the passing of time happens. A signal sets bits and
// may schedule a delivery; the delivery resumes the source and may tick at once; later refreshes
// draw pending work or count as idle until the driver pauses. The fixture's callbacks only count,
// and the tests compare those counts with the driver's own counters.
class FrameDriverTests : public ::testing::Test {
protected:
  void SetUp() override {
    signal = std::make_shared<FrameDriverSignal>(loop);
    driver = FrameDriver::make(signal);
    driver->onTick = [this] { onTicks += 1; };
    driver->onViewUpdate = [this] { viewUpdates += 1; };
    driver->onVisibilityChanged = [this](bool visible) { visibility.push_back(visible); };
    // The callbacks are in place before this attach, yet a window that starts out visible is not
    // reported: later tests expect false as the first entry in visibility.
    attachWindow(true);
  }

  void attachWindow(bool visible) {
    driver->attach(FrameDriver::Window{
        .visible = visible, .makeTickSource = [this](std::shared_ptr<FrameDriverSignal> s) {
          // Keeps a handle on the source the driver was given, so a test can fire and inspect it.
          // It still points at the old source after the window is detached, until the next attach
          // replaces it.
          source = std::make_shared<ManualTickSource>(std::move(s));
          return source;
        }});
  }

  // One display refresh: the source fires and the main loop runs the delivery.
  void refresh() {
    // Firing alone does not tick the driver; the delivery it leads to has to run on the loop.
    source->fire();
    loop.runUntilIdle();
  }

  // Signals dirty and lets the resume tick happen; afterwards the link runs.
  void resumeWithFrame() {
    signal->signal(FrameEvents::dirty);
    loop.runUntilIdle();
  }

  ManualRunLoop loop;
  std::shared_ptr<FrameDriverSignal> signal;
  std::shared_ptr<FrameDriver> driver;
  std::shared_ptr<ManualTickSource> source;
  int onTicks = 0;
  int viewUpdates = 0;
  std::vector<bool> visibility;
};

TEST_F(FrameDriverTests, ThousandBackgroundSignalsMakeOneDeliveryAndOneFrame) {
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) signal->signal(FrameEvents::dirty);
  });
  producer.join();
  // The loop has not run while the producer was signalling, so the first signal schedules the
  // delivery and the other 999 merge into it.
  EXPECT_EQ(loop.runUntilIdle(), 1u);
  EXPECT_EQ(driver->counters().deliveries, 1);
  EXPECT_EQ(driver->counters().frames, 1);
  EXPECT_EQ(driver->counters().immediateTicks, 1);
  EXPECT_EQ(onTicks, 1);
  EXPECT_TRUE(source->isRunning());
  EXPECT_EQ(source->startCount(), 1);
}

TEST_F(FrameDriverTests, WhileTheLinkRunsDirtyWaitsForTheNextRefresh) {
  resumeWithFrame();
  ASSERT_TRUE(signal->linkRunning());
  signal->signal(FrameEvents::dirty | FrameEvents::viewUpdate);
  // With the link running, dirty and viewUpdate need no delivery of their own, because the next
  // refresh picks them up. That is why the loop finds nothing to run.
  EXPECT_FALSE(signal->deliveryScheduled());
  EXPECT_EQ(loop.runUntilIdle(), 0u);
  EXPECT_EQ(onTicks, 1);
  refresh();
  EXPECT_EQ(onTicks, 2);
  EXPECT_EQ(viewUpdates, 1);
  // Other bits still hop to the main thread.
  signal->signal(FrameEvents::immediateTick);
  EXPECT_TRUE(signal->deliveryScheduled());
  loop.runUntilIdle();
  // The first immediate tick came from the resume, the second from the explicit bit.
  EXPECT_EQ(driver->counters().immediateTicks, 2);
}

TEST_F(FrameDriverTests, EighthIdleTickPauses) {
  resumeWithFrame();
  // The resume tick already drew the pending frame, so each of these refreshes finds nothing to
  // do. Seven idle ticks leave the link running and the eighth stops it.
  for (int i = 0; i < 7; ++i) refresh();
  EXPECT_TRUE(driver->running());
  EXPECT_TRUE(signal->linkRunning());
  EXPECT_EQ(driver->counters().pauses, 0);
  refresh();
  EXPECT_FALSE(driver->running());
  EXPECT_FALSE(signal->linkRunning());
  EXPECT_FALSE(source->isRunning());
  EXPECT_EQ(source->stopCount(), 1);
  EXPECT_EQ(driver->counters().pauses, 1);
  EXPECT_EQ(driver->counters().idleTicks, 8);
  // Idle ticks are counted by the driver but do not reach onTick.
  EXPECT_EQ(onTicks, 1);
}

TEST_F(FrameDriverTests, ResumeTicksAtOnceOnlySixteenMillisecondsAfterTheLast) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    bool ticksAtOnce;
  };
  // The bound is inclusive: 16 ms after the last tick is already enough to tick at once, while
  // after 10 ms the resume only starts the source.
  const Case cases[] = {{"10 ms", 10ms, false}, {"16 ms", 16ms, true}, {"40 ms", 40ms, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new signal, driver and source for each case. The loop and onTicks carry over, so
    // ticks are measured against a value taken within the case.
    SetUp();
    resumeWithFrame(); // the immediate resume tick
    for (int i = 0; i < 8; ++i) refresh();
    ASSERT_FALSE(driver->running());
    loop.advance(c.after);
    const int before = onTicks;
    signal->signal(FrameEvents::dirty);
    loop.runUntilIdle();
    EXPECT_TRUE(driver->running()); // resumed either way
    EXPECT_EQ(onTicks - before, c.ticksAtOnce ? 1 : 0);
    refresh(); // the frame that waited is drawn at the first refresh
    // One frame in total either way: if the resume already ticked, this refresh is idle.
    EXPECT_EQ(onTicks - before, 1);
    driver.reset();
  }
}

TEST_F(FrameDriverTests, HiddenWindowSuspendsAndShowingResumesOnlyForWork) {
  resumeWithFrame();
  // Suspension takes effect inside the call, without running the loop.
  driver->setWindowVisible(false); // minimized
  EXPECT_EQ(visibility, std::vector<bool>({false}));
  EXPECT_FALSE(driver->running());
  EXPECT_FALSE(source->isRunning());
  EXPECT_FALSE(signal->linkRunning());

  signal->signal(FrameEvents::dirty);
  loop.runUntilIdle();
  EXPECT_FALSE(source->isRunning()); // no frames while hidden
  EXPECT_EQ(onTicks, 1);

  // Moves past the 16 ms bound, so that becoming visible ticks at once instead of waiting for a
  // refresh.
  loop.advance(20ms);
  driver->setWindowVisible(true); // shown with a pending change: resumes and ticks
  EXPECT_EQ(visibility, std::vector<bool>({false, true}));
  EXPECT_TRUE(source->isRunning());
  EXPECT_EQ(onTicks, 2);

  // Eight idle refreshes pause the driver first, so the hide and show that follow start from a
  // paused state with no work left.
  for (int i = 0; i < 8; ++i) refresh();
  driver->setWindowVisible(false);
  driver->setWindowVisible(true); // nothing pending: stays paused
  EXPECT_FALSE(source->isRunning());
}

TEST_F(FrameDriverTests, WithoutSuspensionAnOccludedWindowKeepsTicking) {
  driver->setVisibilitySuspensionEnabled(false);
  resumeWithFrame();
  driver->setWindowVisible(false);
  // The change is still reported; only the stopping of the link is switched off.
  EXPECT_EQ(visibility, std::vector<bool>({false}));
  EXPECT_TRUE(driver->running());
  signal->signal(FrameEvents::dirty);
  refresh();
  EXPECT_EQ(onTicks, 2);
}

TEST_F(FrameDriverTests, DetachingTheWindowReportsInvisibility) {
  resumeWithFrame();
  driver->attach(std::nullopt);
  EXPECT_EQ(visibility, std::vector<bool>({false}));
  EXPECT_TRUE(source->isInvalidated());
  EXPECT_EQ(driver->tickSource(), nullptr);
  signal->signal(FrameEvents::dirty);
  loop.runUntilIdle();
  EXPECT_TRUE(driver->dirty()); // waits for a window
  attachWindow(true);
  EXPECT_TRUE(source->isRunning()); // attach resumes without an immediate tick
  // The change signalled while detached is still waiting here and is drawn by the refresh below.
  EXPECT_EQ(onTicks, 1);
  refresh();
  EXPECT_EQ(onTicks, 2);
}

TEST_F(FrameDriverTests, ShutdownDropsOtherBitsAndEndsTicking) {
  resumeWithFrame();
  signal->requestShutdown();
  // Both bits are waiting when the delivery runs, and shutdown wins: the dirty bit must not
  // produce a second frame.
  signal->signal(FrameEvents::dirty);
  loop.runUntilIdle();
  EXPECT_TRUE(driver->invalidated());
  EXPECT_EQ(onTicks, 1);
  EXPECT_FALSE(signal->linkRunning());
  EXPECT_EQ(source->stopCount(), 1);
  const auto counters = driver->counters();
  driver->tick(false);
  // A tick after invalidation returns without touching even the counters.
  EXPECT_EQ(driver->counters(), counters);
}

TEST_F(FrameDriverTests, ViewShutdownTearsDownAtOnce) {
  resumeWithFrame();
  driver->shutdown();
  // Holds before the loop runs, unlike requestShutdown, which takes effect in a delivery.
  EXPECT_TRUE(driver->invalidated());
  loop.runUntilIdle(); // the scheduled delivery finds nothing
  EXPECT_EQ(driver->counters().frames, 1);
}

TEST_F(FrameDriverTests, SourceThatCannotStartFallsBackToTheTimer) {
  // Replaces the window attached in SetUp with one whose source refuses to resume. The driver then
  // installs a timer source itself, and the resume tick is not lost.
  driver->attach(FrameDriver::Window{
      .visible = true, .makeTickSource = [this](std::shared_ptr<FrameDriverSignal> s) {
        source = std::make_shared<ManualTickSource>(std::move(s));
        source->failResume();
        return source;
      }});
  signal->signal(FrameEvents::dirty);
  loop.runUntilIdle();
  EXPECT_TRUE(driver->running());
  EXPECT_NE(dynamic_cast<TimerTickSource*>(driver->tickSource().get()), nullptr);
  EXPECT_EQ(onTicks, 1);
  // The timer's refreshes arrive from its own thread; a real clock with a generous bound.
  signal->signal(FrameEvents::dirty);
  EXPECT_TRUE(loop.runUntil([&] { return onTicks == 2; }, 20s));
  // Ends the ticking while the loop and the counters used by the callbacks still exist.
  driver->shutdown();
}

TEST(FrameDriverSignalDeathTests, SecondSinkStopsTheProcess) {
  // A signal takes one sink for its lifetime. The empty pattern accepts whatever the dying process
  // prints.
  EXPECT_DEATH(
      {
        ManualRunLoop loop;
        FrameDriverSignal signal(loop);
        signal.configureSink([] {});
        signal.configureSink([] {});
      },
      "");
}

TEST(FrameDriverSignalTests, BitsSignalledBeforeTheSinkAreDelivered) {
  ManualRunLoop loop;
  auto signal = std::make_shared<FrameDriverSignal>(loop);
  // No sink exists yet, so the bit is held until the driver is made, and then until a window is
  // attached.
  signal->signal(FrameEvents::dirty);
  auto driver = FrameDriver::make(signal);
  int ticks = 0;
  driver->onTick = [&] { ticks += 1; };
  loop.runUntilIdle();
  EXPECT_TRUE(driver->dirty()); // no tick source yet
  driver->attach(FrameDriver::Window{});
  EXPECT_TRUE(driver->running());
  // No manual source was supplied, so the tick arrives in real time and the loop has to be waited
  // on.
  EXPECT_TRUE(loop.runUntil([&] { return ticks == 1; }, 20s));
}

} // namespace
} // namespace vantrel
