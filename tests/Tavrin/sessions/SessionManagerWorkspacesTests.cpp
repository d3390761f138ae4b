// Restoring from workspaces.json, relaunching, splitting, closing, renaming, the font size and
// the recently closed workspaces. Panes run /bin/cat (or nothing) on the manual run loop.
#include "Ossel/protocol/WorkspaceOrder.hpp"
#include "SessionManagerFixture.hpp"
#include "Tavrin/agent/Preferences.hpp"
#include "tests/support/SessionGroups.hpp"
#include "tests/support/Wait.hpp"

#include <cmath>
#include <csignal>
#include <gmock/gmock.h>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ossel::AgentKind;
using ossel::AgentSession;
using ossel::AgentStatus;
using ossel::Uuid;
using ::testing::ElementsAre;
using testing::fixedId;

// Drives the fixture's manager with a launch hook that records each request and then starts a
// harmless child, so a test can check which panes start, in what order and with which
// conversation. Time moves when a test advances the manual loop. Expected results are read from
// three places: the manager itself, the launches list and the observer's journal.
class SessionManagerWorkspacesTests : public testing::SessionManagerFixture {
protected:
  SessionManagerWorkspacesTests() {
    // The hook has to finish by calling startPane, with a command or with a failure, because that
    // call is how the manager learns the outcome. The request is recorded before the failure
    // check, so a refused launch counts in launches too.
    manager.launchPane = [this](const AgentSession& record,
                                const std::optional<std::string>& resume) {
      launches.push_back({record, resume});
      if (failLaunchOf.contains(record.id())) {
        manager.startPane(record, ossel::failure(std::string("helper missing")));
        return;
      }
      // With no arguments cat waits on its input, so the child stays alive and prints nothing by
      // itself. Status changes in a test therefore come from the test's own steps.
      manager.startPane(record, PaneCommand{"/bin/cat", {}, std::nullopt});
    };
  }

  // The record is held by value and shows the pane as it was at launch time. The rename test
  // relies on this to see which title a late start used. An empty resume means the pane starts
  // without an earlier conversation.
  struct Launch {
    AgentSession record;
    std::optional<std::string> resume;
  };

  // Builds the same entry for the same id, so tests can compare what the manager recorded with a
  // fresh paneEntry call. The title takes the last byte of the id: fixedId(2) gives "pane 2".
  static SavedPane paneEntry(const Uuid& id, AgentKind agent = AgentKind::shell) {
    SavedPane s;
    s.id = id;
    s.title = "pane " + std::to_string(id.bytes()[15]);
    s.cwd = "/tmp";
    s.agent = agent;
    return s;
  }

  // Needs at least one pane, as the focus is taken from the front of the list. A single pane
  // becomes a bare leaf and two or more become one horizontal split, the same shape the manager
  // leaves behind when closing reduces a split to one pane.
  static Workspace workspaceOf(const Uuid& id, std::vector<Uuid> panes, bool pinned = false,
                               std::optional<Uuid> folder = std::nullopt) {
    std::vector<PaneNode> leaves;
    for (const Uuid& pane : panes) leaves.push_back(PaneNode::leaf(pane));
    Workspace w = workspace(
        id, leaves.size() == 1 ? leaves[0] : PaneNode::split(SplitAxis::horizontal, leaves));
    w.focused = panes.front();
    w.isPinned = pinned;
    w.folderId = folder;
    return w;
  }

  // Puts workspaces in the manager with a running pane for every leaf.
  void open(const std::vector<Workspace>& workspaces) {
    // The layouts go in before the panes, so each restored pane already has a leaf that holds it.
    manager.setWorkspaces(workspaces);
    for (const Workspace& w : workspaces)
      for (const Uuid& leaf : w.layout.leafIds()) manager.restorePane(paneEntry(leaf));
    // The launches made here are setup. Clearing them lets a test count from zero what its own
    // steps start.
    launches.clear();
  }

  // The nice of the scheduling group of pane n's child.
  std::optional<int> niceOf(std::uint8_t n) {
    // Gives an empty result when the pane has no process or no group can be read. Comparing that
    // with 0 fails, so a missing group is not mistaken for one that is back at the usual share.
    const auto pane = manager.pty(fixedId(n));
    const auto group =
        pane ? pellmoor::testing::sessionGroupOf(pane->childProcessId()) : std::nullopt;
    return group ? std::optional<int>(group->nice) : std::nullopt;
  }

  // Restores one selected workspace holding `panes` and runs until every pane's child started.
  bool restoreOneWorkspace(const std::vector<Uuid>& panes) {
    // Returns false if the file can't be written or the children don't start within the patience,
    // so callers wrap it in ASSERT_TRUE. The last function given to the wait moves the manual loop
    // on by one pause, without which panes waiting for their turn would stay there.
    WorkspaceSnapshot saved;
    saved.workspaces.push_back(workspaceOf(fixedId(1, 1), panes));
    for (const Uuid& pane : panes) saved.panes.push_back(paneEntry(pane));
    saved.selected = fixedId(1, 1);
    // The store's write returns something true on failure, hence the inverted look of this check
    // and of the ASSERT_FALSE around the other writes.
    if (manager.store().write(saved)) return false;
    manager.restore();
    return pellmoor::testing::waitUntil(
        [&] {
          return manager.panesWaitingToStart() == 0 && manager.restoredChildrenStarting() == 0;
        },
        pellmoor::testing::patience, [&] { loop.advance(SessionManager::waitingStartPause); });
  }

  std::vector<Uuid> workspaceIds() const {
    std::vector<Uuid> ids;
    for (const Workspace& w : manager.workspaces()) ids.push_back(w.id);
    return ids;
  }

  // Flushes pending saves first and then reads through a separate store, so the result is what
  // reached the disk and not what the manager holds in memory.
  std::optional<WorkspaceSnapshot> savedFile() {
    manager.flushSaves();
    WorkspaceStore store(manager.paths().workspacesFile());
    return store.load();
  }

  // Lets the restored panes that wait for their turn start.
  void startWaitingPanes() {
    // The limit of 100 turns makes a queue that has stopped moving fail at the assertion below
    // instead of looping forever. That assertion leaves just this helper; the calling test runs
    // on.
    for (int turn = 0; turn < 100 && manager.panesWaitingToStart() > 0; ++turn)
      loop.advance(SessionManager::waitingStartPause);
    ASSERT_EQ(manager.panesWaitingToStart(), 0u);
  }

  // Counts the journal lines an attached observer writes for saved workspaces, such as "o
  // workspaces 1", where the number is how many workspaces are left. This counts announcements, so
  // it needs no flush, unlike savedFile.
  int saves() const {
    return static_cast<int>(std::count_if(journal->begin(), journal->end(), [](const auto& line) {
      return line.find(" workspaces ") != std::string::npos;
    }));
  }

  std::vector<Launch> launches;
  // Panes whose launch the hook reports as failed. It is looked up at each launch, so it must be
  // filled before the pane's turn comes.
  std::set<Uuid> failLaunchOf;
};

// ----- Restoring ---------------------------------------------------------------------------------

