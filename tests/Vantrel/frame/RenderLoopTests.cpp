// The render thread: coalescing, stopping from outside and from inside a pass.
#include "Vantrel/core/sync/ThreadName.hpp"
#include "Vantrel/frame/RenderLoop.hpp"
#include "tests/support/Wait.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

namespace vantrel {
namespace {

using pellmoor::testing::waitUntil;

// A pass that can be held open until the test lets it go.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int entered = 0;

  void passThrough() {
    std::unique_lock guard(lock);
    // Counted and announced before blocking, so waitEntered returns while the pass is still held.
    // The wait gives up the lock, which lets release get in.
    entered += 1;
    changed.notify_all();
    changed.wait(guard, [&] { return open; });
  }
  void waitEntered(int count) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return entered >= count; });
  }
  void release() {
    std::lock_guard guard(lock);
    // Stays open for good, so later passes go straight through.
    open = true;
    changed.notify_all();
  }
};

TEST(RenderLoopTests, TenSignalsBeforeTheFirstPassGiveOnePass) {
  std::atomic<int> passes = 0;
  RenderLoop loop([&] { passes += 1; });
  for (int i = 0; i < 10; ++i) loop.signal();
  loop.start();
  ASSERT_TRUE(waitUntil([&] { return passes == 1; }));
  loop.stop();
  // Each signal is accounted for: 10 signals make 1 frame and 9 coalesced.
  EXPECT_EQ(loop.counters(), (RenderLoopCounters{.signals = 10, .frames = 1, .coalesced = 9}));
  EXPECT_EQ(passes, 1);
}

TEST(RenderLoopTests, SignalsDuringAPassGiveExactlyOneMorePass) {
  Gate gate;
  std::atomic<int> passes = 0;
  std::string threadName;
  RenderLoop loop([&] {
    // Only the first pass is held at the gate; the follow-up pass runs freely.
    if (passes++ == 0) {
      threadName = currentThreadName();
      gate.passThrough();
    }
  });
  loop.start();
  loop.signal();
  gate.waitEntered(1);
  for (int i = 0; i < 5; ++i) loop.signal();
  gate.release();
  ASSERT_TRUE(waitUntil([&] { return passes == 2; }));
  loop.stop();
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(loop.counters().frames, 2);
  // Read only after stop, when the render thread no longer writes it.
  EXPECT_EQ(threadName, "vt-render");
}

TEST(RenderLoopTests, StopFromAnotherThreadWaitsForThePass) {
  Gate gate;
  std::atomic<int> passes = 0;
  std::atomic<bool> passFinished = false;
  RenderLoop loop([&] {
    passes += 1;
    gate.passThrough();
    passFinished = true;
  });
  loop.start();
  loop.signal();
  gate.waitEntered(1);
  loop.signal(); // pending when stop comes: must not run
  // stop blocks until the held pass ends, so another thread has to open the gate. isRunning turns
  // false before stop returns, and that is its cue.
  std::thread releaser([&] {
    waitUntil([&] { return !loop.isRunning(); }); // stop has begun
    gate.release();
  });
  loop.stop();
  EXPECT_TRUE(passFinished);
  releaser.join();
  loop.signal();
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(loop.isRunning());
}

TEST(RenderLoopTests, StopInsideThePassReturnsAtOnce) {
  std::atomic<bool> stopReturned = false;
  // The pass needs the loop's address, which exists only after construction, so it is filled in
  // before start.
  RenderLoop* self = nullptr;
  auto inner = std::make_unique<RenderLoop>([&] {
    self->stop();
    stopReturned = true;
  });
  self = inner.get();
  inner->start();
  inner->signal();
  ASSERT_TRUE(waitUntil([&] { return stopReturned.load(); }));
  EXPECT_FALSE(inner->isRunning());
  inner.reset(); // joins the finished thread
}

TEST(RenderLoopTests, StartAfterStopStartsNothing) {
  std::atomic<int> passes = 0;
  RenderLoop loop([&] { passes += 1; });
  // Stopping is final even for a loop that never ran. The later signal is still counted but gives
  // no frame.
  loop.stop();
  loop.start();
  loop.signal();
  EXPECT_FALSE(loop.isRunning());
  EXPECT_EQ(loop.counters().signals, 1);
  EXPECT_EQ(loop.counters().frames, 0);
}

} // namespace
} // namespace vantrel
