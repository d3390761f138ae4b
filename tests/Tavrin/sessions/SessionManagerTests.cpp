// The session manager's model: the update path with its unread rule, observer order and
// re-entry, selection, queries, saving, and the pane handlers for input, resize and exit.
#include "SessionManagerFixture.hpp"
#include "Tavrin/sessions/SnapshotWriter.hpp"

#include <gmock/gmock.h>

namespace tavrin {
namespace {

using ossel::AgentKind;
using ossel::AgentSession;
using ossel::AgentStatus;
using ossel::Uuid;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::fixedId;
using ::testing::StartsWith;
using Property = SessionManager::Property;

// Adds nothing to the fixture; it gives the tests their suite name. GoogleTest builds a new
// fixture object for each test, so the same small ids, such as fixedId(1), can be used again
// without meeting an earlier test's panes.
class SessionManagerTests : public testing::SessionManagerFixture {};

TEST_F(SessionManagerTests, UpdateNotifiesOnlyWhenTheRecordChanged) {
  const Uuid pane = fixedId(1);
  addPane(pane, AgentKind::shell);
  std::vector<Property> changes;
  manager.changed.connect([&](Property p) { changes.push_back(p); });
  // Attached after addPane, so whatever the pane's start announces stays out of the journal, and
  // the emptiness checks below speak of the updates alone.
  observe("a");

  // Identical record: no announcement.
  manager.updateSession(pane, [](const AgentSession& old) { return old; });
  EXPECT_TRUE(journal->empty());
  EXPECT_TRUE(changes.empty());

  // Two updates that only re-stamp the time are both announced, each once: on sessionUpdated,
  // not again on `changed`.
  manager.updateSession(pane, AgentSession::Changes{});
  manager.updateSession(pane, AgentSession::Changes{});
  // A journal line holds the observer's name, the event, the new status and the previous one.
  // "idle from idle" is therefore a record that changed in something other than its status.
  EXPECT_THAT(*journal, ElementsAre("a update idle from idle", "a update idle from idle"));
  EXPECT_TRUE(changes.empty());

  // An id without a record: nothing.
  manager.updateSession(fixedId(99), AgentSession::Changes{});
  // Still the two entries from above.
  EXPECT_EQ(journal->size(), 2u);
}

TEST_F(SessionManagerTests, ObserversRunInRegistrationOrderOverACopyAndSeeTheNewState) {
  const Uuid pane = fixedId(1);
  addPane(pane, AgentKind::claude);
  auto first = observe("first");
  observe("second");
  std::optional<AgentStatus> seenByFirst;
  bool registered = false;
  first->onUpdate = [&](const AgentSession&) {
    // Keeps the first status seen, since the second update would otherwise overwrite running with
    // waitingInput. Reading through the manager rather than the argument shows that the new record
    // is stored before the observers are told.
    seenByFirst = seenByFirst ? seenByFirst : manager.session(pane)->status();
    // Without this guard the second update would register another observer named "late".
    if (registered) return;
    // Registering during a notification: the newcomer hears the next change, not this one.
    registered = true;
    observe("late");
  };

  setStatus(pane, AgentStatus::running);
  setStatus(pane, AgentStatus::waitingInput);
  EXPECT_EQ(seenByFirst, AgentStatus::running);
  // "late" is missing from the first change and comes last in the second. Iterating over the live
  // list instead of a copy would put "late update running from idle" in third place.
  EXPECT_THAT(*journal,
              ElementsAre("first update running from idle", "second update running from idle",
                          "first update waitingInput from running",
                          "second update waitingInput from running",
                          "late update waitingInput from running"));
}

TEST_F(SessionManagerTests, ObserverMayUpdateAgainFromInsideItsCall) {
  const Uuid pane = fixedId(1);
  addPane(pane, AgentKind::shell);
  auto observer = observe("a");
  observer->onUpdate = [&](const AgentSession& s) {
    // The condition ends the recursion: the inner update to idle reaches this hook again, which
    // then does nothing.
    if (s.status() == AgentStatus::running) setStatus(pane, AgentStatus::idle);
  };
  setStatus(pane, AgentStatus::running);
  // The journal keeps the order of the changes, the outer one before the one made inside it.
  EXPECT_THAT(*journal, ElementsAre("a update running from idle", "a update idle from running"));
  EXPECT_EQ(manager.session(pane)->status(), AgentStatus::idle);
}

TEST_F(SessionManagerTests, StatusNeedingAttentionMarksAnUnselectedWorkspaceUnreadOnce) {
  const Uuid pane = fixedId(1), other = fixedId(2);
  const Uuid workspaceId = fixedId(10), selectedId = fixedId(11);
  addPane(pane, AgentKind::claude);
  addPane(other, AgentKind::claude);
  manager.setWorkspaces(
      {workspace(workspaceId, PaneNode::leaf(pane)), workspace(selectedId, PaneNode::leaf(other))});
  // Selection and layout are in place before the observer is attached, so the save count below
  // starts at zero.
  manager.setSelectedWorkspaceId(selectedId);
  observe("o");
  // A save shows up as "workspaces" with the number of workspaces, here 2. The entries are counted
  // because the journal also holds the status updates of the steps.
  auto saves = [&] { return std::count(journal->begin(), journal->end(), "o workspaces 2"); };
  auto unread = [&](const Uuid& id) {
    for (const Workspace& w : manager.workspaces())
      if (w.id == id) return w.isUnread;
    return false;
  };

  // The steps run in order on one manager, so a row depends on the marks left by the rows before
  // it.
  struct Step {
    Uuid pane;
    AgentStatus status;
    bool unreadAfter;
    // The running total since the observer was attached, not the saves of this step: it reaches 1
    // with the second row and stays there.
    long savesAfter;
  };
  const Step steps[] = {
      {pane, AgentStatus::running, false, 0},          // running never marks
      {pane, AgentStatus::waitingPermission, true, 1}, // marks and saves
      {pane, AgentStatus::done, true, 1},              // already unread: no second save
      {other, AgentStatus::error, false, 1},           // the selected workspace is never marked
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::statusName(s.status));
    setStatus(s.pane, s.status);
    // Each pane is the single leaf of its own workspace, so the pane of the step decides which
    // workspace to look at.
    EXPECT_EQ(unread(s.pane == pane ? workspaceId : selectedId), s.unreadAfter);
    EXPECT_EQ(saves(), s.savesAfter);
  }
  // The observers hear of a save without waiting for the file, so the writer has to finish before
  // the disk is checked.
  manager.flushSaves();
  EXPECT_TRUE(std::filesystem::exists(manager.paths().workspacesFile()));