TEST_F(SessionManagerWorkspacesTests, RestoreRebuildsTheSavedModel) {
  // The second argument of fixedId separates the kinds of id: 9 for folders, 1 for workspaces, and
  // none for panes. Pane fixedId(1) and workspace fixedId(1, 1) are therefore different ids.
  const Uuid f1 = fixedId(1, 9), f2 = fixedId(2, 9), gone = fixedId(3, 9);
  const Uuid w1 = fixedId(1, 1), w2 = fixedId(2, 1), w3 = fixedId(3, 1), w4 = fixedId(4, 1);
  const Uuid a = fixedId(1), b = fixedId(2), c = fixedId(3), d = fixedId(4), e = fixedId(5);
  WorkspaceSnapshot saved;
  Workspace first = workspaceOf(w1, {a, b});
  // The focus is put on b, which gets no saved entry. The comparison with the whole workspace
  // further down then shows that neither the leaf nor the focus on it is repaired away.
  first.focused = b;
  first.color = ossel::WorkspaceColor::teal;
  saved.workspaces = {first, workspaceOf(w2, {c}), workspaceOf(w3, {d}, true, f2),
                      workspaceOf(w4, {e}, false, f1)};
  saved.panes = {paneEntry(a), paneEntry(d), paneEntry(e)}; // b and c have none
  saved.folders =
      std::vector<ossel::WorkspaceFolder>{{f1, "one", std::nullopt}, {f2, "two", std::nullopt}};
  // The id gone names no saved folder, so it has to be missing from the collapsed set after the
  // restore, while f2 stays.
  saved.collapsedFolders = std::vector<Uuid>{f2, gone};
  ClosedWorkspace closed{workspaceOf(fixedId(9, 1), {fixedId(9)}), {paneEntry(fixedId(9))}};
  saved.recentlyClosed = std::vector<ClosedWorkspace>{closed};
  saved.selected = w2; // dropped below
  ASSERT_FALSE(manager.store().write(saved));
  observe("o");

  manager.restore();
  // No workspace is shown (the selection names none): every record is there, no child yet.
  EXPECT_TRUE(launches.empty());
  EXPECT_EQ(manager.sessions().size(), 3u);
  startWaitingPanes();

  // w2 has no pane with a saved entry and is dropped; w1 keeps its leaf without a record; the
  // folders order the rest: pinned loose none, then f1's, then f2's, then the loose ones.
  EXPECT_THAT(workspaceIds(), ElementsAre(w4, w3, w1));
  // Third in the list although first in the file: w4 leads through f1, w3 follows through f2, and
  // the loose w1 comes last. Being pinned doesn't lift w3 above w4, since the order of the folders
  // counts first.
  EXPECT_EQ(manager.workspaces()[2], first);
  EXPECT_EQ(manager.folders(), *saved.folders);
  EXPECT_EQ(manager.collapsedFolderIds(), std::set<Uuid>{f2});
  EXPECT_EQ(manager.recentlyClosed(), *saved.recentlyClosed);
  // Starting follows the file and not the sorted list. The sorted list w4, w3, w1 would give e, d,
  // a, but the panes start as a, d, e.
  ASSERT_EQ(launches.size(), 3u);
  EXPECT_EQ(launches[0].record.id(), a); // file order, then leaf order
  EXPECT_EQ(launches[1].record.id(), d);
  EXPECT_EQ(launches[2].record.id(), e);
  EXPECT_FALSE(manager.session(b));
  // The saved selection is kept as an id even though its workspace was dropped, so the id and the
  // workspace lookup disagree here. Code that uses the selected id has to allow for finding no
  // workspace.
  EXPECT_EQ(manager.selectedWorkspaceId(), w2);
  EXPECT_FALSE(manager.selectedWorkspace());
  // Restoring by itself does not save.
  EXPECT_EQ(saves(), 0);
}

TEST_F(SessionManagerWorkspacesTests, RestoreWithoutOptionalListsOrSelection) {
  // Folders, collapsed folders, recently closed workspaces and the selection are all left unset,
  // as in a file that has none of them. They must load as empty lists and not fail the restore.
  WorkspaceSnapshot saved;
  Workspace unread = workspaceOf(fixedId(1, 1), {fixedId(1)});
  unread.isUnread = true;
  saved.workspaces = {unread, workspaceOf(fixedId(2, 1), {fixedId(2)})};
  saved.panes = {paneEntry(fixedId(1)), paneEntry(fixedId(2))};
  ASSERT_FALSE(manager.store().write(saved));
  observe("o");

  manager.restore();
  EXPECT_TRUE(manager.folders().empty());
  EXPECT_TRUE(manager.collapsedFolderIds().empty());
  EXPECT_TRUE(manager.recentlyClosed().empty());
  // The first workspace is selected, which clears its mark and saves that.
  EXPECT_EQ(manager.selectedWorkspaceId(), fixedId(1, 1));
  EXPECT_FALSE(manager.workspaces()[0].isUnread);
  EXPECT_EQ(saves(), 1);
  // The journal showed that a save was announced. Reading the file back shows that the cleared
  // mark is really in it.
  EXPECT_FALSE(savedFile()->workspaces[0].isUnread);
}

TEST_F(SessionManagerWorkspacesTests, MissingOrUnreadableFileRestoresNothing) {
  manager.restore();
  EXPECT_TRUE(manager.workspaces().empty());
  EXPECT_FALSE(manager.selectedWorkspaceId());
  // Restoring from a missing file must not create one; the file appears with the first real save.
  EXPECT_FALSE(fs::exists(manager.paths().workspacesFile()));

  // Text that can't be parsed is treated like a missing file: the manager stays empty and no pane
  // is launched.
  testing::writeFile(manager.paths().workspacesFile(), "{not json");
  manager.restore();
  EXPECT_TRUE(manager.workspaces().empty());
  EXPECT_TRUE(launches.empty());
}

// Resuming takes three things at once: an agent pane, a conversation id and a transcript that is
// still on disk. Each case after the first takes one of them away.
TEST_F(SessionManagerWorkspacesTests, AgentPanesResumeOnlyWhileTheirTranscriptExists) {
  const fs::path transcript = folder.path() / "t.jsonl";
  testing::writeFile(transcript, "{}\n");
  struct Case {
    const char* name;
    AgentKind agent;
    std::optional<std::string> conversation;
    std::optional<std::string> path;
    bool resumes;
  };
  const Case cases[] = {
      {"agent with both", AgentKind::claude, "conv-1", transcript.string(), true},
      {"transcript deleted", AgentKind::claude, "conv-2", (folder.path() / "gone").string(), false},
      {"no conversation id", AgentKind::claude, std::nullopt, transcript.string(), false},
      {"shell", AgentKind::shell, "conv-3", transcript.string(), false},
  };
  std::uint8_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case keeps the panes of earlier cases, which stay in the manager, from
    // being confused with this one.
    SavedPane s = paneEntry(fixedId(n++), c.agent);
    s.claudeSessionId = c.conversation;
    s.transcriptPath = c.path;
    s.accountId = fixedId(7, 7);
    // Shell panes get launch options here too, so the check below can show that a shell's record
    // drops them while the account id is kept for both kinds.
    s.launch = ossel::ClaudeLaunchOptions("opus", std::nullopt);
    launches.clear();
    manager.restorePane(s);
    ASSERT_EQ(launches.size(), 1u);
    const AgentSession& record = launches[0].record;
    EXPECT_EQ(launches[0].resume, c.resumes ? c.conversation : std::nullopt);
    // When a pane can't resume, the manager forgets both the conversation id and the transcript
    // path. Keeping them would let a later relaunch try a conversation that can't be continued.
    EXPECT_EQ(manager.claudeSessionId(s.id), c.resumes ? c.conversation : std::nullopt);
    EXPECT_EQ(manager.transcriptPath(s.id), c.resumes ? c.path : std::nullopt);
    EXPECT_EQ(record.status(), AgentStatus::idle);
    EXPECT_EQ(record.accountId(), s.accountId);
    EXPECT_EQ(record.launch().has_value(), c.agent == AgentKind::claude);
    EXPECT_FALSE(record.lastMessage());
    EXPECT_FALSE(record.gitBranch());
  }
}

TEST_F(SessionManagerWorkspacesTests, FailedLaunchDuringRestoreMarksUnreadAndLosesNoWorkspace) {
  WorkspaceSnapshot saved;
  saved.workspaces = {workspaceOf(fixedId(1, 1), {fixedId(1)}),
                      workspaceOf(fixedId(2, 1), {fixedId(2)}),
                      workspaceOf(fixedId(3, 1), {fixedId(3)})};
  saved.panes = {paneEntry(fixedId(1), AgentKind::claude), paneEntry(fixedId(2)),
                 paneEntry(fixedId(3))};
  // The third workspace is shown, so the failure happens in a hidden one. Selecting a workspace
  // clears its unread mark, which would hide what is checked here.
  saved.selected = fixedId(3, 1);
  ASSERT_FALSE(manager.store().write(saved));
  failLaunchOf = {fixedId(1)};

  manager.restore();
  startWaitingPanes();
  // The failure passed to startPane ends up on the record, as an error status with the failure's
  // text as last message. The pane and its workspace stay, so the user can see what went wrong.
  EXPECT_EQ(manager.session(fixedId(1))->status(), AgentStatus::error);
  EXPECT_EQ(manager.session(fixedId(1))->lastMessage(), "helper missing");
  EXPECT_TRUE(manager.workspaces()[0].isUnread);
  // The unread mark is saved with the whole model, not with the first workspace only.
  auto file = savedFile();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->workspaces.size(), 3u);
  EXPECT_EQ(file->panes.size(), 3u);
  EXPECT_TRUE(file->workspaces[0].isUnread);
}

