// Panes through the application's own launch path: a session manager and its pane launcher on a
// manual run loop, every folder inside a temporary one, the agent's test double on the login
// shell's PATH, and on request the real hook server feeding the manager.
#pragma once

#include "Tavrin/agent/HookServer.hpp"
#include "Tavrin/sessions/PaneLauncher.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/FakeAgentSupport.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/Wait.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

class AgentPaneFixture : public ::testing::Test {
protected:
  AgentPaneFixture() {
    for (const auto& folder : {support, bin, home, project})
      std::filesystem::create_directories(folder);
    putAgentOnPath(PELLMOOR_FAKE_CLAUDE, bin, home);
  }
  void TearDown() override { destroyManager(); }

  // A new manager and launcher; `helper` is the hook tool the panes' hooks run.
  void makeManager(std::optional<std::filesystem::path> helper,
                   std::filesystem::path loginShell = "/bin/bash") {
    destroyManager();
    AppPaths::Locations locations{support,           root / "caches",
                                  uploads,           root / "worktrees",
                                  std::move(helper), std::move(loginShell)};
    manager = std::make_unique<SessionManager>(loop, AppPaths(locations));
    launcher = std::make_unique<PaneLauncher>(*manager, accounts, defaults, gitSupport);
    launcher->environment = [this] { return environment; };
  }
  // The real hook server on the manager's socket, handing each hook to the manager.
  void startHookServer() {
    server = std::make_unique<agent::HookServer>(
        manager->paths().hookSocketPath().string(), loop,
        [this](agent::HookMessage message, std::shared_ptr<agent::HookReply> reply) {
          hookEvents.emplace_back(message.sessionId, message.event.name);
          manager->handleHook(message, std::move(reply));
        });
    ASSERT_FALSE(server->start());
  }
  void destroyManager() {
    server.reset();
    launcher.reset();
    manager.reset();
  }

  ossel::Uuid startAgent(const std::string& title = "agent") {
    return launcher->createPane(
        {title, project.string(), ossel::AgentKind::claude, std::nullopt, std::nullopt});
  }

  // Runs the loop until the condition holds; some conditions are files it hears nothing of.
  bool waitFor(const std::function<bool()>& condition) {
    return pellmoor::testing::runUntil(loop, condition);
  }

  // The hook runs of one event, as the agent's test double logged them.
  std::vector<nlohmann::json> hookRuns(const std::string& event) {
    return tavrin::testing::hookRuns(hookLog, event);
  }

  pellmoor::testing::TemporaryFolder root;
  std::filesystem::path support = root / "support";
  std::filesystem::path uploads = root / "uploads";
  std::filesystem::path bin = root / "bin";
  std::filesystem::path home = root / "home";
  std::filesystem::path project = root / "project";
  std::filesystem::path hookLog = root / "hooks.jsonl";
  Environment environment{
      {"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"TERM", "dumb"}};
  vantrel::ManualRunLoop loop;
  MemorySettings defaults;
  AccountStore accounts{support / "accounts.json", support / "claude-accounts", defaults};
  GitSupport gitSupport{loop};
  std::unique_ptr<SessionManager> manager;
  std::unique_ptr<PaneLauncher> launcher;
  std::unique_ptr<agent::HookServer> server;
  // Every hook the server handed over: the pane and the event's name.
  std::vector<std::pair<ossel::Uuid, std::string>> hookEvents;
};

} // namespace tavrin::testing
