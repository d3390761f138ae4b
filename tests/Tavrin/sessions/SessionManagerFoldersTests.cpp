// The sidebar's workspace and folder commands as tables over small lists; after each command
// the list is also checked to be in the canonical order of the protocol library's
// WorkspaceOrder.arranged.
#include "Ossel/protocol/WorkspaceOrder.hpp"
#include "SessionManagerFixture.hpp"

#include <gmock/gmock.h>

namespace tavrin {
namespace {

using ossel::AgentKind;
using ossel::FolderCommand;
using ossel::Uuid;
using ossel::WorkspaceCloseScope;
using ossel::WorkspaceColor;
using ossel::WorkspaceCommand;
using ossel::WorkspaceMove;
using testing::fixedId;

// Workspaces are named by one letter and a digit; "P" pinned, "U" unpinned, "A"/"B" in the
// folders A and B (lower case: pinned in that folder).
const Uuid folderA = fixedId(0xA, 9), folderB = fixedId(0xB, 9), noFolder = fixedId(0xC, 9);

// The tables run many cases against one manager, so open() replaces the list and empties the
// journal before each command. Expectations then see that command's effect, not what earlier cases
// left behind.
class SessionManagerFoldersTests : public testing::SessionManagerFixture {
protected:
  // Folder A stands before B, and the canonical order of workspaces follows this folder order.
  void SetUp() override {
    manager.setFolders({{folderA, "A", std::nullopt}, {folderB, "B", std::nullopt}});
  }

  // Sets up the named workspaces, each with one pane, in the given order.
  void open(const std::vector<std::string>& names) {
    std::vector<Workspace> list;
    for (const std::string& name : names) {
      const Uuid pane = paneOf(name);
      Workspace w = workspace(idOf(name), PaneNode::leaf(pane));
      // The title is how names() and named() recognise a workspace later. It keeps its first
      // letter when pin or folder change, so an unpinned "P1" is still listed as "P1".
      w.title = name;
      w.focused = pane;
      w.isPinned = name[0] == 'P' || name[0] == 'a' || name[0] == 'b';
      if (name[0] == 'A' || name[0] == 'a') w.folderId = folderA;
      if (name[0] == 'B' || name[0] == 'b') w.folderId = folderB;
      list.push_back(w);
      // Names recur from case to case, so a pane the manager still holds is reused and one that is
      // gone is added again.
      if (!manager.session(pane)) addPane(pane, AgentKind::shell);
    }
    manager.setWorkspaces(list);
    // Must come last: adding panes and setting the list can themselves write journal lines, which
    // would spoil the count of saves.
    journal->clear();
  }

  // Names need at least two characters, since letter and digit each supply a part of the id.
  static Uuid idOf(const std::string& name) {
    return fixedId(static_cast<std::uint8_t>(name[0]), static_cast<std::uint8_t>(name[1]));
  }
  // The offset keeps a pane's id apart from its workspace's: for "U1" the digit part is 49 in the
  // workspace and 149 in the pane. Even '9' gives 157, which still fits a byte.
  static Uuid paneOf(const std::string& name) {
    return fixedId(static_cast<std::uint8_t>(name[0]), static_cast<std::uint8_t>(name[1] + 100));
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Workspace& w : manager.workspaces()) out.push_back(w.title);
    return out;
  }

  // Arranging a canonical list again changes nothing, so the arranged copy must equal the list
  // itself. The folder ids are read from the manager at this moment, because a folder command may
  // have reordered them.
  bool isCanonical() const {
    std::vector<Uuid> folderIds;
    for (const auto& f : manager.folders()) folderIds.push_back(f.id);
    return ossel::WorkspaceOrder::arranged(
               manager.workspaces(), folderIds, [](const Workspace& w) { return w.folderId; },
               [](const Workspace& w) { return w.isPinned; }) == manager.workspaces();
  }