TEST_F(SessionManagerWorkspacesTests, RestoreStartsTheShownWorkspaceFirstAndTheOthersLater) {
  const Uuid w1 = fixedId(1, 1), w2 = fixedId(2, 1), w3 = fixedId(3, 1), w4 = fixedId(4, 1);
  WorkspaceSnapshot saved;
  saved.workspaces = {workspaceOf(w1, {fixedId(1), fixedId(2)}), workspaceOf(w2, {fixedId(3)}),
                      workspaceOf(w3, {fixedId(4), fixedId(5)}), workspaceOf(w4, {fixedId(6)})};
  for (std::uint8_t n = 1; n <= 6; ++n) saved.panes.push_back(paneEntry(fixedId(n)));
  saved.selected = w2;
  ASSERT_FALSE(manager.store().write(saved));
  std::vector<std::size_t> launchesWhenSelected;
  // Connected before the restore, this notes how many panes had been launched at each moment the
  // selection was announced. That shows whether the starts came before or after the notice.
  manager.changed.connect([&](SessionManager::Property property) {
    if (property == SessionManager::Property::selectedWorkspaceId)
      launchesWhenSelected.push_back(launches.size());
  });
  auto launched = [&] {
    std::vector<Uuid> ids;
    for (const Launch& l : launches) ids.push_back(l.record.id());
    return ids;
  };

  manager.restore();
  // The shown workspace runs; the others wait with their records in place.
  EXPECT_THAT(launched(), ElementsAre(fixedId(3)));
  EXPECT_TRUE(manager.pty(fixedId(3)));
  EXPECT_FALSE(manager.pty(fixedId(1)));
  EXPECT_EQ(manager.sessions().size(), 6u);
  // Six panes less the one in the shown workspace.
  EXPECT_EQ(manager.panesWaitingToStart(), 5u);

  // Saved meanwhile, nothing waiting is lost; a rename reaches the pane when it starts.
  manager.save();
  EXPECT_EQ(savedFile()->panes.size(), 6u);
  // Just the title is set in the changes. Pane 2 is still waiting, so its launch later shows
  // whether the queue uses the current record or one captured when the restore began.
  AgentSession::Changes rename;
  rename.title = "renamed";
  manager.updateSession(fixedId(2), rename);
  // A closed waiting pane never starts.
  manager.closeSession(fixedId(6));

  // Showing a waiting workspace starts its panes, in leaf order, before the window hears of it.
  manager.setSelectedWorkspaceId(w3);
  EXPECT_THAT(launched(), ElementsAre(fixedId(3), fixedId(4), fixedId(5)));
  // Pane 3 from the restore plus panes 4 and 5 make three launches by the time the selection is
  // announced. A window reacting to the notice thus finds the processes already there.
  EXPECT_EQ(launchesWhenSelected.back(), 3u);

  startWaitingPanes();
  EXPECT_THAT(launched(), ElementsAre(fixedId(3), fixedId(4), fixedId(5), fixedId(1), fixedId(2)));
  EXPECT_EQ(launches.back().record.title(), "renamed");
  // Pane 6 was closed while waiting, so five records remain and it is absent from the launch list
  // above.
  EXPECT_EQ(manager.sessions().size(), 5u);
}

// Held, the waiting panes start only with their workspace's selection; released, one per turn;
// a quit drops those still waiting, and none starts afterwards.
TEST_F(SessionManagerWorkspacesTests, HeldStartsWaitForTheReleaseAndAQuitDropsTheRest) {
  const Uuid w1 = fixedId(1, 1), w2 = fixedId(2, 1), w3 = fixedId(3, 1);
  WorkspaceSnapshot saved;
  saved.workspaces = {workspaceOf(w1, {fixedId(1)}), workspaceOf(w2, {fixedId(2)}),
                      workspaceOf(w3, {fixedId(3), fixedId(4), fixedId(5)})};
  for (std::uint8_t n = 1; n <= 5; ++n) saved.panes.push_back(paneEntry(fixedId(n)));
  saved.selected = w1;
  ASSERT_FALSE(manager.store().write(saved));
  auto launched = [&] {
    std::vector<Uuid> ids;
    for (const Launch& l : launches) ids.push_back(l.record.id());
    return ids;
  };

  // The hold has to be set before the restore, as it governs the panes the restore puts in the
  // queue. The shown workspace is not held back by it.
  manager.holdWaitingStarts();
  manager.restore();
  // Twenty pauses are more than the four waiting panes would need at one per turn, so an unchanged
  // launch list shows the hold working and not just a short wait.
  loop.advance(SessionManager::waitingStartPause * 20);
  EXPECT_THAT(launched(), ElementsAre(fixedId(1)));
  manager.setSelectedWorkspaceId(w2);
  EXPECT_THAT(launched(), ElementsAre(fixedId(1), fixedId(2)));

  manager.releaseWaitingStarts();
  // One pause releases one pane. Pane 3 starts, while 4 and 5 are left in the queue for the quit
  // to drop.
  loop.advance(SessionManager::waitingStartPause);
  EXPECT_THAT(launched(), ElementsAre(fixedId(1), fixedId(2), fixedId(3)));

  manager.stopAllChildren();
  EXPECT_EQ(manager.panesWaitingToStart(), 0u);
  loop.advance(SessionManager::waitingStartPause * 20);
  // Selecting w3 would normally start its waiting panes at once. After stopAllChildren the queue
  // is empty and the selection must not bring them back.
  manager.setSelectedWorkspaceId(w3);
  EXPECT_THAT(launched(), ElementsAre(fixedId(1), fixedId(2), fixedId(3)));
  EXPECT_FALSE(manager.pty(fixedId(4)));
}

// The hidden panes' terminals are all made before the first of their children starts, so the
// making does not compete with starting shells; a workspace shown meanwhile still comes first.
TEST_F(SessionManagerWorkspacesTests, HiddenPanesAllHaveTheirTerminalsBeforeAnyOfThemStarts) {
  // The smallest terminal the factory can return: it ignores its input and reports a fixed 80 by
  // 24, so making one has no effect beyond the line in steps.
  struct QuietTerminal final : PaneTerminal {
    void setDelegate(std::weak_ptr<PaneTerminalDelegate>) override {}
    void feed(std::span<const std::uint8_t>) override {}
    PaneDimensions dimensions() const override { return {80, 24}; }
  };
  std::vector<std::string> steps;
  auto name = [](const Uuid& id) { return std::to_string(id.bytes()[15]); };
  manager.setTerminalFactory([&](const Uuid& id) {
    steps.push_back("terminal " + name(id));
    return std::make_shared<QuietTerminal>();
  });
  const Uuid w1 = fixedId(1, 1), w2 = fixedId(2, 1), w3 = fixedId(3, 1), w4 = fixedId(4, 1);
  WorkspaceSnapshot saved;
  saved.workspaces = {workspaceOf(w1, {fixedId(1)}), workspaceOf(w2, {fixedId(2), fixedId(3)}),
                      workspaceOf(w3, {fixedId(4)}), workspaceOf(w4, {fixedId(5)})};
  for (std::uint8_t n = 1; n <= 5; ++n) saved.panes.push_back(paneEntry(fixedId(n)));
  saved.selected = w1;
  ASSERT_FALSE(manager.store().write(saved));
  // Keeps the fixture's hook so that the wrapper can still record the launch and start cat. The
  // wrapper notes the start before handing on, which is why a pane without a terminal shows
  // "start" ahead of "terminal".
  auto launchPane = manager.launchPane;
  manager.launchPane = [&](const AgentSession& record, const std::optional<std::string>& resume) {
    steps.push_back("start " + name(record.id()));
    launchPane(record, resume);
  };

  manager.restore();
  // Two pauses make two terminals, for panes 2 and 3, and start no hidden child. Panes 4 and 5
  // have no terminal yet when w4 is selected.
  loop.advance(SessionManager::waitingStartPause * 2);
  manager.setSelectedWorkspaceId(w4);
  startWaitingPanes();
  // Pane 1 is shown, so it starts and gets its terminal on the spot. Terminals 2 and 3 follow in
  // the two pauses. Selecting w4 puts pane 5 ahead of the queue, again with its terminal made
  // during the start. Terminal 4 is then the last one missing, and only after it do 2, 3 and 4
  // start.
  EXPECT_THAT(steps, ElementsAre("start 1", "terminal 1", "terminal 2", "terminal 3", "start 5",
                                 "terminal 5", "terminal 4", "start 2", "start 3", "start 4"));
}

