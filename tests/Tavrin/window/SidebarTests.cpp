// The sidebar on real widgets over a real session manager that saves workspaces.json: search
// and scopes, drops on rows, headers and the title, the context menus, renaming, keys, the
// folder prompt, the footer, and removing a worktree of a real repository with its alerts.
#include "Tavrin/sessions/GitSupport.hpp"
#include "Tavrin/sessions/SidebarRules.hpp"
#include "Tavrin/window/ModelSignals.hpp"
#include "Tavrin/window/RootWindow.hpp"
#include "Tavrin/window/SidebarList.hpp"
#include "Tavrin/window/SidebarModel.hpp"
#include "Tavrin/window/SidebarView.hpp"
#include "Tavrin/window/StatusViews.hpp"
#include "WindowTestSupport.hpp"
#include "tests/support/QtWait.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::window {
namespace {

using namespace testing;
using ossel::AgentStatus;
using ossel::Uuid;
using ossel::WorkspaceScope;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Drives a live SidebarView and checks the results in its row model, in the session manager and in
// the file the manager saves. The fixture owns the view and the objects the view is built on; a
// test sets up workspaces through the manager, acts by click, key, menu or direct call, then pumps
// events before it looks. Saved state is read back only after a flush. The worktree fixture
// extends the first one with a git repository whose answers arrive later, so its tests wait for
// alerts by name. Registered sheets outlive a test, so whoever registers one has to unregister it.
class SidebarTest : public WindowFixture {
protected:
  SidebarTest() : model(*manager), modelSignals(*manager) { makeView(); }
  // The view goes first, while the model, signals, settings and beep counter it was given are
  // still alive.
  ~SidebarTest() override { view.reset(); }

  void makeView() {
    // The old view has to be gone before the new one is built. Assigning over it would construct
    // the second view while the first was still alive on the same manager and settings.
    view.reset();
    view = std::make_unique<SidebarView>(model, modelSignals, &defaults);
    // Replaces the audible beep with a counter, so a test can tell a refused action from one that
    // did nothing. The lambda holds the fixture, which is why the view must not outlive it.
    view->beep = [this] { ++beeps; };
    view->resize(300, 900);
    view->show();
    // Qt gives keyboard focus only to a widget in the active window. Without the activation here,
    // the hasFocus checks and the commits on focus loss would not work.
    view->activateWindow();
    QApplication::setActiveWindow(view.get());
    pump();
  }

  // Appends a workspace whose panes are in these statuses (none: a layout without records).
  Workspace add(const std::string& title, std::vector<AgentStatus> statuses = {AgentStatus::idle},
                bool pinned = false, std::optional<Uuid> folder = std::nullopt) {
    // Each status yields one pane, so {running, waitingPermission} gives a workspace split in two.
    // The panes get the workspace's title too.
    std::vector<PaneNode> leaves;
    for (auto status : statuses) {
      const auto pane = addPane(ossel::AgentKind::shell, title);
      setStatus(pane, status);
      leaves.push_back(PaneNode::leaf(pane));
    }
    // An empty status list still needs a leaf to lay out, so a random id stands in that belongs to
    // no session.
    if (leaves.empty()) leaves.push_back(PaneNode::leaf(Uuid::random()));
    Workspace w;
    w.id = Uuid::random();
    w.title = title;
    // The trailing underscore matters: the parameter called folder hides the fixture's temporary
    // directory inside this method.
    w.cwd = folder_.path().string();
    // A single pane is the layout itself; a split is built only for two or more.
    w.layout = leaves.size() == 1 ? leaves.front() : PaneNode::split(SplitAxis::horizontal, leaves);
    w.isPinned = pinned;
    w.folderId = folder;
    // Works on a copy of the list and hands it back whole. Arranging afterwards sorts the new
    // entry into its section: a pinned workspace added last still ends up ahead of the unpinned
    // ones.
    auto all = manager->workspaces();
    all.push_back(w);
    manager->setWorkspaces(all);
    manager->arrangeWorkspaces();
    pump();
    // This is the workspace as it was built. Later renames, moves or pins do not reach it, so
    // tests use its id or look it up again with named().
    return w;
  }

  // Folders are appended, so the order of calls is the order of the headers in the sidebar. The
  // returned id is what add() takes to place a workspace in the folder.
  Uuid folderNamed(const std::string& name, std::optional<ossel::WorkspaceColor> color = {}) {
    const auto id = Uuid::random();
    auto folders = manager->folders();
    folders.push_back(ossel::WorkspaceFolder(id, name, color));
    manager->setFolders(folders);
    pump();
    return id;
  }

  // Finds by exact title, the first one if several match, and throws when there is none, which
  // fails the test at once. The result is a reference, so read it on the spot or copy what you
  // need before changing the workspaces.
  const Workspace& named(const std::string& title) {
    for (const auto& w : manager->workspaces())
      if (w.title == title) return w;
    throw std::runtime_error("no workspace " + title);
  }

  // The list as the user reads it: titles, "[name]" headers, "---", texts.
  std::vector<std::string> shown() {
    // Row updates follow a change only once events have run, so pumping here lets a test change
    // the manager and compare straight away.
    pump();
    std::vector<std::string> out;
    for (const auto& row : view->rows().rows()) {
      switch (row.kind) {
      case SidebarRowKind::workspace:
        out.push_back(row.workspace.title);
        break;
      case SidebarRowKind::folder:
        out.push_back("[" + row.folder.name + "]");
        break;
      case SidebarRowKind::divider:
        out.push_back("---");
        break;
      case SidebarRowKind::text:
        out.push_back(row.text.toStdString());
        break;
      }
    }
    return out;
  }

  // What workspaces.json holds: titles in order, each with "/folder name" when in one.
  std::vector<std::string> saved() {
    // Saving is deferred, so pending writes are forced out first. The file is then read by a
    // separate store, which proves what is on disk and not what the manager remembers.
    manager->flushSaves();
    auto snapshot = WorkspaceStore(manager->paths().workspacesFile()).load();
    std::vector<std::string> out;
    // No readable snapshot gives an empty list, so a comparison with expected titles fails instead
    // of crashing.
    if (!snapshot) return out;
    for (const auto& w : snapshot->workspaces) {
      std::string entry = w.title;
      // A folder id without a matching folder in the snapshot adds nothing, so such a workspace
      // shows up as a bare title and the comparison catches it.
      if (w.folderId && snapshot->folders)
        for (const auto& f : *snapshot->folders)
          if (f.id == *w.folderId) entry += "/" + f.name;
      out.push_back(entry);
    }
    return out;
  }

  // Searches depth first through submenus, so "Purple" or a folder's name is found without knowing
  // which submenu holds it. The first match wins, and a null result means the entry is absent,
  // which the tests treat differently from one that is disabled.
  QAction* item(QMenu* menu, const QString& text) {
    for (auto* action : menu->actions()) {
      // Menu texts can carry a shortcut after a tab; only the part before it is compared.
      if (action->text().section('\t', 0, 0) == text) return action;
      if (action->menu())
        if (auto* inner = item(action->menu(), text)) return inner;
    }
    return nullptr;
  }

  // Matches the whole label and returns null when no button has it. Most callers click the result
  // directly, so a changed label shows up as a crash in the test.
  static QAbstractButton* button(QMessageBox* alert, const QString& text) {
    for (auto* b : alert->buttons())
      if (b->text() == text) return b;
    return nullptr;
  }

  // Sends the key straight to the given widget, whatever has the focus, and then lets the effects
  // settle. A widget the key closes, such as the rename field, must not be used afterwards.
  void key(QWidget* target, int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(target, static_cast<Qt::Key>(code), modifiers);
    pump();
  }

