// The main-thread signal: who hears a notice when receivers come and go while it is told.
#include "Tavrin/base/Signal.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

TEST(SignalTest, ReceiversHearEachNoticeInConnectionOrder) {
  Signal<int, const std::string&> signal;
  std::vector<std::string> heard;
  signal.connect(
      [&](int n, const std::string& s) { heard.push_back("a" + std::to_string(n) + s); });
  signal.connect(
      [&](int n, const std::string& s) { heard.push_back("b" + std::to_string(n) + s); });
  signal.notify(1, "x");
  signal.notify(2, "y");
  EXPECT_EQ(heard, (std::vector<std::string>{"a1x", "b1x", "a2y", "b2y"}));
}

// What changes while a notice is being told.
TEST(SignalTest, ChangesDuringANoticeTakeEffectAsDocumented) {
  struct Case {
    const char* name;
    // Runs inside the first receiver of the first notice.
    std::function<void(Signal<>&, std::vector<std::string>&, Connection& second)> during;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a receiver connected meanwhile hears the next notice only",
       [](Signal<>& s, std::vector<std::string>& heard, Connection&) {
         s.connect([&heard] { heard.push_back("late"); });
       },
       {"first", "second", "first", "second", "late"}},
      {"a receiver disconnected meanwhile is not called again, not even for this notice",
       [](Signal<>&, std::vector<std::string>&, Connection& second) { second.disconnect(); },
       {"first", "first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signal<> signal;
    std::vector<std::string> heard;
    Connection second;
    bool once = false;
    signal.connect([&] {
      heard.push_back("first");
      if (!std::exchange(once, true)) c.during(signal, heard, second);
    });
    second = signal.connect([&] { heard.push_back("second"); });
    signal.notify();
    signal.notify();
    EXPECT_EQ(heard, c.expected);
  }
}

TEST(SignalTest, AReceiverMayDisconnectItselfWhileItRuns) {
  Signal<> signal;
  int calls = 0;
  auto state = std::make_shared<int>(7); // owned by the receiver: freed only after it returns
  Connection self;
  self = signal.connect([&, state] {
    ++calls;
    self.disconnect();
    EXPECT_EQ(*state, 7);
  });
  signal.notify();
  signal.notify();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(self.isConnected());
  EXPECT_FALSE(signal.isConnected());
}

TEST(SignalTest, AScopedConnectionEndsWithItsOwnerAndOutlivesTheSignal) {
  int calls = 0;
  auto signal = std::make_unique<Signal<>>();
  {
    ScopedConnection scoped = signal->connect([&] { ++calls; });
    signal->notify();
    ScopedConnection moved = std::move(scoped); // the receiver stays while the moved-to lives
    signal->notify();
  }
  signal->notify();
  EXPECT_EQ(calls, 2);

  std::optional<ScopedConnection> outliving;
  outliving.emplace(signal->connect([&] { ++calls; }));
  signal.reset();
  outliving.reset(); // disconnecting from a signal that is gone does nothing
  EXPECT_EQ(calls, 2);
}

TEST(SignalTest, APlainConnectionDroppedKeepsItsReceiver) {
  Signal<> signal;
  int calls = 0;
  (void)signal.connect([&] { ++calls; });
  signal.notify();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(signal.isConnected());
}

} // namespace
} // namespace tavrin
