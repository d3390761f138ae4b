// Terminal lock: fairness, exclusion, the with() bracket, misuse aborts and profiling samples.
#include "Vantrel/core/sync/TerminalLock.hpp"
#include "tests/support/Wait.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using pellmoor::testing::waitUntil;

// The main thread holds the lock while threads 0..n-1 queue up one after the other; after the
// release they must get it in exactly that order.
std::vector<int> acquisitionOrder(TerminalLock& lock, int threadCount) {
  std::vector<int> order;
  std::vector<std::thread> threads;
  lock.lock();
  for (int i = 0; i < threadCount; ++i) {
    threads.emplace_back([&, i] {
      lock.lock();
      order.push_back(i); // guarded by the terminal lock itself
      lock.unlock();
    });
    EXPECT_TRUE(waitUntil([&] { return lock.waiters() == i + 1; }));
  }
  lock.unlock();
  for (auto& thread : threads) {
    thread.join();
  }
  return order;
}

TEST(TerminalLockTests, ServesThreadsInTheOrderTheyAsked) {
  struct Case {
    const char* name;
    std::uint64_t firstTicket;
  };
  const Case cases[] = {
      {"from zero", 0},
      {"across the 2^64 wrap-around", std::numeric_limits<std::uint64_t>::max() - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalLock lock(c.firstTicket);
    EXPECT_EQ(acquisitionOrder(lock, 5), (std::vector<int>{0, 1, 2, 3, 4}));
    // Still usable after the counters moved on.
    lock.with([] {});
    EXPECT_EQ(lock.waiters(), 0);
  }
}

TEST(TerminalLockTests, ExcludesConcurrentHolders) {
  TerminalLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.with([&] { counter += 1; });
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, 8000);
}

TEST(TerminalLockTests, AWaitingThreadIsNotStarvedByARepeatingHolder) {
  // A feeder takes the lock back to back; a thread that asks while it is held gets it before
  // the feeder's next turn after it asked.
  TerminalLock lock;
  std::atomic<bool> otherGotIt{false};
  std::atomic<int> feederTurnsAfterAsk{-1};
  lock.lock();
  std::thread other([&] {
    lock.lock();
    otherGotIt = true;
    lock.unlock();
  });
  ASSERT_TRUE(waitUntil([&] { return lock.waiters() == 1; }));
  lock.unlock();
  lock.lock(); // the feeder asks again at once: it must queue behind the waiting thread
  feederTurnsAfterAsk = otherGotIt ? 1 : 0;
  lock.unlock();
  other.join();
  EXPECT_EQ(feederTurnsAfterAsk.load(), 1);
}

// A frame's try: a free lock at once, a lock released within its patience in its turn; from a
// lock held longer it steps out of line, and whoever queued behind it is served as if it had
// never asked.
TEST(TerminalLockTests, ATryStepsOutOfLineWhenTheHolderStaysBusy) {
  using namespace std::chrono_literals;
  TerminalLock lock;
  ASSERT_TRUE(lock.tryLockFor(0ns));
  lock.unlock();

  lock.lock();               // a long sequence
  std::atomic<int> tried{0}; // 1 got it, 2 gave up
  std::thread frame([&] { tried = lock.tryLockFor(1ms) ? 1 : 2; });
  ASSERT_TRUE(waitUntil([&] { return tried != 0; }));
  frame.join();
  EXPECT_EQ(tried.load(), 2);
  std::atomic<bool> behindGotIt{false};
  std::thread behind([&] {
    lock.lock();
    behindGotIt = true;
    lock.unlock();
  });
  ASSERT_TRUE(waitUntil([&] { return lock.waiters() == 1; }));
  lock.unlock();
  EXPECT_TRUE(waitUntil([&] { return behindGotIt.load(); })) << "stuck on the abandoned turn";
  behind.join();

  lock.lock();
  std::thread patient([&] {
    tried = lock.tryLockFor(std::chrono::minutes(1)) ? 1 : 2;
    if (tried == 1) lock.unlock();
  });
  ASSERT_TRUE(waitUntil([&] { return lock.waiters() == 1; }));
  lock.unlock();
  patient.join();
  EXPECT_EQ(tried.load(), 1);
  EXPECT_TRUE(lock.tryLockFor(0ns)) << "free again";
  lock.unlock();
}

