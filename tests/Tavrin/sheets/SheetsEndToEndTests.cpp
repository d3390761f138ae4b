// The sheets end to end on an X server: the real application model and main window, the sheets
// opened through the model's flags and driven with QTest, panes running real children (the
// agent's test double as `claude`), real git, a temporary home folder.
#include "ApplicationFixture.hpp"
#include "Common/ProcessInfo.hpp"
#include "SheetsApplication.hpp"
#include "SheetsTestSupport.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/PaneShutdown.hpp"
#include "Tavrin/app/RootView.hpp"
#include "Tavrin/sheets/AccountPicker.hpp"
#include "Tavrin/sheets/BroadcastSheet.hpp"
#include "Tavrin/sheets/ChangesSheet.hpp"
#include "Tavrin/sheets/DiffView.hpp"
#include "Tavrin/sheets/FolderChooser.hpp"
#include "Tavrin/sheets/NewSessionSheet.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/Theme.hpp"
#include "tests/Vantrel/view/GoldenImage.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::sheets {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ossel::AgentKind;
using window::Sheet;

// The application is made on the first call and shared by later ones, so the fixture and the
// DiffView test, which has no fixture, can both call this in whatever order they run. Qt needs a
// QApplication before the first widget is built.
QApplication& xApplication() {
  return sheetsTestApplication("tavrin_sheets_tests");
}

// The kernel separates the arguments in /proc/<pid>/cmdline with zero bytes. Turning them into
// spaces lets a test search for text that spans several arguments, such as "claude --settings". A
// process whose file can't be read gives an empty string, so a caller that polls just finds no
// match yet and tries again.
std::string cmdline(pid_t pid) {
  std::string text = pellmoor::processFile(pid, "cmdline").value_or("");
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// The ground of the tests that drive the whole application. A test sets a flag on the model, waits
// until the view presents the matching sheet, works its widgets with QTest, and then checks the
// view, the model and the saved files. Helpers that can fail return null or nullopt, which the
// test must assert on before it goes further.
class SheetsEndToEnd : public ApplicationFixture {
protected:
  // The order matters: the QApplication must exist before openApplication builds widgets, and the
  // project folder and the agent's test double are in place before the application opens.
  void SetUp() override {
    xApplication();
    fs::create_directories(project);
    installAgent();
    openApplication();
  }

  void TearDown() override { closeApplication(); }

  // Null both when nothing is presented and when the presented sheet is of another type, so a wait
  // can poll this until the right sheet is up.
  template <class T> T* sheet(Sheet which) { return dynamic_cast<T*>(view->presentedSheet(which)); }

  // The new-session sheet for the kind, with its chooser answered by `folder`.
  NewSessionSheet* openNewSession(AgentKind kind, const std::optional<fs::path>& folder) {
    // Setting the agent kind is the request for the sheet; the sheet and its folder chooser are
    // then waited for, not assumed to be up when this call returns.
    model->setNewSessionAgent(kind);
    NewSessionSheet* shown = nullptr;
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. When
    // no sheet came up the function returns null below, and the caller's own ASSERT_TRUE ends the
    // test.
    EXPECT_TRUE(waitFor([&] {
      shown = sheet<NewSessionSheet>(Sheet::newSession);
      return shown && shown->chooser()->isOpen();
    }));
    if (!shown) return nullptr;
    QFileDialog* chooser = shown->chooser()->dialog();
    if (folder) {
      // Inside the folder, as a user who opened it before pressing Choose.
      chooser->setDirectory(folder->c_str());
      // QFileDialog declares accept() protected while QDialog has it public, hence the cast. The
      // call is virtual, so QFileDialog's own accept still runs.
      static_cast<QDialog*>(chooser)->accept(); // as the Choose button does
    } else {
      chooser->reject();
    }
    // Lets the chooser's answer be worked through before the caller reads the folder or the
    // buttons.
    pump();
    return shown;
  }

  // Turns a failed add into nullopt, so that the test can assert on it before it uses the id or
  // the config folder.
  std::optional<ClaudeAccount> addAccount(const std::string& name) {
    auto added = model->accounts().add(name);
    return added.ok() ? std::optional(added.value()) : std::nullopt;
  }

  // The file is written on its own thread: what was queued is on disk first.
  nlohmann::json savedPane(const ossel::Uuid& id) {
    model->manager().flushSaves();
    // With exceptions turned off, a missing or broken file parses to a discarded value, which is
    // not an object. That case and an id that is not in the file both end in the null value
    // returned at the bottom.
    const auto saved =
        nlohmann::json::parse(readFile(model->paths().workspacesFile()), nullptr, false);
    if (saved.is_object())
      for (const auto& pane : saved["panes"])
        if (pane["id"] == id.toString()) return pane;
    return {};
  }

  // A new session's workspace is expected at the end of the list, and its first leaf is taken as
  // its pane. The list must not be empty, so callers first check that a workspace was added.
  ossel::Uuid newestPane() { return model->manager().workspaces().back().layout.leafIds().front(); }

  // Built from the base class's home folder, which is initialised before this member. Being inside
  // home is what makes the sheet show it as "~/project".
  fs::path project = home / "project";
};

TEST_F(SheetsEndToEnd, ACancelledChooserLeavesNoFolderAndNoStart) {
  // No folder stands for a user who dismisses the chooser: the sheet stays open, but without a
  // folder Start must stay disabled.
  auto* shown = openNewSession(AgentKind::claude, std::nullopt);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->folderText(), "No folder chosen");
  EXPECT_EQ(shown->titleField()->placeholderText(), "Optional");
  EXPECT_FALSE(shown->startButton()->isEnabled());
  EXPECT_EQ(shown->header()->text(), "New Claude Agent");
  EXPECT_EQ(shown->startButton()->text(), "Start Agent");
  // No account was added in this test, so the caption is expected; the account picker test checks
  // that it is hidden once accounts exist.
  EXPECT_TRUE(shown->noAccountsCaption()->isVisible());
  // "Choose…" opens it again; Cancel closes the sheet and clears the flag.
  QTest::mouseClick(shown->chooseButton(), Qt::LeftButton);
  ASSERT_TRUE(shown->chooser()->isOpen());
  shown->chooser()->dialog()->reject();
  pump();
  QTest::mouseClick(shown->cancelButton(), Qt::LeftButton);
  pump();
  // Both ends are checked: the view has dropped the sheet and the model has cleared its request. A
  // flag left set would mean the two disagree about whether a sheet is open.
  EXPECT_FALSE(view->presentedSheet(Sheet::newSession));
  EXPECT_FALSE(model->newSessionAgent());
}

