// The sidebar's rules without widgets: search and scope over a real manager, the grouped
// sections, the footer's counts, which moves and closes a menu offers, dropped ids, the folder
// text, and removing a worktree of a real repository.
#include "SessionManagerFixture.hpp"
#include "Tavrin/sessions/SidebarRules.hpp"

#include <fstream>
#include <gmock/gmock.h>

namespace tavrin {
namespace {

using ossel::AgentKind;
using ossel::AgentStatus;
using ossel::Uuid;
using ossel::WorkspaceCloseScope;
using ossel::WorkspaceMove;
using ossel::WorkspaceScope;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::fixedId;

// Checks free functions that take a session manager or a plain list of workspaces and answer what
// the sidebar shows or allows. add turns Pane descriptions into manager records and a Workspace
// whose layout names them, and commit hands the gathered list to the manager, so it must follow
// the adds before the manager is asked. The tests of grouping, moves and positions build their
// lists by hand and skip both steps. SidebarWorktreeTest extends the fixture with a git repository
// on disk and runs the loop until each removal answers.
struct Pane {
  std::string title = "pane";
  std::optional<std::string> branch;
  AgentStatus status = AgentStatus::idle;
};

class SidebarRulesTest : public testing::SessionManagerFixture {
protected:
  // Appends a workspace with these panes (none: a layout whose one leaf has no record).
  Workspace& add(const std::string& title, std::vector<Pane> panes = {Pane{}},
                 std::string cwd = "/srv/code") {
    Workspace w;
    // Workspace ids count up from 1 with the list. The cast to one byte wraps past 255.
    w.id = fixedId(static_cast<std::uint8_t>(_workspaces.size() + 1), 1);
    w.title = title;
    w.cwd = std::move(cwd);
    std::vector<PaneNode> leaves;
    for (const auto& pane : panes) {
      const Uuid id = fixedId(static_cast<std::uint8_t>(++_panes), 2);
      // The start result is a failure, so the pane has a record but no child process. The update
      // below comes after it, so the record ends with the Pane's title and status whatever the
      // failed start left there.
      manager.startPane(record(id, AgentKind::shell), ossel::failure(std::string("no child")));
      ossel::AgentSession::Changes changes;
      changes.title = pane.title;
      changes.status = pane.status;
      // Cleared in every pane so that no earlier message stays in the record, while the branch is
      // left alone when the Pane names none.
      changes.lastMessage = ossel::FieldUpdate<std::string>::clear();
      if (pane.branch) changes.gitBranch = ossel::FieldUpdate<std::string>::set(*pane.branch);
      manager.updateSession(id, changes);
      leaves.push_back(PaneNode::leaf(id));
    }
    // This id is never started, so the workspace has no session to take a status from. It is
    // fixed, so two empty workspaces would share it.
    if (leaves.empty()) leaves.push_back(PaneNode::leaf(fixedId(200, 3)));
    w.layout = leaves.size() == 1 ? leaves.front() : PaneNode::split(SplitAxis::horizontal, leaves);
    _workspaces.push_back(w);
    // The reference points into the vector and may dangle after the next add, so use it before
    // then.
    return _workspaces.back();
  }
  // Needed again after any direct edit of _workspaces, since the manager is told of changes
  // nowhere else.
  void commit() { manager.setWorkspaces(_workspaces); }

  std::vector<std::string> titles(const std::vector<Workspace>& list) {
    std::vector<std::string> out;
    for (const auto& w : list) out.push_back(w.title);
    return out;
  }