  // Declaration order counts: the view is built on the three members before it, and members are
  // destroyed in reverse.
  RecordingWindowModel model;
  ModelSignals modelSignals;
  // Belongs to the fixture and not to the view, so a setting stored by one view is there for the
  // next one makeView() creates.
  MemorySettings defaults;
  std::unique_ptr<SidebarView> view;
  // A second name for the fixture's temporary directory, for use where a parameter or local called
  // folder hides it.
  pellmoor::testing::TemporaryFolder& folder_ = folder;
  int beeps = 0;
};

// Runs each query and scope against the same four workspaces, then changes statuses to reach the
// empty state, and last checks that the chosen scope is stored.
TEST_F(SidebarTest, SearchAndScopesChooseTheRows) {
  add("Café Backend", {AgentStatus::running});
  add("fix api", {AgentStatus::waitingInput});
  add("docs", {AgentStatus::done});
  add("broken", {AgentStatus::error});
  struct Case {
    QString query;
    WorkspaceScope scope;
    std::vector<std::string> rows;
  };
  // Blanks count as no query. "cafe b" finds "Café Backend", so case and accents are ignored, and
  // "api fix" finds "fix api", so word order does not matter. A pane waiting for input belongs to
  // both narrower scopes, an error only to needsMe, a finished one to neither.
  const Case cases[] = {
      {"", WorkspaceScope::all, {"Café Backend", "fix api", "docs", "broken"}},
      {"   ", WorkspaceScope::all, {"Café Backend", "fix api", "docs", "broken"}},
      {"cafe b", WorkspaceScope::all, {"Café Backend"}},
      {"api fix", WorkspaceScope::all, {"fix api"}},
      {"zzz", WorkspaceScope::all, {"No matching workspaces"}},
      {"", WorkspaceScope::needsMe, {"fix api", "broken"}},
      {"", WorkspaceScope::running, {"Café Backend", "fix api"}},
      {"docs", WorkspaceScope::needsMe, {"No matching workspaces"}},
      {"docs", WorkspaceScope::running, {"No matching workspaces"}},
  };
  for (const auto& c : cases) {
    view->setQuery(c.query);
    view->setScope(c.scope);
    EXPECT_THAT(shown(), ElementsAreArray(c.rows)) << c.query.toStdString();
  }

  // Nothing waiting: the calm text, only without a query.
  view->setQuery("");
  // These two were the whole needsMe list. With one done and the other idle the scope is empty,
  // and without a query the text is the calm one rather than "No matching workspaces".
  setStatus(named("fix api").layout.leafIds()[0], AgentStatus::done);
  setStatus(named("broken").layout.leafIds()[0], AgentStatus::idle);
  view->setScope(WorkspaceScope::needsMe);
  EXPECT_THAT(shown(), ElementsAre("Nothing needs you right now"));
  view->setScope(WorkspaceScope::running);
  EXPECT_THAT(shown(), ElementsAre("Café Backend"));

  // The chips are exclusive and stored; the scope survives a new sidebar.
  view->scopeChips()[1]->click();
  pump();
  // Chip 1 stands for needsMe. A click has to do three things: set the scope, uncheck the other
  // chips and write the name to the settings.
  EXPECT_EQ(view->scope(), WorkspaceScope::needsMe);
  EXPECT_TRUE(view->scopeChips()[1]->isChecked());
  EXPECT_FALSE(view->scopeChips()[2]->isChecked());
  EXPECT_EQ(defaults.string(sidebarScopeKey), "needsMe");
  // A new view on the same settings object, which is what a restart looks like to the sidebar.
  makeView();
  EXPECT_EQ(view->scope(), WorkspaceScope::needsMe);
  EXPECT_TRUE(view->scopeChips()[1]->isChecked());
  // A stored word that names no scope must not leave the sidebar without one; it falls back to
  // all.
  defaults.setString(std::string(sidebarScopeKey), "sideways");
  makeView();
  EXPECT_EQ(view->scope(), WorkspaceScope::all);
}

TEST_F(SidebarTest, SearchKeysSubmitClearAndLeave) {
  const auto first = add("api one");
  const auto second = add("api two");
  add("other");
  // Starts with nothing selected, so the selection seen after Return can only come from the
  // search.
  manager->setSelectedWorkspaceId(std::nullopt);
  auto* field = view->searchField();
  view->focusSearch();
  pump();
  ASSERT_TRUE(field->hasFocus());

  // Return: the first of two equal matches, the query emptied, the focus gone.
  QTest::keyClicks(field, "api");
  pump();
  EXPECT_THAT(shown(), ElementsAre("api one", "api two"));
  EXPECT_TRUE(view->clearButton()->isVisibleTo(view.get()));
  key(field, Qt::Key_Return);
  EXPECT_EQ(manager->selectedWorkspaceId(), first.id);
  EXPECT_EQ(field->text(), "");
  EXPECT_FALSE(field->hasFocus());
  EXPECT_EQ(beeps, 0);

  // No match: a beep and nothing else.
  view->focusSearch();
  QTest::keyClicks(field, "nothing");
  key(field, Qt::Key_Return);
  EXPECT_EQ(beeps, 1);
  EXPECT_EQ(field->text(), "nothing");
  // The selection from the first search is still there: a failed search must not move it.
  EXPECT_EQ(manager->selectedWorkspaceId(), first.id);

  // The clear button keeps the focus; Escape clears and leaves, handing the keys back.
  view->clearButton()->click();
  pump();
  EXPECT_EQ(field->text(), "");
  EXPECT_TRUE(field->hasFocus());
  int left = 0;
  // Connected only now, after the Return and the clear button, so the count of one below belongs
  // to Escape alone.
  view->searchLeft.connect([&] { ++left; });
  QTest::keyClicks(field, "two");
  key(field, Qt::Key_Escape);
  EXPECT_EQ(field->text(), "");
  EXPECT_FALSE(field->hasFocus());
  EXPECT_EQ(left, 1);

  // Down enters the list on its first row and selects it.
  view->focusSearch();
  // "two" leaves only "api two" in the list. The first row is therefore the second workspace,
  // which differs from the one selected so far, so the check below cannot pass by accident.
  QTest::keyClicks(field, "two");
  key(field, Qt::Key_Down);
  EXPECT_TRUE(view->list()->hasFocus());
  EXPECT_EQ(manager->selectedWorkspaceId(), second.id);
}

// Checks the order of the sections, the counts on a folder header, and what the header still tells
// about rows hidden by a collapse.
TEST_F(SidebarTest, SectionsShowFoldersCollapsedFoldersAndTheDivider) {
  const auto client = folderNamed("Client work", ossel::WorkspaceColor::teal);
  const auto empty = folderNamed("Empty");
  add("pinned", {AgentStatus::idle}, true);
  add("loose");
  add("c1", {AgentStatus::waitingPermission}, false, client);
  add("c2", {AgentStatus::waitingInput}, false, client);
  add("c3", {AgentStatus::running}, false, client);
  EXPECT_THAT(shown(),
              ElementsAre("pinned", "[Client work]", "c1", "c2", "c3", "[Empty]", "---", "loose"));
  // The model is held by reference and stays current, while the header below is a copy. Row
  // numbers shift with each change, so they are asked for again by folder id every time.
  const auto& rows = view->rows();
  const auto header = rows.row(*rows.rowOfFolder(client));
  EXPECT_EQ(header.memberCount, 3);
  // Waiting for permission and waiting for input both count as needing the user; the running c3
  // does not, hence 2 of 3.
  EXPECT_EQ(header.needYou, 2);
  EXPECT_EQ(rows.data(rows.index(*rows.rowOfFolder(empty)), Qt::AccessibleTextRole).toString(),
            "Empty folder, 0 workspaces");

  // A click on the header collapses the folder: its rows go, the header says so.
  auto* list = view->list();
  // visualRect is in viewport coordinates, so the click goes to the viewport and not to the list
  // itself.
  const QPoint centre = list->visualRect(rows.index(*rows.rowOfFolder(client))).center();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
  pump();
  EXPECT_TRUE(manager->collapsedFolderIds().contains(client));
  EXPECT_THAT(shown(), ElementsAre("pinned", "[Client work]", "[Empty]", "---", "loose"));
  EXPECT_EQ(rows.data(rows.index(*rows.rowOfFolder(client)), Qt::AccessibleTextRole).toString(),
            "Client work folder, 3 workspaces, collapsed");
  EXPECT_FALSE(rows.row(*rows.rowOfFolder(client)).hasUnread);
  // c2 has no row while its folder is collapsed. The header has to carry the unread mark for it,
  // or the user would not see it.
  manager->applyWorkspaceAction({ossel::WorkspaceCommand::MarkUnread{true}}, named("c2").id);
  pump();
  EXPECT_TRUE(rows.row(*rows.rowOfFolder(client)).hasUnread);

  // Every workspace in a folder or pinned: no divider.
  manager->applyWorkspaceAction({ossel::WorkspaceCommand::Pin{true}}, named("loose").id);
  // Pinning "loose" moves it up behind "pinned". With no loose workspace left, the divider has
  // nothing to separate and goes away.
  EXPECT_THAT(shown(), ElementsAre("pinned", "loose", "[Client work]", "[Empty]"));
}

// Collapsing and expanding touch only the folder's rows; the list must still be the one a
// fresh build gives, also when another change lands in the same turn or a search filters.
TEST_F(SidebarTest, CollapsingLeavesTheRowsAFreshBuildGives) {
  const auto client = folderNamed("Client work", ossel::WorkspaceColor::teal);
  const auto home = folderNamed("Home");
  const auto empty = folderNamed("Empty");
  add("pinned", {AgentStatus::idle}, true);
  add("c1", {AgentStatus::waitingPermission, AgentStatus::running}, false, client);
  add("h1", {AgentStatus::idle}, false, home);
  add("c2", {AgentStatus::running}, false, client);
  add("loose");
  // Compares the rows the model has patched step by step with rows built from scratch for the same
  // query and scope. Any row left over, lost or outdated by a partial update makes the two lists
  // differ.
  const auto matchesFreshBuild = [&] {
    pump();
    const auto& model = view->rows();
    EXPECT_TRUE(model.rows() == sidebarRows(*manager, model.query(), model.scope()));
  };

  manager->setFolderCollapsed(true, client);
  // Both collapses fall into one turn, and this folder has no rows to remove, which must not take
  // away a neighbour's.
  manager->setFolderCollapsed(true, empty);
  matchesFreshBuild();
  EXPECT_THAT(shown(),
              ElementsAre("pinned", "[Client work]", "[Home]", "h1", "[Empty]", "---", "loose"));
  manager->setFolderCollapsed(false, client);
  matchesFreshBuild();
  EXPECT_THAT(shown(), ElementsAre("pinned", "[Client work]", "c1", "c2", "[Home]", "h1", "[Empty]",
                                   "---", "loose"));

  // A rename and a collapse in one turn; then a rename of a row below a collapsed folder.
  manager->setFolderCollapsed(true, home);
  // No events run between the collapse and this rename, so the model has to handle both changes in
  // a single update.
  manager->renameWorkspace(named("c2").id, "c2 renamed");
  matchesFreshBuild();
  // "loose" sits below the collapsed folder, so its row number has moved up. An update that still
  // counted the hidden rows would touch the wrong row.
  manager->renameWorkspace(named("loose").id, "loose renamed");
  matchesFreshBuild();
  EXPECT_THAT(shown(), ElementsAre("pinned", "[Client work]", "c1", "c2 renamed", "[Home]",
                                   "[Empty]", "---", "loose renamed"));

  // While a search filters, folders come and go underneath and show once it is cleared.
  view->setQuery("c");
  // The collapse happens under a filter, where the model cannot simply drop the rows from the full
  // list. It has to show once the query is cleared.
  manager->setFolderCollapsed(true, client);
  matchesFreshBuild();
  view->setQuery("");
  matchesFreshBuild();
  EXPECT_THAT(shown(),
              ElementsAre("pinned", "[Client work]", "[Home]", "[Empty]", "---", "loose renamed"));
}

// Renames, status changes, additions and moves must reach the list as small changes. A model reset
// would invalidate the view's persistent indexes.
TEST_F(SidebarTest, RowsChangeInPlace) {
  const auto a = add("a");
  add("b");
  auto* list = view->list();
  // Points at "b" in row 1. Qt keeps such an index on its item through inserts and moves but
  // invalidates it on a reset. After "c" goes to the top, the index must say row 2.
  const QPersistentModelIndex kept(view->rows().index(1));
  int resets = 0;
  QObject::connect(&view->rows(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  manager->renameWorkspace(named("b").id, "b renamed");
  setStatus(a.layout.leafIds()[0], AgentStatus::running);
  add("c");
  manager->applyWorkspaceAction({ossel::WorkspaceCommand::Move{ossel::WorkspaceMove::top}},
                                named("c").id);
  EXPECT_THAT(shown(), ElementsAre("c", "a", "b renamed"));
  EXPECT_EQ(resets, 0);
  EXPECT_TRUE(kept.isValid());
  EXPECT_EQ(kept.row(), 2) << "the row follows its workspace";
  EXPECT_EQ(view->rows().row(1).status, AgentStatus::running);
  EXPECT_GT(list->visualRect(view->rows().index(2)).top(), 0);
}

// A change tells the list about the rows it touches and no others: a rename one changed row,
// a move far down the list one moved row (the shortcut hints of the first rows are unchanged).
TEST_F(SidebarTest, ChangesTellOnlyTheRowsTheyTouch) {
  for (int i = 0; i < 30; ++i) add("w" + std::to_string(i));
  // The counters are connected after the thirty rows exist, so building the list is not counted.
  int changed = 0, structural = 0;
  QObject::connect(&view->rows(), &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& first, const QModelIndex& last) {
                     // One signal can cover a range, so rows are counted and not signals: first 3
                     // and last 5 would add 3.
                     changed += last.row() - first.row() + 1;
                   });
  // Here the signals themselves are counted. A move reported as a removal and an insertion would
  // count 2 and fail the check for 1.
  const auto count = [&] { ++structural; };
  QObject::connect(&view->rows(), &QAbstractItemModel::rowsMoved, count);
  QObject::connect(&view->rows(), &QAbstractItemModel::rowsInserted, count);
  QObject::connect(&view->rows(), &QAbstractItemModel::rowsRemoved, count);
  manager->renameWorkspace(named("w20").id, "w20 renamed");
  pump();
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(structural, 0);
  changed = 0;
  // Drops w25 in front of w12, so it takes index 12 and the rows between move down by one.
  manager->moveWorkspace(named("w25").id, named("w12").id);
  pump();
  EXPECT_EQ(structural, 1);
  EXPECT_LE(changed, 1);
  EXPECT_EQ(shown()[12], "w25");
}

// A title can come from outside and hold a direction override or a line break. The display drops
// the override and turns the break into a space, for the eye and for screen readers alike.
TEST_F(SidebarTest, OutsideTitlesShowInOneLineInTheirOwnOrder) {
  add("plain");
  add("\u202Eexe.txt evil\nsecond line");
  const QString shown = "exe.txt evil second line";
  const auto index = view->rows().index(1);
  EXPECT_EQ(index.data(Qt::DisplayRole).toString(), shown);
  EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString(), shown);
  // A line break that got through would make the row taller than its plain neighbour.
  EXPECT_EQ(view->list()->visualRect(index).height(),
            view->list()->visualRect(view->rows().index(0)).height());
  EXPECT_EQ(named("\u202Eexe.txt evil\nsecond line").title, "\u202Eexe.txt evil\nsecond line")
      << "the title itself is kept as given";
}

// Runs a table of drops through the same entry points the widgets offer, checks the saved order,
// and then covers the filtered list, the drag data and events from elsewhere.
TEST_F(SidebarTest, DropsReorderAndMoveBetweenFolders) {
  const auto f = folderNamed("F");
  const auto g = folderNamed("G");
  add("P1", {AgentStatus::idle}, true);
  add("P2", {AgentStatus::idle}, true);
  add("F1", {AgentStatus::idle}, false, f);
  add("F2", {AgentStatus::idle}, false, f);
  add("G1", {AgentStatus::idle}, false, g);
  add("L1");
  add("L2");
  // A copy of the starting order P1, P2, F1/F, F2/F, G1/G, L1, L2, which each case is reset to.
  const auto baseline = manager->workspaces();
  auto* list = view->list();
  const auto& rows = view->rows();
  auto id = [&](const std::string& title) { return named(title).id; };

  struct Case {
    const char* name;
    std::vector<std::string> dragged;
    std::string target; // a title, "[F]" for a header, "Agents" for the title
    bool accepted;
    std::vector<std::string> saved;
  };
  // A workspace dropped on a row lands in front of it and takes its folder, but keeps its pinned
  // state, and pinned ones lead their section. P1 dropped on L1 comes after P2 in the order yet
  // stays pinned, so the result starts P2, P1. On a header, L1 goes last in the folder while the
  // pinned P1 goes first.
  const Case cases[] = {
      {"unpinned loose onto a pinned row stays unpinned",
       {"L2"},
       "P1",
       true,
       {"P1", "P2", "F1/F", "F2/F", "G1/G", "L2", "L1"}},
      {"pinned onto an unpinned row stays pinned",
       {"P1"},
       "L1",
       true,
       {"P2", "P1", "F1/F", "F2/F", "G1/G", "L1", "L2"}},
      {"from one folder onto a row of another",
       {"F2"},
       "G1",
       true,
       {"P1", "P2", "F1/F", "F2/G", "G1/G", "L1", "L2"}},
      {"a loose row onto a folder row joins the folder",
       {"L1"},
       "F1",
       true,
       {"P1", "P2", "L1/F", "F1/F", "F2/F", "G1/G", "L2"}},
      {"onto itself is refused", {"F1"}, "F1", false, {}},
      {"two ids in drop order",
       {"L2", "L1"},
       "F2",
       true,
       {"P1", "P2", "F1/F", "L2/F", "L1/F", "F2/F", "G1/G"}},
      {"onto a header: last of the folder, pinned first",
       {"L1", "P1"},
       "[G]",
       true,
       {"P2", "F1/F", "F2/F", "P1/G", "G1/G", "L1/G", "L2"}},
      {"the title takes it out of its folder",
       {"F1"},
       "Agents",
       true,
       {"P1", "P2", "F2/F", "G1/G", "L1", "L2", "F1"}},
      {"a loose workspace on the title changes nothing",
       {"L1"},
       "Agents",
       true,
       {"P1", "P2", "F1/F", "F2/F", "G1/G", "L1", "L2"}},
  };
  for (const auto& c : cases) {
    manager->setWorkspaces(baseline);
    // Writes the baseline out as well. A refused drop saves nothing, so without this the file
    // could still hold the previous case's result.
    manager->save();
    pump();
    std::vector<Uuid> ids;
    // Keeps the order of the drag, because two workspaces dropped together must land in that
    // order: L2, L1 and not L1, L2.
    for (const auto& title : c.dragged) ids.push_back(id(title));
    bool accepted = false;
    // The target's spelling picks the route: the title, a folder header in brackets, or the row of
    // a workspace. The ids handed over are the same for all three.
    if (c.target == "Agents") {
      accepted = view->takeOutOfFolder(ids);
    } else if (c.target[0] == '[') {
      accepted = list->dropOnRow(*rows.rowOfFolder(c.target == "[F]" ? f : g), ids);
    } else {
      accepted = list->dropOnRow(*rows.rowOfWorkspace(id(c.target)), ids);
    }
    pump();
    EXPECT_EQ(accepted, c.accepted) << c.name;
    // A refused drop has to leave the file at the baseline, so that order is compared instead of
    // the case's own list.
    EXPECT_THAT(saved(),
                ElementsAreArray(c.accepted ? c.saved
                                            : std::vector<std::string>{"P1", "P2", "F1/F", "F2/F",
                                                                       "G1/G", "L1", "L2"}))
        << c.name;
  }

  // Rows of the filtered list drag but take no drops.
  manager->setWorkspaces(baseline);
  view->setQuery("L");
  pump();
  // Both rows are on screen and the same drop would work unfiltered. In a filtered list the
  // neighbours are not the real ones, so a position there says nothing about the full order.
  EXPECT_FALSE(list->dropOnRow(*rows.rowOfWorkspace(id("L1")), {id("L2")}));
  view->setQuery("");
  pump();

  // The drag carries our type with upper-case ids and the first id as text.
  std::unique_ptr<QMimeData> data(workspaceDragData({id("L1"), id("L2")}));
  // Other programs that accept plain text get one id; the full list, one id per line, is only
  // under our own type.
  EXPECT_EQ(data->text().toStdString(), id("L1").toString());
  EXPECT_EQ(data->data(workspaceIdsMimeType).toStdString(),
            id("L1").toString() + "\n" + id("L2").toString());
  EXPECT_THAT(ownDroppedIds(data.get(), list), ElementsAre(id("L1"), id("L2")));
  EXPECT_TRUE(ownDroppedIds(data.get(), nullptr).empty()) << "a drag from another program";

  // Events on the real viewport and title: text from elsewhere, and even our type without a
  // source of ours, is refused and changes nothing.
  const auto before = saved();
  QMimeData outside;
  outside.setText(QString::fromStdString(id("L2").toString()));
  // Even a well-formed list of ids under our type must not count, because anybody can put it on a
  // drag. Only the source widget decides.
  outside.setData(workspaceIdsMimeType, QByteArray::fromStdString(id("L2").toString()));
  const QPoint onRow = list->visualRect(rows.index(*rows.rowOfWorkspace(id("P1")))).center();
  for (QWidget* target : {list->viewport(), static_cast<QWidget*>(view->title())}) {
    const QPoint at = target == list->viewport() ? onRow : target->rect().center();
    // These events are built by hand with no QDrag running, so their source is null, just as for a
    // drag from another program. Enter, move and drop are sent separately because each handler has
    // to refuse on its own.
    QDragEnterEvent enter(at, Qt::MoveAction, &outside, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    EXPECT_FALSE(enter.isAccepted());
    QDragMoveEvent move(at, Qt::MoveAction, &outside, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    EXPECT_FALSE(move.isAccepted());
    QDropEvent drop(QPointF(at), Qt::MoveAction, &outside, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    EXPECT_FALSE(drop.isAccepted());
  }
  pump();
  EXPECT_EQ(saved(), before);
  // No row may stay marked as the drop target after the refused drag.
  EXPECT_FALSE(list->dropTargetRow());
}

TEST_F(SidebarTest, WorkspaceMenuActsOnTheModelAndTheFile) {
  const auto f = folderNamed("Team");
  add("first");
  add("middle");
  add("last");
  // Builds a new menu for each call, because enabled and checked states are those of the moment
  // the menu was made.
  auto menuFor = [&](const std::string& title) {
    auto* menu = view->makeWorkspaceMenu(named(title), view.get());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    return std::unique_ptr<QMenu>(menu);
  };
  auto trigger = [&](const std::string& title, const QString& text) {
    auto menu = menuFor(title);
    auto* action = item(menu.get(), text);
    // Reports an absent entry by name and skips the click, so the test goes on instead of
    // dereferencing null.
    EXPECT_TRUE(action) << text.toStdString();
    if (action) action->trigger();
    pump();
  };

  {
    // For the first of three loose workspaces, entries that need something above are disabled,
    // while folder and worktree entries that do not apply are left out altogether.
    auto menu = menuFor("first");
    EXPECT_EQ(item(menu.get(), "Pin Workspace")->isEnabled(), true);
    EXPECT_FALSE(item(menu.get(), "Move Up")->isEnabled());
    EXPECT_FALSE(item(menu.get(), "Move to Top")->isEnabled());
    EXPECT_TRUE(item(menu.get(), "Move Down")->isEnabled());
    EXPECT_FALSE(item(menu.get(), "Close Workspaces Above")->isEnabled());
    EXPECT_TRUE(item(menu.get(), "Close Workspaces Below")->isEnabled());
    EXPECT_TRUE(item(menu.get(), "None")->isChecked());
    EXPECT_FALSE(item(menu.get(), "Remove from Folder"));
    EXPECT_FALSE(item(menu.get(), "Show Worktree in Files"));
    EXPECT_FALSE(item(menu.get(), "Remove Worktree…"));
    EXPECT_FALSE(item(menu.get(), "Show Changes…")->isEnabled()) << "no changes sheet yet";
    EXPECT_FALSE(item(menu.get(), "Mark Workspace as Read")->isEnabled());
    EXPECT_TRUE(item(menu.get(), "Mark Workspace as Unread")->isEnabled());
  }

  trigger("last", "Move to Top");
  EXPECT_THAT(saved(), ElementsAre("last", "first", "middle"));
  trigger("middle", "Pin Workspace");
  EXPECT_THAT(saved(), ElementsAre("middle", "last", "first"));
  EXPECT_TRUE(named("middle").isPinned);
  // The temporary menu lives until the end of the full expression, long enough to read the
  // action's text. Keeping the action in a variable would leave it dangling.
  EXPECT_EQ(item(menuFor("middle").get(), "Unpin Workspace")->text(), "Unpin Workspace");
  trigger("first", "Purple");
  EXPECT_EQ(named("first").color, ossel::WorkspaceColor::purple);
  EXPECT_TRUE(item(menuFor("first").get(), "Purple")->isChecked());
  EXPECT_FALSE(item(menuFor("first").get(), "None")->isChecked());
  trigger("first", "Team");
  // Joining a folder also moves the workspace: the folder's section comes before the loose rows,
  // so "first" passes "last".
  EXPECT_THAT(saved(), ElementsAre("middle", "first/Team", "last"));
  EXPECT_TRUE(item(menuFor("first").get(), "Team")->isChecked());
  trigger("first", "Remove from Folder");
  EXPECT_EQ(named("first").folderId, std::nullopt);
  trigger("last", "Mark Workspace as Unread");
  EXPECT_TRUE(named("last").isUnread);
  trigger("last", "Mark Workspace as Read");
  EXPECT_FALSE(named("last").isUnread);

  // Rename from the menu opens the row's field.
  trigger("last", "Rename Workspace…");
  EXPECT_EQ(view->list()->renamingWorkspace(), named("last").id);
  view->list()->renameEditor()->setText("renamed");
  key(view->list()->renameEditor(), Qt::Key_Return);
  // "first" comes last here since leaving its folder put it at the end of the loose workspaces.
  EXPECT_THAT(saved(), ElementsAre("middle", "renamed", "first"));

  // The only workspace: nothing to move or close around it.
  trigger("first", "Close Other Workspaces");
  // Closing the others includes the pinned one; both end up among the recently closed.
  EXPECT_THAT(saved(), ElementsAre("first"));
  EXPECT_EQ(manager->recentlyClosed().size(), 2u);
  {
    auto menu = menuFor("first");
    for (const char* text : {"Close Other Workspaces", "Close Workspaces Below",
                             "Close Workspaces Above", "Move Up", "Move Down", "Move to Top"})
      EXPECT_FALSE(item(menu.get(), text)->isEnabled()) << text;
  }
  (void)f;

  // Show Changes once the sheet is there.
  RootWindow::registerSheet(Sheet::changes, [](QWidget* parent) { return new QDialog(parent); });
  trigger("first", "Show Changes…");
  // The entry only sets the workspace id on the model. Opening the sheet is the root window's
  // part, and there is none in this test.
  EXPECT_EQ(model.changesWorkspaceId(), named("first").id);
  // The registration is static and would leak into later tests, where "Show Changes…" is expected
  // to be disabled.
  RootWindow::registerSheet(Sheet::changes, nullptr);
}

// Follows folders through their menu and the shared prompt: move, rename, create from a workspace,
// cancel, and both ways of deleting.
TEST_F(SidebarTest, FolderMenuAndPrompt) {
  const auto a = folderNamed("A");
  const auto b = folderNamed("B", ossel::WorkspaceColor::red);
  add("one");
  add("two", {AgentStatus::idle}, false, a);
  // Looks the folder up afresh and returns a copy, so a menu is built from its current name. An
  // unknown id gives a default folder, whose name would fail the comparison.
  auto folder = [&](const Uuid& id) {
    for (const auto& f : manager->folders())
      if (f.id == id) return f;
    return ossel::WorkspaceFolder();
  };
  {
    std::unique_ptr<QMenu> first(view->makeFolderMenu(folder(a), view.get()));
    EXPECT_FALSE(item(first.get(), "Move Folder Up")->isEnabled());
    EXPECT_TRUE(item(first.get(), "Move Folder Down")->isEnabled());
    EXPECT_TRUE(item(first.get(), "None")->isChecked());
    std::unique_ptr<QMenu> last(view->makeFolderMenu(folder(b), view.get()));
    EXPECT_TRUE(item(last.get(), "Move Folder Up")->isEnabled());
    EXPECT_FALSE(item(last.get(), "Move Folder Down")->isEnabled());
    EXPECT_TRUE(item(last.get(), "Red")->isChecked());
    item(last.get(), "Move Folder Up")->trigger();
    pump();
  }
  // B has gone up past A, so the order is now B, A; new folders are appended behind them.
  EXPECT_EQ(manager->folders().front().id, b);

  // Rename: the prompt holds the current name; Return presses Rename.
  {
    std::unique_ptr<QMenu> menu(view->makeFolderMenu(folder(a), view.get()));
    item(menu.get(), "Rename Folder…")->trigger();
  }
  pump();
  // The menu that asked for the prompt is already destroyed here, so the prompt must not depend on
  // it.
  ASSERT_TRUE(view->folderPrompt());
  EXPECT_EQ(view->folderPrompt()->windowTitle(), "Rename Folder");
  EXPECT_EQ(view->folderPromptField()->text(), "A");
  EXPECT_EQ(view->folderPrompt()->findChild<QPushButton*>("confirm")->text(), "Rename");
  view->folderPromptField()->setText("Renamed");
  key(view->folderPromptField(), Qt::Key_Return);
  EXPECT_FALSE(view->folderPrompt());
  EXPECT_EQ(folder(a).name, "Renamed");

  // New Folder from a row's menu: the workspace goes into it; blanks create nothing.
  {
    std::unique_ptr<QMenu> menu(view->makeWorkspaceMenu(named("one"), view.get()));
    item(menu.get(), "New Folder…")->trigger();
  }
  pump();
  EXPECT_EQ(view->folderPrompt()->windowTitle(), "New Folder");
  EXPECT_EQ(view->folderPromptField()->text(), "");
  EXPECT_EQ(view->folderPrompt()->findChild<QPushButton*>("confirm")->text(), "Create");
  view->folderPromptField()->setText("   ");
  key(view->folderPromptField(), Qt::Key_Return);
  // A blank name ends without a folder, and the workspace that was to go into it stays loose.
  EXPECT_EQ(manager->folders().size(), 2u);
  EXPECT_EQ(named("one").folderId, std::nullopt);
  {
    std::unique_ptr<QMenu> menu(view->makeWorkspaceMenu(named("one"), view.get()));
    item(menu.get(), "New Folder…")->trigger();
  }
  pump();
  view->folderPromptField()->setText(QString(50, 'x'));
  view->folderPrompt()->findChild<QPushButton*>("confirm")->click();
  pump();
  ASSERT_EQ(manager->folders().size(), 3u);
  // Names are cut to 40 characters: 50 typed, 40 kept.
  EXPECT_EQ(manager->folders().back().name, std::string(40, 'x'));
  EXPECT_EQ(named("one").folderId, manager->folders().back().id);

  // Cancel leaves everything; the header's menu deletes and keeps or closes the workspaces.
  view->openFolderPrompt({FolderPrompt::Create{}});
  view->folderPromptField()->setText("never");
  view->folderPrompt()->findChild<QPushButton*>("cancel")->click();
  pump();
  EXPECT_EQ(manager->folders().size(), 3u);
  {
    std::unique_ptr<QMenu> menu(view->makeFolderMenu(folder(a), view.get()));
    item(menu.get(), "Delete Folder (Keep Workspaces)")->trigger();
  }
  pump();
  EXPECT_EQ(named("two").folderId, std::nullopt);
  {
    // The last folder is now the one named with the x's, which holds only "one". Closing its
    // workspaces must therefore leave "two", freed from its own folder just before.
    std::unique_ptr<QMenu> menu(view->makeFolderMenu(manager->folders().back(), view.get()));
    item(menu.get(), "Delete Folder and Close Its Workspaces")->trigger();
  }
  pump();
  EXPECT_THAT(saved(), ElementsAre("two"));
}

TEST_F(SidebarTest, RenameStartsCommitsAndCancels) {
  add("alpha");
  add("beta");
  auto* list = view->list();
  auto& rows = view->rows();
  // Aims at the title's rectangle and not at the middle of the row, since the double click is
  // meant for the title.
  auto titleOf = [&](const std::string& title) {
    return list->titleRect(*rows.rowOfWorkspace(named(title).id)).center();
  };

  // Double click on the title; Return commits.
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, titleOf("alpha"));
  pump();
  ASSERT_TRUE(list->renameEditor());
  EXPECT_EQ(list->renameEditor()->text(), "alpha");
  list->renameEditor()->setText("  spaced out  ");
  key(list->renameEditor(), Qt::Key_Return);
  // The lookup is by exact title, so finding it already proves that the outer blanks were trimmed.
  EXPECT_EQ(named("spaced out").title, "spaced out");
  EXPECT_FALSE(list->renamingWorkspace());

  // F2 on the current row; Escape cancels, and a click elsewhere afterwards changes nothing.
  list->setFocus();
  list->setCurrentIndex(rows.index(*rows.rowOfWorkspace(named("beta").id)));
  key(list, Qt::Key_F2);
  ASSERT_TRUE(list->renameEditor());
  list->renameEditor()->setText("never");
  key(list->renameEditor(), Qt::Key_Escape);
  // Losing the focus normally commits the draft. After Escape nothing may be left to commit, or
  // "never" would become the title.
  view->searchField()->setFocus();
  pump();
  EXPECT_EQ(named("beta").title, "beta");

  // A request for another id opens only that row; focus loss commits; blanks and 70
  // characters follow the manager's rules.
  view->renameWorkspace(named("beta").id);
  pump();
  EXPECT_EQ(list->renamingWorkspace(), named("beta").id);
  list->renameEditor()->setText(QString(70, 'n'));
  view->searchField()->setFocus();
  pump();
  // Read by position because the title has just changed. 70 characters were typed and 60 are kept.
  EXPECT_EQ(manager->workspaces()[1].title, std::string(60, 'n'));
  view->renameWorkspace(named("spaced out").id);
  pump();
  list->renameEditor()->setText("   ");
  key(list->renameEditor(), Qt::Key_Return);
  // A blank draft leaves the old title in place rather than clearing it.
  EXPECT_EQ(manager->workspaces()[0].title, "spaced out");
  // An id without a row must not open a field, nor one on some other row.
  view->renameWorkspace(Uuid::random());
  pump();
  EXPECT_FALSE(list->renamingWorkspace());

  // A status change while the field is open keeps the draft.
  view->renameWorkspace(named("spaced out").id);
  pump();
  list->renameEditor()->setText("draft");
  // The status change updates the very row being edited. An update that rebuilt the editor would
  // lose the typed text.
  setStatus(manager->workspaces()[0].layout.leafIds()[0], AgentStatus::running);
  pump();
  ASSERT_TRUE(list->renameEditor());
  EXPECT_EQ(list->renameEditor()->text(), "draft");
  key(list->renameEditor(), Qt::Key_Escape);
}

// The rows are [F], two, divider, one, three. The table walks them with one key per step and
// compares the current row, the selected workspace and the folder's state after each.
TEST_F(SidebarTest, KeysWalkRowsAndHeaders) {
  const auto f = folderNamed("F");
  add("one");
  add("two", {AgentStatus::idle}, false, f);
  add("three");
  auto* list = view->list();
  auto& rows = view->rows();
  list->setFocus();
  list->setCurrentIndex(QModelIndex());
  struct Step {
    int key;
    std::string current;  // a title or "[F]"
    std::string selected; // the selected workspace's title
    bool collapsed;
  };
  // Reaching a header makes it current but keeps the selection, so going up from "two" still has
  // "two" selected, even once the folder is collapsed. Down from the collapsed header skips the
  // divider and lands on "one". Left and Right collapse and expand, Space and Return toggle, and
  // Up on the top row stays put.
  const Step steps[] = {
      {Qt::Key_Down, "[F]", "", false},      {Qt::Key_Down, "two", "two", false},
      {Qt::Key_Up, "[F]", "two", false},     {Qt::Key_Left, "[F]", "two", true},
      {Qt::Key_Down, "one", "one", true},    {Qt::Key_Up, "[F]", "one", true},
      {Qt::Key_Right, "[F]", "one", false},  {Qt::Key_Space, "[F]", "one", true},
      {Qt::Key_Return, "[F]", "one", false}, {Qt::Key_Up, "[F]", "one", false},
  };
  manager->setSelectedWorkspaceId(std::nullopt);
  int n = 0;
  for (const auto& s : steps) {
    key(list, s.key);
    const auto at = list->currentIndex();
    // Stops here on an invalid index, because its row number is -1 and would be read from the
    // model next.
    ASSERT_TRUE(at.isValid()) << n;
    const auto& row = rows.row(at.row());
    EXPECT_EQ(row.kind == SidebarRowKind::folder ? "[" + row.folder.name + "]"
                                                 : row.workspace.title,
              s.current)
        << n;
    const auto selected = manager->selectedWorkspace();
    EXPECT_EQ(selected ? selected->title : "", s.selected) << n;
    EXPECT_EQ(manager->collapsedFolderIds().contains(f), s.collapsed) << n;
    ++n;
  }
}

TEST_F(SidebarTest, FooterCountsAndClosesFinishedWorkspaces) {
  EXPECT_EQ(view->runningLabel()->text(), "0");
  EXPECT_EQ(view->waitingLabel()->text(), "0");
  EXPECT_EQ(view->panesLabel()->text(), "0 panes");
  const Workspace single = add("single");
  pump();
  EXPECT_EQ(view->panesLabel()->text(), "1 pane");
  manager->closeWorkspace(single.id);
  pump();
  EXPECT_FALSE(view->doneButton()->isVisibleTo(view.get()));
  // Called directly since the button is hidden when nothing is finished; the command itself has to
  // cope with that state.
  view->confirmCloseFinishedWorkspaces();
  EXPECT_EQ(beeps, 1) << "nothing finished: a beep";
  EXPECT_FALSE(view->alert());

  // One workspace with two panes. The footer counts panes, so this single row gives 1 running and
  // 1 waiting.
  add("busy", {AgentStatus::running, AgentStatus::waitingPermission});
  add("pinned done", {AgentStatus::done}, true);
  add("done", {AgentStatus::done});
  pump();
  EXPECT_EQ(view->runningLabel()->text(), "1");
  EXPECT_EQ(view->waitingLabel()->text(), "1");
  ASSERT_TRUE(view->doneButton()->isVisibleTo(view.get()));
  // Two workspaces are finished, but the pinned one is left out of the count and of the closing.
  EXPECT_EQ(view->doneButton()->text(), "1 done");
  EXPECT_FALSE(view->panesLabel()->isVisibleTo(view.get()));

  // Cancel keeps everything; Close closes only what is still finished.
  view->doneButton()->click();
  pump();
  ASSERT_TRUE(view->alert());
  EXPECT_EQ(view->alert()->text(), "Close 1 finished workspace?");
  button(view->alert(), "Cancel")->click();
  pump();
  EXPECT_EQ(manager->workspaces().size(), 3u);
  view->doneButton()->click();
  pump();
  button(view->alert(), "Close")->click();
  pump();
  EXPECT_THAT(saved(), ElementsAre("pinned done", "busy"));
  // Two panes of "busy" and one of "pinned done". Until then the pane count was hidden behind the
  // done button.
  EXPECT_EQ(view->panesLabel()->text(), "3 panes");
}

// While restored panes start, the sidebar catches up a few times a second, not at every start:
// a change made meanwhile still shows, and so does the last state once every pane runs.
TEST_F(SidebarTest, ChangesWhileRestoredPanesStartShowAndTheLastStateStays) {
  // Writes a workspaces file with six single-pane workspaces and restores from it, as at a program
  // start.
  WorkspaceSnapshot snapshot;
  for (int i = 0; i < 6; ++i) {
    SavedPane pane;
    pane.id = Uuid::random();
    pane.title = "pane " + std::to_string(i);
    pane.cwd = folder.path().string();
    pane.agent = ossel::AgentKind::shell;
    Workspace w;
    w.id = Uuid::random();
    w.title = "restored " + std::to_string(i);
    w.cwd = pane.cwd;
    // The layout refers to the saved pane by id; with different ids the workspace would have no
    // pane to restore.
    w.layout = PaneNode::leaf(pane.id);
    snapshot.workspaces.push_back(w);
    snapshot.panes.push_back(pane);
  }
  snapshot.selected = snapshot.workspaces.front().id;
  ASSERT_FALSE(WorkspaceStore(manager->paths().workspacesFile()).write(snapshot));

  manager->restore();
  // Restoring must leave some panes still to start, otherwise the rest would run without the state
  // it is about.
  ASSERT_GT(manager->panesWaitingToStart(), 0u);
  // The sidebar may lag behind while panes start, so the text is waited for instead of read after
  // a single pump.
  ASSERT_TRUE(pumpUntil([&] { return view->panesLabel()->text() == "6 panes"; }));
  setStatus(snapshot.panes[0].id, AgentStatus::waitingPermission);
  EXPECT_TRUE(pumpUntil([&] { return view->waitingLabel()->text() == "1"; }));

  // Moves the test's clock on by one pause per turn. The limit of 40 keeps a start that never
  // finishes from hanging the test; the check below reports it instead.
  for (int turn = 0; turn < 40 && manager->panesWaitingToStart() > 0; ++turn)
    loop.advance(SessionManager::waitingStartPause);
  ASSERT_EQ(manager->panesWaitingToStart(), 0u);
  // Changed after the last pane has started, when no further start will refresh the sidebar. The
  // change has to show by itself.
  setStatus(snapshot.panes[5].id, AgentStatus::running);
  EXPECT_TRUE(pumpUntil([&] { return view->runningLabel()->text() == "1"; }));
  EXPECT_EQ(view->waitingLabel()->text(), "1");
  EXPECT_EQ(view->rows().rows().size(), 6u);
}

TEST_F(SidebarTest, TheBannerSlotTakesNoSpaceWhenHidden) {
  const int listHeight = view->list()->height();
  auto* banner = new QLabel("Update ready");
  // A fixed height makes the list's loss exact: 40 pixels and no extra spacing around the slot.
  banner->setFixedHeight(40);
  view->setBanner(banner);
  pump();
  EXPECT_EQ(banner->parentWidget(), view->bannerSlot());
  EXPECT_EQ(view->list()->height(), listHeight - 40);
  banner->hide();
  pump();
  // The whole height comes back, so the empty slot keeps neither its own height nor a margin.
  EXPECT_EQ(view->list()->height(), listHeight);
}

// The sidebar in its window: the search shown and focused on request, the new-workspace menu
// opening the sheet, Escape in the search handing the keys back to the pane.
TEST_F(SidebarTest, TheWindowHostsTheSidebar) {
  // Removes the fixture's own sidebar, so that the one inside the window is the only one on this
  // manager and has no rival for the focus.
  view.reset();
  RecordingPhone phone;
  RootWindow window(model, phone);
  window.resize(1100, 700);
  window.show();
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  pump();
  auto* sidebar = window.sidebarView();
  ASSERT_TRUE(sidebar);
  EXPECT_TRUE(sidebar->isAncestorOf(sidebar->searchField()));

  window.setSidebarVisible(false);
  window.revealSidebarSearch();
  // With the sidebar hidden the focus comes only after this delay, so the test's clock is moved on
  // by exactly that much.
  loop.advance(RootWindow::searchFocusDelay);
  pump();
  EXPECT_TRUE(window.isSidebarVisible());
  EXPECT_TRUE(sidebar->searchField()->hasFocus());

  auto* menu = sidebar->newWorkspaceButton()->menu();
  ASSERT_TRUE(menu);
  item(menu, "Shell…")->trigger();
  pump();
  EXPECT_THAT(model.calls, Contains("new session shell"));
  // An open sheet would keep the keyboard from the window, so it is dismissed and the window made
  // active again before the focus checks.
  if (auto* sheet = window.presentedSheet(Sheet::newSession)) sheet->reject();
  pump();
  QApplication::setActiveWindow(&window);

  const auto pane = addPane();
  showWorkspace(PaneNode::leaf(pane), pane);
  pump();
  sidebar->focusSearch();
  pump();
  key(sidebar->searchField(), Qt::Key_Escape);
  pumpUntil([&] { return !sidebar->searchField()->hasFocus(); });
  EXPECT_FALSE(sidebar->searchField()->hasFocus());
  // Escape has to send the focus into the pane's view and not merely out of the search field. On
  // failure the message names the class that got it instead.
  EXPECT_TRUE(window.workspaceView()->isAncestorOf(QApplication::focusWidget()))
      << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                      : "nothing");
}

// The worktree chain on a real repository.
class SidebarWorktreeTest : public SidebarTest {
protected:
  // Makes a repository with one commit and a second working tree on its own branch, then attaches
  // that tree to a workspace. A failed ASSERT here makes gtest skip the test body, so no test runs
  // on a half-made repository.
  void SetUp() override {
    repo = folder.path() / "repo";
    std::filesystem::create_directories(repo);
    // Names the first branch explicitly, so the result does not depend on the machine's git
    // settings.
    ASSERT_TRUE(git({"init", "-q", "-b", "main"}));
    // A commit needs an identity, and the machine may have none. It is set in this repository
    // only.
    ASSERT_TRUE(git({"config", "user.email", "t@example.com"}));
    ASSERT_TRUE(git({"config", "user.name", "T"}));
    // The unnamed stream is closed at the end of the statement, so the content is on disk before
    // git adds the file.
    std::ofstream(repo / "a.txt") << "a\n";
    ASSERT_TRUE(git({"add", "--", "."}));
    ASSERT_TRUE(git({"commit", "-q", "-m", "one"}));
    tree = folder.path() / "trees" / "topic";
    // The tree lies beside the repository and not inside it, so the main working tree stays
    // unchanged.
    ASSERT_TRUE(git({"worktree", "add", "-q", "-b", "topic", "--", tree.string()}));
    auto w = add("Topic work");
    // add() makes a plain workspace, so the worktree is filled in on the copy and put back under
    // the same id.
    w.worktree = WorktreeInfo{repo.string(), tree.string(), "topic"};
    manager->replaceWorkspace(w);
    pump();
  }

  bool git(const std::vector<std::string>& args) {
    return git::runGit(GitConfiguration{}, args, repo.string()).ok();
  }

  // Waits for the next alert (git answers on its own thread).
  QMessageBox* nextAlert(const QString& name) {
    // The name is checked too, because the previous alert of the chain may still be up when the
    // wait begins. A timeout gives null.
    const auto shown = [&] { return view->alert() && view->alert()->objectName() == name; };
    return pumpUntil(shown) ? view->alert() : nullptr;
  }

  // Does not report a timeout, so callers check the workspace list themselves afterwards.
  void waitForClose() {
    pumpUntil([&] { return manager->workspaces().empty(); });
  }

  // Only opens the chain; the menu is gone when it returns, and the first alert is picked up with
  // nextAlert(). The entries it uses exist only for a workspace with a worktree.
  void startRemoval() {
    std::unique_ptr<QMenu> menu(view->makeWorkspaceMenu(named("Topic work"), view.get()));
    ASSERT_TRUE(item(menu.get(), "Show Worktree in Files"));
    item(menu.get(), "Remove Worktree…")->trigger();
  }

  std::filesystem::path repo, tree;
};

TEST_F(SidebarWorktreeTest, ConfirmingRemovesACleanTree) {
  startRemoval();
  auto* confirm = nextAlert("removeWorktreeAlert");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->text(), "Remove the worktree for “Topic work”?");
  EXPECT_EQ(confirm->informativeText(), "This closes the workspace and deletes " +
                                            QString::fromStdString(tree.string()) +
                                            ". The branch topic and its commits are kept in repo.");
  button(confirm, "Cancel")->click();
  pump();
  // Cancel must leave the tree on disk, and the workspace too, since the second round looks it up
  // by title again.
  EXPECT_TRUE(std::filesystem::exists(tree));

  startRemoval();
  button(nextAlert("removeWorktreeAlert"), "Remove")->click();
  waitForClose();
  EXPECT_TRUE(manager->workspaces().empty());
  // Checked as soon as the workspace is gone, without another wait: the tree has to be deleted
  // before the workspace is closed.
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_FALSE(view->alert());
}

TEST_F(SidebarWorktreeTest, DirtyTreesAskBeforeForcing) {
  // Changes a file git already tracks, so a removal without force is refused.
  std::ofstream(tree / "a.txt") << "changed\n";
  startRemoval();
  button(nextAlert("removeWorktreeAlert"), "Remove")->click();
  auto* dirty = nextAlert("uncommittedAlert");
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->text(), "The worktree has uncommitted changes");
  EXPECT_TRUE(dirty->informativeText().endsWith(
      "\n\nCommit them on the branch first, or remove anyway and lose them."));
  button(dirty, "Keep Worktree")->click();
  pump();
  EXPECT_TRUE(std::filesystem::exists(tree / "a.txt"));
  // Keeping the tree also keeps the workspace, which the second round needs.
  EXPECT_EQ(manager->workspaces().size(), 1u);