// Each row: what the user picks; what the saved pane and its command line show.
TEST_F(SheetsEndToEnd, NewSessionsAsATable) {
  // Each agent waits for input, so its command line is still there when the test reads it.
  environment["FAKE_CLAUDE_WAIT"] = "1";
  const auto work = addAccount("Work");
  ASSERT_TRUE(work);
  fs::create_directories(project);
  struct Case {
    const char* name;
    AgentKind kind;
    bool pickWork;
    int model; // row of the model picker
    int mode;  // row of the permissions picker
    const char* title;
    std::string wantTitle;
    std::vector<std::string> inCommand;
    std::vector<std::string> notInCommand;
    // Whether the saved pane has a "launch" entry. It is expected only where the model or mode
    // differs from the default and the pane is an agent.
    bool savedLaunch;
    // The last-used account after this row. The rows share one model, so this carries over: the
    // first row leaves it unset, the second sets it to Work, and the shell row must still find
    // Work there.
    std::optional<ossel::Uuid> wantLastUsed;
  };
  // The rows run in this order against the same application, and both the remembered choices and
  // the last-used account pass from one to the next. A row that is moved or added can change what
  // later rows, and the two checks after the loop, should expect.
  const Case cases[] = {
      {"defaults: no launch entry",
       AgentKind::claude,
       false,
       0,
       0,
       "",
       "project",
       {"claude --settings", "'--permission-mode' 'default'"},
       {"--model", "CLAUDE_CONFIG_DIR"},
       false,
       std::nullopt},
      {"account, preset model, plan",
       AgentKind::claude,
       true,
       1,
       3,
       "  Api work  ",
       "Api work",
       {"CLAUDE_CONFIG_DIR=", "'--model' 'opus' '--permission-mode' 'plan'"},
       {},
       true,
       work->id},
      {"a shell leaves the account alone",
       AgentKind::shell,
       true,
       2,
       4,
       "logs",
       "logs",
       {},
       {"claude"},
       false,
       work->id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sheet is opened for an agent even in the shell row, so that the account, model and mode
    // pickers can be set before the switch to a shell.
    auto* shown = openNewSession(AgentKind::claude, project);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->folderText(), "~/project");
    EXPECT_EQ(shown->titleField()->placeholderText(), "project");
    shown->accountPicker()->setSelection(c.pickWork ? std::optional(work->id) : std::nullopt);
    shown->modelPicker()->setCurrentIndex(c.model);
    shown->permissionPicker()->setCurrentIndex(c.mode);
    // Switching after the pickers were set leaves an account, a model and a mode chosen on the
    // sheet. None of them may reach a shell: its row expects no launch entry, no account id and no
    // "claude" in the command line.
    if (c.kind == AgentKind::shell) QTest::mouseClick(shown->shellButton(), Qt::LeftButton);
    QTest::keyClicks(shown->titleField(), c.title);
    const auto before = model->manager().workspaces().size();
    QTest::mouseClick(shown->startButton(), Qt::LeftButton);
    pump();
    EXPECT_FALSE(view->presentedSheet(Sheet::newSession));
    ASSERT_EQ(model->manager().workspaces().size(), before + 1);
    // A reference into the manager's list, taken after the count was checked, so back() is the
    // workspace this row has just added.
    const auto& workspace = model->manager().workspaces().back();
    EXPECT_EQ(model->manager().selectedWorkspaceId(), workspace.id);
    EXPECT_EQ(workspace.title, c.wantTitle);
    const auto id = newestPane();
    const auto pane = savedPane(id);
    EXPECT_EQ(pane["title"], c.wantTitle);
    EXPECT_EQ(pane.contains("launch"), c.savedLaunch) << pane.dump();
    // A missing key and a null value both count as no account. The contains() test must come
    // first, because reading a missing key from a const json object is not allowed.
    EXPECT_EQ(pane.contains("accountId") && !pane["accountId"].is_null(),
              c.kind == AgentKind::claude && c.pickWork)
        << pane.dump();
    EXPECT_EQ(model->accounts().lastUsed(), c.wantLastUsed);
    pid_t pid = 0;
    // The pane may have no pty yet, or a pty whose child has not started. Both give 0 here, which
    // keeps the wait going.
    ASSERT_TRUE(waitFor([&] {
      auto pty = model->manager().pty(id);
      pid = pty ? pty->childProcessId() : 0;
      return pid > 0;
    }));
    // The login shell starts first and then becomes the agent's command.
    std::string command;
    // The result is not checked on purpose. If the parts don't all turn up within ten seconds, the
    // loop below names the missing one and prints the last command line read, which says more than
    // a failed wait. The shell row has no parts to find, so its first reading is enough.
    waitFor(
        [&] {
          command = cmdline(pid);
          for (const auto& part : c.inCommand)
            if (command.find(part) == std::string::npos) return false;
          return true;
        },
        10s);
    for (const auto& part : c.inCommand)
      EXPECT_NE(command.find(part), std::string::npos) << part << " in " << command;
    // Checked on the same reading that satisfied the wait, so for an agent this is the command
    // after the login shell was replaced, not the shell before it.
    for (const auto& part : c.notInCommand)
      EXPECT_EQ(command.find(part), std::string::npos) << part << " in " << command;
  }
  // The choices were remembered as they changed.
  EXPECT_EQ(defaults->string("launchModel"), "sonnet");
  // The last row chose model row 2 and mode row 4, and these are the values they stored. Opening a
  // shell did not undo them, although the shell itself used neither.
  EXPECT_EQ(defaults->string("launchPermissionMode"), "bypassPermissions");
}

