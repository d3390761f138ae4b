// An agent's permission request answered from a desktop notification, end to end without a
// window: the test double of the agent runs in a real pane, its hooks run the real skerrit,
// which reaches the real hook server; the session manager and broker decide; the notifier
// tells the notification server peer on a real session bus, and the peer's Allow or Deny goes
// back to the agent. Runs inside dbus-run-session.
#include "Tavrin/agent/HookServer.hpp"
#include "Tavrin/app/AgentNotifier.hpp"
#include "Tavrin/app/DesktopNotifications.hpp"
#include "Tavrin/attention/NotificationResponse.hpp"
#include "Tavrin/sessions/PaneLauncher.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/FakeAgentSupport.hpp"
#include "tests/support/TemporaryFolder.hpp"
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

class NotificationFlowTest : public ::testing::Test {
protected:
  void SetUp() override {
    ensureApplication();
    for (const auto& folder : {support, bin, home, project}) fs::create_directories(folder);
    tavrin::testing::putAgentOnPath(PELLMOOR_FAKE_CLAUDE, bin, home);
    ASSERT_TRUE(peer.start());

    AppPaths::Locations locations{
        support,    root / "caches", root / "uploads", root / "worktrees", fs::path(SKERRIT_PATH),
        "/bin/bash"};
    manager = std::make_shared<SessionManager>(loop, AppPaths(locations));
    notifier = std::make_shared<AgentNotifier>(QDBusConnection::sessionBus());
    notifier->pendingRequestId = [this](const ossel::AgentSession& session) {
      auto pending = manager->permissions().findPending(session.id());
      return pending ? std::optional(pending->id) : std::nullopt;
    };
    notifier->allSessions = [this] { return manager->allSessions(); };
    notifier->onResponse = [this](const notification::Response& response) {
      notification::answer(manager->permissions(), response,
                           [this](const ossel::Uuid& id) { focused.push_back(id); });
    };
    manager->addObserver(notifier);
    notifier->setUp();
    ASSERT_TRUE(pellmoor::testing::waitUntil(
        [this] { return notifier->server()->hasCapability("actions"); }));

    launcher = std::make_unique<PaneLauncher>(*manager, accounts, defaults, git);
    launcher->environment = [this] { return environment; };
    server = std::make_unique<agent::HookServer>(
        manager->paths().hookSocketPath().string(), loop,
        [this](agent::HookMessage message, std::shared_ptr<agent::HookReply> reply) {
          manager->handleHook(message, std::move(reply));
        });
    ASSERT_FALSE(server->start());
  }
  void TearDown() override {
    server.reset();
    launcher.reset();
    manager.reset();
    notifier.reset();
  }

  ossel::Uuid startAgent() {
    return launcher->createPane(
        {"agent", project.string(), AgentKind::claude, std::nullopt, std::nullopt});
  }

  // Both loops turn: the model's and Qt's (which carries D-Bus).
  bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (loop.runUntil(condition, 10ms)) return true;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return false;
  }

  // Lets whatever is in flight arrive.
  void pump() {
    for (int i = 0; i < 30; ++i) {
      loop.runUntil([] { return false; }, 10ms);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  }

  std::vector<nlohmann::json> hookRuns(const std::string& event) {
    return tavrin::testing::hookRuns(hookLog, event);
  }

  pellmoor::testing::TemporaryFolder root;
  fs::path support = root / "support";
  fs::path bin = root / "bin";
  fs::path home = root / "home";
  fs::path project = root / "project";
  fs::path hookLog = root / "hooks.jsonl";
  Environment environment{
      {"HOME", home.string()},
      {"PATH", "/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"TERM", "dumb"},
      {"FAKE_CLAUDE_HOOK_OUTPUT", hookLog.string()},
      {"FAKE_CLAUDE_EVENTS", "SessionStart,UserPromptSubmit,PermissionRequest,Stop"},
      {"FAKE_CLAUDE_TOOL_INPUT", R"({"command":"rm -rf build <all>"})"}};
  pellmoor::testing::NotificationPeerProcess peer{
      PELLMOOR_NOTIFICATION_PEER, QString::fromStdString((root / "calls.jsonl").string())};
  vantrel::ManualRunLoop loop;
  MemoryUserDefaults defaults;
  AccountStore accounts{support / "accounts.json", support / "claude-accounts", defaults};
  GitSupport git{loop};
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<AgentNotifier> notifier;
  std::unique_ptr<PaneLauncher> launcher;
  std::unique_ptr<agent::HookServer> server;
  std::vector<ossel::Uuid> focused;
};

TEST_F(NotificationFlowTest, AllowAndDenyFromTheNotificationReachTheAgent) {
  for (const char* action : {"pellmoor.permission.allow", "pellmoor.permission.deny"}) {
    SCOPED_TRACE(action);
    const std::size_t before = peer.calls("Notify").size();
    const auto id = startAgent();
    ASSERT_TRUE(waitFor([&] { return manager->permissions().findPending(id).has_value(); }));
    ASSERT_TRUE(waitFor([&] { return peer.calls("Notify").size() == before + 1; }));
    auto note = peer.calls("Notify").back();
    EXPECT_EQ(note["summary"].toString(), "agent needs your approval");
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

} // namespace
} // namespace tavrin::app
