// The menu commands over a session manager whose panes run real children.
#include "Tavrin/agent/Preferences.hpp"
#include "Tavrin/commands/Commands.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavrin::commands {
namespace {

using tavrin::testing::pathsIn;
using tavrin::testing::processLoop;

using ossel::AgentKind;
using ossel::AgentStatus;
using ossel::Uuid;

// Drives the menu commands through a CommandHost whose callbacks write short words into `calls`,
// over a real session manager whose panes run sleep. A test adds workspaces, selects and focuses,
// performs commands, and then compares the recorded words or the "workspace/pane" text from
// focused(). Pane and workspace operations such as splitting, closing and reopening go through
// receivers.operations, which each test fills with recorders of its own. Enabled states follow
// from which receivers are present and from the manager's current state.
class CommandsTest : public ::testing::Test {
protected:
  // The manager gets its paths from the folder, so the folder must already be built; the order of
  // the members below ensures that.
  CommandsTest() : manager(processLoop(), pathsIn(folder.path())) {
    host.manager = &manager;
    host.defaults = &defaults;
    host.showMainWindow = [this] { calls.push_back("show"); };
    host.focusSession = [this](const Uuid& id) {
      // As the application model does it.
      if (auto workspace = manager.workspaceContaining(id)) {
        // focused() reads the pane of the selected workspace, so a jump into another workspace
        // shows there only once that workspace is selected.
        manager.setSelectedWorkspaceId(workspace->id);
        manager.focusPane(id);
      }
      calls.push_back("focus");
    };
    host.beep = [this] { calls.push_back("beep"); };
    host.setNewSessionAgent = [this](AgentKind kind) {
      calls.push_back(kind == AgentKind::claude ? "sheet claude" : "sheet shell");
    };
    host.setChangesWorkspaceId = [this](const Uuid& id) { calls.push_back("changes " + name(id)); };
    host.presentBroadcast = [this] { calls.push_back("broadcast"); };
    host.revealWorkspaceSearch = [this] { calls.push_back("search"); };
    host.renameWorkspace = [this](const Uuid& id) { calls.push_back("rename " + name(id)); };
    // The host holds pointers to the manager, the settings and the receivers. That is why a test
    // can still fill in or clear a receiver after its Commands object has been made.
    host.receivers = &receivers;
    receivers.performFindBarAction = [this](FindBarAction action) {
      calls.push_back("finder " + std::to_string(static_cast<int>(action)));
    };
  }
  ~CommandsTest() override {
    // Every pane's child would sleep for 60 seconds, so each is told to end here. A session that
    // has no pty is passed over.
    for (const auto& [id, session] : manager.sessions()) {
      (void)session;
      if (auto pane = manager.pty(id)) pane->terminate();
    }
  }

  // A workspace whose panes run `sleep`; `kinds` gives each pane's kind, split side by side.
  std::vector<Uuid> addWorkspace(const std::string& title, std::vector<AgentKind> kinds,
                                 std::vector<AgentStatus> statuses = {}) {
    std::vector<Uuid> ids;
    std::vector<PaneNode> leaves;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      Uuid id = Uuid::random();
      // Each record begins as idle. A wanted status is applied afterwards through updateSession,
      // once the pane has been started.
      ossel::AgentSession record(id, title, folder.path().string(), kinds[i], AgentStatus::idle,
                                 std::nullopt, std::nullopt, 80, 24, {}, std::nullopt, std::nullopt,
                                 std::nullopt);
      manager.startPane(record, PaneCommand{"/bin/sleep", {"60"}, std::nullopt});
      // The status list may be shorter than the list of kinds; the panes beyond its end stay idle.
      if (i < statuses.size()) {
        ossel::AgentSession::Changes changes;
        changes.status = statuses[i];
        manager.updateSession(id, changes);
      }
      // Panes are named by title and position, so workspace "a" with three panes has a0, a1 and
      // a2. The expected texts in the tests are built from these names.
      names[id] = title + std::to_string(i);
      ids.push_back(id);
      leaves.push_back(PaneNode::leaf(id));
    }
    Workspace workspace;
    workspace.id = Uuid::random();
    workspace.title = title;
    workspace.cwd = folder.path().string();
    // A single pane is the layout by itself; a split is made only for two or more.
    workspace.layout =
        leaves.size() == 1 ? leaves.front() : PaneNode::split(SplitAxis::horizontal, leaves);
    names[workspace.id] = title;
    // setWorkspaces takes the whole list, so the new workspace is appended to a copy of it. Stored
    // order is thus the order of the addWorkspace calls, which the tests for next, previous and
    // numbered workspaces count on.
    auto list = manager.workspaces();
    list.push_back(workspace);
    manager.setWorkspaces(list);
    workspaceIds.push_back(workspace.id);
    return ids;
  }