TEST_F(SheetsEndToEnd, AWorktreeStillAppearsWhenTheSheetIsCancelledWhileGitWorks) {
  const auto repo = makeRepository(home / "src");
  // The checkout waits, so the sheet is closed while git still works.
  fs::create_directories(repo / ".git/hooks");
  // Git runs post-checkout at the end of "git worktree add", so the sleep holds the creation open
  // for about two seconds. The temporary stream closes the file at the end of this statement,
  // before git can run it.
  std::ofstream(repo / ".git/hooks/post-checkout") << "#!/bin/sh\nsleep 2\n";
  // Git skips a hook that is not executable; without this the worktree could be finished before
  // Cancel is pressed, and the test would no longer cover its case.
  fs::permissions(repo / ".git/hooks/post-checkout", fs::perms::owner_all);
  // Stored before the sheet is opened, so that the sheet comes up with the isolate box already
  // ticked.
  defaults->setString("isolateInWorktree", "true");
  auto* shown = openNewSession(AgentKind::shell, repo);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(waitFor([&] { return shown->isolateToggle()->isVisible(); }));
  EXPECT_TRUE(shown->isolateToggle()->isChecked());
  QTest::keyClicks(shown->titleField(), "My Feature!");
  QTest::mouseClick(shown->startButton(), Qt::LeftButton);
  pump();
  EXPECT_FALSE(shown->startButton()->isEnabled()) << "one worktree at a time";
  QTest::mouseClick(shown->cancelButton(), Qt::LeftButton);
  pump();
  EXPECT_FALSE(view->presentedSheet(Sheet::newSession)) << "Cancel closes at once";
  // Cancel closed the sheet, yet the work goes on: no workspace exists so far, and the launcher
  // still reports a creation. The launcher belongs to the model and not to the sheet, so it is
  // still there to finish.
  EXPECT_TRUE(model->manager().workspaces().empty());
  EXPECT_TRUE(model->newSessionLauncher().isCreating());

  ASSERT_TRUE(waitFor([&] { return !model->manager().workspaces().empty(); }));
  // A copy and not a reference, because the waits below keep the application running and its list
  // of workspaces may change meanwhile.
  const auto workspace = model->manager().workspaces().back();
  EXPECT_EQ(model->manager().selectedWorkspaceId(), workspace.id);
  EXPECT_EQ(workspace.title, "My Feature!");
  ASSERT_TRUE(workspace.worktree);
  // rfind with position 0 tests for a prefix. "My Feature!" becomes "my-feature" in the branch
  // name, lower case with the blank as a dash and the mark dropped; what follows the last dash is
  // left unchecked.
  EXPECT_EQ(workspace.worktree->branch.rfind("pellmoor/my-feature-", 0), 0u);
  const auto id = newestPane();
  ASSERT_TRUE(waitFor([&] {
    auto pty = model->manager().pty(id);
    return pty && pty->childProcessId() > 0;
  }));
  // The link /proc/<pid>/cwd names the folder the child really runs in, so this proves that the
  // shell was started in the worktree and not in the repository it came from.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(model->manager().pty(id)->childProcessId()) +
                             "/cwd"),
            fs::path(workspace.worktree->path));
  // Saves are written on another thread, so they are flushed before the file is read.
  model->manager().flushSaves();
  const auto saved = nlohmann::json::parse(readFile(model->paths().workspacesFile()));
  EXPECT_EQ(saved["workspaces"][0]["worktree"]["branch"], workspace.worktree->branch);
  EXPECT_FALSE(model->newSessionLauncher().isCreating());
}