  std::vector<Workspace> _workspaces;
  // Runs on across workspaces, so panes of different workspaces get different ids.
  int _panes = 0;
};

// Case and accents are ignored, and đ matches d, in the query as in the texts. For api fix, one
// title holds both words. The workspace fix gets api from its branch, tests matches through its
// pane's title and deploy through its folder, and these three keep the list's order.
TEST_F(SidebarRulesTest, QueriesRankTitlesBeforeOtherTexts) {
  add("Café Backend");
  add("fix api");
  add("fix", {Pane{"p", "api", AgentStatus::idle}});
  add("Đà Nẵng notes");
  add("dan's list");
  add("tests", {Pane{"api fix runner", {}, AgentStatus::idle}});
  add("deploy", {Pane{}}, "/srv/api/fix");
  commit();
  struct Case {
    const char* query;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"cafe b", {"Café Backend"}},
      {"CAFÉ", {"Café Backend"}},
      // A prefix of the title first, then all words in the title, then words anywhere.
      {"api fix", {"fix api", "fix", "tests", "deploy"}},
      {"fix", {"fix api", "fix", "tests", "deploy"}},
      {"đa", {"Đà Nẵng notes", "dan's list"}},
      {"da", {"Đà Nẵng notes", "dan's list"}},
      {"nowhere", {}},
      // Blanks are no query: everything in its own order.
      {"   ", {"Café Backend", "fix api", "fix", "Đà Nẵng notes", "dan's list", "tests", "deploy"}},
  };
  for (const auto& c : cases)
    EXPECT_THAT(titles(filteredWorkspaces(manager, c.query, WorkspaceScope::all)),
                ElementsAreArray(c.shown))
        << c.query;
  // Index 2 is the workspace fix: folder, branch, then pane title. Its own title is not among
  // them.
  EXPECT_THAT(searchTexts(manager, _workspaces[2]), ElementsAre("/srv/code", "api", "p"));
}

// One matching pane is enough: asking has an idle pane ahead of its waiting one. A pane waiting
// for input or permission counts both as needing the user and as running, while an error counts
// just as the former. A workspace without sessions appears under all alone.
TEST_F(SidebarRulesTest, ScopesFollowThePanesStatuses) {
  add("input", {Pane{"a", {}, AgentStatus::waitingInput}});
  add("failed", {Pane{"a", {}, AgentStatus::error}});
  add("calm", {Pane{"a", {}, AgentStatus::done}, Pane{"b", {}, AgentStatus::idle}});
  add("asking", {Pane{"a", {}, AgentStatus::idle}, Pane{"b", {}, AgentStatus::waitingPermission}});
  add("working", {Pane{"a", {}, AgentStatus::running}});
  add("empty", {});
  commit();
  EXPECT_THAT(titles(filteredWorkspaces(manager, "", WorkspaceScope::all)),
              ElementsAre("input", "failed", "calm", "asking", "working", "empty"));
  EXPECT_THAT(titles(filteredWorkspaces(manager, "", WorkspaceScope::needsMe)),
              ElementsAre("input", "failed", "asking"));
  EXPECT_THAT(titles(filteredWorkspaces(manager, "", WorkspaceScope::running)),
              ElementsAre("input", "asking", "working"));
  // Query and scope must both hold.
  EXPECT_THAT(titles(filteredWorkspaces(manager, "ask", WorkspaceScope::running)),
              ElementsAre("asking"));

  struct Case {
    std::string query;
    WorkspaceScope scope;
    bool filtering;
  };
  // Spaces and tabs are no query, yet a lone newline is one. A scope other than all filters even
  // when the query is empty.
  const Case cases[] = {{"", WorkspaceScope::all, false},    {"  \t", WorkspaceScope::all, false},
                        {"\n", WorkspaceScope::all, true},   {"a", WorkspaceScope::all, true},
                        {"", WorkspaceScope::needsMe, true}, {"", WorkspaceScope::running, true}};
  for (const auto& c : cases) EXPECT_EQ(isFiltering(c.query, c.scope), c.filtering) << c.query;
  // Stored names are matched with exact case, and anything unknown falls back to all, as NeedsMe
  // and the empty text do.
  for (const auto& [stored, scope] :
       std::vector<std::pair<std::string, WorkspaceScope>>{{"all", WorkspaceScope::all},
                                                           {"needsMe", WorkspaceScope::needsMe},
                                                           {"running", WorkspaceScope::running},
                                                           {"NeedsMe", WorkspaceScope::all},
                                                           {"", WorkspaceScope::all}})
    EXPECT_EQ(scopeFromStored(stored), scope) << stored;
}

// A known folder outranks a pin: D is pinned but listed in F, and moves to the pinned loose ones
// when F is not passed.
TEST_F(SidebarRulesTest, SectionsGroupPinnedFolderedAndLooseWorkspaces) {
  // g is never passed to make as a folder, so E stands for a member of a missing one.
  const Uuid f = fixedId(1, 9), g = fixedId(2, 9), empty = fixedId(3, 9);
  auto named = [](const std::string& title, bool pinned, std::optional<Uuid> folder) {
    Workspace w;
    // The id comes from the first letter, so titles in one list must start with different letters.
    w.id = fixedId(static_cast<std::uint8_t>(title[0]), 4);
    w.title = title;
    w.isPinned = pinned;
    w.folderId = folder;
    return w;
  };
  const std::vector<Workspace> list{named("A", true, {}), named("B", false, {}),
                                    named("C", false, f), named("D", true, f),
                                    named("E", false, g)};
  auto entries = [](const std::vector<SidebarSections::Entry>& e) {
    std::vector<std::string> out;
    // C2 reads as workspace C at index 2 of the whole list. The index is not the place within the
    // section.
    for (const auto& entry : e) out.push_back(entry.workspace.title + std::to_string(entry.index));
    return out;
  };

  const auto sections = SidebarSections::make(list, {{f, "F", std::nullopt}});
  EXPECT_THAT(entries(sections.pinnedLoose), ElementsAre("A0"));
  ASSERT_EQ(sections.folders.size(), 1u);
  EXPECT_EQ(sections.folders[0].folder.id, f);
  EXPECT_THAT(entries(sections.folders[0].entries), ElementsAre("C2", "D3"));
  EXPECT_THAT(entries(sections.loose), ElementsAre("B1", "E4")) << "a missing folder is loose";

  const auto none = SidebarSections::make(list, {});
  EXPECT_THAT(entries(none.pinnedLoose), ElementsAre("A0", "D3"));
  EXPECT_TRUE(none.folders.empty());
  EXPECT_THAT(entries(none.loose), ElementsAre("B1", "C2", "E4"));

  // A folder without members still gets its section, and sections follow the order of the folders
  // given.
  const auto withEmpty =
      SidebarSections::make(list, {{empty, "Empty", std::nullopt}, {f, "F", {}}});
  ASSERT_EQ(withEmpty.folders.size(), 2u);
  EXPECT_TRUE(withEmpty.folders[0].entries.empty());
  EXPECT_THAT(entries(withEmpty.folders[1].entries), ElementsAre("C2", "D3"));
}

// A workspace moves within its own group: the pinned loose ones, one folder, or the other loose
// ones. So G at 2 can pass F at 1, but L at 3 cannot pass G, which belongs to a folder.
TEST_F(SidebarRulesTest, MenuMovesAndClosesAreOfferedOnlyWhenTheyChangeSomething) {
  const Uuid f = fixedId(1, 9);
  auto named = [](char letter, bool pinned, std::optional<Uuid> folder) {
    Workspace w;
    w.id = fixedId(static_cast<std::uint8_t>(letter), 4);
    w.title = std::string(1, letter);
    w.isPinned = pinned;
    w.folderId = folder;
    return w;
  };
  // Pinned P, then folder members F1 F2, then loose L1 L2.
  const std::vector<Workspace> list{named('P', true, {}), named('F', false, f),
                                    named('G', false, f), named('L', false, {}),
                                    named('M', false, {})};
  struct Case {
    std::int64_t position;
    // up and top agree in each row, as both need a member of the same group earlier in the list.
    bool up, down, top;
  };
  const Case cases[] = {
      {0, false, false, false}, // alone among the pinned loose
      {1, false, true, false},  // first of its folder though P stands before it
      {2, true, false, true},   {3, false, true, false}, {4, true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canMove(list, c.position, WorkspaceMove::up), c.up) << c.position;
    EXPECT_EQ(canMove(list, c.position, WorkspaceMove::down), c.down) << c.position;
    EXPECT_EQ(canMove(list, c.position, WorkspaceMove::top), c.top) << c.position;
  }
  const std::vector<Workspace> one{named('P', false, {})};
  // Goes over the list of moves itself, so a move added there is checked too.
  for (auto move : ossel::kWorkspaceMoves) EXPECT_FALSE(canMove(one, 0, move));

  struct Close {
    std::int64_t count, position;
    bool others, below, above;
  };
  // others needs a second workspace, below one after the position, above one before it. With 3
  // workspaces, position 2 is the last, so below is not offered.
  const Close closes[] = {{1, 0, false, false, false},
                          {3, 0, true, true, false},
                          {3, 1, true, true, true},
                          {3, 2, true, false, true}};
  for (const auto& c : closes) {
    EXPECT_TRUE(canClose(c.count, c.position, WorkspaceCloseScope::thisOne));
    EXPECT_EQ(canClose(c.count, c.position, WorkspaceCloseScope::others), c.others);
    EXPECT_EQ(canClose(c.count, c.position, WorkspaceCloseScope::below), c.below);
    EXPECT_EQ(canClose(c.count, c.position, WorkspaceCloseScope::above), c.above);
  }
  EXPECT_EQ(workspacePosition(list, fixedId('G', 4)), 2);
  // An unknown id gives 0, the same answer as for the first workspace, so a caller cannot tell the
  // two apart.
  EXPECT_EQ(workspacePosition(list, fixedId('Z', 4)), 0);
}

TEST_F(SidebarRulesTest, FooterCountsAgentsPanesAndFinishedWorkspaces) {
  commit();
  EXPECT_EQ(footerCounts(manager), (FooterCounts{0, 0, 0, 0}));
  add("a", {Pane{"a", {}, AgentStatus::running}, Pane{"b", {}, AgentStatus::waitingPermission}});
  add("b", {Pane{"a", {}, AgentStatus::done}});
  // The pin is set through the returned reference at once, before the next add can move the
  // vector.
  add("c", {Pane{"a", {}, AgentStatus::done}}).isPinned = true;
  add("d", {Pane{"a", {}, AgentStatus::waitingInput}});
  commit();
  // The pinned finished workspace never counts.
  EXPECT_EQ(footerCounts(manager), (FooterCounts{1, 1, 5, 1}));

  // Folder headers count what needs the user, and unread members.
  EXPECT_EQ(needYouCount(manager, manager.workspaces()), 2);
  EXPECT_FALSE(hasUnread(manager.workspaces()));
  // A copy, so marking a member unread here leaves the manager's list as it was.
  auto list = manager.workspaces();
  list[2].isUnread = true;
  EXPECT_TRUE(hasUnread(list));
}

TEST_F(SidebarRulesTest, DropsFolderTextsAndLatestPanes) {
  const Uuid a = fixedId(1, 1), b = fixedId(2, 1);
  std::string lower = b.toString();
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // Text that is no id is passed over without ending the search, blanks and line ends around an id
  // are trimmed, and lower case is accepted. One string may also carry several ids, one to a line.
  EXPECT_THAT(droppedWorkspaceIds({a.toString(), "junk", " " + lower + "\n"}), ElementsAre(a, b));
  EXPECT_THAT(droppedWorkspaceIds({a.toString() + "\n" + b.toString()}), ElementsAre(a, b));
  EXPECT_TRUE(droppedWorkspaceIds({"", "hello world"}).empty());

  struct Case {
    const char* folder;
    const char* shown;
  };
  // Home is replaced as a whole path component: /home/anna begins with the letters of /home/ann
  // but stays unchanged.
  const Case cases[] = {{"/home/ann", "~"},
                        {"/home/ann/src/app", "~/src/app"},
                        {"/home/anna/src", "/home/anna/src"},
                        {"/srv", "/srv"}};
  for (const auto& c : cases) EXPECT_EQ(abbreviatedFolder(c.folder, "/home/ann"), c.shown);

  // Two panes updated at the same moment: the first in the layout is the latest.
  auto at = [](int seconds, const std::string& title) {
    // seconds makes both the id and the time, so the two sessions at 3 share an id and are told
    // apart by title.
    return ossel::AgentSession(fixedId(static_cast<std::uint8_t>(seconds), 5), title, "/",
                               AgentKind::shell, AgentStatus::idle, {}, {}, 80, 24,
                               std::chrono::system_clock::time_point(std::chrono::seconds(seconds)),
                               {}, {}, {});
  };
  // b and c tie at 3, the highest time, and b comes first. An empty list gives nullopt instead of
  // a session.
  EXPECT_EQ(latestSession({at(1, "a"), at(3, "b"), at(3, "c"), at(2, "d")})->title(), "b");
  EXPECT_EQ(latestSession({}), std::nullopt);
}

// A workspace isolated in a worktree of a real repository.
class SidebarWorktreeTest : public SidebarRulesTest {
protected:
  // The order matters: git needs a name and address before it can commit, and the new worktree's
  // branch needs a commit to start from. Setting both in the repository keeps the test independent
  // of the machine's own git settings.
  void SetUp() override {
    repo = folder.path() / "repo";
    std::filesystem::create_directories(repo);
    ASSERT_TRUE(git({"init", "-q", "-b", "main"}, repo));
    ASSERT_TRUE(git({"config", "user.email", "t@example.com"}, repo));
    ASSERT_TRUE(git({"config", "user.name", "T"}, repo));
    // The temporary stream closes at the end of the statement, so the file is written out before
    // git add reads it.
    std::ofstream(repo / "a.txt") << "a\n";
    ASSERT_TRUE(git({"add", "--", "."}, repo));
    ASSERT_TRUE(git({"commit", "-q", "-m", "one"}, repo));
    // Beside the repository and not inside it, so the tree never shows up there as an untracked
    // folder.
    tree = folder.path() / "tree";
    ASSERT_TRUE(git({"worktree", "add", "-q", "-b", "topic", "--", tree.string()}, repo));
    // Set before commit, which is what passes the worktree to the manager.
    add("isolated").worktree = WorktreeInfo{repo.string(), tree.string(), "topic"};
    commit();
  }

