// Profiling statistics: buckets, the cap, summaries and the Markdown reports.
#include "Vantrel/core/sync/Profiling.hpp"
#include "Vantrel/core/sync/ThreadName.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace vantrel {
namespace {

// Records durations of known length and reads them back as summaries and as Markdown tables.
// Switches and stores are static and shared by the whole process, so the fixture turns both
// switches on and clears the stores before a test, and clears them again afterwards. Samples go in
// as nanoseconds, which this constant scales, and come out as milliseconds. Later tests cover the
// interval objects that feed the same stores, and how raw numbers and thread names map to events
// and owners.
constexpr std::uint64_t ms = 1'000'000;

class ProfilingTests : public ::testing::Test {
protected:
  void SetUp() override {
    TerminalProfiling::overrideSwitches({.intervals = true, .statistics = true});
    TerminalProfiling::reset();
  }
  void TearDown() override {
    TerminalProfiling::reset();
    // Under these default switches begin() gives an inactive interval, as the end of
    // IntervalsRecordOnlyWithStatistics checks.
    TerminalProfiling::overrideSwitches({});
  }
};

TEST_F(ProfilingTests, ExactReportForOneAndThreeMilliseconds) {
  ProfilingStatistics::record(ProfilingEvent::frameRefresh, std::nullopt, 1 * ms);
  ProfilingStatistics::record(ProfilingEvent::frameRefresh, std::nullopt, 3 * ms);
  const auto summaries = TerminalProfiling::summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].count, 2);
  EXPECT_DOUBLE_EQ(summaries[0].p50Ms, 3.0); // position 0.5 rounds up to 1
  EXPECT_DOUBLE_EQ(summaries[0].p99Ms, 3.0);
  EXPECT_DOUBLE_EQ(summaries[0].p999Ms, 3.0);
  EXPECT_DOUBLE_EQ(summaries[0].maxMs, 3.0);
  EXPECT_DOUBLE_EQ(summaries[0].totalMs, 4.0);
  // The total is printed with one decimal and the other times with three; without an owner the
  // first column holds just the event name.
  EXPECT_EQ(TerminalProfiling::report(),
            "| Interval | n | p50 ms | p99 ms | p999 ms | max ms | total ms |\n"
            "| --- | --- | --- | --- | --- | --- | --- |\n"
            "| Frame.Refresh | 2 | 3.000 | 3.000 | 3.000 | 3.000 | 4.0 |");
}

TEST_F(ProfilingTests, EmptyStoresGiveEmptyReports) {
  EXPECT_EQ(TerminalProfiling::report(), "");
  EXPECT_EQ(TerminalProfiling::hopReport(), "");
  EXPECT_EQ(TerminalProfiling::lockCallerReport(), "");
}

TEST_F(ProfilingTests, FullBucketCountsDroppedSamples) {
  // Goes one sample past the cap: 500,000 are kept and the 500,001st only raises the dropped
  // count.
  for (std::size_t i = 0; i < profilingSamplesPerBucket + 1; ++i) {
    ProfilingStatistics::record(ProfilingEvent::rowPlain, std::nullopt, 1000);
  }
  const auto summaries = TerminalProfiling::summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].count, 500'000);
  EXPECT_EQ(summaries[0].dropped, 1);
  // The first column carries the dropped count, while n shows the kept samples alone.
  EXPECT_NE(TerminalProfiling::report().find("| Row.Plain (+1 dropped) | 500000 |"),
            std::string::npos);
  TerminalProfiling::reset();
  EXPECT_TRUE(TerminalProfiling::summaries().empty());
}

TEST_F(ProfilingTests, OnlyLockEventsKeepTheirOwner) {
  // Each call records one event that ignores the owner and one that keeps it. Two calls make four
  // samples but three summaries, because both Frame.Refresh samples share one bucket.
  auto measure = [](ProfilingOwner owner) {
    ProfilingStatistics::record(ProfilingEvent::frameRefresh, owner, ms);
    ProfilingStatistics::record(ProfilingEvent::lockWait, owner, ms);
  };
  measure(ProfilingOwner::parse);
  measure(ProfilingOwner::main);
  const auto summaries = TerminalProfiling::summaries();
  ASSERT_EQ(summaries.size(), 3u);
  // Event order first; within a lock event owners in raw order.
  EXPECT_EQ(summaries[0].event, "Lock.Wait");
  // Parse was recorded first, so main in front shows that the order does not come from recording.
  EXPECT_EQ(summaries[0].owner, "main");
  EXPECT_EQ(summaries[1].owner, "parse");
  EXPECT_EQ(summaries[2].event, "Frame.Refresh");
  EXPECT_EQ(summaries[2].owner, std::nullopt);
  EXPECT_EQ(summaries[2].count, 2);
  const std::string report = TerminalProfiling::report();
  EXPECT_NE(report.find("| Lock.Wait owner=parse | 1 |"), std::string::npos);
  EXPECT_NE(report.find("| Lock.Wait owner=main | 1 |"), std::string::npos);
}