TEST_F(SheetsEndToEnd, AFailedWorktreeShowsItsTextAndStartRetries) {
  const auto repo = makeRepository(home / "src");
  // A plain file where the worktrees folder belongs makes creating that folder fail, whatever git
  // would do.
  std::ofstream(root / "worktrees") << "in the way";
  defaults->setString("isolateInWorktree", "true");
  auto* shown = openNewSession(AgentKind::shell, repo);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(waitFor([&] { return shown->isolateToggle()->isVisible(); }));
  QTest::mouseClick(shown->startButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return shown->errorLabel()->isVisible(); }));
  // Only the start of the message is compared; the reason after the colon is left open.
  EXPECT_EQ(
      shown->errorLabel()->text().toStdString().rfind("Could not create the worktree folder: ", 0),
      0u);
  EXPECT_EQ(shown->errorLabel()->palette().color(QPalette::WindowText),
            QColor::fromRgbF(0.97f, 0.44f, 0.44f));
  EXPECT_TRUE(shown->startButton()->isEnabled());
  EXPECT_TRUE(model->manager().workspaces().empty());
  // With the obstacle gone, the second press of Start on the same open sheet must succeed, without
  // choosing the folder or the toggle again.
  fs::remove(root / "worktrees");
  QPointer<NewSessionSheet> guard(shown);
  QTest::mouseClick(shown->startButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !model->manager().workspaces().empty(); }));
  pump();
  EXPECT_FALSE(view->presentedSheet(Sheet::newSession));
}

TEST_F(SheetsEndToEnd, TheAccountPickerShowsEachLoginAndTheBypassCaption) {
  const auto work = addAccount("Work");
  const auto spare = addAccount("Spare & Co");
  ASSERT_TRUE(work && spare);
  // Work's login is read from .claude.json in its own config folder. Spare & Co gets no such file,
  // which is why its row must say that it is not logged in.
  std::ofstream(fs::path(work->configDir) / ".claude.json")
      << R"({"oauthAccount":{"emailAddress":"work@example.com"}})";
  // Set before the sheet opens, since the preselection is checked without touching the picker.
  model->accounts().setLastUsed(spare->id);
  fs::create_directories(project);
  auto* shown = openNewSession(AgentKind::claude, project);
  ASSERT_TRUE(shown);
  auto* picker = shown->accountPicker();
  // The logins are loaded apart from the rows, so the suffixes can be compared only after a load
  // has been applied.
  ASSERT_TRUE(waitFor([&] { return picker->loadsApplied() > 0; }));
  EXPECT_EQ(picker->selection(), spare->id) << "the last-used account is preselected";
  // "Default" comes first, then the accounts in the order they were added. The ampersand in the
  // name must come back single, as the user typed it.
  const std::vector<std::pair<QString, QString>> rows{{"Default", "  me@example.com"},
                                                      {"Work", "  work@example.com"},
                                                      {"Spare & Co", "  (not logged in)"}};
  ASSERT_EQ(picker->count(), 3);
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(picker->rowName(row), rows[row].first);
    EXPECT_EQ(picker->rowSuffix(row), rows[row].second);
  }
  EXPECT_FALSE(shown->noAccountsCaption()->isVisible());
  // A renamed account shows at once; a removed last-used one falls back to "Default".
  model->accounts().rename(work->id, "Office");
  // There is no wait between the rename and this line, so the picker has to update within the
  // rename call itself.
  EXPECT_EQ(picker->rowName(1), "Office");

  EXPECT_FALSE(shown->bypassCaption()->isVisible());
  // Row 4 is the bypass mode, the same row the table test above uses. The switch to a shell below
  // must hide the caption although this mode stays chosen.
  shown->permissionPicker()->setCurrentIndex(4);
  EXPECT_TRUE(shown->bypassCaption()->isVisible());
  QTest::mouseClick(shown->shellButton(), Qt::LeftButton);
  EXPECT_EQ(shown->header()->text(), "New Shell");
  EXPECT_EQ(shown->startButton()->text(), "Open Shell");
  EXPECT_FALSE(picker->isVisible());
  EXPECT_FALSE(shown->bypassCaption()->isVisible());
}