// Each restored child's session yields while the others still start, and every one is back at
// the usual share a while after the last has started.
TEST_F(SessionManagerWorkspacesTests, RestoredChildrenYieldUntilTheLastHasStarted) {
  // Without a scheduling group per session there is no nice value to read, so the case is skipped
  // instead of failing on such a kernel.
  if (!pellmoor::testing::sessionGroupsSettable())
    GTEST_SKIP() << "this kernel keeps no scheduling group per session";
  WorkspaceSnapshot saved;
  for (std::uint8_t n = 1; n <= 3; ++n) {
    saved.workspaces.push_back(workspaceOf(fixedId(n, 1), {fixedId(n)}));
    saved.panes.push_back(paneEntry(fixedId(n)));
  }
  saved.selected = fixedId(1, 1);
  ASSERT_FALSE(manager.store().write(saved));
  auto started = [&] { return manager.restoredChildrenStarting() == 0; };
  auto turn = [&] { loop.advance(SessionManager::waitingStartPause); };

  // Holding the others freezes the restore halfway: pane 1 runs while two still wait. That makes
  // it possible to check that even the shown pane yields as long as the restore isn't complete.
  manager.holdWaitingStarts();
  manager.restore();
  ASSERT_TRUE(pellmoor::testing::waitUntil(started, pellmoor::testing::patience, turn));
  ASSERT_EQ(manager.panesWaitingToStart(), 2u);
  EXPECT_EQ(niceOf(1), SessionManager::restoredSessionNice);

  manager.releaseWaitingStarts();
  // Both counts must reach zero. An empty queue alone is not enough, since the last child taken
  // from it may still be starting.
  auto done = [&] { return manager.panesWaitingToStart() == 0 && started(); };
  ASSERT_TRUE(pellmoor::testing::waitUntil(done, pellmoor::testing::patience, turn));
  for (std::uint8_t n = 1; n <= 3; ++n)
    EXPECT_EQ(niceOf(n), SessionManager::restoredSessionNice) << "pane " << int(n);
  // The settle time runs on the manual loop from the last start. Until it has passed, all three
  // panes still yield, as the loop above has just checked.
  loop.advance(SessionManager::restoredSessionsSettle);
  for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(niceOf(n), 0) << "pane " << int(n);
}

// A yielding child that prints more than a start-up's worth gets its usual share back at once;
// a quiet one keeps yielding until the settle.
TEST_F(SessionManagerWorkspacesTests, ARestoredChildThatPrintsALotStopsYielding) {
  if (!pellmoor::testing::sessionGroupsSettable())
    GTEST_SKIP() << "this kernel keeps no scheduling group per session";
  // Prints twice the amount that ends the yield and then becomes cat. The exec matters: a child
  // that ended after printing would leave no session whose share could be read.
  const std::string loud = "head -c " +
                           std::to_string(2 * SessionManager::restoredOutputShareBack) +
                           " /dev/zero; exec cat";
  // Replaces the fixture's hook completely, so launches stays empty here. Pane 1 gets the loud
  // command and any other pane a quiet cat.
  manager.launchPane = [&](const AgentSession& record, const std::optional<std::string>&) {
    const bool printing = record.id() == fixedId(1);
    manager.startPane(record,
                      PaneCommand{"/bin/sh", {"-c", printing ? loud : "exec cat"}, std::nullopt});
  };
  ASSERT_TRUE(restoreOneWorkspace({fixedId(1), fixedId(2)}));
  // The clock stands still: only the output can end the first child's yield.
  EXPECT_TRUE(loop.runUntil([&] { return niceOf(1) == 0; }, pellmoor::testing::patience));
  // The share is given back per child: pane 1 has its own again, while pane 2 has printed nothing
  // and goes on yielding until the settle below.
  EXPECT_EQ(niceOf(2), SessionManager::restoredSessionNice);
  loop.advance(SessionManager::restoredSessionsSettle);
  EXPECT_EQ(niceOf(2), 0);
}

// A quit takes the yield back: a hung-up child that is slow to end (a shell saving its
// history, or one that ignores the hang-up until it is killed) gets the processor to do so.
TEST_F(SessionManagerWorkspacesTests, AQuitEndsTheYieldOfRestoredChildren) {
  if (!pellmoor::testing::sessionGroupsSettable())
    GTEST_SKIP() << "this kernel keeps no scheduling group per session";
  // An ignored signal stays ignored across exec, so sleep survives the hang-up sent on quitting.
  // The child must still be alive afterwards for its group to be read.
  manager.launchPane = [&](const AgentSession& record, const std::optional<std::string>&) {
    manager.startPane(record,
                      PaneCommand{"/bin/sh", {"-c", "trap '' HUP; exec sleep 300"}, std::nullopt});
  };
  ASSERT_TRUE(restoreOneWorkspace({fixedId(1)}));
  // Taken before the quit, because the pane may no longer give its process afterwards. The same
  // number names the child's process group, which the kill at the end uses to remove the sleep
  // that ignores the hang-up.
  const pid_t child = manager.pty(fixedId(1))->childProcessId();
  ASSERT_EQ(niceOf(1), SessionManager::restoredSessionNice);

  manager.stopAllChildren();
  const auto group = pellmoor::testing::sessionGroupOf(child);
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->nice, 0);
  ::kill(-child, SIGKILL);
}

TEST_F(SessionManagerWorkspacesTests, ObserverClosingAPaneDuringRestoreIsSavedOnceAtTheEnd) {
  WorkspaceSnapshot saved;
  saved.workspaces = {workspaceOf(fixedId(1, 1), {fixedId(1)}),
                      workspaceOf(fixedId(2, 1), {fixedId(2)})};
  saved.panes = {paneEntry(fixedId(1)), paneEntry(fixedId(2))};
  ASSERT_FALSE(manager.store().write(saved));
  // The observer must be attached before the restore, as it reacts to an update sent while the
  // restore is still running.
  auto observer = observe("o");
  bool closed = false;
  observer->onUpdate = [&](const AgentSession& record) {
    // The flag is set before the close, so updates that arrive during or after it don't close the
    // pane a second time.
    if (closed || record.id() != fixedId(1)) return;
    closed = true;
    manager.closeSession(record.id());
  };

  manager.restore();
  ASSERT_TRUE(closed);
  EXPECT_THAT(workspaceIds(), ElementsAre(fixedId(2, 1)));
  // The first workspace lost its one pane and is gone, so with no saved selection the choice falls
  // on the first that remains.
  EXPECT_EQ(manager.selectedWorkspaceId(), fixedId(2, 1));
  // The close alone would save, and so would the restore's own changes. One announcement shows
  // that they are joined, so no half-restored model is written in between.
  EXPECT_EQ(saves(), 1);
  auto file = savedFile();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->workspaces, manager.workspaces());
  ASSERT_TRUE(file->recentlyClosed);
  EXPECT_EQ(file->recentlyClosed->size(), 1u);
}

// ----- Relaunch ----------------------------------------------------------------------------------