TEST_F(ProfilingTests, CountTablesSortByCount) {
  // The callback recorded first has the smaller count, so keeping insertion order would fail the
  // check below.
  TerminalProfiling::recordHop("scrollPositionChanged");
  TerminalProfiling::recordHop("bell");
  TerminalProfiling::recordHop("bell");
  EXPECT_EQ(TerminalProfiling::hopReport(), "| Callback | Main-queue hops |\n| --- | --- |\n"
                                            "| `bell` | 2 |\n| `scrollPositionChanged` | 1 |\n");
  TerminalProfiling::recordLockCaller("ensureCaretIsVisible()");
  EXPECT_EQ(TerminalProfiling::lockCallerReport(),
            "| Call site | Main-thread lock acquisitions |\n| --- | --- |\n"
            "| `ensureCaretIsVisible()` | 1 |\n");
}

TEST_F(ProfilingTests, IntervalsRecordOnlyWithStatistics) {
  TerminalProfiling::overrideSwitches({.intervals = true, .statistics = false});
  auto interval = ProfilingInterval::begin(ProfilingEvent::frameTick, std::nullopt);
  EXPECT_TRUE(interval.active());
  // The interval was active, yet ending it stores no sample while statistics are off.
  interval.end();
  EXPECT_TRUE(TerminalProfiling::summaries().empty());

  TerminalProfiling::overrideSwitches({.intervals = true, .statistics = true});
  auto resize = ProfilingInterval::begin(ProfilingEvent::frameResize, std::nullopt);
  resize.endWithValue("cols=%d", 80);
  resize.endWithValue("cols=%d", 80); // once only
  // The second end must not add a sample, or this count would be 2.
  EXPECT_EQ(ProfilingStatistics::sample(ProfilingEvent::frameResize, std::nullopt).count, 1u);

  TerminalProfiling::overrideSwitches({});
  EXPECT_FALSE(ProfilingInterval::begin(ProfilingEvent::frameTick, std::nullopt).active());
}

TEST_F(ProfilingTests, RawValuesOutsideTheCasesGiveNone) {
  // 15 and 3 are the highest raw values that map to a case, 16 and 4 the first beyond them.
  // Appending an event or an owner moves these limits, so the numbers here have to change with it.
  EXPECT_EQ(profilingEventFromRaw(15), ProfilingEvent::rowPlain);
  EXPECT_EQ(profilingEventFromRaw(16), std::nullopt);
  EXPECT_EQ(profilingOwnerFromRaw(3), ProfilingOwner::other);
  EXPECT_EQ(profilingOwnerFromRaw(4), std::nullopt);
  EXPECT_EQ(profilingEventName(ProfilingEvent::gpuBuildDrawData), "GPU.BuildDrawData");
}

TEST_F(ProfilingTests, OwnerFollowsTheShortenedThreadName) {
  struct Case {
    const char* label;
    ProfilingOwner owner;
  };
  // A suffix after the parse name makes the owner other, whereas the timer name still counts as
  // timer with one.
  const Case cases[] = {
      {"vantrel-parse", ProfilingOwner::parse},
      {"vantrel-parse-2", ProfilingOwner::other},
      {"vantrel-io-timers", ProfilingOwner::timer},
      {"vantrel-io-timers-x", ProfilingOwner::timer},
      {"worker", ProfilingOwner::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // No case expects main, so a thread that failed to store its result would be noticed.
    ProfilingOwner seen = ProfilingOwner::main;
    // The name belongs to a thread, so each case gets a new one and the test's own thread keeps
    // its name.
    std::thread([&] {
      setCurrentThreadName(c.label);
      seen = currentProfilingOwner();
    }).join();
    EXPECT_EQ(seen, c.owner);
  }
  ProfilingOwner stored = ProfilingOwner::main;
  std::thread([&] {
    setCurrentThreadName("vantrel-parse-2");
    // An owner set explicitly wins over the name, which alone would give other, as the second case
    // above shows.
    setCurrentProfilingOwner(ProfilingOwner::parse);
    stored = currentProfilingOwner();
  }).join();
  EXPECT_EQ(stored, ProfilingOwner::parse);
  // What the other threads set stays with them; this thread still counts as main.
  EXPECT_EQ(currentProfilingOwner(), ProfilingOwner::main);
}

} // namespace
} // namespace vantrel