TEST_F(SheetsEndToEnd, BroadcastSendsToTheLiveAgentsAndNamesTheOneThatEnded) {
  auto& manager = model->manager();
  {
    // With no agent open the sheet says so in the list's place, and nothing can be sent.
    model->setIsBroadcastPresented(true);
    BroadcastSheet* empty = nullptr;
    ASSERT_TRUE(
        waitFor([&] { return (empty = sheet<BroadcastSheet>(Sheet::broadcast)) != nullptr; }));
    pump();
    EXPECT_TRUE(empty->noAgentsLabel()->isVisible());
    EXPECT_FALSE(empty->agentList()->isVisible());
    QTest::keyClicks(empty->editor(), "hello");
    // A prompt alone is not enough: with no agent ticked the count is 0 and Send stays off.
    EXPECT_EQ(empty->sendButton()->text(), "Send to 0");
    EXPECT_FALSE(empty->sendButton()->isEnabled());
    EXPECT_FALSE(empty->findChild<QPushButton*>("all")->isEnabled());
    QTest::mouseClick(empty->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !view->presentedSheet(Sheet::broadcast); }));
  }
  // Starts a pane straight through the manager with a script in place of the agent. The kind given
  // here, not the program that runs, is what decides whether the broadcast sheet lists the pane.
  auto start = [&](const std::string& title, AgentKind kind, const std::string& script) {
    const auto id = ossel::Uuid::random();
    ossel::AgentSession record(id, title, root.path().string(), kind, ossel::AgentStatus::idle,
                               std::nullopt, std::nullopt, 80, 24, manager.now(), std::nullopt,
                               std::nullopt, std::nullopt);
    manager.startPane(record, PaneCommand{"/bin/sh", {"-c", script}, std::nullopt});
    return id;
  };
  // In raw mode the terminal passes a carriage return on unchanged and doesn't hold input back
  // until a line ends, so the file receives the very bytes sent. The shell opens the file after
  // stty has finished, so once the file exists the pane is ready for input; the wait below relies
  // on that order.
  auto recorder = [&](const std::string& name) {
    return "stty raw -echo; exec cat > '" + (root / name).string() + "'";
  };
  const auto api = start("api", AgentKind::claude, recorder("api.in"));
  const auto web = start("web", AgentKind::claude, recorder("web.in"));
  // Ends at once, yet its pane stays in the workspace. It can still be listed and ticked, but
  // sending to it must fail.
  const auto gone = start("gone", AgentKind::claude, "exit 0");
  const auto shell = start("shell", AgentKind::shell, "exec cat");
  Workspace first;
  first.id = ossel::Uuid::random();
  first.title = "one";
  first.layout =
      PaneNode::split(SplitAxis::horizontal, {PaneNode::leaf(api), PaneNode::leaf(shell)});
  // Copied from the first workspace, so the id, title and layout must all be replaced; otherwise
  // both would claim the same id and panes.
  Workspace second = first;
  second.id = ossel::Uuid::random();
  second.title = "two";
  second.layout =
      PaneNode::split(SplitAxis::horizontal, {PaneNode::leaf(web), PaneNode::leaf(gone)});
  manager.setWorkspaces({first, second});
  manager.setSelectedWorkspaceId(first.id);
  // Sending earlier would be a race: "gone" might still be alive, and a recorder might not yet be
  // in raw mode.
  ASSERT_TRUE(waitFor([&] {
    return manager.exited().count(gone) && fs::exists(root / "api.in") &&
           fs::exists(root / "web.in");
  }));

  model->setIsBroadcastPresented(true);
  BroadcastSheet* shown = nullptr;
  ASSERT_TRUE(
      waitFor([&] { return (shown = sheet<BroadcastSheet>(Sheet::broadcast)) != nullptr; }));
  pump();
  EXPECT_EQ(shown->agentList()->count(), 3) << "shell panes are never listed";
  EXPECT_FALSE(shown->noAgentsLabel()->isVisible());
  // The selected workspace holds api and a shell, so api alone is ticked at first; web and gone
  // are listed but belong to the other workspace.
  EXPECT_EQ(shown->selected(), std::set<ossel::Uuid>{api}) << "the selected workspace's agents";
  EXPECT_FALSE(shown->snippetsButton()->isVisible());
  EXPECT_FALSE(shown->sendButton()->isEnabled()) << "no prompt yet";
  QTest::keyClicks(shown->editor(), "hello");
  QTest::mouseClick(shown->findChild<QPushButton*>("all"), Qt::LeftButton);
  // The ended agent is counted too: api, web and gone make three. Its failure shows up only when
  // the prompt is sent.
  EXPECT_EQ(shown->sendButton()->text(), "Send to 3");

  QTest::mouseClick(shown->saveButton(), Qt::LeftButton);
  EXPECT_TRUE(shown->snippetsButton()->isVisibleTo(shown));
  EXPECT_EQ(defaults->string("promptSnippets"), "[\"hello\"]");
  EXPECT_EQ(shown->editor()->toPlainText(), "hello") << "the editor keeps its text";

  QTest::mouseClick(shown->sendButton(), Qt::LeftButton);
  pump();
  // One failed send is enough to keep the sheet open, so that the user can read which agent was
  // missed. The two live agents still get the prompt, as their files show below.
  ASSERT_EQ(view->presentedSheet(Sheet::broadcast), shown) << "the sheet stays open";
  EXPECT_TRUE(shown->failureLabel()->isVisible());
  EXPECT_EQ(shown->failureLabel()->text(), "Couldn't send to: gone");
  // Time on the test's run loop is moved by hand, so delayed work needs this step before the
  // complete prompt, with its closing carriage return, can be looked for.
  loop.advance(60ms);
  ASSERT_TRUE(waitFor([&] {
    return readFile(root / "api.in").ends_with("hello\r") &&
           readFile(root / "web.in").ends_with("hello\r");
  }));

  // Without the ended agent every send succeeds and the sheet closes.
  QTest::mouseClick(shown->findChild<QPushButton*>("none"), Qt::LeftButton);
  // The prompt is still in the editor after the partly failed send, so ticking one live agent is
  // all that is needed to send again.
  shown->setTicked(web, true);
  QTest::mouseClick(shown->sendButton(), Qt::LeftButton);
  pump();
  EXPECT_FALSE(view->presentedSheet(Sheet::broadcast));
  EXPECT_FALSE(model->isBroadcastPresented());
}