  // Relies on observe() having been called in the test; without an observer the journal gets no
  // lines and the count is zero. It counts announcements, so a command that saves five times
  // yields 5.
  int saves() const {
    return static_cast<int>(std::count_if(journal->begin(), journal->end(), [](const auto& line) {
      return line.find(" workspaces ") != std::string::npos;
    }));
  }

  const Workspace& named(const std::string& name) const {
    for (const Workspace& w : manager.workspaces())
      if (w.title == name) return w;
    // Static so that the returned reference stays valid. An unknown name reads as a default
    // workspace and shows up as a failed expectation.
    static Workspace none;
    return none;
  }
};

// The saves column tells apart commands that look alike in the list. A move at the edge of a run
// changes nothing yet saves once, while pinning a pinned workspace or naming an unknown folder
// saves nothing. Closing saves once per closed workspace: "others" on six workspaces gives 5.
TEST_F(SessionManagerFoldersTests, WorkspaceCommandsOrderAndSave) {
  observe("o");
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string target;
    WorkspaceCommand command;
    std::vector<std::string> after;
    int saves;
  };
  using C = WorkspaceCommand;
  // Changing a pin keeps the relative order of the rest: U2 pinned joins the end of the pinned
  // run, and P1 unpinned heads the loose run as P2, P1, U1, U2.
  const std::vector<std::string> pinned{"P1", "P2", "U1", "U2"};
  // Three runs: pinned, folder A, then loose. Moves stay inside the target's run, so U3 moved to
  // the top lands behind A2 and not before P1. Closing above or below counts across runs: above A2
  // takes both P1 and A1.
  const std::vector<std::string> mixed{"P1", "A1", "A2", "U1", "U2", "U3"};
  // clang-format off
  const Case cases[] = {
      {"pin U2", pinned, "U2", {C::Pin{true}}, {"P1", "P2", "U2", "U1"}, 1},
      {"unpin P1", pinned, "P1", {C::Pin{false}}, {"P2", "P1", "U1", "U2"}, 1},
      {"pin a pinned one", pinned, "P1", {C::Pin{true}}, pinned, 0},
      {"pin inside a folder", {"A1", "a2", "A3"}, "A3", {C::Pin{true}}, {"a2", "A3", "A1"}, 1},
      {"colour", pinned, "U1", {C::Color{WorkspaceColor::blue}}, pinned, 1},
      {"unread", pinned, "U1", {C::MarkUnread{true}}, pinned, 1},
      {"move top", mixed, "U3", {C::Move{WorkspaceMove::top}}, {"P1", "A1", "A2", "U3", "U1", "U2"}, 1},
      {"move down", mixed, "U1", {C::Move{WorkspaceMove::down}}, {"P1", "A1", "A2", "U2", "U1", "U3"}, 1},
      {"move up in a folder", mixed, "A2", {C::Move{WorkspaceMove::up}}, {"P1", "A2", "A1", "U1", "U2", "U3"}, 1},
      {"move up the first", mixed, "U1", {C::Move{WorkspaceMove::up}}, mixed, 1},
      {"move down the last", mixed, "U3", {C::Move{WorkspaceMove::down}}, mixed, 1},
      {"move top the first", mixed, "A1", {C::Move{WorkspaceMove::top}}, mixed, 1},
      {"close this", mixed, "A1", {C::Close{WorkspaceCloseScope::thisOne}}, {"P1", "A2", "U1", "U2", "U3"}, 1},
      {"close others", mixed, "U2", {C::Close{WorkspaceCloseScope::others}}, {"U2"}, 5},
      {"close below", mixed, "U1", {C::Close{WorkspaceCloseScope::below}}, {"P1", "A1", "A2", "U1"}, 2},
      {"close below the last", mixed, "U3", {C::Close{WorkspaceCloseScope::below}}, mixed, 0},
      {"close above", mixed, "A2", {C::Close{WorkspaceCloseScope::above}}, {"A2", "U1", "U2", "U3"}, 2},
      {"close above the first", mixed, "P1", {C::Close{WorkspaceCloseScope::above}}, mixed, 0},
      {"to folder B", mixed, "U1", {C::MoveToFolder{folderB}}, {"P1", "A1", "A2", "U1", "U2", "U3"}, 1},
      {"to folder A", mixed, "U1", {C::MoveToFolder{folderA}}, {"P1", "A1", "A2", "U1", "U2", "U3"}, 1},
      {"pinned to folder A", {"P1", "P2", "A1"}, "P1", {C::MoveToFolder{folderA}}, {"P2", "P1", "A1"}, 1},
      {"out of the folder", mixed, "A1", {C::MoveToFolder{std::nullopt}}, {"P1", "A2", "U1", "U2", "U3", "A1"}, 1},
      {"to a missing folder", mixed, "U1", {C::MoveToFolder{noFolder}}, mixed, 0},
      {"to its own folder", mixed, "A1", {C::MoveToFolder{folderA}}, mixed, 0},
      {"unknown workspace", mixed, "X9", {C::Pin{true}}, mixed, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.before);
    manager.applyWorkspaceAction(c.command, idOf(c.target));
    EXPECT_EQ(names(), c.after);
    EXPECT_EQ(saves(), c.saves);
    // Where a command has no effect, this tests the opened list itself, so the `before` list of
    // such a case must already be in canonical order.
    EXPECT_TRUE(isCanonical());
  }

