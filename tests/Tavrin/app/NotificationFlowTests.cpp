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

void ensureApplication() {
  static int argc = 1;
  static char name[] = "tavrin_app_notification_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// The hook tools this process started (its descendants running skerrit), oldest first.
std::vector<pid_t> hookToolsOldestFirst() {
  const auto tool = fs::canonical(SKERRIT_PATH);
  // Field 4 (parent) and field 22 (start time) of a process's stat line.
  auto stat = [](pid_t pid) -> std::optional<std::pair<pid_t, unsigned long long>> {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::vector<std::string> after;
    for (std::string field; fields >> field;) after.push_back(field);
    if (after.size() < 20) return std::nullopt;
    return std::pair{static_cast<pid_t>(std::stol(after[1])), std::stoull(after[19])};
  };
  std::vector<std::pair<unsigned long long, pid_t>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) != tool) continue;
    const pid_t pid = std::stoi(name);
    const auto own = stat(pid);
    if (!own) continue;
    for (pid_t at = own->first; at > 1;) {
      if (at == ::getpid()) {
        found.emplace_back(own->second, pid);
        break;
      }
      const auto up = stat(at);
      if (!up) break;
      at = up->first;
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> pids;
  for (const auto& [started, pid] : found) pids.push_back(pid);
  return pids;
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
    notifier->shownRequest =
        [this](const ossel::AgentSession& session) -> std::optional<AgentNotifier::ShownRequest> {
      auto shown = manager->permissions().shownRequest(session.id());
      if (!shown) return std::nullopt;
      return AgentNotifier::ShownRequest{shown->request.id, shown->answerable};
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

// Two requests held at once in one pane, and the older one's hook tool is killed: the
// notification then offers Allow and Deny for the newer one, and its Allow reaches the newer
// one's hook; the older one waits in the agent's prompt.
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

  const auto tools = hookToolsOldestFirst();
  ASSERT_EQ(tools.size(), 2u);
  ASSERT_EQ(::kill(tools.front(), SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !broker.holdsReply(older); }));
  QJsonObject again;
  ASSERT_TRUE(waitFor([&] {
    const auto calls = peer.calls("Notify");
    if (calls.size() > told) again = calls.back();
    return !again.isEmpty();
  }));
  EXPECT_EQ(again["replaces_id"].toInteger(), note["id"].toInteger());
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
}

} // namespace
} // namespace tavrin::app