  void focus(const Uuid& pane) { manager.focusPane(pane); }
  void select(std::optional<Uuid> workspace) { manager.setSelectedWorkspaceId(workspace); }
  // Gives "a/a0" for pane a0 focused in workspace a, "a/none" when that workspace has no focused
  // pane, and "no selection" when no workspace is selected.
  std::string focused() const {
    auto selected = manager.selectedWorkspace();
    if (!selected) return "no selection";
    return name(selected->id) + "/" + (selected->focused ? name(*selected->focused) : "none");
  }
  std::string name(const Uuid& id) const {
    auto found = names.find(id);
    // An id the test did not name reads as "?", so it turns up in a failed comparison and does not
    // stop the test.
    return found == names.end() ? "?" : found->second;
  }

  // Must stay above the manager: members are built in this order and destroyed in reverse, so the
  // folder exists before the manager and outlasts it.
  pellmoor::testing::TemporaryFolder folder;
  SessionManager manager;
  MemorySettings defaults;
  CommandHost host;
  CommandReceivers receivers;
  std::vector<std::string> calls;
  // Holds panes and workspaces alike, so name() works for both.
  std::map<Uuid, std::string> names;
  std::vector<Uuid> workspaceIds;
};

// A stored 0 means no size and steps from 12.5, to 13.5 or 11.5. Any other stored size is first
// brought into 9 to 24 and then stepped: 30 down gives 24 - 1 = 23, and 8 down gives 9 - 1 = 8.
// The result is not clamped again, so 24 up asks for 25.
TEST(FontSteps, PartValues) {
  struct Case {
    double stored;
    int direction;
    double asked;
  };
  // setFontSize clamps what is asked to 9 ... 24.
  const Case cases[] = {
      {0, +1, 13.5},  {0, -1, 11.5}, {13.5, -1, 12.5}, {23.5, +1, 24.5}, {24, +1, 25},
      {9.5, -1, 8.5}, {30, -1, 23},  {9, +1, 10},      {8, -1, 8},       {12.5, +1, 13.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(Commands::fontStep(c.stored, c.direction), c.asked)
        << c.stored << " " << c.direction;
  }
  MemorySettings defaults;
  // Both a missing entry and text that is not a number read as 0, the value fontStep takes as no
  // stored size.
  EXPECT_EQ(Commands::storedFontSize(defaults), 0);
  defaults.setString(preferenceKey(&Preferences::terminalFontSize), "15.5");
  EXPECT_EQ(Commands::storedFontSize(defaults), 15.5);
  defaults.setString(preferenceKey(&Preferences::terminalFontSize), "big");
  EXPECT_EQ(Commands::storedFontSize(defaults), 0);
}

TEST_F(CommandsTest, FontCommandsAskTheSessionManager) {
  std::vector<double> asked;
  receivers.operations.setFontSize = [&](double size) {
    asked.push_back(size);
    // Each command starts from the stored size, so the receiver has to save what it was asked for
    // or the next step would start from the old value.
    defaults.setString(preferenceKey(&Preferences::terminalFontSize),
                       std::to_string(std::clamp(size, 9.0, 24.0)));
  };
  Commands commands(host);
  commands.perform(Command::biggerText);
  commands.perform(Command::smallerText);
  commands.perform(Command::actualSize);
  commands.perform(Command::smallerText);
  // Bigger goes from the default 12.5 to 13.5 and smaller comes back to 12.5. Actual size asks for
  // 12.5 outright, and the last step goes down from there to 11.5.
  EXPECT_EQ(asked, (std::vector<double>{13.5, 12.5, 12.5, 11.5}));
}

TEST_F(CommandsTest, NextAndPreviousPaneWrapAndStartAtTheFirst) {
  auto panes = addWorkspace("a", {AgentKind::shell, AgentKind::shell, AgentKind::claude});
  Commands commands(host);
  select(workspaceIds[0]);
  // No focused pane: both go to the first.
  commands.perform(Command::previousPane);
  EXPECT_EQ(focused(), "a/a0");
  commands.perform(Command::previousPane);
  // Going back from the first pane wraps to the last of the three.
  EXPECT_EQ(focused(), "a/a2");
  commands.perform(Command::nextPane);
  EXPECT_EQ(focused(), "a/a0");
  commands.perform(Command::nextPane);
  commands.perform(Command::nextPane);
  commands.perform(Command::nextPane);
  // Three steps forward through three panes, a1, a2 and a0, end where they began.
  EXPECT_EQ(focused(), "a/a0");
  // No selection: nothing.
  select(std::nullopt);
  commands.perform(Command::nextPane);
  EXPECT_EQ(focused(), "no selection");
}

TEST_F(CommandsTest, NextAndPreviousWorkspaceWrapAndStartAtTheFirst) {
  addWorkspace("a", {AgentKind::shell});
  addWorkspace("b", {AgentKind::shell});
  addWorkspace("c", {AgentKind::shell});
  Commands commands(host);
  const std::pair<Command, std::string> steps[] = {
      {Command::previousWorkspace, "a"}, // no selection: the first, not the last
      {Command::previousWorkspace, "c"}, {Command::nextWorkspace, "a"},
      {Command::nextWorkspace, "b"},     {Command::nextWorkspace, "c"},
      {Command::nextWorkspace, "a"},
  };
  for (const auto& [command, expected] : steps) {
    commands.perform(command);
    // The steps build on each other: each starts from the workspace the one before it selected.
    EXPECT_EQ(name(*manager.selectedWorkspaceId()), expected);
  }
  // An unknown selection counts as none, so the next workspace is the first and not the second.
  select(Uuid::random()); // an id that is not in the list
  commands.perform(Command::nextWorkspace);
  EXPECT_EQ(name(*manager.selectedWorkspaceId()), "a");
}

TEST_F(CommandsTest, WorkspaceNumberSelectsInStoredOrderAndIgnoresOutOfRange) {
  addWorkspace("a", {AgentKind::shell});
  addWorkspace("b", {AgentKind::shell});
  addWorkspace("c", {AgentKind::shell});
  Commands commands(host);
  // Numbers count from 1, so this selects the second workspace added.
  commands.perform(Command::workspace2);
  EXPECT_EQ(name(*manager.selectedWorkspaceId()), "b");
  commands.perform(Command::workspace5);
  commands.perform(Command::workspace9);
  // With three workspaces 5 and 9 name nothing, and the selection stays; 9 is not taken as "the
  // last one".
  EXPECT_EQ(name(*manager.selectedWorkspaceId()), "b");
  commands.perform(Command::workspace3);
  EXPECT_EQ(name(*manager.selectedWorkspaceId()), "c");
}

TEST_F(CommandsTest, NextAttentionSearchesEveryWorkspaceAfterTheCurrentPane) {
  auto a = addWorkspace("a", {AgentKind::claude, AgentKind::claude},
                        {AgentStatus::waitingInput, AgentStatus::running});
  auto b = addWorkspace("b", {AgentKind::claude, AgentKind::shell, AgentKind::claude},
                        {AgentStatus::done, AgentStatus::error, AgentStatus::waitingPermission});
  Commands commands(host);
  select(workspaceIds[0]);
  focus(a[0]);
  // The search starts after a0. It passes a1 (running) and b0 (done), stops at b1 (error) and then
  // b2 (waiting for permission), wraps round to a0 (waiting for input) and starts over. The kind
  // of pane does not matter, as b1 is a shell.
  const std::string expected[] = {"b/b1", "b/b2", "a/a0", "b/b1"};
  for (const auto& target : expected) {
    commands.perform(Command::nextAttention);
    EXPECT_EQ(focused(), target);
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "beep"), 0);
}

