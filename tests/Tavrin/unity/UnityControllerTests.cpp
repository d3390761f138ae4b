// Unity controller on the manual clock: project rules, reconnect grace, replay order, log
// batching for phones, state updates.
#include "Tavrin/unity/UnityController.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Hands the controller packets and connection changes directly, with no socket, and records what
// it announces. Messages go in through receive, the controller's three signals fill states,
// batches and disconnects, and the tests compare these with what state() and logs() report. Time
// moves when a test advances loop, so the grace and the batching delay can be checked at their
// exact limits.
class UnityControllerTests : public ::testing::Test {
protected:
  UnityControllerTests() : controller(UnityController::create(loop, 10s)) {
    controller->stateChanged.connect(
        [this](const ossel::UnityState& state) { states.push_back(state); });
    controller->logsArrived.connect(
        [this](const std::vector<ossel::UnityLogEntry>& batch) { batches.push_back(batch); });
    controller->disconnected.connect([this] { ++disconnects; });
  }

  void receive(const json& message) {
    const std::string text = message.dump();
    controller->handlePacket(UnityWire::JsonPacket{{text.begin(), text.end()}});
  }
  void hello(const std::string& project) {
    receive({{"t", "hello"}, {"project", project}, {"unityVersion", "6000"}});
  }
  void log(const char* level, const std::string& message = "m") {
    receive({{"t", "log"}, {"level", level}, {"message", message}});
  }

  vantrel::ManualRunLoop loop;
  std::shared_ptr<UnityController> controller;
  std::vector<ossel::UnityState> states;
  std::vector<std::vector<ossel::UnityLogEntry>> batches;
  int disconnects = 0;
};

TEST_F(UnityControllerTests, HelloForANewProjectResetsAndTheSameProjectKeepsEverything) {
  hello("Kart");
  log("warning");
  loop.advance(500ms);
  ASSERT_EQ(states.size(), 2U);
  EXPECT_TRUE(states[0].connected);
  EXPECT_EQ(states[0].project, "Kart");
  EXPECT_EQ(states[1].warningCount, 1);

  controller->connectionChanged(false);
  // The changed version is a probe: had this hello been taken as a fresh start, unityVersion would
  // read 7000 and a third state would have been recorded.
  receive({{"t", "hello"}, {"project", "Kart"}, {"unityVersion", "7000"}});
  EXPECT_EQ(states.size(), 2U); // same project in grace: nothing changes
  EXPECT_EQ(controller->logs().size(), 1U);
  EXPECT_EQ(controller->state().unityVersion, "6000");

  hello("Racer");
  EXPECT_TRUE(controller->logs().empty());
  EXPECT_EQ(controller->state().warningCount, 0);
  EXPECT_EQ(controller->state().project, "Racer");
}

TEST_F(UnityControllerTests, GraceExpiryEmptiesStateOnceAndAHelloWithinItCancels) {
  hello("Kart");
  controller->connectionChanged(false);
  loop.advance(9s);
  hello("Kart");
  // This ends 14 s after the drop, past the 10 s grace, so a timer the hello had failed to cancel
  // would have fired by now.
  loop.advance(5s);
  EXPECT_EQ(disconnects, 0);
  EXPECT_TRUE(controller->state().connected);

  controller->connectionChanged(false);
  loop.advance(10s);
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(controller->state(), ossel::UnityState{});
  EXPECT_EQ(states.size(), 2U); // connected, then empty
  EXPECT_FALSE(controller->editorAttached());

  // A connection that ends before any hello: a grace, a disconnect, no state change.
  controller->connectionChanged(true);
  controller->connectionChanged(false);
  loop.advance(10s);
  EXPECT_EQ(disconnects, 2);
  EXPECT_EQ(states.size(), 2U);
}

TEST_F(UnityControllerTests, LogsKeepTheNewestAndBatchWarningsForPhones) {
  hello("Kart");
  // Messages run from 0 to 200, one more than the log holds, so only 0 is pushed out and 1 becomes
  // the oldest.
  for (int i = 0; i < 201; ++i) {
    log("log", std::to_string(i));
  }
  EXPECT_EQ(controller->logs().size(), 200U);
  EXPECT_EQ(controller->logs().front().message, "1");
  loop.advance(1s);
  EXPECT_TRUE(batches.empty()); // plain lines never go to phones on their own

  // A batch keeps the newest 20 entries: of w0 to w24 it carries w5 to w24, while warningCount
  // still counts all 25.
  for (int i = 0; i < 25; ++i) {
    log("warning", "w" + std::to_string(i));
  }
  loop.advance(499ms);
  EXPECT_TRUE(batches.empty());
  loop.advance(1ms);
  ASSERT_EQ(batches.size(), 1U);
  EXPECT_EQ(batches[0].size(), 20U);
  EXPECT_EQ(batches[0].front().message, "w5");
  EXPECT_EQ(controller->state().warningCount, 25);

  // A warning, then an error 0.4 s later: one flush 0.5 s after the warning.
  log("warning");
  loop.advance(400ms);
  log("exception");
  // The wait runs from the first entry. Had the exception restarted it, the flush would come 0.9 s
  // after the warning and the second batch would be absent here.
  loop.advance(100ms);
  ASSERT_EQ(batches.size(), 2U);
  EXPECT_EQ(batches[1].size(), 2U);
  EXPECT_EQ(controller->state().errorCount, 1);
}

TEST_F(UnityControllerTests, LongStacksFitTheByteBudget) {
  hello("Kart");
  const std::string stack(7'999, 's');
  // Each entry carries 3,999 + 7,999 = 11,998 characters, about 240,000 for all 20. Twenty entries
  // are within the count limit, so a shorter batch comes from the size limit.
  for (int i = 0; i < 20; ++i) {
    receive(
        {{"t", "log"}, {"level", "error"}, {"message", std::string(3'999, 'm')}, {"stack", stack}});
  }
  loop.advance(500ms);
  ASSERT_EQ(batches.size(), 1U);
  EXPECT_LT(batches[0].size(), 20U);
  EXPECT_GT(batches[0].size(), 0U);
  EXPECT_EQ(controller->state().errorCount, 20);
}

TEST_F(UnityControllerTests, StateMessagesReplaceTheGameSizeAndDuplicatesAreSilent) {
  hello("Kart");
  receive({{"t", "viewportApplied"}, {"width", 800}, {"height", 600}});
  EXPECT_EQ(controller->state().gameWidth, 800);
  receive({{"t", "state"}, {"playing", true}});
  receive({{"t", "state"}, {"playing", true}});
  // Three states: the hello, the viewport and the first play message. The repeat equals the
  // current state and emits nothing.
  EXPECT_EQ(states.size(), 3U);
  // The state message named no size, so the earlier 800 is cleared, not carried over.
  EXPECT_FALSE(controller->state().gameWidth);
  EXPECT_TRUE(controller->state().playing);
}

TEST_F(UnityControllerTests, FramesGoToTheSinkOnlyWhenOneIsInstalled) {
  int frames = 0;
  // With no sink the frame is discarded, not queued: installing one later does not replay it, so
  // the count ends at 1.
  controller->handlePacket(UnityWire::Frame{1, 1, false, 0, {0, 0, 0, 0}});
  controller->frameSink = [&](const UnityWire::Frame&) { ++frames; };
  controller->handlePacket(UnityWire::Frame{1, 1, false, 0, {0, 0, 0, 0}});
  EXPECT_EQ(frames, 1);
}

} // namespace
} // namespace tavrin