TEST_F(SessionManagerWorkspacesTests, RelaunchHidesTheExitAndResumes) {
  const Uuid id = fixedId(1);
  const fs::path transcript = folder.path() / "t.jsonl";
  testing::writeFile(transcript, "{}\n");
  open({workspaceOf(fixedId(1, 1), {id})});
  // open makes shell panes, and a shell doesn't resume. The record is rebuilt as an agent's with
  // its other details carried over, so that the conversation id set below counts.
  manager.updateSession(id, [&](const AgentSession& r) {
    return AgentSession(id, r.title(), r.cwd(), AgentKind::claude, r.status(), r.lastMessage(),
                        r.gitBranch(), 80, 24, r.updatedAt(), r.accountId(), r.launch(),
                        r.permissionMode());
  });
  manager.setClaudeSessionId(id, "conv");
  manager.setTranscriptPath(id, transcript.string());
  auto pane = manager.pty(id);
  // The exit is only announced here, with code 3; the real cat is still running. The nonzero code
  // gives the pane its error status.
  pane->exited.notify(*pane, 3);
  ASSERT_TRUE(manager.exited().contains(id));
  EXPECT_EQ(manager.session(id)->status(), AgentStatus::error);
  EXPECT_TRUE(manager.finishedWorkspaceIds(manager.workspaces()).empty())
      << "a pane that ended in error is not done";
  bool oldChildEnded = false;
  // Connected after the announced exit, so the flag is set by the real child's end and not by the
  // notice above.
  pane->exited.connect([&](PTYSession&, std::optional<std::int32_t>) { oldChildEnded = true; });

  manager.relaunch(id);
  EXPECT_FALSE(manager.exited().contains(id));
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].resume, "conv");
  EXPECT_EQ(manager.session(id)->status(), AgentStatus::idle);
  EXPECT_EQ(manager.session(id)->lastMessage(), std::nullopt) << "the exit's text went with it";
  // Relaunching puts a new process object under the same pane id. The local pointer keeps the old
  // object alive for the wait below.
  EXPECT_NE(manager.pty(id), pane);
  // The old child ends on its own thread, which posts its exit to this fixture's loop: wait
  // for that, or the thread could still be posting while the fixture goes.
  ASSERT_TRUE(pellmoor::testing::runUntil(loop, [&] { return oldChildEnded; }));
  pane.reset();

  manager.relaunch(fixedId(99)); // no record: nothing
  EXPECT_EQ(launches.size(), 1u);
}

TEST_F(SessionManagerWorkspacesTests, ExitOfTheProcessARelaunchReplacedIsIgnored) {
  const Uuid id = fixedId(1);
  open({workspaceOf(fixedId(1, 1), {id})});
  // The window still holds the old pane process when its child ends.
  auto old = manager.pty(id);
  // The old pane needs a real running child before the relaunch, otherwise there would be no late
  // exit to ignore.
  ASSERT_TRUE(pellmoor::testing::runUntil(loop, [&] { return old->childProcessId() > 0; }));
  bool oldExitReported = false;
  // Connected before the relaunch, which is what ends the old child; connecting later could miss
  // its exit.
  old->exited.connect([&](PTYSession&, std::optional<std::int32_t>) { oldExitReported = true; });

  manager.relaunch(id);
  // This request belongs to the new process but carries the same pane id as the old one. If the
  // late exit were matched by id alone, the new pane could be marked exited and lose its request,
  // so both are checked below.
  PermissionBroker::Pending pending;
  pending.id = "r1";
  pending.sessionId = id;
  pending.tool = "Bash";
  manager.permissions().add(pending, nullptr);

  ASSERT_TRUE(pellmoor::testing::runUntil(loop, [&] { return oldExitReported; }));
  EXPECT_FALSE(manager.exited().contains(id));
  EXPECT_EQ(manager.session(id)->status(), AgentStatus::idle);
  EXPECT_EQ(manager.permissions().pending().size(), 1u);
  EXPECT_TRUE(
      pellmoor::testing::runUntil(loop, [&] { return manager.pty(id)->childProcessId() > 0; }));
}

// ----- Split, close, rename, font size -----------------------------------------------------------

TEST_F(SessionManagerWorkspacesTests, SplitCopiesFolderTitleAndAgentSettings) {
  const Uuid account = fixedId(5, 5), a = fixedId(1);
  std::set<Uuid> accounts{account};
  // Stands in for the account lookup: a shell gets no account, and neither does a request for an
  // account that isn't in the set. The set is captured by reference, so clearing it later changes
  // the answer for the next split.
  manager.resolveAccountId = [&](AgentKind agent, const std::optional<Uuid>& requested) {
    return agent == AgentKind::shell || !requested || !accounts.contains(*requested) ? std::nullopt
                                                                                     : requested;
  };
  SavedPane source = paneEntry(a, AgentKind::claude);
  source.cwd = "/var";
  source.accountId = account;
  source.launch = ossel::ClaudeLaunchOptions("opus", std::nullopt);
  // Set up by hand and not with open, which would build a plain shell entry and lose the folder,
  // account and launch options the split is meant to copy.
  manager.setWorkspaces({workspaceOf(fixedId(1, 1), {a})});
  manager.restorePane(source);
  observe("o");

  auto agent = manager.splitPane(a, SplitAxis::vertical, AgentKind::claude);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->title(), source.title);
  EXPECT_EQ(agent->cwd(), "/var");
  EXPECT_EQ(agent->accountId(), account);
  EXPECT_EQ(agent->launch(), source.launch);
  const Workspace& w = manager.workspaces()[0];
  EXPECT_EQ(w.layout,
            PaneNode::split(SplitAxis::vertical, {PaneNode::leaf(a), PaneNode::leaf(agent->id())}));
  EXPECT_EQ(w.focused, agent->id());
  EXPECT_EQ(saves(), 1);
  EXPECT_EQ(savedFile()->panes.size(), 2u);

  auto shell = manager.splitPane(a, SplitAxis::vertical, AgentKind::shell);
  ASSERT_TRUE(shell);
  EXPECT_FALSE(shell->accountId());
  EXPECT_FALSE(shell->launch());

  accounts.clear(); // the account was removed
  auto orphan = manager.splitPane(a, SplitAxis::horizontal, AgentKind::claude);
  EXPECT_FALSE(orphan->accountId());
  // Removing the account costs just the account: the new pane still gets the launch options of its
  // source.
  EXPECT_EQ(orphan->launch(), source.launch);

  // Nothing to split: no workspace holds the pane, or the pane has no record.
  const auto before = manager.workspaces();
  EXPECT_FALSE(manager.splitPane(fixedId(50), SplitAxis::horizontal, AgentKind::shell));
  manager.setWorkspaces({before[0], workspaceOf(fixedId(2, 1), {fixedId(60)})});
  EXPECT_FALSE(manager.splitPane(fixedId(60), SplitAxis::horizontal, AgentKind::shell));
  // One save for each of the three splits that succeeded. The two refusals and the direct
  // setWorkspaces call add none.
  EXPECT_EQ(saves(), 3);
}

// Every split asks the one room rule first, whoever asked for it; a refusal says why and
// changes, launches and saves nothing.
TEST_F(SessionManagerWorkspacesTests, EverySplitAsksTheRoomRule) {
  const Uuid a = fixedId(1);
  manager.setWorkspaces({workspaceOf(fixedId(1, 1), {a})});
  manager.restorePane(paneEntry(a, AgentKind::shell));
  const PaneNode layout = manager.workspaces()[0].layout;
  const int savesBefore = saves();
  bool room = false;
  std::vector<std::pair<Uuid, SplitAxis>> asked;
  // Notes each question and answers with the current value of room, so one hook serves both the
  // refused and the accepted split.
  manager.splitHasRoom = [&](const Uuid& pane, SplitAxis axis) {
    asked.emplace_back(pane, axis);
    return room;
  };

  auto refused = manager.splitPane(a, SplitAxis::vertical, AgentKind::shell);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SessionManager::SplitRefusal::noRoom);
  EXPECT_EQ(manager.workspaces()[0].layout, layout);
  EXPECT_EQ(manager.sessions().size(), 1u);
  EXPECT_EQ(saves(), savesBefore);

  // A pane nothing holds is refused before the room is measured.
  auto unknown = manager.splitPane(fixedId(50), SplitAxis::horizontal, AgentKind::shell);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), SessionManager::SplitRefusal::unknownPane);

  room = true;
  auto made = manager.splitPane(a, SplitAxis::horizontal, AgentKind::shell);
  ASSERT_TRUE(made);
  EXPECT_EQ(manager.workspaces()[0].layout.leafIds(), (std::vector<Uuid>{a, made->id()}));
  // Two questions for three attempts: the unknown pane was turned away before the rule was asked.
  // The rule may therefore count on getting a pane that is in a workspace.
  EXPECT_EQ(asked, (std::vector<std::pair<Uuid, SplitAxis>>{{a, SplitAxis::vertical},
                                                            {a, SplitAxis::horizontal}}));
}