  // The changed fields, looked at once.
  open(pinned);
  manager.applyWorkspaceAction({C::Color{WorkspaceColor::blue}}, idOf("U1"));
  // A second command on the same workspace, so the checks below also show that marking it unread
  // keeps the colour.
  manager.applyWorkspaceAction({C::MarkUnread{true}}, idOf("U1"));
  EXPECT_EQ(named("U1").color, WorkspaceColor::blue);
  EXPECT_TRUE(named("U1").isUnread);
  // A colour command without a value removes the colour.
  manager.applyWorkspaceAction({C::Color{std::nullopt}}, idOf("U1"));
  EXPECT_FALSE(named("U1").color);
  open(mixed);
  manager.applyWorkspaceAction({C::MoveToFolder{folderB}}, idOf("U1"));
  // The table cannot show this: U1 already stands between A2 and U2, so joining folder B leaves
  // the order of names the same.
  EXPECT_EQ(named("U1").folderId, folderB);
  EXPECT_FALSE(named("U1").isPinned);
}

// The finished scope looks at the status of the panes across the list, but the command still has
// to name a workspace that exists. X1 does not, so nothing closes although U1 and U3 are done. U2
// serves as target and stays, its pane being idle.
TEST_F(SessionManagerFoldersTests, ClosingFinishedNeedsAnExistingWorkspace) {
  open({"U1", "U2", "U3"});
  setStatus(paneOf("U1"), ossel::AgentStatus::done);
  setStatus(paneOf("U3"), ossel::AgentStatus::done);
  manager.applyWorkspaceAction({WorkspaceCommand::Close{WorkspaceCloseScope::finished}},
                               idOf("X1"));
  EXPECT_EQ(names(), (std::vector<std::string>{"U1", "U2", "U3"}));
  manager.applyWorkspaceAction({WorkspaceCommand::Close{WorkspaceCloseScope::finished}},
                               idOf("U2"));
  EXPECT_EQ(names(), std::vector<std::string>{"U2"});
  ASSERT_EQ(manager.recentlyClosed().size(), 2u);
  // The newest entry comes first: U1 was closed before U3, so U3 is at index 0.
  EXPECT_EQ(manager.recentlyClosed()[0].workspace.title, "U3");
}

