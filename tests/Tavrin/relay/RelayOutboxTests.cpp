// RelayOutbox: a few frames in flight in queue order, the newest 4096 waiting, the congestion line,
// frames made on worker threads leaving in their places.
#include "Tavrin/relay/RelayOutbox.hpp"
#include "tests/support/Wait.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace tavrin {
namespace {

using ossel::RelayOutbound;

RelayOutbound activity(std::int64_t n) {
  return RelayOutbound(RelayOutbound::Activity{n, 0});
}

struct Recorder {
  std::vector<RelayOutbound> sent;
  std::vector<std::function<void()>> completions;
  std::mutex mutex;
  std::vector<std::function<void()>> posted; // to the owner's thread, from the workers
  RelayOutbox outbox{[this](RelayOutbound frame, std::function<void()> done) {
                       sent.push_back(std::move(frame));
                       completions.push_back(std::move(done));
                     },
                     [this](std::function<void()> task) {
                       std::lock_guard lock(mutex);
                       posted.push_back(std::move(task));
                     }};
  // Waits for `count` finished frames from the workers and hands them over on this thread.
  bool runPosted(std::size_t count) {
    std::vector<std::function<void()>> tasks;
    const bool arrived = pellmoor::testing::waitUntil([&] {
      std::lock_guard lock(mutex);
      for (auto& task : posted) tasks.push_back(std::move(task));
      posted.clear();
      return tasks.size() >= count;
    });
    if (!arrived) return false;
    for (auto& task : tasks) task();
    return tasks.size() == count;
  }
  void completeNext() {
    auto done = std::move(completions.front());
    completions.erase(completions.begin());
    done();
  }
};

TEST(RelayOutboxTest, KeepsAFewFramesInFlightInOrder) {
  Recorder r;
  EXPECT_FALSE(r.outbox.enqueue(activity(0))); // closed: dropped
  r.outbox.open();
  constexpr int total = RelayOutbox::maxInFlight + 2;
  for (int i = 1; i <= total; ++i) EXPECT_TRUE(r.outbox.enqueue(activity(i)));
  // The link gets the first few at once; the rest wait for a completion each.
  EXPECT_EQ(r.sent.size(), static_cast<std::size_t>(RelayOutbox::maxInFlight));
  EXPECT_EQ(r.outbox.inFlight(), RelayOutbox::maxInFlight);
  EXPECT_EQ(r.outbox.depth(), total);
  r.completeNext();
  EXPECT_EQ(r.sent.size(), static_cast<std::size_t>(RelayOutbox::maxInFlight + 1));
  EXPECT_EQ(r.outbox.depth(), total - 1);
  while (!r.completions.empty()) r.completeNext();
  ASSERT_EQ(r.sent.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) EXPECT_EQ(r.sent[i], activity(i + 1));
  EXPECT_EQ(r.outbox.depth(), 0);
  EXPECT_FALSE(r.outbox.isSending());
}

TEST(RelayOutboxTest, CongestedAboveSix) {
  Recorder r;
  r.outbox.open();
  for (int i = 0; i < 6; ++i) r.outbox.enqueue(activity(i));
  EXPECT_FALSE(r.outbox.isCongested());
  r.outbox.enqueue(activity(6));
  EXPECT_EQ(r.outbox.depth(), 7);
  EXPECT_TRUE(r.outbox.isCongested());
  r.completeNext();
  EXPECT_FALSE(r.outbox.isCongested());
}

TEST(RelayOutboxTest, AFullOutboxDropsTheOldestWaitingFrameAndKeepsItsDepth) {
  Recorder r;
  r.outbox.open();
  constexpr int inFlight = RelayOutbox::maxInFlight;
  for (int i = 0; i < inFlight; ++i) r.outbox.enqueue(activity(-1 - i));
  for (std::size_t i = 0; i < RelayOutbox::capacity; ++i)
    r.outbox.enqueue(activity(static_cast<std::int64_t>(i)));
  const int full = inFlight + static_cast<int>(RelayOutbox::capacity);
  EXPECT_EQ(r.outbox.depth(), full);
  r.outbox.enqueue(activity(5000));
  EXPECT_EQ(r.outbox.depth(), full);
  EXPECT_EQ(r.outbox.waiting(), RelayOutbox::capacity);
  r.completeNext();
  EXPECT_EQ(r.sent.back(), activity(1)); // frame 0 was pushed out
}

TEST(RelayOutboxTest, ClosingForgetsEverythingAndALateCompletionChangesNothing) {
  Recorder r;
  r.outbox.open();
  for (int i = 0; i < 5; ++i) r.outbox.enqueue(activity(i));
  const std::size_t oldLink = r.completions.size();
  r.outbox.close();
  EXPECT_EQ(r.outbox.depth(), 0);
  EXPECT_FALSE(r.outbox.isSending());
  r.outbox.open();
  r.outbox.enqueue(activity(9));
  ASSERT_EQ(r.sent.size(), oldLink + 1);
  for (std::size_t i = 0; i < oldLink; ++i) r.completeNext(); // the old link's frames
  EXPECT_EQ(r.outbox.depth(), 1);
  EXPECT_EQ(r.outbox.inFlight(), 1);
  r.completeNext();
  EXPECT_EQ(r.outbox.depth(), 0);
}

TEST(RelayOutboxTest, FramesMadeAsideLeaveInTheOrderTheyWereQueued) {
  Recorder r;
  r.outbox.open();
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::vector<std::int64_t> ready;
  auto observe = [&](const RelayOutbound& frame) {
    ready.push_back(std::get<RelayOutbound::Activity>(frame.value()).waiting);
  };
  r.outbox.enqueueMade(
      [opened] {
        opened.wait();
        return std::optional(activity(1));
      },
      observe);
  r.outbox.enqueueMade([] { return std::optional(activity(2)); }, observe);
  r.outbox.enqueueMade([] { return std::optional<RelayOutbound>(); }); // dropped once made
  r.outbox.enqueue(activity(4));
  EXPECT_EQ(r.outbox.depth(), 4); // places being made count towards congestion
  ASSERT_TRUE(r.runPosted(2));
  EXPECT_TRUE(r.sent.empty()); // the first is still being made
  EXPECT_EQ(r.outbox.depth(), 3);
  gate.set_value();
  ASSERT_TRUE(r.runPosted(1));
  EXPECT_EQ(ready, (std::vector<std::int64_t>{2, 1}));
  r.completeNext();
  r.completeNext();
  r.completeNext();
  ASSERT_EQ(r.sent.size(), 3u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(r.sent[i], activity(i + 1));
  EXPECT_EQ(r.sent[2], activity(4));
  EXPECT_EQ(r.outbox.depth(), 0);

  // A frame made for a link that has since closed never leaves.
  r.outbox.enqueueMade([] { return std::optional(activity(5)); });
  r.outbox.close();
  r.outbox.open();
  ASSERT_TRUE(r.runPosted(1));
  EXPECT_EQ(r.sent.size(), 3u);
  EXPECT_EQ(r.outbox.depth(), 0);
}

// Each phone has a lane and the link takes the lanes in turn: a phone whose frames come after a
// long backlog of another's gets its share at once, every phone's frames keep their order, and
// a frame still being made holds up only its own phone.
TEST(RelayOutboxTest, PhonesTakeTurnsAndEachKeepsItsOrder) {
  Recorder r;
  r.outbox.open();
  auto msg = [](const std::string& to, int n) {
    return RelayOutbound(RelayOutbound::Msg{to, ossel::Bytes{static_cast<std::uint8_t>(n)}});
  };
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  r.outbox.enqueueMade("c", [opened, msg] {
    opened.wait();
    return std::optional(msg("c", 0));
  });
  for (int i = 0; i < 40; ++i) r.outbox.enqueue(msg("a", i));
  for (int i = 0; i < 3; ++i) r.outbox.enqueue(msg("b", i));
  r.outbox.enqueue(msg("c", 1));
  while (!r.completions.empty()) r.completeNext();
  ASSERT_EQ(r.sent.size(), 43u); // c waits for its first frame
  auto place = [&](const RelayOutbound& frame) {
    return std::find(r.sent.begin(), r.sent.end(), frame) - r.sent.begin();
  };
  // The link was busy with a's first frames when b's arrived; then they alternate.
  EXPECT_LE(place(msg("b", 2)), RelayOutbox::maxInFlight + 6);
  for (const char* lane : {"a", "b"}) {
    std::vector<int> order;
    for (const auto& frame : r.sent)
      if (const auto* m = std::get_if<RelayOutbound::Msg>(&frame.value()); m && m->to == lane)
        order.push_back(m->payload[0]);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << lane;
  }
  gate.set_value();
  ASSERT_TRUE(r.runPosted(1));
  while (!r.completions.empty()) r.completeNext();
  ASSERT_EQ(r.sent.size(), 45u);
  EXPECT_EQ(r.sent[43], msg("c", 0));
  EXPECT_EQ(r.sent[44], msg("c", 1));
  EXPECT_EQ(r.outbox.depth(), 0);
}

} // namespace
} // namespace tavrin