TEST_F(CommandsTest, NextAttentionComesBackToTheCurrentPaneAndBeepsWhenNone) {
  auto a = addWorkspace("a", {AgentKind::claude, AgentKind::claude},
                        {AgentStatus::waitingInput, AgentStatus::running});
  Commands commands(host);
  select(workspaceIds[0]);
  focus(a[0]);
  // Only a0 waits. The search goes all the way round and takes the current pane last, so it is
  // focused again and there is no beep.
  commands.perform(Command::nextAttention);
  EXPECT_EQ(focused(), "a/a0");
  EXPECT_EQ(calls, (std::vector<std::string>{"focus"}));

  ossel::AgentSession::Changes changes;
  changes.status = AgentStatus::idle;
  // With a0 idle nothing is left to find, so the command beeps and leaves the focus alone.
  manager.updateSession(a[0], changes);
  calls.clear();
  commands.perform(Command::nextAttention);
  EXPECT_EQ(calls, (std::vector<std::string>{"beep"}));
  EXPECT_EQ(focused(), "a/a0");
}

TEST_F(CommandsTest, SplitKeepsThePanesKindAndCloseTakesTheFocusedPane) {
  auto a = addWorkspace("a", {AgentKind::shell, AgentKind::claude});
  std::vector<std::string> asked;
  // Only records the request and makes no pane. The focus therefore stays where the test puts it,
  // and a1 is still focused when the close comes.
  receivers.operations.splitPane = [&](const Uuid& pane, SplitAxis axis, AgentKind kind) {
    asked.push_back("split " + name(pane) + (axis == SplitAxis::horizontal ? " right " : " down ") +
                    (kind == AgentKind::claude ? "claude" : "shell"));
  };
  receivers.operations.closeSession = [&](const Uuid& pane) {
    asked.push_back("close " + name(pane));
  };
  Commands commands(host);
  // Nothing selected or focused: nothing happens.
  commands.perform(Command::splitRight);
  commands.perform(Command::closePane);
  select(workspaceIds[0]);
  // A workspace is selected but none of its panes has the focus, so this asks for nothing; the
  // first entry expected below comes from a0.
  commands.perform(Command::splitDown);
  focus(a[0]);
  commands.perform(Command::splitDown);
  focus(a[1]);
  commands.perform(Command::splitRight);
  commands.perform(Command::splitDown);
  commands.perform(Command::closePane);
  // The kind is that of the focused pane: shell for a0, claude for a1.
  EXPECT_EQ(asked, (std::vector<std::string>{"split a0 down shell", "split a1 right claude",
                                             "split a1 down claude", "close a1"}));
}