// Names are trimmed, line breaks included, and a name with nothing left is refused without a save.
// Renaming to the same name still saves. Deleting a folder with its workspaces saves three times
// for two workspaces, against once when they are kept.
TEST_F(SessionManagerFoldersTests, FolderCommandsFollowTheirRules) {
  observe("o");
  // The caller supplies the id of a folder to create. Creating with an id already in use, such as
  // folder A's, changes nothing.
  const Uuid newFolder = fixedId(0xD, 9);
  struct Case {
    const char* name;
    std::vector<std::string> before;
    Uuid folder;
    FolderCommand command;
    std::vector<std::string> after;
    std::vector<std::string> folders; // names in order
    int saves;
  };
  using F = FolderCommand;
  // One workspace or more in each run, so a folder that moves visibly takes its workspaces along:
  // A moved down puts B1 before A1. In the create case P1 leaves the pinned run for the new folder
  // and, being pinned, precedes U2 there although U2 was named first; the id without a workspace
  // is skipped.
  const std::vector<std::string> list{"P1", "A1", "B1", "U1", "U2"};
  // Ten characters more than a folder name keeps, to show that a long name is cut and not refused.
  const std::string fifty(50, 'n');
  // clang-format off
  const Case cases[] = {
      {"create", list, newFolder, {F::Create{" New ", {idOf("U2"), idOf("P1"), fixedId(77)}}},
       {"A1", "B1", "P1", "U2", "U1"}, {"A", "B", "New"}, 1},
      {"create with a long name", list, newFolder, {F::Create{fifty, {}}}, list,
       {"A", "B", std::string(40, 'n')}, 1},
      {"create with spaces only", list, newFolder, {F::Create{"   ", {idOf("U1")}}}, list,
       {"A", "B"}, 0},
      {"create over an existing id", list, folderA, {F::Create{"again", {idOf("U1")}}}, list,
       {"A", "B"}, 0},
      {"rename", list, folderB, {F::Rename{" Bee\n"}}, list, {"A", "Bee"}, 1},
      {"rename unchanged", list, folderB, {F::Rename{"B"}}, list, {"A", "B"}, 1},
      {"rename to nothing", list, folderB, {F::Rename{" "}}, list, {"A", "B"}, 0},
      {"rename a missing folder", list, noFolder, {F::Rename{"x"}}, list, {"A", "B"}, 0},
      {"colour", list, folderA, {F::Color{WorkspaceColor::red}}, list, {"A", "B"}, 1},
      {"colour a missing folder", list, noFolder, {F::Color{WorkspaceColor::red}}, list, {"A", "B"}, 0},
      {"move down", list, folderA, {F::Move{WorkspaceMove::down}}, {"P1", "B1", "A1", "U1", "U2"},
       {"B", "A"}, 1},
      {"move up the first", list, folderA, {F::Move{WorkspaceMove::up}}, list, {"A", "B"}, 1},
      {"move top", list, folderB, {F::Move{WorkspaceMove::top}}, {"P1", "B1", "A1", "U1", "U2"},
       {"B", "A"}, 1},
      {"delete keeping workspaces", {"P1", "A1", "a2", "B1", "U1"}, folderA,
       {F::Delete{false}}, {"P1", "a2", "B1", "A1", "U1"}, {"B"}, 1},
      {"delete closing workspaces", {"P1", "A1", "a2", "B1", "U1"}, folderA, {F::Delete{true}},
       {"P1", "B1", "U1"}, {"B"}, 3},
      {"delete a missing folder", list, noFolder, {F::Delete{true}}, list, {"A", "B"}, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folders, collapsed state and closed list are not reset by open(), and earlier cases have
    // changed them. They are set before open() so that any journal line they cause is cleared with
    // the rest.
    manager.setFolders({{folderA, "A", std::nullopt}, {folderB, "B", std::nullopt}});
    manager.setCollapsedFolderIds({folderA});
    manager.setRecentlyClosed({});
    open(c.before);
    manager.applyFolderAction(c.command, c.folder);
    EXPECT_EQ(names(), c.after);
    std::vector<std::string> folders;
    for (const auto& f : manager.folders()) folders.push_back(f.name);
    // Compares names and order together, so a folder that should have moved, gone or stayed is
    // caught here.
    EXPECT_EQ(folders, c.folders);
    EXPECT_EQ(saves(), c.saves);
    EXPECT_TRUE(isCanonical());
  }

  // Deleting forgets the folder's collapsed state and clears the workspaces' folder before
  // closing them, so they are remembered without it.
  manager.setFolders({{folderA, "A", WorkspaceColor::red}, {folderB, "B", std::nullopt}});
  // Both folders start collapsed, so the check below shows that deleting A forgets A alone.
  manager.setCollapsedFolderIds({folderA, folderB});
  manager.setRecentlyClosed({});
  open({"a2", "A1", "U1"});
  manager.applyFolderAction({F::Rename{"Renamed"}}, folderA);
  // The colour given at setup has to survive a rename.
  EXPECT_EQ(manager.folders()[0].color, WorkspaceColor::red);
  manager.applyFolderAction({F::Delete{true}}, folderA);
  EXPECT_EQ(manager.collapsedFolderIds(), std::set<Uuid>{folderB});
  ASSERT_EQ(manager.recentlyClosed().size(), 2u);
  // An entry that kept its folder would point to one that no longer exists.
  EXPECT_FALSE(manager.recentlyClosed()[0].workspace.folderId);
  EXPECT_FALSE(manager.recentlyClosed()[1].workspace.folderId);
  EXPECT_EQ(manager.recentlyClosed()[1].workspace.title, "a2"); // closed first
}

// Saves add up over this test because the journal is not cleared in between: none for the missing
// folder, two for collapsing A twice, a third for expanding it. SetUp ran before the observer was
// attached and does not count.
TEST_F(SessionManagerFoldersTests, CollapsingSavesEvenWhenUnchanged) {
  observe("o");
  manager.setFolderCollapsed(true, noFolder);
  EXPECT_TRUE(manager.collapsedFolderIds().empty());
  EXPECT_EQ(saves(), 0);
  manager.setFolderCollapsed(true, folderA);
  manager.setFolderCollapsed(true, folderA);
  EXPECT_EQ(manager.collapsedFolderIds(), std::set<Uuid>{folderA});
  EXPECT_EQ(saves(), 2);
  manager.setFolderCollapsed(false, folderA);
  EXPECT_TRUE(manager.collapsedFolderIds().empty());
  EXPECT_EQ(saves(), 3);
}

// The dragged workspace takes over the target's folder but not its pin, and the canonical order
// outranks the place of the drop. U2 dropped before pinned P1 ends at the head of the loose run;
// P1 dropped before U2 stays pinned and becomes the last of the pinned run, behind P2.
TEST_F(SessionManagerFoldersTests, DragAndDropJoinsTheTargetsFolderBeforeIt) {
  observe("o");
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string dragged;
    std::string target;
    std::vector<std::string> after;
    int saves;
  };
  // Two workspaces per run, so a change of order within a run can be seen.
  const std::vector<std::string> list{"P1", "P2", "A1", "A2", "U1", "U2"};
  // clang-format off
  const Case cases[] = {
      {"onto itself", list, "U1", "U1", list, 0},
      {"unknown target", list, "U1", "X1", list, 0},
      {"within its run", list, "U2", "U1", {"P1", "P2", "A1", "A2", "U2", "U1"}, 1},
      {"into a folder", list, "U2", "A2", {"P1", "P2", "A1", "U2", "A2", "U1"}, 1},
      {"unpinned before a pinned one", list, "U2", "P1", {"P1", "P2", "A1", "A2", "U2", "U1"}, 1},
      {"pinned before an unpinned one", list, "P1", "U2", {"P2", "P1", "A1", "A2", "U1", "U2"}, 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.before);
    manager.moveWorkspace(idOf(c.dragged), idOf(c.target));
    EXPECT_EQ(names(), c.after);
    EXPECT_EQ(saves(), c.saves);
    EXPECT_TRUE(isCanonical());
  }
  // Still the state of the last case, where U2 was the target: being dropped on does not give a
  // workspace a folder.
  EXPECT_EQ(named("U2").folderId, std::nullopt);
  open(list);
  manager.moveWorkspace(idOf("U2"), idOf("A2"));
  // Standing between A1 and A2 in the table is a matter of order; this confirms that the folder
  // itself was taken over.
  EXPECT_EQ(named("U2").folderId, folderA);
}

} // namespace
} // namespace tavrin