TEST_F(SheetsEndToEnd, TheChangesSheetListsFilesBadgesAndDiffs) {
  const auto repo = makeRepository(home / "src");
  // Of the three committed files one is changed, one is removed, and a new one is added without
  // git knowing it. "old name.txt" stays as it was and must not be listed, which gives the three
  // rows expected below.
  std::ofstream(repo / "tracked.txt") << "two\n";
  fs::remove(repo / "gone.txt");
  std::ofstream(repo / "fresh.txt") << "fresh\n";
  auto& manager = model->manager();
  Workspace workspace;
  workspace.id = ossel::Uuid::random();
  workspace.title = "webapp";
  workspace.cwd = repo.string();
  // The branch here differs from the "main" that the repository is really on. The label must show
  // this one, so the test also proves that it comes from the workspace's record and not from git.
  workspace.worktree = WorktreeInfo{repo.string(), repo.string(), "pellmoor/web-abc123"};
  manager.setWorkspaces({workspace});

  std::vector<QString> revealed;
  model->setChangesWorkspaceId(workspace.id);
  ChangesSheet* shown = nullptr;
  ASSERT_TRUE(waitFor([&] { return (shown = sheet<ChangesSheet>(Sheet::changes)) != nullptr; }));
  // Replaces the sheet's reveal action with one that records the folder, so the click further down
  // opens nothing on the desktop.
  shown->reveal = [&](const QString& folder) { revealed.push_back(folder); };
  // The file list and the first diff are both awaited, since the selection and badge checks need
  // the list and the later steps start from a loaded diff.
  ASSERT_TRUE(
      waitFor([&] { return shown->fileList()->count() == 3 && !shown->model().diff().empty(); }));
  EXPECT_GE(shown->width(), 760);
  EXPECT_GE(shown->height(), 480);
  EXPECT_EQ(shown->splitter()->sizes().front(), 260);
  EXPECT_EQ(shown->titleLabel()->text(), "Changes \u2014 webapp");
  EXPECT_TRUE(shown->branchLabel()->isVisible());
  EXPECT_EQ(shown->branchText()->text(), "pellmoor/web-abc123");

  const std::map<std::string, std::pair<QString, QColor>> badges{
      {"fresh.txt", {"?", QColor::fromRgbF(0.20f, 0.83f, 0.60f)}},
      {"gone.txt", {"D", QColor::fromRgbF(0.97f, 0.44f, 0.44f)}},
      {"tracked.txt", {"M", QColor::fromRgbF(0.96f, 0.65f, 0.14f)}}};
  for (int row = 0; row < shown->fileList()->count(); ++row) {
    auto* widget = shown->fileList()->itemWidget(shown->fileList()->item(row));
    auto* badge = widget->findChild<QLabel*>("badge");
    // The row keeps the file's path under this role. Looking the badge up by path makes the check
    // independent of the order of the rows.
    const auto name = shown->fileList()->item(row)->data(Qt::UserRole + 1).toString().toStdString();
    ASSERT_TRUE(badges.count(name)) << name;
    EXPECT_EQ(badge->text(), badges.at(name).first) << name;
    EXPECT_EQ(badge->palette().color(QPalette::WindowText), badges.at(name).second) << name;
  }
  EXPECT_EQ(shown->model().selection(), shown->model().files().front().path);

  // Picking a row loads its diff; the selection survives a refresh.
  for (int row = 0; row < shown->fileList()->count(); ++row)
    if (shown->model().files()[static_cast<std::size_t>(row)].path == "tracked.txt")
      shown->fileList()->setCurrentRow(row);
  // The diff of the file selected before may still be showing right after the pick, so the wait is
  // for text that only tracked.txt's diff contains.
  ASSERT_TRUE(waitFor([&] { return shown->model().diff().find("+two") != std::string::npos; }));
  EXPECT_NE(shown->diffView()->toPlainText().indexOf("-one"), -1);
  QTest::keyClick(shown, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(waitFor([&] { return !shown->model().isLoading(); }));
  EXPECT_EQ(shown->model().selection(), "tracked.txt");
  EXPECT_EQ(shown->fileList()->currentItem()->data(Qt::UserRole + 1).toString(), "tracked.txt");

  QTest::mouseClick(shown->revealButton(), Qt::LeftButton);
  EXPECT_EQ(revealed, std::vector<QString>{QString::fromStdString(repo.string())});

  // Committed: the clean panel.
  gitOutput(repo, {"add", "-A"});
  gitOutput(repo, {"commit", "-q", "-m", "second"});
  QTest::mouseClick(shown->refreshButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return shown->listPane()->currentWidget() == shown->emptyPanel(); }));
  EXPECT_EQ(shown->panelTitle()->text(), "Working tree clean");
  EXPECT_EQ(shown->panelText()->text(), "Nothing changed since the last commit.");

  // Outside a repository: the plain sentence, never git's "fatal: …".
  workspace.cwd = root.path().string();
  // The folder and the worktree record both named the repository, so both must change for the
  // workspace to lie outside it. Its id stays the same, so the open sheet still finds it on
  // refresh.
  workspace.worktree.reset();
  manager.setWorkspaces({workspace});
  QTest::mouseClick(shown->refreshButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return shown->panelTitle()->text() == "No changes to show"; }));
  EXPECT_EQ(shown->panelText()->text(), "This folder isn't inside a git repository.");

  QTest::keyClick(shown, Qt::Key_Return);
  pump();
  EXPECT_FALSE(view->presentedSheet(Sheet::changes));
  EXPECT_FALSE(model->changesWorkspaceId());
}