TEST_F(CommandsTest, FlagsNotificationsAndFindBarActions) {
  addWorkspace("a", {AgentKind::shell});
  Commands commands(host);
  for (auto command : {Command::renameWorkspace, Command::showChanges}) commands.perform(command);
  EXPECT_TRUE(calls.empty()); // they need a selected workspace
  select(workspaceIds[0]);
  for (auto command :
       {Command::newClaudeAgent, Command::newShell, Command::renameWorkspace, Command::showChanges,
        Command::sendToAgents, Command::findWorkspace, Command::find, Command::findNext,
        Command::findPrevious, Command::useSelectionForFind}) {
    commands.perform(command);
  }
  // Both commands for a new session bring the window forward before they open the sheet. The find
  // commands go to the receiver as action numbers, here 1, 2, 3 and 7.
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "sheet claude", "show", "sheet shell",
                                             "rename a", "changes a", "broadcast", "search",
                                             "finder 1", "finder 2", "finder 3", "finder 7"}));
}

TEST_F(CommandsTest, EnabledStates) {
  addWorkspace("a", {AgentKind::shell});
  // Makes a new Commands object for each question, so every answer comes from the host, receivers
  // and manager as they are at that moment.
  auto isEnabled = [&](Command command) { return Commands(host).isEnabled(command); };

  // Receivers that are not there yet leave their items disabled.
  receivers.performFindBarAction = nullptr;
  for (auto command :
       {Command::newClaudeAgent, Command::newShell, Command::sendToAgents, Command::findWorkspace,
        Command::find, Command::findNext, Command::settings, Command::checkForUpdates,
        Command::splitRight, Command::closePane, Command::biggerText, Command::actualSize,
        Command::closeFinishedWorkspaces, Command::reopenClosedWorkspace}) {
    EXPECT_FALSE(isEnabled(command)) << menuItem(command).title;
  }
  // Moving about needs neither a receiver nor a selection. Workspace 9 is enabled although there
  // is only one workspace; performing it would simply do nothing.
  for (auto command : {Command::nextPane, Command::previousPane, Command::nextWorkspace,
                       Command::previousWorkspace, Command::nextAttention, Command::workspace1,
                       Command::workspace9}) {
    EXPECT_TRUE(isEnabled(command)) << menuItem(command).title;
  }

  // These receivers announce themselves by registration, while the operations below count as
  // present once their function is set.
  for (auto receiver : {Receiver::sheets, Receiver::workspaceSearch, Receiver::workspaceRename})
    receivers.registerReceiver(receiver);
  receivers.operations.closeWorkspace = [](const Uuid&) {};
  receivers.operations.reopenClosedWorkspace = [](std::optional<Uuid>) {};
  std::vector<Uuid> finished;
  // Captures the list by reference, so assigning to `finished` later changes the answer without a
  // new receiver.
  receivers.operations.finishedWorkspaceIds = [&](const std::vector<Workspace>&) {
    return finished;
  };
  receivers.confirmCloseFinishedWorkspaces = [] {};
  EXPECT_TRUE(isEnabled(Command::newShell));
  EXPECT_TRUE(isEnabled(Command::findWorkspace));
  // Workspace items that need a selection.
  for (auto command : {Command::renameWorkspace, Command::showChanges, Command::closeWorkspace})
    EXPECT_FALSE(isEnabled(command)) << menuItem(command).title;
  select(workspaceIds[0]);
  for (auto command : {Command::renameWorkspace, Command::showChanges, Command::closeWorkspace})
    EXPECT_TRUE(isEnabled(command)) << menuItem(command).title;
  // Finished workspaces and recently closed ones.
  EXPECT_FALSE(isEnabled(Command::closeFinishedWorkspaces));
  // The receivers alone were not enough: the item needs at least one finished workspace as well.
  finished = {workspaceIds[0]};
  EXPECT_TRUE(isEnabled(Command::closeFinishedWorkspaces));
  // The reopen operation is set already, but there is no closed workspace yet; adding one below
  // enables both the command and its submenu.
  EXPECT_FALSE(isEnabled(Command::reopenClosedWorkspace));
  EXPECT_FALSE(isEnabled(Command::reopenClosedMenu));
  ClosedWorkspace closed;
  closed.workspace.id = Uuid::random();
  closed.workspace.title = "gone";
  manager.setRecentlyClosed({closed});
  EXPECT_TRUE(isEnabled(Command::reopenClosedWorkspace));
  EXPECT_TRUE(isEnabled(Command::reopenClosedMenu));
}

