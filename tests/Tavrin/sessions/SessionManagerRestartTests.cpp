// A working day across a restart with real processes: the test double of the agent runs in
// agent panes through the real launch path, shells run in their folders; a manager saves, goes
// away, and a new one restores the same model. Also: closing a large workspace leaves no child
// and no descriptor behind; a pane whose child has not started yet when it closes or its folder
// goes.
#include "Common/ProcessInfo.hpp"
#include "tests/Tavrin/sessions/AgentPaneFixture.hpp"
#include "tests/Vantrel/core/process/LauncherHold.hpp"

#include <dirent.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ossel::AgentKind;
using ossel::Uuid;

using testing::jsonLines;

// The open descriptors of this process.
std::set<std::string> openDescriptors() {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.rfind("/proc/", 0) == 0) continue; // the listing's own descriptor
    out.insert(entry.path().filename().string() + " " + target);
  }
  return out;
}

// Processes whose parent is this process.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& process : pellmoor::allProcesses())
    if (process.parent == self) out.push_back(process.pid);
  return out;
}

class SessionManagerRestartTests : public testing::AgentPaneFixture {
protected:
  void SetUp() override {
    for (const auto& folder : {app, other}) fs::create_directories(folder);
    skerrit = app / "skerrit";
    std::ofstream(skerrit) << "#!/bin/sh\ncat >/dev/null\n";
    fs::permissions(skerrit, fs::perms::owner_all);
    environment["FAKE_CLAUDE_LOG"] = agentLog.string();
    environment["FAKE_CLAUDE_EVENTS"] = "Stop";
    environment["FAKE_CLAUDE_WAIT"] = "1";
    makeManager();
  }

  void makeManager() { AgentPaneFixture::makeManager(skerrit); }

  Uuid create(const std::string& title, const fs::path& folder, AgentKind agent) {
    return launcher->createPane({title, folder.string(), agent, std::nullopt, std::nullopt});
  }

  fs::path app = root / "app";
  fs::path other = root / "other";
  fs::path skerrit;
  fs::path agentLog = root / "agent.jsonl";
};

TEST_F(SessionManagerRestartTests, RestartBringsBackTheSameModelAndResumesConversations) {
  // Three workspaces: an agent split with a shell in another folder, an agent whose transcript
  // is gone, and a pinned, coloured shell in a collapsed folder.
  const Uuid agent1 = create("one", project, AgentKind::claude);
  auto shell1 = manager->splitPane(agent1, SplitAxis::vertical, AgentKind::shell);
  ASSERT_TRUE(shell1);
  const Uuid agent2 = create("two", project, AgentKind::claude);
  const Uuid shell3 = create("three", other, AgentKind::shell);
  const Uuid w1 = manager->workspaceContaining(agent1)->id;
  const Uuid w3 = manager->workspaceContaining(shell3)->id;
  const Uuid folder = Uuid::random();
  manager->applyFolderAction({ossel::FolderCommand::Create{"Folder", {w3}}}, folder);
  manager->setFolderCollapsed(true, folder);
  manager->applyWorkspaceAction({ossel::WorkspaceCommand::Pin{true}}, w3);
  manager->applyWorkspaceAction({ossel::WorkspaceCommand::Color{ossel::WorkspaceColor::green}}, w3);
  manager->setSelectedWorkspaceId(w1);

  const fs::path transcript = root / "conversation.jsonl";
  std::ofstream(transcript) << "{}\n";
  manager->setClaudeSessionId(agent1, "conv-one");
  manager->setTranscriptPath(agent1, transcript.string());
  manager->setClaudeSessionId(agent2, "conv-two");
  manager->setTranscriptPath(agent2, (root / "deleted.jsonl").string());
  ASSERT_TRUE(waitFor([&] { return jsonLines(agentLog).size() == 2; }));
  manager->save();

  const auto workspaces = manager->workspaces();
  const auto folders = manager->folders();
  const auto sessions = manager->sessions();
  destroyManager();
  fs::remove(agentLog);

  makeManager();
  manager->restore();
  // Panes of the workspaces not shown start over the next turns.
  for (int turn = 0; turn < 10 && manager->panesWaitingToStart() > 0; ++turn)
    loop.advance(SessionManager::waitingStartPause);
  EXPECT_EQ(manager->panesWaitingToStart(), 0u);
  EXPECT_EQ(manager->workspaces(), workspaces);
  EXPECT_EQ(manager->folders(), folders);
  EXPECT_EQ(manager->collapsedFolderIds(), std::set<Uuid>{folder});
  EXPECT_EQ(manager->selectedWorkspaceId(), w1);
  ASSERT_EQ(manager->sessions().size(), 4u);
  for (const auto& [id, before] : sessions) {
    auto after = manager->session(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->title(), before.title());
    EXPECT_EQ(after->cwd(), before.cwd());
    EXPECT_EQ(after->agent(), before.agent());
  }
  EXPECT_EQ(manager->session(shell1->id())->cwd(), project.string());
  EXPECT_EQ(manager->session(shell3)->cwd(), other.string());

  // Both agents start again; only the one whose transcript exists resumes.
  ASSERT_TRUE(waitFor([&] { return jsonLines(agentLog).size() == 2; }));
  std::map<std::string, std::vector<std::string>> argvByPane;
  for (const auto& run : jsonLines(agentLog)) {
    const std::string pane = run["env"].value("TERMINAL_SESSION_ID", "");
    argvByPane[pane] = run["argv"].get<std::vector<std::string>>();
  }
  const auto& first = argvByPane[agent1.toString()];
  const auto& second = argvByPane[agent2.toString()];
  auto resumeOf = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    auto it = std::find(argv.begin(), argv.end(), "--resume");
    if (it == argv.end() || it + 1 == argv.end()) return std::nullopt;
    return *(it + 1);
  };
  EXPECT_EQ(resumeOf(first), "conv-one");
  EXPECT_EQ(resumeOf(second), std::nullopt);
  EXPECT_FALSE(second.empty());
  EXPECT_EQ(manager->claudeSessionId(agent1), "conv-one");
  EXPECT_FALSE(manager->claudeSessionId(agent2));

  // The shells run in their own folders.
  ASSERT_TRUE(waitFor([&] { return manager->pty(shell3)->childProcessId() > 0; }));
  EXPECT_EQ(
      fs::read_symlink("/proc/" + std::to_string(manager->pty(shell3)->childProcessId()) + "/cwd"),
      other);
}