  // A record change that keeps the status does not mark a read workspace.
  manager.setUnread(workspaceId, false);
  // The pane is still done from the third step, a status that needs attention. Here the message
  // changes while the status goes from done to done, so the mark cleared above must stay cleared.
  // The rule looks at a change of status, not at the status a record happens to have.
  manager.updateSession(pane, [&](const AgentSession& s) {
    AgentSession::Changes c;
    c.lastMessage = ossel::FieldUpdate<std::string>::set("still done");
    return s.updating(c, manager.now());
  });
  EXPECT_FALSE(unread(workspaceId));
}

// Quitting hangs up on every pane: the ends it causes leave the saved workspaces as they were.
TEST_F(SessionManagerTests, PanesEndedByTheQuitMarkNoWorkspaceUnread) {
  const Uuid pane = fixedId(1), other = fixedId(2);
  const Uuid workspaceId = fixedId(10), selectedId = fixedId(11);
  addPane(pane, AgentKind::shell);
  addPane(other, AgentKind::shell);
  manager.setWorkspaces(
      {workspace(workspaceId, PaneNode::leaf(pane)), workspace(selectedId, PaneNode::leaf(other))});
  manager.setSelectedWorkspaceId(selectedId);
  observe("o");

  // Has to come before the error below, which stands for the end of a child that was hung up on.
  // The pane lies in the workspace that is not selected, because a selected one is never marked
  // and would prove nothing.
  manager.stopAllChildren();
  setStatus(pane, AgentStatus::error);
  for (const Workspace& w : manager.workspaces()) EXPECT_FALSE(w.isUnread);
  // Counts the save entries instead of asking for an empty journal, so a journaled status update
  // does not fail the test.
  EXPECT_EQ(std::count(journal->begin(), journal->end(), "o workspaces 2"), 0);
}

TEST_F(SessionManagerTests, SelectingAnUnreadWorkspaceClearsTheMarkEveryTime) {
  const Uuid workspaceId = fixedId(10);
  Workspace w = workspace(workspaceId, PaneNode::leaf(fixedId(1)));
  w.isUnread = true;
  manager.setWorkspaces({w});
  std::vector<Property> changes;
  manager.changed.connect([&](Property p) { changes.push_back(p); });
  observe("o");

  manager.setSelectedWorkspaceId(workspaceId);
  EXPECT_FALSE(manager.selectedWorkspace()->isUnread);
  // The new selection is announced first, then the workspace list whose mark was cleared. Two
  // announcements, but a single save in the journal.
  EXPECT_THAT(changes, ElementsAre(Property::selectedWorkspaceId, Property::workspaces));
  EXPECT_THAT(*journal, ElementsAre("o workspaces 1"));

  // The same selection again still runs the check: a mark set meanwhile goes away.
  manager.setUnread(workspaceId, true);
  // Drops what setUnread announced, so that the list below holds the effects of selecting again
  // and nothing else.
  changes.clear();
  manager.setSelectedWorkspaceId(workspaceId);
  EXPECT_FALSE(manager.selectedWorkspace()->isUnread);
  // The selected id is equal to the old one and is not announced; the cleared mark is. An early
  // return for an equal id would leave the workspace unread while the user looks at it.
  EXPECT_THAT(changes, ElementsAre(Property::workspaces));

  // Selecting an id that names no workspace selects nothing visible.
  manager.setSelectedWorkspaceId(fixedId(77));
  EXPECT_FALSE(manager.selectedWorkspace().has_value());
}

TEST_F(SessionManagerTests, WorkspaceStatusIsTheMostUrgentOfItsPanes) {
  struct Case {
    std::vector<AgentStatus> statuses;
    AgentStatus expected;
  };
  using S = AgentStatus;
  // Taken together the rows fix one order, from most to least urgent: waitingPermission, error,
  // waitingInput, running, done, idle. The urgent status stands first in some rows and last in
  // others, so taking the first or last pane's status would not pass. No pane at all counts as
  // idle.
  const Case cases[] = {
      {{S::waitingInput, S::error}, S::error},
      {{S::error, S::waitingPermission, S::running}, S::waitingPermission},
      {{S::done, S::running}, S::running},
      {{S::idle, S::done}, S::done},
      {{S::waitingInput, S::running}, S::waitingInput},
      {{S::idle}, S::idle},
      {{}, S::idle},
  };
  // Runs on across the cases, so no pane is reused with a status from an earlier row. The rows
  // need twelve ids, 1 to 12, well clear of the 100 and 200 used below.
  std::uint8_t next = 1;
  for (const Case& c : cases) {
    std::vector<PaneNode> leaves;
    for (AgentStatus status : c.statuses) {
      const Uuid id = fixedId(next++);
      addPane(id, AgentKind::claude, status);
      leaves.push_back(PaneNode::leaf(id));
    }
    // In the last row this is the only leaf, so the result rests on the fallback to idle.
    leaves.push_back(PaneNode::leaf(fixedId(200))); // a leaf without a record is skipped
    SCOPED_TRACE(testing::statusName(c.expected));
    // The workspace is never given to setWorkspaces: the status comes from the layout passed in
    // and the records found by its leaf ids.
    EXPECT_EQ(manager.workspaceStatus(
                  workspace(fixedId(100), PaneNode::split(SplitAxis::horizontal, leaves))),
              c.expected);
  }
}

TEST_F(SessionManagerTests, QueriesFollowLayoutOrderAndSkipLeavesWithoutRecords) {
  const Uuid a = fixedId(1), b = fixedId(2), c = fixedId(3), missing = fixedId(4);
  addPane(a, AgentKind::claude, AgentStatus::running);
  addPane(b, AgentKind::shell);
  addPane(c, AgentKind::claude, AgentStatus::waitingPermission);
  // The panes were added as a, b, c, but the layout reads c, missing, b, a. The expected order c,
  // b, a can therefore come neither from the order of adding nor from the ids.
  manager.setWorkspaces(
      {workspace(fixedId(10), PaneNode::split(SplitAxis::vertical,
                                              {PaneNode::leaf(c), PaneNode::leaf(missing)})),
       workspace(fixedId(11),
                 PaneNode::split(SplitAxis::horizontal, {PaneNode::leaf(b), PaneNode::leaf(a)}))});

  std::vector<Uuid> order;
  for (const AgentSession& s : manager.allSessions()) order.push_back(s.id());
  EXPECT_THAT(order, ElementsAre(c, b, a));
  // a is running and c waits for a permission; both count as working, so an agent stays at work
  // while it waits for that answer. The shell b does not count.
  EXPECT_EQ(countWorkingAgents(manager.allSessions()), 2);
  // A shell running a command is no agent at work.
  AgentSession::Changes running;
  running.status = AgentStatus::running;
  manager.updateSession(b, running);
  // Makes sure the update took hold; with b still idle, the count of 2 below would say nothing
  // about running shells.
  ASSERT_EQ(manager.session(b)->status(), AgentStatus::running);
  EXPECT_EQ(countWorkingAgents(manager.allSessions()), 2);
  EXPECT_EQ(manager.workspaceContaining(a)->id, fixedId(11));
  EXPECT_FALSE(manager.workspaceContaining(fixedId(50)).has_value());
  // The id is part of a layout, but without a record there is nothing to save for it and no
  // process object to return.
  EXPECT_FALSE(manager.savedPane(missing).has_value());
  EXPECT_EQ(manager.pty(missing), nullptr);
  EXPECT_NE(manager.pty(a), nullptr);

  manager.setClaudeSessionId(a, "conversation");
  manager.setTranscriptPath(a, "/t/a.jsonl");
  SavedPane paneEntry = *manager.savedPane(a);
  EXPECT_EQ(paneEntry.agent, AgentKind::claude);
  EXPECT_EQ(paneEntry.claudeSessionId, "conversation");
  EXPECT_EQ(paneEntry.transcriptPath, "/t/a.jsonl");
  // The conversation id was set on a alone, and b's entry leaves the field unset rather than
  // holding an empty string.
  EXPECT_FALSE(manager.savedPane(b)->claudeSessionId.has_value());
}

TEST_F(SessionManagerTests, FocusingTheFocusedPaneChangesNothing) {
  const Uuid a = fixedId(1), b = fixedId(2);
  Workspace w = workspace(
      fixedId(10), PaneNode::split(SplitAxis::horizontal, {PaneNode::leaf(a), PaneNode::leaf(b)}));
  // Set explicitly, so the first focusPane below meets a pane that has the focus already.
  w.focused = a;
  manager.setWorkspaces({w});
  std::vector<Property> changes;
  manager.changed.connect([&](Property p) { changes.push_back(p); });
  observe("o");

  // Neither call may announce anything, for different reasons: a is focused already, and id 99 is
  // in no layout.
  manager.focusPane(a);
  manager.focusPane(fixedId(99));
  EXPECT_TRUE(changes.empty());
  manager.focusPane(b);
  EXPECT_EQ(manager.workspaces()[0].focused, b);
  EXPECT_THAT(changes, ElementsAre(Property::workspaces));
  EXPECT_TRUE(journal->empty()); // not saved
}

TEST_F(SessionManagerTests, SaveWritesTheLiveStateAndAlwaysTellsTheObservers) {
  const Uuid a = fixedId(1), gone = fixedId(2);
  addPane(a, AgentKind::shell);
  // The layout names two panes but only a has a record, so the saved file must list a single pane
  // while the leaf of the other does no harm.
  manager.setWorkspaces(
      {workspace(fixedId(10), PaneNode::split(SplitAxis::horizontal,
                                              {PaneNode::leaf(a), PaneNode::leaf(gone)}))});
  observe("o");

  manager.save();
  // save() does not wait for the disk; without the flush the file might not exist yet when it is
  // read.
  manager.flushSaves();
  auto saved =
      ossel::wire::decode<WorkspaceSnapshot>(testing::readFile(manager.paths().workspacesFile()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->panes.size(), 1u);
  EXPECT_EQ(saved->panes[0].id, a);
  const std::string text = testing::readFile(manager.paths().workspacesFile());
  // Nothing was selected, so the key is left out altogether instead of being written as null.
  // Empty lists are treated the other way: their keys stay, with an empty array.
  EXPECT_EQ(text.find("\"selected\""), std::string::npos);
  EXPECT_NE(text.find(R"("folders":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("collapsedFolders":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("recentlyClosed":[])"), std::string::npos);

  // A write that fails keeps the old file, logs, and still reaches the observers.
  const std::string before = text;
  // Takes the write permission from the folder, not from the file. Replacing a file in one step
  // makes a new entry in its folder, which the old file's own mode would not prevent.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_exec);
  // Asked while the folder is read-only, since the answer decides whether the checks for a failed
  // write apply at all.
  const bool canStillWrite = ::access(folder.path().c_str(), W_OK) == 0; // true for root
  // Changes the state to be saved, so a write that did go through would give a text different from
  // `before`.
  manager.setFolders({ossel::WorkspaceFolder(fixedId(20), "F", std::nullopt)});
  manager.save();
  manager.flushSaves();
  // Restored before anything is checked, so the temporary folder can be removed even if an
  // expectation fails. The flush above comes first, because the write has to be tried while the
  // folder is still locked.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
  // One entry for each save() call, the failed one included.
  EXPECT_THAT(*journal, ElementsAre("o workspaces 1", "o workspaces 1"));
  if (!canStillWrite) {
    EXPECT_EQ(testing::readFile(manager.paths().workspacesFile()), before);
    EXPECT_THAT(log.messages("store"), Contains(StartsWith("could not save workspaces: ")));
  }
}

// Saving leaves the change itself: the saves of one turn share one snapshot, a run of them
// while the writer is busy ends in the newest being written, and the manager going away (as it
// does at quit) writes what still waits. The file is replaced in one step, so no reader ever
// sees a half-written one.
TEST_F(SessionManagerTests, SavesAreCoalescedOffTheChangeAndNothingIsLostAtQuit) {
  const auto file = manager.paths().workspacesFile();
  auto titleOnDisk = [&] {
    auto saved = ossel::wire::decode<WorkspaceSnapshot>(testing::readFile(file));
    // A file that cannot be decoded, or one without workspaces, gives an empty title, which
    // matches none of the titles expected below.
    return saved && !saved->workspaces.empty() ? saved->workspaces[0].title : std::string();
  };
  manager.setWorkspaces({workspace(fixedId(10), PaneNode::leaf(fixedId(1)))});
  manager.save();
  manager.flushSaves();
  // The writer's count so far, so the checks below measure the difference and do not depend on how
  // many writes the setup took.
  const std::size_t before = manager.snapshotWriter().writes();

  // One turn's saves: one snapshot, taken when the loop turns.
  for (int i = 0; i < 20; ++i) manager.renameWorkspace(fixedId(10), "turn " + std::to_string(i));
  loop.runUntilIdle();
  manager.flushSaves();
  EXPECT_EQ(manager.snapshotWriter().writes(), before + 1);
  EXPECT_EQ(titleOnDisk(), "turn 19");

  // Many turns, each read back whole while the writer may be replacing the file.
  for (int i = 0; i < 200; ++i) {
    manager.renameWorkspace(fixedId(10), "run " + std::to_string(i));
    loop.runUntilIdle();
    // Deliberately without a flush, so the read can fall into the middle of a replacement. It may
    // find an older title, but the file must decode.
    ASSERT_TRUE(ossel::wire::decode<WorkspaceSnapshot>(testing::readFile(file))) << i;
  }
  manager.flushSaves();
  EXPECT_EQ(titleOnDisk(), "run 199");
  // An upper bound, not an exact count: 200 turns ask for at most 200 writes, and fewer happen
  // when a waiting snapshot is overtaken by a newer one.
  EXPECT_LE(manager.snapshotWriter().writes(), before + 1 + 200);

  // A change whose turn never came, then quit: the destructor writes it.
  {
    // A second manager on the same files. The first was flushed above and has nothing waiting that
    // could overwrite this one's title. The loop is not run before the closing brace, so the
    // destructor alone can bring "at quit" to the disk.
    SessionManager last(loop, manager.paths());
    last.setWorkspaces({workspace(fixedId(10), PaneNode::leaf(fixedId(1)))});
    last.renameWorkspace(fixedId(10), "at quit");
  }
  EXPECT_EQ(titleOnDisk(), "at quit");
}

TEST_F(SessionManagerTests, SaveIntoAMissingSupportFolderLogsAndStillNotifies) {
  AppPaths::Locations locations;
  // Names a folder that is never created, so the write has no place to go.
  locations.supportDirectory = folder.path() / "missing";
  SessionManager lonely(loop, AppPaths(locations));
  // Built and connected by hand, because this test watches its own manager and not the fixture's.
  auto observer = std::make_shared<testing::JournalObserver>("o", journal);
  testing::JournalObserver::follow(lonely, observer);
  lonely.save();
  lonely.flushSaves();
  // The count is 0 because this manager was given no workspaces; the failed write does not hold
  // the announcement back.
  EXPECT_THAT(*journal, ElementsAre("o workspaces 0"));
  EXPECT_THAT(log.messages("store"),
              Contains(StartsWith("could not save workspaces: The workspaces file could not be "
                                  "written")));
}

TEST_F(SessionManagerTests, ExitSetsTheFinalStatusByKindAndCode) {
  struct Case {
    AgentKind kind;
    AgentStatus before;
    // Empty when a signal ended the process, since there is no exit code then.
    std::optional<std::int32_t> code;
    AgentStatus status;
    const char* message;
  };
  using S = AgentStatus;
  // Code 0 makes a shell idle and an agent done; any other code, or none, is an error for both.
  // The status before the exit plays no part. A shell's clean exit also has its own message
  // without the code.
  const Case cases[] = {
      {AgentKind::shell, S::running, 0, S::idle, "Shell exited"},
      {AgentKind::shell, S::idle, 3, S::error, "Process exited (3)"},
      {AgentKind::claude, S::running, 0, S::done, "Process exited (0)"},
      {AgentKind::claude, S::waitingInput, 1, S::error, "Process exited (1)"},
      {AgentKind::claude, S::running, std::nullopt, S::error, "Process ended by a signal"},
      {AgentKind::shell, S::idle, std::nullopt, S::error, "Process ended by a signal"},
  };
  std::uint8_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Uuid id = fixedId(next++);
    addPane(id, c.kind, c.before);
    auto pane = manager.pty(id);
    // Fires the exit signal directly, so a row can use any code without running a real process.
    pane->exited.notify(*pane, c.code);
    EXPECT_EQ(manager.session(id)->status(), c.status);
    EXPECT_EQ(manager.session(id)->lastMessage(), c.message);
    EXPECT_TRUE(manager.exited().contains(id));
  }
}

// Once the application quits, or was told to by a signal its main loop has not handled yet, a
// child's end (by a signal or a failing code) is the application's: the record keeps its status
// and message, so nothing tells of an error; the pane still counts as exited.
TEST_F(SessionManagerTests, AnExitWhileTheApplicationQuitsIsNoError) {
  struct Case {
    const char* name;
    bool begun;   // beginQuit
    // Covers the time between the signal's arrival and beginQuit, when children may already be
    // ending.
    bool pending; // only the signal's handler knows
    AgentKind kind;
    std::optional<std::int32_t> code;
  };
  // Outside a quit these exits would all be errors: the first and last with "Process ended by a
  // signal", the second with "Process exited (143)".
  const Case cases[] = {
      {"shell hung up on after the quit began", true, false, AgentKind::shell, std::nullopt},
      {"agent ended with a code after the quit began", true, false, AgentKind::claude, 143},
      {"shell ended by the logout before the quit began", false, true, AgentKind::shell,
       std::nullopt},
  };
  std::uint8_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each its own manager: a quit is not taken back.
    const auto support = folder.path() / ("quit" + std::to_string(next));
    std::filesystem::create_directories(support);
    SessionManager quitting(loop, testing::pathsIn(support));
    const Uuid id = fixedId(next++);
    // Gives the manager a record and a process object without starting a child. The failure text
    // is the price: the pane is now in error and carries that message.
    quitting.startPane(record(id, c.kind), ossel::failure(std::string("not started here")));
    // Undoes the traces of the failed start. The record must be running and without a message
    // before the exit, or an unchanged record could not be told from one the exit had set to
    // error.
    AgentSession::Changes running;
    running.status = AgentStatus::running;
    running.lastMessage = ossel::FieldUpdate<std::string>::clear();
    quitting.updateSession(id, running);
    if (c.begun) quitting.beginQuit();
    // Set in each row but true in the last alone, where beginQuit was not called and this function
    // is the one sign of the quit.
    quitting.quitPending = [pending = c.pending] { return pending; };
    auto pane = quitting.pty(id);
    pane->exited.notify(*pane, c.code);
    EXPECT_EQ(quitting.session(id)->status(), AgentStatus::running);
    EXPECT_EQ(quitting.session(id)->lastMessage(), std::nullopt);
    EXPECT_TRUE(quitting.exited().contains(id));
    // True for both kinds of row: after beginQuit, and while quitPending alone reports the quit.
    EXPECT_TRUE(quitting.quitting());
  }
}

