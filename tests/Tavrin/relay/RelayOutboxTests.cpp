// RelayOutbox: one frame in flight at a time, the newest 4096 waiting, the congestion line.
#include "Tavrin/relay/RelayOutbox.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using ossel::RelayOutbound;

RelayOutbound activity(std::int64_t n) {
  return RelayOutbound(RelayOutbound::Activity{n, 0});
}

struct Recorder {
  std::vector<RelayOutbound> sent;
  std::vector<std::function<void()>> completions;
  RelayOutbox outbox{[this](RelayOutbound frame, std::function<void()> done) {
    sent.push_back(std::move(frame));
    completions.push_back(std::move(done));
  }};
  void completeNext() {
    auto done = std::move(completions.front());
    completions.erase(completions.begin());
    done();
  }
};

TEST(RelayOutboxTest, SendsOneAtATimeInOrder) {
  Recorder r;
  EXPECT_FALSE(r.outbox.enqueue(activity(0))); // closed: dropped
  r.outbox.open();
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(r.outbox.enqueue(activity(i)));
  EXPECT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.outbox.depth(), 3);
  r.completeNext();
  r.completeNext();
  r.completeNext();
  ASSERT_EQ(r.sent.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.sent[i], activity(i + 1));
  EXPECT_EQ(r.outbox.depth(), 0);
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
  r.outbox.enqueue(activity(-1)); // in flight
  for (std::size_t i = 0; i < RelayOutbox::capacity; ++i)
    r.outbox.enqueue(activity(static_cast<std::int64_t>(i)));
  EXPECT_EQ(r.outbox.depth(), 4097);
  r.outbox.enqueue(activity(5000));
  EXPECT_EQ(r.outbox.depth(), 4097);
  EXPECT_EQ(r.outbox.waiting(), RelayOutbox::capacity);
  r.completeNext();
  EXPECT_EQ(r.sent.back(), activity(1)); // frame 0 was pushed out
}

TEST(RelayOutboxTest, ClosingForgetsEverythingAndALateCompletionChangesNothing) {
  Recorder r;
  r.outbox.open();
  for (int i = 0; i < 5; ++i) r.outbox.enqueue(activity(i));
  r.outbox.close();
  EXPECT_EQ(r.outbox.depth(), 0);
  r.outbox.open();
  r.outbox.enqueue(activity(9));
  r.completeNext(); // the old link's frame
  EXPECT_EQ(r.outbox.depth(), 1);
  EXPECT_EQ(r.sent.size(), 2u);
  r.completeNext();
  EXPECT_EQ(r.outbox.depth(), 0);
}

} // namespace
} // namespace tavrin