  startRemoval();
  button(nextAlert("removeWorktreeAlert"), "Remove")->click();
  // Only this second answer permits the forced removal, which loses the change made above.
  button(nextAlert("uncommittedAlert"), "Discard Changes and Remove")->click();
  waitForClose();
  EXPECT_TRUE(manager->workspaces().empty());
  EXPECT_FALSE(std::filesystem::exists(tree));
}

TEST_F(SidebarWorktreeTest, OtherFailuresSayWhyWithoutOfferingForce) {
  // git no longer knows the tree: not a refusal over changes.
  ASSERT_TRUE(git({"worktree", "remove", "--force", "--", tree.string()}));
  startRemoval();
  button(nextAlert("removeWorktreeAlert"), "Remove")->click();
  // Waits for this alert by name, so an offer to discard changes in its place would time out and
  // fail.
  auto* failed = nextAlert("removeFailedAlert");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "Couldn't remove the worktree");
  EXPECT_FALSE(failed->informativeText().isEmpty());
  failed->buttons().front()->click();
  pump();
  // The workspace survives a failed removal, so the user does not lose it along with the error.
  EXPECT_EQ(manager->workspaces().size(), 1u);
  EXPECT_FALSE(view->alert());
}

// A working dot scrolled out of sight costs nothing: the list's clock stops and nothing is
// repainted until it is scrolled back. Selecting a workspace far down brings its row into sight.
TEST_F(SidebarTest, DotsOutOfSightStayStillAndTheSelectionComesIntoSight) {
  for (int i = 0; i < 30; ++i) add("quiet " + std::to_string(i));
  const auto working = add("working", {AgentStatus::running});
  // The lower window leaves no room for 31 rows, so the working one, added last, starts out of
  // sight.
  view->resize(300, 400);
  auto* list = view->list();
  list->scrollToTop();
  pump();
  // Gives the row's rectangle in the viewport, asked for anew because it changes with scrolling.
  // Without such a row the rectangle is null and intersects nothing.
  auto rowOf = [&](const Uuid& id) {
    for (int i = 0; i < view->rows().rowCount(); ++i)
      if (view->rows().row(i).kind == SidebarRowKind::workspace &&
          view->rows().row(i).workspace.id == id)
        return list->visualRect(view->rows().index(i));
    return QRect();
  };
  ASSERT_FALSE(rowOf(working.id).intersects(list->viewport()->rect()));
  EXPECT_FALSE(list->isAnimatingDots());
  PaintCounter counter(list->viewport());
  // Waits six ticks of the dots' clock. A clock still running would have had several chances to
  // repaint by then.
  ASSERT_TRUE(pellmoor::testing::runEventsForLaps(DotTicker::intervalMs, 6));
  EXPECT_EQ(counter.paints, 0);

  manager->setSelectedWorkspaceId(working.id);
  pump();
  EXPECT_TRUE(rowOf(working.id).intersects(list->viewport()->rect()));
  EXPECT_TRUE(list->isAnimatingDots());
  // Scrolling to the row has painted already; from zero, any new paint comes from what happens
  // after it.
  counter.paints = 0;
  EXPECT_TRUE(pellmoor::testing::runEventsUntil([&] { return counter.paints > 0; }));

  list->scrollToTop();
  pump();
  // The pane is still running. Only its row has left the viewport, and that alone must stop the
  // clock.
  EXPECT_FALSE(list->isAnimatingDots());
}

} // namespace
} // namespace tavrin::window