TEST_F(SessionManagerTests, ExitOfAReplacedPaneProcessIsIgnored) {
  const Uuid id = fixedId(1);
  addPane(id, AgentKind::shell, AgentStatus::running);
  // Held across the relaunch, so the old process object can still report its end after the manager
  // has moved on to the new one.
  auto replaced = manager.pty(id);
  addPane(id, AgentKind::shell, AgentStatus::running); // relaunched: a new process object
  ASSERT_NE(manager.pty(id), replaced);

  // If this counted, code 0 would make the shell idle and put the pane among the exited ones,
  // although its new process is running. An exit has to come from the pane's current process
  // object.
  replaced->exited.notify(*replaced, 0);
  EXPECT_EQ(manager.session(id)->status(), AgentStatus::running);
  EXPECT_FALSE(manager.exited().contains(id));
}

TEST_F(SessionManagerTests, NewPermissionRequestsReachObserversAndLeaveWhenTheChildEnds) {
  const Uuid pane = fixedId(1), other = fixedId(2);
  addPane(pane, AgentKind::claude, AgentStatus::waitingPermission);
  addPane(other, AgentKind::claude, AgentStatus::waitingPermission);
  observe("a");
  observe("b");
  auto request = [](const Uuid& session, std::string id, std::string tool) {
    PermissionBroker::Pending pending;
    pending.id = std::move(id);
    pending.sessionId = session;
    pending.tool = std::move(tool);
    return pending;
  };
  manager.permissions().add(request(pane, "r1", "Bash"), nullptr);
  manager.permissions().add(request(other, "r2", "Edit"), nullptr);
  // Each request reaches both observers, in the order they were registered, before the next
  // request is handled.
  EXPECT_THAT(*journal, ElementsAre("a permission Bash", "b permission Bash", "a permission Edit",
                                    "b permission Edit"));

  auto pty = manager.pty(pane);
  // Ends the first pane's child. Its request r1 can no longer be answered and goes; r2 belongs to
  // the other session and stays.
  pty->exited.notify(*pty, 0);
  ASSERT_EQ(manager.permissions().pending().size(), 1u);
  EXPECT_EQ(manager.permissions().pending()[0].id, "r2");
}

