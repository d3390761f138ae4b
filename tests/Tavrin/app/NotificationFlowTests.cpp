// An agent's permission request answered from a desktop notification, end to end without a
// window: the test double of the agent runs in a real pane, its hooks run the real skerrit,
// which reaches the real hook server; the session manager and broker decide; the notifier
// tells the notification server peer on a real session bus, and the peer's Allow or Deny goes
// back to the agent. Runs inside dbus-run-session.
#include "Tavrin/agent/HookSettings.hpp"
#include "Tavrin/agent/StatusDetail.hpp"
#include "Tavrin/app/AgentNotifier.hpp"
#include "Tavrin/app/DesktopNotifications.hpp"
#include "Tavrin/attention/NotificationResponse.hpp"
#include "tests/Tavrin/sessions/AgentPaneFixture.hpp"
#include "tests/support/notifications/NotificationPeerProcess.hpp"

#include <QCoreApplication>
#include <QJsonArray>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ossel::AgentKind;
using ossel::AgentStatus;
using tavrin::testing::hookToolsOldestFirst;
using tavrin::testing::jsonLines;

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
    notifier->waitingCount = [this] { return notification::badgeCount(manager->allSessions()); };
    notifier->responded.connect([this](const notification::Response& response) {
      notification::answer(manager->permissions(), response,
                           [this](const ossel::Uuid& id) { focused.push_back(id); });
    });
    AgentNotifier::follow(*manager, notifier);
    AgentNotifier::follow(*surfaces, notifier);
    RequestSurfaces::follow(*manager, surfaces);
    notifier->setUp();
    ASSERT_TRUE(pellmoor::testing::runEventsUntil(
        [this] { return notifier->server()->hasCapability("actions"); }));
    startHookServer();
  }
  void TearDown() override {
    destroyManager();
    notifier.reset();
  }

  // The newest approval notification posted since call `from`; empty when none came in time
  // (an earlier agent's "finished" may still be on its way).
  QJsonObject approvalNote(std::size_t from = 0) {
    QJsonObject note;
    waitFor([&] {
      const auto calls = peer.calls("Notify");
      for (std::size_t i = from; i < calls.size(); ++i)
        if (calls[i]["summary"].toString() == "agent needs your approval") note = calls[i];
      return !note.isEmpty();
    });
    return note;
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
  std::shared_ptr<RequestSurfaces> surfaces = std::make_shared<RequestSurfaces>();
  std::vector<ossel::Uuid> focused;
};