TEST_F(SessionManagerWorkspacesTests, ClosingAPaneRunsItsStepsInOrder) {
  const Uuid a = fixedId(1), b = fixedId(2), c = fixedId(3), w = fixedId(1, 1);
  Workspace workspace = workspaceOf(w, {a, b, c});
  // The middle pane has the focus, so closing it has to repair both the layout and the focus.
  workspace.focused = b;
  open({workspace});
  manager.setSelectedWorkspaceId(w);
  manager.setClaudeSessionId(b, "conv");
  manager.setTranscriptPath(b, "/tmp/t");
  // Gives the pane a remote size, so the close has one to remove and the remoteSizes notice
  // appears in the steps. The conversation, request and upload folder set around it serve the same
  // purpose.
  manager.setRemoteSize(PaneDimensions{40, 20}, b);
  PermissionBroker::Pending pending;
  pending.id = "r1";
  pending.sessionId = b;
  manager.permissions().add(pending, nullptr);
  const fs::path uploads = manager.paths().uploadsDirectory() / b.toString();
  fs::create_directories(uploads / "inner");
  testing::writeFile(uploads / "inner" / "photo.png", "x");

  std::vector<std::string> steps;
  // Connected after the setup, so that steps holds nothing but the notices of the close.
  manager.changed.connect([&](SessionManager::Property p) {
    steps.push_back("change " + std::to_string(static_cast<int>(p)));
  });
  observe("o");
  // Adds a word for each trace of the pane that is still there when the close is announced. The
  // expected plain "closed" therefore means that record, process, uploads, request and leaf were
  // all removed first.
  struct Probe final {
    SessionManager* manager;
    std::vector<std::string>* steps;
    fs::path uploads;
    void sessionDidClose(const Uuid& id) {
      // Everything about the pane is gone by the time the observers hear of it.
      steps->push_back(std::string("closed") + (manager->session(id) ? " record" : "") +
                       (manager->pty(id) ? " pty" : "") + (fs::exists(uploads) ? " uploads" : "") +
                       (manager->permissions().pending().empty() ? "" : " pending") +
                       (manager->workspaces()[0].layout.contains(id) ? " leaf" : ""));
    }
  };
  auto probe = std::make_shared<Probe>();
  probe->manager = &manager;
  probe->steps = &steps;
  probe->uploads = uploads;
  manager.sessionClosed.connect([probe](const Uuid& id) { probe->sessionDidClose(id); });

  manager.closeSession(b);
  using P = SessionManager::Property;
  auto change = [](P p) { return "change " + std::to_string(static_cast<int>(p)); };
  EXPECT_THAT(steps, ElementsAre(change(P::remoteSizes), change(P::sessions), change(P::workspaces),
                                 "closed"));
  // Observers hear of the close before the save of the workspaces.
  EXPECT_THAT(*journal, ElementsAre("o close", "o workspaces 1"));
  EXPECT_EQ(manager.workspaces()[0].layout,
            PaneNode::split(SplitAxis::horizontal, {PaneNode::leaf(a), PaneNode::leaf(c)}));
  EXPECT_EQ(manager.workspaces()[0].focused, a);
  EXPECT_FALSE(manager.claudeSessionId(b));
  EXPECT_FALSE(manager.transcriptPath(b));
  // One pane of three was closed and the workspace is still open, so there is nothing to offer for
  // reopening.
  EXPECT_TRUE(manager.recentlyClosed().empty());
  EXPECT_TRUE(fs::exists(manager.paths().uploadsDirectory()));

  // The unfocused last pane: the focus moves to the first remaining pane.
  manager.focusPane(c);
  manager.closeSession(c);
  // A split left with one child collapses into that child, so the layout is a bare leaf.
  EXPECT_EQ(manager.workspaces()[0].layout, PaneNode::leaf(a));
  EXPECT_EQ(manager.workspaces()[0].focused, a);

  // An id that names nothing changes nothing: no notice, no save.
  journal->clear();
  steps.clear();
  manager.closeSession(fixedId(99));
  EXPECT_TRUE(journal->empty());
  EXPECT_TRUE(steps.empty());
}

TEST_F(SessionManagerWorkspacesTests, ClosingDeletesOnlyTheRealUploadFolder) {
  const Uuid linked = fixedId(1), real = fixedId(2);
  open({workspaceOf(fixedId(1, 1), {linked, real})});
  const fs::path uploads = manager.paths().uploadsDirectory();
  const fs::path outside = folder.path() / "outside";
  fs::create_directories(outside);
  testing::writeFile(outside / "keep.txt", "keep");
  fs::create_directories(uploads);
  // The pane's folder name is a link to elsewhere: nothing behind it is touched.
  fs::create_directory_symlink(outside, uploads / linked.toString());
  // A real folder holding a link to elsewhere: the link goes, its target stays.
  fs::create_directories(uploads / real.toString());
  // Deleting the folder must remove this link as an entry and not walk through it, or keep.txt
  // would be lost.
  fs::create_directory_symlink(outside, uploads / real.toString() / "link");
  testing::writeFile(uploads / real.toString() / "file", "x");

  manager.closeSession(linked);
  manager.closeSession(real);
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // When the pane's folder name is itself a link, the close leaves the link alone as well as its
  // target.
  EXPECT_TRUE(fs::is_symlink(uploads / linked.toString()));
  // symlink_status doesn't follow links, so the check would also notice a dangling link left under
  // this name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(uploads / real.toString())));
}

TEST_F(SessionManagerWorkspacesTests, ClosingLastPanesRepairsTheSelectionAndRecordsOnce) {
  const Uuid v = fixedId(1, 1), w = fixedId(2, 1), x = fixedId(3, 1);
  open({workspaceOf(v, {fixedId(1)}), workspaceOf(w, {fixedId(2)}), workspaceOf(x, {fixedId(3)})});
  manager.setSelectedWorkspaceId(w);
  // A copy taken before the close. The recorded entry must equal the workspace as it was with its
  // pane still in the layout, not the emptied one.
  const Workspace closedW = manager.workspaces()[1];

  manager.closeSession(fixedId(2));
  EXPECT_THAT(workspaceIds(), ElementsAre(v, x));
  EXPECT_EQ(manager.selectedWorkspaceId(), v);
  ASSERT_EQ(manager.recentlyClosed().size(), 1u);
  EXPECT_EQ(manager.recentlyClosed()[0].workspace, closedW);
  // Closing the last pane counts as closing the workspace, so the pane's entry is recorded with it
  // and can be restored later.
  EXPECT_EQ(manager.recentlyClosed()[0].savedPanes, std::vector<SavedPane>{paneEntry(fixedId(2))});

  manager.closeSession(fixedId(3)); // not selected: the selection stays
  EXPECT_EQ(manager.selectedWorkspaceId(), v);
  manager.closeSession(fixedId(1));
  EXPECT_FALSE(manager.selectedWorkspaceId());
  EXPECT_EQ(manager.recentlyClosed().size(), 3u);
}