TEST(DiffView, ColoursReadBackFromTheDocument) {
  xApplication();
  const QColor text = window::Theme::text.toQColor();
  auto at = [&](double opacity) {
    QColor c = text;
    c.setAlphaF(static_cast<float>(opacity));
    return c;
  };
  struct Case {
    const char* line;
    QColor foreground;
    QColor background;
  };
  QColor green = QColor::fromRgbF(0.20f, 0.83f, 0.60f);
  green.setAlphaF(0.08f);
  QColor red = QColor::fromRgbF(0.97f, 0.44f, 0.44f);
  red.setAlphaF(0.08f);
  // A file header such as "--- a/x" also begins with the sign of a removed line, so the
  // three-character prefixes must win over the single one. Rows without a tint expect a
  // transparent background.
  const Case cases[] = {
      {"diff --git a/x b/x", at(0.5), Qt::transparent},
      {"index 1..2 100644", at(0.5), Qt::transparent},
      {"--- a/x", at(0.9), Qt::transparent},
      {"+++ b/x", at(0.9), Qt::transparent},
      {"@@ -1 +1 @@", window::Theme::accent.toQColor(), Qt::transparent},
      {"-old", QColor::fromRgbF(0.98f, 0.45f, 0.45f), red},
      {"+new", QColor::fromRgbF(0.42f, 0.86f, 0.55f), green},
      {"+++previewed", at(0.9), Qt::transparent},
      {"", at(0.9), Qt::transparent},
      {" context\r", at(0.9), Qt::transparent},
  };
  std::string diff;
  for (const auto& c : cases) diff += std::string(c.line) + "\n";
  DiffView view;
  view.setDiff(diff);
  const QTextDocument* document = view.document();
  // The text ends with a newline, after which the document holds one more, empty block: ten lines
  // give eleven blocks.
  ASSERT_EQ(document->blockCount(), static_cast<int>(std::size(cases)) + 1);
  QTextBlock block = document->begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(block.charFormat().foreground().color(), c.foreground);
    const QBrush background = block.blockFormat().background();
    // An unset brush still reports a colour, black, so it is mapped to transparent by its style
    // before the comparison.
    EXPECT_EQ(background.style() == Qt::NoBrush ? QColor(Qt::transparent) : background.color(),
              c.background);
    block = block.next();
  }
  EXPECT_EQ(document->findBlockByNumber(9).text(), " context") << "a CR before LF is not shown";
  EXPECT_EQ(view.lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_TRUE(view.isReadOnly());
  EXPECT_EQ(view.font(), window::monospacedFont(12));
}