TEST_F(SessionManagerTests, TypingIntoAShellWaitingForInputMakesItIdle) {
  const Uuid shell = fixedId(1), agent = fixedId(2), busyShell = fixedId(3);
  addPane(shell, AgentKind::shell, AgentStatus::waitingInput);
  addPane(agent, AgentKind::claude, AgentStatus::waitingInput);
  addPane(busyShell, AgentKind::shell, AgentStatus::running);
  // The terminal's own replies (a device status report, a focus report) and keys sent on the
  // user's behalf are not the user typing.
  const std::string report = "\x1b[24;80R";
  // A view into `report`, not a copy, so the string has to outlive it.
  const auto reply = std::span(reinterpret_cast<const std::uint8_t*>(report.data()), report.size());
  // Two separate routes into the terminal, and neither may touch the status. They are tried before
  // any real key, while the shell is still waiting for input.
  manager.pty(shell)->sendReply(reply);
  manager.pty(shell)->send(reply);
  EXPECT_EQ(manager.session(shell)->status(), AgentStatus::waitingInput);
  // The same key goes to three panes and one changes. The agent stays as it is because it is no
  // shell, the busy shell because it was not waiting for input.
  for (const Uuid& id : {shell, agent, busyShell}) {
    const std::uint8_t key = 'y';
    manager.pty(id)->sendUserInput(std::span(&key, 1)); // no child: nothing written, still counts
  }
  EXPECT_EQ(manager.session(shell)->status(), AgentStatus::idle);
  EXPECT_EQ(manager.session(agent)->status(), AgentStatus::waitingInput);
  EXPECT_EQ(manager.session(busyShell)->status(), AgentStatus::running);
}