TEST_F(SessionManagerWorkspacesTests, ClosingAWorkspaceRecordsAllItsSpecsOnce) {
  const Uuid w = fixedId(1, 1), a = fixedId(1), b = fixedId(2), ghost = fixedId(3);
  Workspace workspace = workspaceOf(w, {a, ghost, b});
  open({workspace});
  // open gave every leaf a record. Closing the ghost pane removes its record and its leaf, and
  // setting the workspace again brings back the leaf alone.
  manager.closeSession(ghost); // a leaf without a record
  manager.setWorkspaces({workspace});
  observe("o");

  manager.closeWorkspace(w);
  EXPECT_TRUE(manager.workspaces().empty());
  ASSERT_EQ(manager.recentlyClosed().size(), 1u);
  EXPECT_EQ(manager.recentlyClosed()[0].workspace, workspace);
  EXPECT_EQ(manager.recentlyClosed()[0].savedPanes,
            (std::vector<SavedPane>{paneEntry(a), paneEntry(b)}));
  // One close and one save for each leaf in order, including the one without a record. The count
  // stays at 1 until the last leaf goes and the workspace with it. Still, a single entry with the
  // full layout is recorded, not one per pane.
  EXPECT_THAT(*journal, ElementsAre("o close", "o workspaces 1", "o close", "o workspaces 1",
                                    "o close", "o workspaces 0"));
  EXPECT_FALSE(manager.isClosingWorkspace());

  // No pane with a record: closed without being recorded.
  manager.setWorkspaces({workspaceOf(fixedId(2, 1), {fixedId(40)})});
  manager.closeWorkspace(fixedId(2, 1));
  EXPECT_TRUE(manager.workspaces().empty());
  EXPECT_EQ(manager.recentlyClosed().size(), 1u);
}

TEST_F(SessionManagerWorkspacesTests, ObserverClosingAnotherWorkspaceDuringACloseKeepsBothRecords) {
  const Uuid w1 = fixedId(1, 1), w2 = fixedId(2, 1);
  open({workspaceOf(w1, {fixedId(1), fixedId(2)}), workspaceOf(w2, {fixedId(3), fixedId(4)})});
  struct Closer final {
    SessionManager* manager;
    Uuid other;
    bool done = false;
    void sessionDidClose() {
      // Closing the other workspace announces its panes through this same signal. The flag is set
      // first, so those notices don't start the close again.
      if (done) return;
      done = true;
      manager->closeWorkspace(other);
    }
  };
  auto closer = std::make_shared<Closer>();
  closer->manager = &manager;
  closer->other = w2;
  manager.sessionClosed.connect([closer](const Uuid&) { closer->sessionDidClose(); });

  manager.closeWorkspace(w1);
  EXPECT_TRUE(manager.workspaces().empty());
  ASSERT_EQ(manager.recentlyClosed().size(), 2u);
  // Newest comes first, so w1 was recorded before its panes were closed one by one, and the nested
  // close of w2 was added on top. Both entries keep their two panes although the second close ran
  // in the middle of the first.
  EXPECT_EQ(manager.recentlyClosed()[0].workspace.id, w2);
  EXPECT_EQ(manager.recentlyClosed()[0].savedPanes.size(), 2u);
  EXPECT_EQ(manager.recentlyClosed()[1].workspace.id, w1);
  EXPECT_EQ(manager.recentlyClosed()[1].savedPanes.size(), 2u);
  EXPECT_FALSE(manager.isClosingWorkspace());
}

TEST_F(SessionManagerWorkspacesTests, RenameTrimsCutsAndCarriesPanesTitledLikeTheWorkspace) {
  const Uuid w = fixedId(1, 1), a = fixedId(1), b = fixedId(2);
  Workspace workspace = workspaceOf(w, {a, b});
  // The workspace shares its title with pane a but not with pane b. A rename carries along the
  // panes whose title equals the workspace's old one, so a follows each time and b stays.
  workspace.title = "pane 1";
  open({workspace}); // pane a is titled "pane 1", pane b "pane 2"
  observe("o");

  struct Case {
    std::string typed;
    std::string title;
  };
  const std::string seventy(70, 'x');
  // The cases run in order on one workspace, each starting from the title the previous one left.
  // Trimming comes before the cut: 59 letters plus " tail" are 64 characters, and cutting at 60
  // keeps the space after the letters.
  const Case cases[] = {
      {"   ", "pane 1"},
      {"\n  renamed \t", "renamed"},
      {"renamed", "renamed"}, // unchanged: nothing
      {seventy, std::string(60, 'x')},
      {std::string(59, 'y') + " tail", std::string(59, 'y') + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    manager.renameWorkspace(w, c.typed);
    EXPECT_EQ(manager.workspaces()[0].title, c.title);
    EXPECT_EQ(manager.session(a)->title(), c.title);
    EXPECT_EQ(manager.session(b)->title(), "pane 2");
  }
  // Five names are typed, but the blank one and the repeated one change nothing, which leaves
  // three saves. The count of three updates below is for pane a alone.
  EXPECT_EQ(saves(), 3);
  EXPECT_EQ(std::count(journal->begin(), journal->end(), "o update idle from idle"), 3);
  manager.renameWorkspace(fixedId(9, 9), "x");
  EXPECT_EQ(saves(), 3);
}

// Each size is clamped and stored; whoever follows the preferences (every pane's terminal)
// hears it once, as the preferences read it back.
TEST_F(SessionManagerWorkspacesTests, FontSizeIsClampedStoredAndAnnouncedToPreferenceListeners) {
  addPane(fixedId(1), AgentKind::shell);
  addPane(fixedId(2), AgentKind::claude);
  observe("o");
  MemorySettings defaults;
  std::vector<double> heard;
  // The connection must be held for as long as the listener should hear changes; dropping it ends
  // the subscription.
  ScopedConnection listening = Preferences::subscribe(
      defaults, [&](const Preferences& changed) { heard.push_back(changed.terminalFontSize); });

  // The limits are 9 and 24, so 5 becomes 9 and 30 becomes 24. Values within them pass unchanged,
  // and whole sizes are stored without a decimal part.
  const std::pair<double, const char*> cases[] = {{5, "9"}, {30, "24"}, {13, "13"}, {12.5, "12.5"}};
  for (const auto& [size, stored] : cases) {
    manager.setFontSize(size, defaults);
    EXPECT_EQ(defaults.string("terminalFontSize"), stored);
  }
  EXPECT_EQ(heard, (std::vector<double>{9, 24, 13, 12.5}));
  // The size lives in the preferences, so changing it must not write the workspaces file.
  EXPECT_EQ(saves(), 0);
  // Not-a-number compares false with both limits, so clamping alone wouldn't catch it. It has to
  // leave the stored size as it was.
  manager.setFontSize(std::nan(""), defaults);
  EXPECT_EQ(defaults.string("terminalFontSize"), "12.5");
}

// ----- Recently closed ---------------------------------------------------------------------------

TEST_F(SessionManagerWorkspacesTests, RecordingKeepsTwentyAndOneEntryPerWorkspace) {
  auto entry = [](std::uint8_t n) {
    ClosedWorkspace e;
    e.workspace = workspaceOf(fixedId(n, 1), {fixedId(n)});
    e.savedPanes = {paneEntry(fixedId(n))};
    return e;
  };
  std::vector<ClosedWorkspace> list;
  for (std::uint8_t n = 1; n <= 21; ++n) list = pushRecentlyClosed(entry(n), list);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front(), entry(21));
  EXPECT_EQ(list.back(), entry(2)); // the first one closed fell off

  // Workspace 10 is already in the list. Recording it again moves it to the front, and the length
  // stays 20 because the older entry is removed.
  list = pushRecentlyClosed(entry(10), list);
  EXPECT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front(), entry(10));
  EXPECT_EQ(std::count(list.begin(), list.end(), entry(10)), 1);

  // A stored list longer than 20, with repeats, loads as it is; the next record cuts it.
  std::vector<ClosedWorkspace> stored;
  for (std::uint8_t n = 1; n <= 25; ++n) stored.push_back(entry(n));
  stored.push_back(entry(1));
  WorkspaceSnapshot saved;
  saved.recentlyClosed = stored;
  ASSERT_FALSE(manager.store().write(saved));
  manager.restore();
  EXPECT_EQ(manager.recentlyClosed().size(), 26u);
  open({workspaceOf(fixedId(30, 1), {fixedId(30)})});
  manager.closeWorkspace(fixedId(30, 1));
  ASSERT_EQ(manager.recentlyClosed().size(), 20u);
  EXPECT_EQ(manager.recentlyClosed()[0].workspace.id, fixedId(30, 1));
  // The new record takes place 0 and the stored entries 1 to 19 follow in their old order, so
  // place 19 holds entry 19. Everything after it, including the repeat of entry 1, is cut.
  EXPECT_EQ(manager.recentlyClosed()[19], entry(19));
}