TEST_F(NotificationFlowTest, AllowAndDenyFromTheNotificationReachTheAgent) {
  for (const char* action : {"pellmoor.permission.allow", "pellmoor.permission.deny"}) {
    SCOPED_TRACE(action);
    const std::size_t before = peer.calls("Notify").size();
    const auto id = startAgent();
    ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
    const QJsonObject note = approvalNote(before);
    ASSERT_FALSE(note.isEmpty());
    EXPECT_NE(note["body"].toString().indexOf("&lt;all&gt;"), -1)
        << note["body"].toString().toStdString();
    EXPECT_TRUE(note["actions"].toArray().contains(QString(action)));

    const std::size_t told = peer.calls("Notify").size();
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
    // The answered request is not told again (its pane's next news, "finished", may be).
    const auto calls = peer.calls("Notify");
    for (std::size_t i = told; i < calls.size(); ++i) {
      EXPECT_NE(calls[i]["summary"].toString(), "agent needs your approval");
      EXPECT_NE(calls[i]["replaces_id"].toInteger(), note["id"].toInteger());
    }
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
  const QJsonObject note = approvalNote();
  ASSERT_FALSE(note.isEmpty());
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

// Two requests held at once in one pane, and the older one's hook tool is killed: a
// notification of its own then offers Allow and Deny for the newer one, and its Allow reaches
// the newer one's hook. The older one waits in the agent's prompt and is told of again, without
// Allow and Deny.
TEST_F(NotificationFlowTest, WhenTheOlderOfTwoRequestsLosesItsHookTheNewerOneIsOffered) {
  environment["FAKE_CLAUDE_EVENTS"] =
      "SessionStart,UserPromptSubmit,PermissionRequest&,pause:1,PermissionRequest&,pause:600";
  const auto id = startAgent();
  auto& broker = manager->permissions();
  ASSERT_TRUE(waitFor([&] { return broker.pending().size() == 2; }));
  const std::string older = broker.pending()[0].id;
  const std::string newer = broker.pending()[1].id;
  const QJsonObject note = approvalNote();
  ASSERT_FALSE(note.isEmpty());
  EXPECT_TRUE(note["actions"].toArray().contains(QString("pellmoor.permission.allow")));
  const std::size_t told = peer.calls("Notify").size();

  const auto tools = hookToolsOldestFirst(SKERRIT_PATH);
  ASSERT_EQ(tools.size(), 2u);
  ASSERT_EQ(::kill(tools.front(), SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !broker.holdsReply(older); }));
  QJsonObject again;
  ASSERT_TRUE(waitFor([&] {
    const auto calls = peer.calls("Notify");
    if (calls.size() > told) again = calls.back();
    return !again.isEmpty();
  }));
  EXPECT_EQ(again["replaces_id"].toInteger(), 0) << "another request, told as news";
  const auto closes = peer.calls("CloseNotification");
  EXPECT_TRUE(std::any_of(closes.begin(), closes.end(), [&](const QJsonObject& close) {
    return close["id"].toInteger() == note["id"].toInteger();
  }));
  EXPECT_TRUE(again["actions"].toArray().contains(QString("pellmoor.permission.allow")));
  EXPECT_TRUE(again["actions"].toArray().contains(QString("pellmoor.permission.deny")));

  peer.invokeAction(static_cast<uint>(again["id"].toInt()), "pellmoor.permission.allow");
  ASSERT_TRUE(waitFor([&] {
    for (auto& run : hookRuns("PermissionRequest"))
      if (run["stdout"].get<std::string>().find("allow") != std::string::npos) return true;
    return false;
  }));
  EXPECT_TRUE(focused.empty());
  const auto shown = broker.shownRequest(id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->request.id, older);
  EXPECT_FALSE(shown->answerable);
  EXPECT_FALSE(broker.holdsReply(newer));
  QJsonObject left;
  ASSERT_TRUE(waitFor([&] {
    const auto calls = peer.calls("Notify");
    if (calls.back()["id"].toInteger() != again["id"].toInteger()) left = calls.back();
    return !left.isEmpty();
  }));
  EXPECT_EQ(left["summary"].toString(), "agent needs your approval");
  EXPECT_EQ(left["body"].toString(), "Bash: rm -rf build &lt;all&gt;");
  EXPECT_FALSE(left["actions"].toArray().contains(QString("pellmoor.permission.allow")));
  EXPECT_FALSE(left["actions"].toArray().contains(QString("pellmoor.permission.deny")));
  EXPECT_EQ(manager->session(id)->status(), AgentStatus::waitingPermission);
}

// Two agents started by hand in one shell pane ask, `touch older` then `touch newer`. The
// notification and the header name the request the pane shows, the older one, whatever the
// newer one's hook last said, and the notification's Allow reaches the older agent. Once the
// older agent is answered, or killed, the notification tells of the newer one, and its Allow
// reaches the newer agent.
TEST_F(NotificationFlowTest, AShellPaneWithTwoAskingAgentsIsToldOfTheRequestItsAllowAnswers) {
  const fs::path settings = root / "claude-settings.json";
  std::ofstream(settings) << *buildClaudeHookSettings(SKERRIT_PATH, std::nullopt);
  const fs::path agentLog = root / "agents.jsonl";
  auto agent = [&](const std::string& name) {
    return "FAKE_CLAUDE_LOG='" + agentLog.string() + "' FAKE_CLAUDE_HOOK_OUTPUT='" +
           (root / (name + ".jsonl")).string() + "' FAKE_CLAUDE_TOOL_INPUT='{\"command\":\"touch " +
           name +
           "\"}' FAKE_CLAUDE_EVENTS=SessionStart,UserPromptSubmit,PermissionRequest,Stop "
           "claude --settings '" +
           settings.string() + "' >/dev/null 2>&1 &\n";
  };
  auto printed = [&](const std::string& name) -> std::optional<std::string> {
    const auto runs = tavrin::testing::hookRuns(root / (name + ".jsonl"), "PermissionRequest");
    if (runs.empty()) return std::nullopt;
    return runs.front()["stdout"].get<std::string>();
  };
  auto type = [&](const ossel::Uuid& id, const std::string& text) {
    manager->pty(id)->sendUserInput(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  // The newest approval notification after call `from` that tells of `body`.
  auto noteOf = [&](const QString& body, std::size_t from) {
    QJsonObject note;
    waitFor([&] {
      const auto calls = peer.calls("Notify");
      for (std::size_t i = from; i < calls.size(); ++i)
        if (calls[i]["body"].toString() == body) note = calls[i];
      return !note.isEmpty();
    });
    return note;
  };
  struct Case {
    const char* name;
    bool killOlder; // else Allow on the older one's notification
  };
  for (const Case c : {Case{"Allow", false}, Case{"the older agent killed", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(agentLog);
    for (const char* name : {"older", "newer"}) fs::remove(root / (std::string(name) + ".jsonl"));
    const std::size_t before = peer.calls("Notify").size();
    const auto id = launcher->createPane(
        {"agent", project.string(), AgentKind::shell, std::nullopt, std::nullopt});
    auto& broker = manager->permissions();
    type(id, agent("older"));
    ASSERT_TRUE(waitFor([&] { return broker.shownRequest(id).has_value(); }));
    type(id, agent("newer"));
    ASSERT_TRUE(waitFor([&] {
      const auto session = manager->session(id);
      return broker.pending().size() == 2 && session->lastMessage() == "Bash: touch newer";
    }));
    const QJsonObject note = noteOf("Bash: touch older", before);
    ASSERT_FALSE(note.isEmpty());
    EXPECT_TRUE(note["actions"].toArray().contains(QString("pellmoor.permission.allow")));
    EXPECT_EQ(statusDetail(*manager->session(id), broker.shownRequest(id)), "Bash: touch older")
        << "the header's line";
    const std::size_t told = peer.calls("Notify").size();

    if (c.killOlder) {
      ASSERT_TRUE(waitFor([&] { return jsonLines(agentLog).size() == 2; }));
      ASSERT_EQ(::kill(jsonLines(agentLog).at(0)["pid"].get<pid_t>(), SIGKILL), 0);
    } else {
      peer.invokeAction(static_cast<uint>(note["id"].toInt()), "pellmoor.permission.allow");
      ASSERT_TRUE(waitFor([&] { return printed("older").has_value(); }));
      EXPECT_NE(printed("older")->find("allow"), std::string::npos) << *printed("older");
    }
    const QJsonObject next = noteOf("Bash: touch newer", told);
    ASSERT_FALSE(next.isEmpty());
    EXPECT_TRUE(next["actions"].toArray().contains(QString("pellmoor.permission.allow")));
    EXPECT_TRUE(next["actions"].toArray().contains(QString("pellmoor.permission.deny")));
    EXPECT_FALSE(printed("newer")) << "the newer agent still asks";
    peer.invokeAction(static_cast<uint>(next["id"].toInt()), "pellmoor.permission.allow");
    ASSERT_TRUE(waitFor([&] { return printed("newer").has_value(); }));
    EXPECT_NE(printed("newer")->find("allow"), std::string::npos) << *printed("newer");
    ASSERT_TRUE(waitFor([&] { return broker.pending().empty(); }));
    EXPECT_TRUE(focused.empty());
    manager->closeSession(id);
  }
}

} // namespace
} // namespace tavrin::app