TEST_F(SessionManagerTests, PermissionModeBannersAreReadFromAgentPanesOnly) {
  const Uuid agent = fixedId(1), shell = fixedId(2);
  addPane(agent, AgentKind::claude);
  addPane(shell, AgentKind::shell);
  auto observer = observe("o");
  // Hands the text to the pane as if its program had printed it, which sends it through the
  // manager's output handler.
  auto print = [&](const Uuid& id, const std::string& text) {
    manager.pty(id)->dataReceived(std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  // The banner is wrapped in styling sequences and followed by a hint, and must be recognised all
  // the same.
  print(agent, "\x1b[2m\xe2\x8f\xb8 plan mode on\x1b[0m (shift+tab to cycle)\r\n");
  print(agent, "more output\r\n"); // the banner is still in the carried tail: no second update
  print(shell, "plan mode on\r\n");
  EXPECT_EQ(manager.session(agent)->permissionMode(), ossel::ClaudePermissionMode::plan);
  EXPECT_FALSE(manager.session(shell)->permissionMode().has_value());
  // A single update for three prints: the first sets the mode, the second finds the same mode
  // again, and the shell's text is not searched for banners.
  EXPECT_THAT(*journal, ElementsAre("o update idle from idle"));
  EXPECT_NE(observer->output.find("plan mode on"),
            std::string::npos); // observers get every pane's output
}

TEST_F(SessionManagerTests, PaneSizeReachesTheRecord) {
  const Uuid id = fixedId(1);
  addPane(id, AgentKind::shell);
  // Set on the pane's process object, not through the manager, so the record can learn of it only
  // through the manager's handler for size changes. Columns come first, then rows.
  manager.pty(id)->setRemoteSize(PaneDimensions{120, 40});
  EXPECT_EQ(manager.session(id)->cols(), 120);
  EXPECT_EQ(manager.session(id)->rows(), 40);
}

TEST_F(SessionManagerTests, CommandThatCouldNotBeBuiltLeavesThePaneInErrorWithItsText) {
  const Uuid id = fixedId(1);
  // Attached before the pane starts, since the change to error happens inside startPane.
  observe("o");
  manager.startPane(record(id, AgentKind::claude),
                    ossel::failure(std::string("The skerrit helper is missing.")));
  EXPECT_EQ(manager.session(id)->status(), AgentStatus::error);
  EXPECT_EQ(manager.session(id)->lastMessage(), "The skerrit helper is missing.");
  // The process object exists even though the launch failed, so the pane can be looked up like any
  // other; it just has no child.
  EXPECT_FALSE(manager.pty(id)->hasProcess());
  EXPECT_THAT(*journal, ElementsAre("o update error from idle"));
  EXPECT_THAT(log.messages("sessions"),
              Contains(StartsWith("launch failed: The skerrit helper is missing.")));
}

TEST_F(SessionManagerTests, TrackedSettersStaySilentForEqualValues) {
  std::vector<Property> changes;
  manager.changed.connect([&](Property p) { changes.push_back(p); });
  // These values equal the empty ones a new manager starts with, so none of the five setters may
  // announce a change.
  manager.setWorkspaces({});
  manager.setFolders({});
  manager.setCollapsedFolderIds({});
  manager.setRecentlyClosed({});
  manager.setRemoteSizes({});
  EXPECT_TRUE(changes.empty());
  manager.setCollapsedFolderIds({fixedId(1)});
  // The same set a second time: the list below has one entry for the two calls.
  manager.setCollapsedFolderIds({fixedId(1)});
  manager.setRemoteSizes({{fixedId(1), PaneDimensions{80, 24}}});
  EXPECT_THAT(changes, ElementsAre(Property::collapsedFolderIds, Property::remoteSizes));
}

} // namespace
} // namespace tavrin