  bool git(const std::vector<std::string>& args, const std::filesystem::path& in) {
    // Although this method is also called git, a name before :: is looked up among namespaces and
    // types, so this reaches the namespace.
    return git::runGit(GitConfiguration{}, args, in.string()).ok();
  }

  // Two levels: an empty outer optional means no answer within 60 seconds, an empty inner one
  // means the removal succeeded, and otherwise the inner one holds the error.
  std::optional<std::optional<GitError>> remove(ForceRemoval force) {
    std::optional<std::optional<GitError>> answer;
    removeWorktree(manager, support, _workspaces[0].id, force,
                   [&](std::optional<GitError> error) { answer = std::move(error); });
    // The answer comes through the callback, so the loop has to run until it is set or the time is
    // up.
    loop.runUntil([&] { return answer.has_value(); }, std::chrono::seconds(60));
    return answer;
  }

  std::filesystem::path repo, tree;
  // Shares the fixture's loop, the one remove runs while it waits.
  GitSupport support{loop};
};

TEST_F(SidebarWorktreeTest, DirtyTreesAreRefusedUntilForced) {
  // An untracked file alone is enough for the refusal. Nothing tracked is changed.
  std::ofstream(tree / "new.txt") << "untracked\n";
  auto refused = remove(ForceRemoval::no);
  // Checks both levels, that an answer came and that it is an error, before the error is read.
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->kind(), GitError::Kind::uncommittedChanges);
  EXPECT_EQ(manager.workspaces().size(), 1u) << "the workspace stays";
  EXPECT_TRUE(std::filesystem::exists(tree));

