// An agent's permission request answered from a desktop notification, end to end without a
// window: the test double of the agent runs in a real pane, its hooks run the real skerrit,
// which reaches the real hook server; the session manager and broker decide; the notifier
// tells the notification server peer on a real session bus, and the peer's Allow or Deny goes
// back to the agent. Runs inside dbus-run-session.
#include "Tavrin/app/AgentNotifier.hpp"
#include "Tavrin/app/DesktopNotifications.hpp"
#include "Tavrin/attention/NotificationResponse.hpp"
#include "tests/Tavrin/sessions/AgentPaneFixture.hpp"
#include "tests/support/notifications/NotificationPeerProcess.hpp"

#include <QCoreApplication>
#include <QJsonArray>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ossel::AgentKind;
using ossel::AgentStatus;

void ensureApplication() {
  static int argc = 1;
  static char name[] = "tavrin_app_notification_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

class NotificationFlowTest : public tavrin::testing::AgentPaneFixture {
protected:
  void SetUp() override {
    ensureApplication();
    ASSERT_TRUE(peer.start());
    environment["FAKE_CLAUDE_HOOK_OUTPUT"] = hookLog.string();
    environment["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,PermissionRequest,Stop";
    environment["FAKE_CLAUDE_TOOL_INPUT"] = R"({"command":"rm -rf build <all>"})";
    makeManager(SKERRIT_PATH);
    notifier = std::make_shared<AgentNotifier>(QDBusConnection::sessionBus());
    notifier->pendingRequestId = [this](const ossel::AgentSession& session) {
      return notification::answerableRequestId(manager->permissions(), session.id());
    };
    notifier->waitingCount = [this] { return notification::badgeCount(manager->allSessions()); };
    notifier->responded.connect([this](const notification::Response& response) {
      notification::answer(manager->permissions(), response,
                           [this](const ossel::Uuid& id) { focused.push_back(id); });
    });
    AgentNotifier::follow(*manager, notifier);
    notifier->setUp();
    ASSERT_TRUE(pellmoor::testing::runEventsUntil(
        [this] { return notifier->server()->hasCapability("actions"); }));
    startHookServer();
  }
  void TearDown() override {
    destroyManager();
    notifier.reset();
  }

  // Both loops turn: the model's and Qt's (which carries D-Bus).
  bool waitFor(const std::function<bool()>& condition) {
    return pellmoor::testing::runLoopAndEventsUntil(loop, condition);
  }

  // Lets whatever is in flight arrive.
  void pump() {
    for (int i = 0; i < 30; ++i) {
      loop.runUntil([] { return false; }, 10ms);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  }
  pellmoor::testing::NotificationPeerProcess peer{
      PELLMOOR_NOTIFICATION_PEER, QString::fromStdString((root / "calls.jsonl").string())};
  std::shared_ptr<AgentNotifier> notifier;
  std::vector<ossel::Uuid> focused;
};

TEST_F(NotificationFlowTest, AllowAndDenyFromTheNotificationReachTheAgent) {
  for (const char* action : {"pellmoor.permission.allow", "pellmoor.permission.deny"}) {
    SCOPED_TRACE(action);
    const std::size_t before = peer.calls("Notify").size();
    const auto id = startAgent();
    ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
    // The last agent's "finished" may still be on its way: the request's own notification is
    // the one asking for approval.
    QJsonObject note;
    ASSERT_TRUE(waitFor([&] {
      const auto calls = peer.calls("Notify");
      for (std::size_t i = before; i < calls.size(); ++i)
        if (calls[i]["summary"].toString() == "agent needs your approval") note = calls[i];
      return !note.isEmpty();
    }));
    EXPECT_NE(note["body"].toString().indexOf("&lt;all&gt;"), -1)
        << note["body"].toString().toStdString();
    EXPECT_TRUE(note["actions"].toArray().contains(QString(action)));

    peer.invokeAction(static_cast<uint>(note["id"].toInt()), action);
    const std::string behavior =
        std::string(action) == "pellmoor.permission.allow" ? "allow" : "deny";
    ASSERT_TRUE(waitFor([&] {
      for (auto& run : hookRuns("PermissionRequest"))
        if (run["stdout"].get<std::string>().find(behavior) != std::string::npos) return true;
      return false;
    }));
    auto runs = hookRuns("PermissionRequest");
    EXPECT_EQ(runs.back()["status"], 0);
    EXPECT_TRUE(manager->permissions().pending().empty());
    EXPECT_TRUE(focused.empty());

    // Again: nothing changes and nothing comes forward.
    peer.invokeAction(static_cast<uint>(note["id"].toInt()), action);
    pump();
    EXPECT_TRUE(focused.empty());
    EXPECT_EQ(hookRuns("PermissionRequest").size(), runs.size());
  }
}

// The request's hook ends unanswered while the agent still asks in its own prompt: the
// notification stays, told again without Allow and Deny, and an Allow from an older copy brings
// the pane forward instead of answering.
TEST_F(NotificationFlowTest, ARequestWhoseHookEndedIsNotifiedWithoutAnswers) {
  environment["FAKE_CLAUDE_EVENTS"] =
      "SessionStart,UserPromptSubmit,PermissionRequest,answer,PostToolUse,Stop,pause:600";
  environment["FAKE_CLAUDE_HOOK_TIMEOUT_PermissionRequest"] = "1";
  const auto id = startAgent();
  QJsonObject note;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& call : peer.calls("Notify"))
      if (call["summary"].toString() == "agent needs your approval") note = call;
    return !note.isEmpty();
  }));
  EXPECT_TRUE(note["actions"].toArray().contains(QString("pellmoor.permission.allow")));

  QJsonObject again;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& call : peer.calls("Notify"))
      if (call["replaces_id"].toInteger() == note["id"].toInteger()) again = call;
    return !again.isEmpty();
  }));
  EXPECT_EQ(again["summary"].toString(), "agent needs your approval");
  EXPECT_FALSE(again["actions"].toArray().contains(QString("pellmoor.permission.allow")));
  EXPECT_FALSE(again["actions"].toArray().contains(QString("pellmoor.permission.deny")));
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::waitingPermission);

  peer.invokeAction(static_cast<uint>(note["id"].toInt()), "pellmoor.permission.allow");
  ASSERT_TRUE(waitFor([&] { return !focused.empty(); }));
  EXPECT_EQ(focused.front(), id);
  EXPECT_TRUE(manager->permissions().findPending(id)) << "the agent's prompt takes the answer";
}

} // namespace
} // namespace tavrin::app