TEST(TerminalLockTests, WithReturnsTheValueAndReleasesOnThrow) {
  TerminalLock lock;
  EXPECT_EQ(lock.with([] { return std::string("value"); }), "value");
  EXPECT_THROW(lock.with([]() -> int { throw std::runtime_error("body failed"); }),
               std::runtime_error);
  // Free again: another thread can take it.
  std::thread other([&] { lock.with([] {}); });
  other.join();
  lock.with([&] { lock.preconditionLocked(); });
}

TEST(TerminalLockTests, KnowsWhetherTheCallingThreadHoldsIt) {
  TerminalLock lock;
  EXPECT_FALSE(lock.isHeldByCurrentThread());
  lock.with([&] {
    EXPECT_TRUE(lock.isHeldByCurrentThread());
    bool heldElsewhere = true;
    std::thread other([&] { heldElsewhere = lock.isHeldByCurrentThread(); });
    other.join();
    EXPECT_FALSE(heldElsewhere);
  });
  EXPECT_FALSE(lock.isHeldByCurrentThread());
}

using TerminalLockDeathTests = ::testing::Test;

TEST(TerminalLockDeathTests, MisuseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*misuse)();
  };
  const Case cases[] = {
      {"lock twice on one thread",
       [] {
         TerminalLock lock;
         lock.lock();
         lock.lock();
       }},
      {"unlock while free",
       [] {
         TerminalLock lock;
         lock.unlock();
       }},
      {"unlock from a thread that does not hold it",
       [] {
         TerminalLock lock;
         std::thread holder([&] { lock.lock(); });
         holder.join();
         lock.unlock();
       }},
      {"precondition without the lock",
       [] {
         TerminalLock lock;
         lock.preconditionLocked();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.misuse(), "");
  }
}

TEST(TerminalLockTests, ProfilingRecordsWaitAndHoldPerOwner) {
  TerminalProfiling::overrideSwitches({.intervals = true, .statistics = true});
  ProfilingStatistics::reset();
  TerminalLock lock;

  // Uncontended, on a thread that calls itself a timer: one hold, no wait.
  std::thread timer([&] {
    setCurrentProfilingOwner(ProfilingOwner::timer);
    lock.with([] {});
  });
  timer.join();
  EXPECT_EQ(ProfilingStatistics::sample(ProfilingEvent::lockHold, ProfilingOwner::timer).count, 1u);
  EXPECT_EQ(ProfilingStatistics::sample(ProfilingEvent::lockWait, ProfilingOwner::timer).count, 0u);

  // Contended, on a parse thread: one wait and one hold.
  lock.lock();
  std::thread parse([&] {
    setCurrentProfilingOwner(ProfilingOwner::parse);
    lock.with([] {});
  });
  ASSERT_TRUE(waitUntil([&] { return lock.waiters() == 1; }));
  lock.unlock();
  parse.join();
  EXPECT_EQ(ProfilingStatistics::sample(ProfilingEvent::lockWait, ProfilingOwner::parse).count, 1u);
  EXPECT_EQ(ProfilingStatistics::sample(ProfilingEvent::lockHold, ProfilingOwner::parse).count, 1u);

  // With profiling off nothing is recorded.
  TerminalProfiling::overrideSwitches({});
  ProfilingStatistics::reset();
  lock.with([] {});
  EXPECT_EQ(ProfilingStatistics::sample(ProfilingEvent::lockHold, ProfilingOwner::main).count, 0u);
}

} // namespace
} // namespace vantrel