  auto forced = remove(ForceRemoval::yes);
  ASSERT_TRUE(forced);
  EXPECT_EQ(*forced, std::nullopt);
  EXPECT_TRUE(manager.workspaces().empty());
  EXPECT_FALSE(std::filesystem::exists(tree));
  // Asked from the repository, because the tree's folder is gone by now.
  EXPECT_TRUE(git({"rev-parse", "--verify", "-q", "topic"}, repo)) << "the branch stays";
}

TEST_F(SidebarWorktreeTest, CleanTreesGoAndOtherFailuresAreNotAboutChanges) {
  // A worktree git no longer knows: an ordinary failure.
  auto& workspace = _workspaces[0];
  // Nothing exists at this path, so the removal fails for a reason other than changes and must not
  // be reported as uncommittedChanges.
  workspace.worktree->path = (folder.path() / "elsewhere").string();
  commit();
  auto other = remove(ForceRemoval::no);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->kind(), GitError::Kind::failed);
  EXPECT_EQ(manager.workspaces().size(), 1u);

  // The reference is still valid, as nothing was added to _workspaces since. The corrected path
  // reaches the manager with the commit.
  workspace.worktree->path = tree.string();
  commit();
  auto clean = remove(ForceRemoval::no);
  ASSERT_TRUE(clean);
  EXPECT_EQ(*clean, std::nullopt);
  EXPECT_TRUE(manager.workspaces().empty());
  EXPECT_EQ(manager.recentlyClosed().size(), 1u) << "it can be reopened";
}

} // namespace
} // namespace tavrin