// The clipboard items go to the focused view; Copy is enabled only while it has a selection.
TEST_F(CommandsTest, EditItemsActOnTheFocusedView) {
  Commands commands(host);
  for (auto command : {Command::copy, Command::paste, Command::pasteSelection, Command::selectAll})
    EXPECT_FALSE(commands.isEnabled(command)) << "no view answers yet";
  std::vector<EditAction> performed;
  bool selection = false;
  receivers.performEditAction = [&](EditAction action) { performed.push_back(action); };
  // Agrees to every action but copy, which depends on `selection`. The flag is captured by
  // reference, so setting it takes effect at the next question.
  receivers.canPerformEditAction = [&](EditAction action) {
    return action != EditAction::copy || selection;
  };
  EXPECT_FALSE(commands.isEnabled(Command::copy));
  EXPECT_TRUE(commands.isEnabled(Command::paste));
  selection = true;
  EXPECT_TRUE(commands.isEnabled(Command::copy));
  for (auto command : {Command::copy, Command::paste, Command::pasteSelection, Command::selectAll})
    commands.perform(command);
  // Each command reaches the view as the edit action of the same name, once and in order.
  EXPECT_EQ(performed,
            (std::vector<EditAction>{EditAction::copy, EditAction::paste,
                                     EditAction::pasteSelection, EditAction::selectAll}));
}

TEST_F(CommandsTest, ReopenEntriesKeepTheListsOrder) {
  std::vector<std::string> reopened;
  receivers.operations.reopenClosedWorkspace = [&](std::optional<Uuid> id) {
    // An empty id leaves the choice of workspace to the receiver, recorded here as "newest".
    reopened.push_back(id ? name(*id) : "newest");
  };
  std::vector<ClosedWorkspace> list;
  for (std::string title : {"third", "second", "first"}) {
    ClosedWorkspace closed;
    closed.workspace.id = Uuid::random();
    closed.workspace.title = title;
    names[closed.workspace.id] = title;
    list.push_back(closed);
  }
  manager.setRecentlyClosed(list);
  Commands commands(host);
  // Each entry pairs a workspace id with its title, in the order of the stored list and not sorted
  // by title.
  auto entries = commands.reopenEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].second, "third");
  EXPECT_EQ(entries[2].second, "first");
  // An entry reopens its own workspace by id, here "second"; the plain command after it passes no
  // id.
  commands.reopen(entries[1].first);
  commands.perform(Command::reopenClosedWorkspace);
  EXPECT_EQ(reopened, (std::vector<std::string>{"second", "newest"}));
}

TEST(CloseFinishedTexts, NameTheShortcutFromTheTable) {
  // One workspace takes the singular; other counts, such as 3, take the plural.
  EXPECT_EQ(closeFinishedMessage(1), "Close 1 finished workspace?");
  EXPECT_EQ(closeFinishedMessage(3), "Close 3 finished workspaces?");
  // The whole wording is compared, shortcut and menu path included, so a change to either has to
  // be made here too.
  EXPECT_EQ(closeFinishedInformativeText(),
            "Closes unpinned workspaces whose agents are done or exited. Reopen any of them with "
            "Ctrl+Alt+T or Workspace ▸ Reopen Closed.");
}

} // namespace
} // namespace tavrin::commands