TEST_F(SessionManagerWorkspacesTests, StoredEntryWithoutSpecsCostsOnlyTheList) {
  WorkspaceSnapshot saved;
  saved.workspaces = {workspaceOf(fixedId(1, 1), {fixedId(1)})};
  saved.panes = {paneEntry(fixedId(1))};
  saved.recentlyClosed = std::vector<ClosedWorkspace>{
      {workspaceOf(fixedId(2, 1), {fixedId(2)}), {paneEntry(fixedId(2))}}};
  ASSERT_FALSE(manager.store().write(saved));
  std::string text = testing::readFile(manager.paths().workspacesFile());
  const auto at = text.find("\"specs\"");
  ASSERT_NE(at, std::string::npos);
  // Swaps the key, quotes included, for another of the same 7 characters. The file stays valid
  // JSON, but the closed workspace no longer has its required pane list.
  text.replace(at, 7, "\"other\"");
  testing::writeFile(manager.paths().workspacesFile(), text);

  manager.restore();
  // A damaged entry drops the recently closed list and nothing else. Failing the whole file would
  // cost the user the open workspaces too.
  EXPECT_TRUE(manager.recentlyClosed().empty());
  EXPECT_EQ(manager.workspaces().size(), 1u);
  EXPECT_TRUE(manager.session(fixedId(1)));
}

TEST_F(SessionManagerWorkspacesTests, ReopeningRestoresPrunesAndSelects) {
  const Uuid w1 = fixedId(1, 1), w2 = fixedId(2, 1), keep = fixedId(3, 1);
  const Uuid a = fixedId(1), b = fixedId(2), c = fixedId(3);
  Workspace first = workspaceOf(w1, {a, b});
  // The focus on b and the unread mark are set so that reopening has something to reset: it puts
  // the focus on the first pane, and selecting the workspace clears the mark.
  first.focused = b;
  first.isUnread = true;
  open({workspaceOf(keep, {fixedId(9)}), first, workspaceOf(w2, {c})});
  manager.closeWorkspace(w2);
  manager.closeWorkspace(w1); // newest
  ASSERT_EQ(manager.recentlyClosed().size(), 2u);
  observe("o");

  // Naming an id takes that entry out even though a newer one exists; without an id the newest is
  // taken.
  auto reopened = manager.reopenClosedWorkspace(w2);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->id, w2);
  ASSERT_EQ(manager.recentlyClosed().size(), 1u);
  EXPECT_EQ(manager.recentlyClosed()[0].workspace.id, w1);

  // Newest: both panes, focused on the first, placed last and selected (mark cleared).
  reopened = manager.reopenClosedWorkspace(std::nullopt);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->layout, first.layout);
  EXPECT_EQ(reopened->focused, a);
  EXPECT_THAT(workspaceIds(), ElementsAre(keep, w2, w1));
  EXPECT_EQ(manager.selectedWorkspaceId(), w1);
  EXPECT_FALSE(manager.workspaces()[2].isUnread);
  EXPECT_TRUE(manager.session(a) && manager.session(b));
  EXPECT_TRUE(manager.recentlyClosed().empty());
  EXPECT_FALSE(manager.reopenClosedWorkspace(std::nullopt));

  // Closed, reopened and closed again: one entry, at the front.
  manager.closeWorkspace(w1);
  manager.reopenClosedWorkspace(w1);
  manager.closeWorkspace(w1);
  manager.closeWorkspace(w2);
  manager.closeWorkspace(keep);
  // Each reopening consumes its entry, so closing w1 again adds one and not a duplicate. After w2
  // and keep are closed on top of it, w1 is last of three.
  ASSERT_EQ(manager.recentlyClosed().size(), 3u);
  EXPECT_EQ(manager.recentlyClosed()[2].workspace.id, w1);
}

TEST_F(SessionManagerWorkspacesTests, ReopeningDropsPanesWithoutSpecs) {
  const Uuid w = fixedId(1, 1), a = fixedId(1), b = fixedId(2);
  Workspace recorded = workspaceOf(w, {a, b});
  recorded.focused = b;
  // Pane a lost its saved entry: only b comes back, focused.
  SavedPane second = paneEntry(b);
  second.title = "first of two";
  // The recorded layout has a and b, but both saved entries are for b. The list is set directly
  // because an ordinary close doesn't produce this mismatch.
  manager.setRecentlyClosed({{recorded, {second, paneEntry(b)}}});
  auto reopened = manager.reopenClosedWorkspace(w);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->layout, PaneNode::leaf(b));
  EXPECT_EQ(reopened->focused, b);
  EXPECT_EQ(manager.session(b)->title(), "first of two"); // the first entry of an id wins
  EXPECT_FALSE(manager.session(a));

  // No saved entry at all: the entry is consumed and nothing opens.
  manager.setRecentlyClosed({{workspaceOf(fixedId(2, 1), {fixedId(5)}), {paneEntry(fixedId(6))}}});
  // No leaf of the layout has an entry, as the one saved belongs to another pane. The record is
  // still removed, or the next request for the newest would meet the same useless entry again.
  EXPECT_FALSE(manager.reopenClosedWorkspace(std::nullopt));
  EXPECT_TRUE(manager.recentlyClosed().empty());
  EXPECT_EQ(manager.workspaces().size(), 1u);
  EXPECT_FALSE(manager.reopenClosedWorkspace(fixedId(7, 7)));
}

TEST_F(SessionManagerWorkspacesTests, FinishedWorkspacesAreTheUnpinnedOnesWithEveryPaneDone) {
  struct Case {
    const char* name;
    std::vector<AgentStatus> statuses;
    std::vector<bool> exited;
    bool pinned;
    bool finished;
  };
  using S = AgentStatus;
  // A pane counts as done when its status is done or its process has exited, unless it ended in
  // error. One pane that fails this, or a pin, keeps the whole workspace out.
  const Case cases[] = {
      {"all done", {S::done, S::done}, {false, false}, false, true},
      {"all exited", {S::running, S::idle}, {true, true}, false, true},
      {"exited in error", {S::done, S::error}, {false, true}, false, false},
      {"done and exited", {S::done, S::idle}, {false, true}, false, true},
      {"pinned", {S::done}, {false}, true, false},
      {"done and idle", {S::done, S::idle}, {false, false}, false, false},
      {"error still running", {S::error}, {false}, false, false},
      {"no pane", {}, {}, false, false},
  };
  std::vector<Workspace> list;
  std::vector<Uuid> expected;
  std::uint8_t pane = 1, w = 1;
  for (const Case& c : cases) {
    std::vector<Uuid> panes;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      const Uuid id = fixedId(pane++);
      addPane(id, AgentKind::claude, c.statuses[i]);
      if (c.exited[i]) {
        auto p = manager.pty(id);
        p->exited.notify(*p, 0);
        // Announcing the exit changes the pane's status, so the case's own status is put back
        // afterwards. Setting it earlier would lose it.
        setStatus(id, c.statuses[i]);
      }
      panes.push_back(id);
    }
    // A layout can't be empty, so "no pane" is a leaf whose id has no record. Such a workspace
    // must not pass as finished merely because no pane speaks against it.
    Workspace entry = panes.empty() ? workspace(fixedId(w, 1), PaneNode::leaf(fixedId(200)))
                                    : workspaceOf(fixedId(w, 1), panes, c.pinned);
    ++w;
    list.push_back(entry);
    if (c.finished) expected.push_back(entry.id);
  }
  manager.setWorkspaces(list);
  EXPECT_EQ(manager.finishedWorkspaceIds(list), expected);

  // The finished cases are "all done", "all exited" and "done and exited". That leaves five of the
  // eight workspaces open, and a second call finds nothing more to close.
  EXPECT_EQ(manager.closeFinishedWorkspaces(), 3);
  EXPECT_EQ(manager.workspaces().size(), list.size() - 3);
  EXPECT_EQ(manager.recentlyClosed().size(), 3u);
  EXPECT_EQ(manager.closeFinishedWorkspaces(), 0);
}

} // namespace
} // namespace tavrin