TEST_F(SessionManagerRestartTests, ClosingAWorkspaceOfTwentyPanesLeavesNothingBehind) {
  // One pane first, so what the engine keeps for the whole process is in the baseline.
  const Uuid warmUp = create("warm", project, AgentKind::shell);
  ASSERT_TRUE(waitFor([&] { return manager->pty(warmUp)->childProcessId() > 0; }));
  manager->closeWorkspace(manager->workspaceContaining(warmUp)->id);
  ASSERT_TRUE(waitFor([] { return children().empty(); }));
  const auto baseline = openDescriptors();

  const Uuid first = create("many", project, AgentKind::shell);
  Uuid last = first;
  for (int i = 1; i < 20; ++i) {
    auto pane = manager->splitPane(last, i % 2 ? SplitAxis::horizontal : SplitAxis::vertical,
                                   AgentKind::shell);
    ASSERT_TRUE(pane);
    last = pane->id();
  }
  const Uuid workspace = manager->workspaceContaining(first)->id;
  ASSERT_EQ(manager->workspaceContaining(first)->layout.leafIds().size(), 20u);
  ASSERT_TRUE(waitFor([] { return children().size() == 20; }));

  manager->closeWorkspace(workspace);
  EXPECT_TRUE(manager->workspaces().empty());
  EXPECT_TRUE(manager->sessions().empty());
  EXPECT_TRUE(waitFor([] { return children().empty(); }));
  // The closed workspace's save holds its file open on the writer's thread until written.
  manager->flushSaves();
  // Nothing beyond the baseline (which may have held a passing descriptor of its own).
  auto leftOpen = [&] {
    std::vector<std::string> out;
    for (const auto& fd : openDescriptors())
      if (!baseline.contains(fd)) out.push_back(fd);
    return out;
  };
  EXPECT_TRUE(waitFor([&] { return leftOpen().empty(); }));
  EXPECT_THAT(leftOpen(), ::testing::IsEmpty());
  ASSERT_EQ(manager->recentlyClosed().size(), 2u);
  EXPECT_EQ(manager->recentlyClosed()[0].savedPanes.size(), 20u);
}

// Children start off the main thread: a pane closed before its child started never runs it,
// and one whose folder is gone by the time its child starts shows why in the pane and ends.
TEST_F(SessionManagerRestartTests, PanesWhoseChildHasNotStartedYet) {
  const fs::path doomed = root / "doomed";
  fs::create_directories(doomed);
  Uuid moved;
  {
    vantrel::testing::LauncherHold hold;
    const Uuid closed = create("closed", project, AgentKind::claude);
    ASSERT_TRUE(manager->pty(closed)->childStarting());
    EXPECT_EQ(manager->pty(closed)->childProcessId(), 0);
    manager->closeSession(closed);
    moved = create("moved", doomed, AgentKind::shell);
    fs::remove_all(doomed);
  }
  vantrel::testing::LauncherHold::drain();
  ASSERT_TRUE(waitFor([&] { return manager->exited().contains(moved); }));
  const auto shown = manager->pty(moved)->scrollback().contents();
  EXPECT_NE(std::string(shown.begin(), shown.end())
                .find("Cannot enter the working directory " + doomed.string()),
            std::string::npos);
  EXPECT_EQ(manager->session(moved)->status(), ossel::AgentStatus::error);

  // Long enough for the closed pane's agent to have logged its start, had it run.
  std::this_thread::sleep_for(300ms);
  loop.runUntilIdle();
  EXPECT_TRUE(jsonLines(agentLog).empty());
  EXPECT_TRUE(waitFor([] { return children().empty(); }));
}

} // namespace
} // namespace tavrin