// The new-session sheet against committed images at the run's scale.
class GoldenSheets : public SheetsEndToEnd {
protected:
  // Builds the sheet directly, without the main window or the chooser, on the model's own parts.
  // Whether the agent refuses bypass is passed in, so the result doesn't depend on the user who
  // runs the tests. The fixture owns the sheet: the pointer is good until the next call or
  // TearDown.
  NewSessionSheet* makeSheet(AgentKind kind, const fs::path& folder, bool asRoot = false) {
    SheetContext context;
    context.agentRefusesBypass = [asRoot] { return asRoot; };
    context.manager = &model->manager();
    context.accounts = &model->accounts();
    context.defaults = defaults.get();
    context.git = &model->git();
    context.launcher = &model->newSessionLauncher();
    context.home = home;
    // The new sheet is built before the assignment destroys the previous one, so for a moment both
    // exist over the same stored defaults.
    _sheet = std::make_unique<NewSessionSheet>(kind, context);
    _sheet->setFolder(folder.string());
    _sheet->show();
    return _sheet.get();
  }
  // The sheet holds pointers into the model, so it must be gone before the base class closes the
  // application.
  void TearDown() override {
    _sheet.reset();
    SheetsEndToEnd::TearDown();
  }
  // The sheet as drawn once every pending layout has run: under load a grab can come between a
  // row appearing and the sheet laying itself out again.
  static QImage settledGrab(QWidget& sheet) {
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (sheet.layout()) {
      // activate() does nothing for a layout that counts as up to date; invalidating it first
      // forces sizes and positions to be worked out again.
      sheet.layout()->invalidate();
      sheet.layout()->activate();
    }
    return sheet.grab().toImage();
  }
  // Images for a scale of 2 or more are kept under a name of their own; a scale of 1.5, for
  // example, uses the plain name.
  std::string goldenName(const QWidget& widget, const std::string& name) {
    return "sheets-" + name + (widget.devicePixelRatioF() >= 2 ? "@2x" : "");
  }
  std::unique_ptr<NewSessionSheet> _sheet;
};

TEST_F(GoldenSheets, NewAgentInARepositoryWithTwoAccountsAndTheBypassCaption) {
  const auto repo = makeRepository(home / "src");
  auto work = addAccount("Work");
  auto spare = addAccount("Spare");
  ASSERT_TRUE(work && spare);
  std::ofstream(fs::path(work->configDir) / ".claude.json")
      << R"({"oauthAccount":{"emailAddress":"work@example.com"}})";
  // The remembered choices are stored before the sheet is made, because it takes its starting mode
  // and model from them.
  defaults->setString("launchPermissionMode", "bypassPermissions");
  defaults->setString("launchModel", "opus");
  auto* shown = makeSheet(AgentKind::claude, repo);
  // The repository check and the logins arrive after the sheet is shown. A picture taken before
  // both would lack the parts that depend on them.
  ASSERT_TRUE(
      waitFor([&] { return shown->isGitRepo() && shown->accountPicker()->loadsApplied(); }));
  pump();
  const auto result =
      vantrel::testing::compareWithGolden(settledGrab(*shown), goldenName(*shown, "new-agent"));
  EXPECT_TRUE(result.passed) << result.message;
}

TEST_F(GoldenSheets, AsRootTheSheetSaysBypassIsNotOffered) {
  fs::create_directories(project);
  for (bool root : {false, true}) {
    SCOPED_TRACE(root ? "root" : "not root");
    // An earlier sheet, not as root, remembered bypass.
    defaults->setString("launchPermissionMode", "bypassPermissions");
    auto* shown = makeSheet(AgentKind::claude, project, root);
    pump();
    EXPECT_EQ(shown->rootCaption()->isVisible(), root);
    EXPECT_TRUE(shown->rootCaption()->text().contains("refuses bypass permissions"));
    auto* modes = shown->permissionPicker();
    EXPECT_EQ(modes->findData("bypassPermissions") >= 0, !root);
    EXPECT_EQ(modes->findData("dontAsk"), -1) << "a mode no pane starts in";
    // As root the remembered bypass mode isn't in the list, so the sheet falls back to the default
    // mode.
    EXPECT_EQ(modes->currentData().toString(), root ? "default" : "bypassPermissions");
    EXPECT_EQ(shown->bypassCaption()->isVisible(), !root);
    // Switching modes stores the choice; the caption keeps the height its wrapped text needs.
    modes->setCurrentIndex(modes->findData("plan"));
    modes->setCurrentIndex(modes->findData("acceptEdits"));
    // Called for its layout pass; the image is dropped. The caption's height measured below is
    // current only after that.
    settledGrab(*shown);
    EXPECT_EQ(defaults->string("launchPermissionMode"), "acceptEdits");
    if (root) {
      auto* caption = shown->rootCaption();
      EXPECT_GE(caption->height(), caption->heightForWidth(caption->width()));
      // The text needs more than one line at this width, otherwise the height check above would
      // prove nothing about wrapping.
      EXPECT_GT(caption->heightForWidth(caption->width()), caption->fontMetrics().height())
          << "the text wraps";
    }
    QTest::mouseClick(shown->shellButton(), Qt::LeftButton);
    pump();
    EXPECT_FALSE(shown->rootCaption()->isVisible()) << "a shell is not offered anything";
  }
}

TEST_F(GoldenSheets, NewShell) {
  fs::create_directories(project);
  auto* shown = makeSheet(AgentKind::shell, project);
  pump();
  const auto result =
      vantrel::testing::compareWithGolden(settledGrab(*shown), goldenName(*shown, "new-shell"));
  EXPECT_TRUE(result.passed) << result.message;
}

} // namespace
} // namespace tavrin::sheets
