// The sheets' models against the real thing: a session manager whose panes run real children,
// real git in temporary repositories, and the account e-mails read on their own threads.
// Worktree launches, broadcasting into live panes on the manual clock, the changes model on a
// real repository and with git's answers released out of order, the newest e-mail load.
#include "SheetsTestSupport.hpp"
#include "Tavrin/agent/AccountStore.hpp"
#include "Tavrin/sessions/PaneLauncher.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/sheets/AccountEmails.hpp"
#include "Tavrin/sheets/Broadcast.hpp"
#include "Tavrin/sheets/ChangesModel.hpp"
#include "Tavrin/sheets/NewSession.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace tavrin::sheets {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ossel::AgentKind;
using Kind = ChangedFile::Kind;

// Places the support, caches, uploads and worktrees folders under the one folder given, so a test
// can reach what the code wrote as, say, `folder / "worktrees"`, and the login shell does not
// depend on the user's settings.
AppPaths pathsIn(const fs::path& folder) {
  AppPaths::Locations locations;
  locations.supportDirectory = folder / "support";
  locations.cachesDirectory = folder / "caches";
  locations.uploadsDirectory = folder / "uploads";
  locations.worktreesDirectory = folder / "worktrees";
  locations.loginShell = "/bin/sh";
  return AppPaths(locations);
}

// The fixture builds the session manager, account store and launchers for real and runs them on
// one loop. They are made in order of need: the pane launcher takes the manager and accounts, and
// the new-session launcher takes the pane launcher as well.
class SheetModels : public ::testing::Test {
protected:
  SheetModels() {
    // Only the support folder is made here. The worktrees folder is left out, which lets the
    // failure test put a plain file in its place.
    fs::create_directories(folder / "support");
    manager = std::make_unique<SessionManager>(loop, pathsIn(folder.path()));
    accounts = std::make_unique<AccountStore>(folder / "support/accounts.json",
                                              folder / "support/claude-accounts", defaults);
    panes = std::make_unique<PaneLauncher>(*manager, *accounts, defaults, git);
    // Children get a home inside the temporary folder and a short PATH, so the user's own shell
    // files and tools do not affect them. The function captures the fixture, so it must not be
    // called after the fixture is gone.
    panes->environment = [this] {
      return Environment{{"HOME", folder.path().string()}, {"PATH", "/usr/bin:/bin"}};
    };
    launcher = std::make_unique<NewSessionLauncher>(*manager, *accounts, *panes, git);
  }
  // Children are terminated first, while the manager can still find their panes. The objects then
  // go in reverse order of construction, and the last loop run lets work already posted finish
  // before the members, the temporary folder among them, are destroyed.
  ~SheetModels() override {
    for (const auto& session : manager->allSessions())
      if (auto pane = manager->pty(session.id()); pane && pane->hasProcess()) pane->terminate();
    launcher.reset();
    panes.reset();
    manager.reset();
    loop.runUntilIdle();
  }

  // A pane's child may not have a process id yet when the pane appears, so this runs the loop
  // until one is reported. If the wait gives up, the result is 0, because the outcome of runUntil
  // is not passed on.
  pid_t childOf(const ossel::Uuid& id) {
    pid_t pid = 0;
    runUntil(loop, [&] {
      auto pane = manager->pty(id);
      pid = pane ? pane->childProcessId() : 0;
      return pid > 0;
    });
    return pid;
  }

  // A reference, so the loop is not destroyed with the fixture.
  vantrel::ManualRunLoop& loop = processLoop();
  // Members are destroyed in reverse order, so the folder, declared before the objects that keep
  // files in it, is removed after them. The account store relies on this, as the destructor does
  // not reset it.
  pellmoor::testing::TemporaryFolder folder;
  MemorySettings defaults;
  GitSupport git{loop};
  std::unique_ptr<SessionManager> manager;
  std::unique_ptr<AccountStore> accounts;
  std::unique_ptr<PaneLauncher> panes;
  std::unique_ptr<NewSessionLauncher> launcher;
};

TEST_F(SheetModels, AWorktreeBecomesTheLastSelectedSavedWorkspaceAndThePaneRunsInIt) {
  const auto repo = makeRepository(folder.path());
  manager->setWorkspaces({});
  NewSessionForm form;
  form.agent = AgentKind::shell;
  form.folder = repo.string();
  form.title = "My Feature!";
  form.isolate = true;
  form.isGitRepo = true;
  // The outer optional says whether the completion has run, the inner one holds its error. Empty
  // means still waiting, a value holding nullopt means success, and a value holding a string means
  // failure.
  std::optional<std::optional<std::string>> outcome;
  ASSERT_TRUE(launcher->start(form, [&](const auto& error) { outcome = error; }));
  EXPECT_TRUE(launcher->isCreating());
  EXPECT_FALSE(launcher->start(form, nullptr)) << "a second start while git works";
  ASSERT_TRUE(runUntil(loop, [&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_FALSE(launcher->isCreating());

  const auto list = gitOutput(repo, {"worktree", "list", "--porcelain"});
  std::smatch found;
  // Group 1 is the whole path, group 2 its six hex digits and group 3 the branch. The title "My
  // Feature!" must appear as "my-feature": lower case, a hyphen for the space, no punctuation. The
  // repository's own entry does not match, as its path has no such ending.
  ASSERT_TRUE(std::regex_search(list, found,
                                std::regex("worktree (.*/worktrees/webapp/my-feature-([0-9a-f]{6}))"
                                           "\nHEAD [0-9a-f]+\nbranch refs/heads/(.*)\n")))
      << list;
  const std::string path = found[1];
  // Folder and branch must carry the same digits: a folder ending in my-feature-0a1b2c goes with
  // the branch pellmoor/my-feature-0a1b2c.
  EXPECT_EQ(found[3].str(), "pellmoor/my-feature-" + found[2].str());

  ASSERT_EQ(manager->workspaces().size(), 1u);
  const auto workspace = manager->workspaces().back();
  EXPECT_EQ(manager->selectedWorkspaceId(), workspace.id);
  EXPECT_EQ(workspace.title, "My Feature!");
  EXPECT_EQ(workspace.cwd, path);
  ASSERT_TRUE(workspace.worktree);
  EXPECT_EQ(workspace.worktree->repo, repo.string());
  EXPECT_EQ(workspace.worktree->path, path);
  manager->flushSaves(); // saves are written off the main thread
  const auto saved = nlohmann::json::parse(readFile(manager->paths().workspacesFile()));
  EXPECT_EQ(saved["workspaces"][0]["worktree"]["path"], path) << saved.dump();
  // The working directory is read from the kernel through /proc, so this checks where the child
  // really runs and not just what the workspace records.
  const auto pane = workspace.layout.leafIds().front();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(childOf(pane)) + "/cwd").string(), path);
}

TEST_F(SheetModels, AFailedWorktreeCreatesNothingAndStartRetries) {
  const auto repo = makeRepository(folder.path());
  // A file where the worktrees folder belongs (permissions do not stop root).
  std::ofstream(folder / "worktrees") << "in the way";
  NewSessionForm form;
  form.agent = AgentKind::shell;
  form.folder = repo.string();
  form.isolate = true;
  form.isGitRepo = true;
  std::optional<std::optional<std::string>> outcome;
  ASSERT_TRUE(launcher->start(form, [&](const auto& error) { outcome = error; }));
  ASSERT_TRUE(runUntil(loop, [&] { return outcome.has_value(); }));
  ASSERT_TRUE(outcome->has_value());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The rest of the message, which gives the cause, is left open.
  EXPECT_EQ(outcome->value().rfind("Could not create the worktree folder: ", 0), 0u)
      << outcome->value();
  EXPECT_FALSE(launcher->isCreating());
  EXPECT_TRUE(manager->workspaces().empty());
  EXPECT_FALSE(fs::exists(manager->paths().workspacesFile()));

  fs::remove(folder / "worktrees");
  // Without this reset the next wait would end at once on the error from the first attempt.
  outcome.reset();
  ASSERT_TRUE(launcher->start(form, [&](const auto& error) { outcome = error; }));
  ASSERT_TRUE(runUntil(loop, [&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, std::nullopt);
  ASSERT_EQ(manager->workspaces().size(), 1u);
  // The form has no title, so the workspace is named "webapp", the same name that groups worktrees
  // in the path checked by the test above.
  EXPECT_EQ(manager->workspaces()[0].title, "webapp");
}

TEST_F(SheetModels, WithoutARepositoryIsolationIsIgnored) {
  fs::create_directories(folder / "plain");
  NewSessionForm form;
  form.agent = AgentKind::shell;
  form.folder = (folder / "plain").string();
  form.title = "  notes  ";
  form.isolate = true;
  // This flag decides: with it false, the isolate flag has no effect and the workspace opens in
  // the chosen folder itself.
  form.isGitRepo = false;
  bool done = false;
  // The loop is not run between this call and the check of `done`, so the completion must be
  // called before start returns.
  ASSERT_TRUE(launcher->start(form, [&](const auto& error) { done = !error; }));
  EXPECT_TRUE(done) << "the direct path completes at once";
  ASSERT_EQ(manager->workspaces().size(), 1u);
  // The spaces around "  notes  " are trimmed from the title.
  EXPECT_EQ(manager->workspaces()[0].title, "notes");
  EXPECT_EQ(manager->workspaces()[0].cwd, (folder / "plain").string());
  EXPECT_FALSE(manager->workspaces()[0].worktree);
  EXPECT_FALSE(launcher->start(NewSessionForm{}, nullptr)) << "no folder";
}

TEST_F(SheetModels, RepositoryChecksApplyOnlyTheNewestFolder) {
  const auto repo = makeRepository(folder.path());
  fs::create_directories(folder / "plain");
  RepositoryProbe probe(git);
  int applied = 0;
  probe.changed.connect([&] { ++applied; });
  probe.check(repo.string());
  probe.check((folder / "plain").string());
  ASSERT_TRUE(runUntil(loop, [&] { return applied > 0; }));
  // The condition is never true, so the loop runs for the full 300 ms. A late answer for the first
  // folder would arrive in that time and raise the count to 2.
  loop.runUntil([] { return false; }, 300ms);
  EXPECT_EQ(applied, 1);
  EXPECT_FALSE(probe.isGitRepo());
  // Again two checks in a row, and again one change: the count goes from 1 to 2, not 3.
  probe.check((repo / "sub").string());
  probe.check(repo.string());
  ASSERT_TRUE(runUntil(loop, [&] { return applied == 2; }));
  EXPECT_TRUE(probe.isGitRepo());
  // Clearing the folder takes effect at once, with no answer from git to wait for.
  probe.check(std::nullopt);
  EXPECT_FALSE(probe.isGitRepo());
}

// Three agents whose program asks for bracketed paste and records its input raw; one ends.
TEST_F(SheetModels, BroadcastPastesThenReturnsAndNamesTheAgentItCouldNotReach) {
  // The session is recorded as a Claude agent, but its program is a small shell script.
  // Broadcasting therefore treats it as an agent while the test controls exactly what it does.
  auto start = [&](const std::string& title, const std::string& script) {
    const auto id = ossel::Uuid::random();
    ossel::AgentSession record(id, title, folder.path().string(), AgentKind::claude,
                               ossel::AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                               manager->now(), std::nullopt, std::nullopt, std::nullopt);
    manager->startPane(record, PaneCommand{"/bin/sh", {"-c", script}, std::nullopt});
    return id;
  };
  // Raw mode passes each byte on as it comes; otherwise the terminal would hold input back until a
  // line ended and turn the return into a newline. The output file is opened only after the
  // printf, so its existence shows that raw mode is already set.
  auto recorder = [&](const std::string& name) {
    return "stty raw -echo; printf '\\033[?2004hready'; exec cat > '" + (folder / name).string() +
           "'";
  };
  const auto api = start("api", recorder("api.in"));
  const auto web = start("web", recorder("web.in"));
  const auto gone = start("gone", "exit 0");
  // No pane is started for this id. It is only a leaf in the layout, and the preselection must
  // leave it out.
  const auto shell = ossel::Uuid::random();
  Workspace workspace;
  workspace.id = ossel::Uuid::random();
  workspace.title = "work";
  workspace.cwd = folder.path().string();
  workspace.layout =
      PaneNode::split(SplitAxis::horizontal, {PaneNode::leaf(api), PaneNode::leaf(web),
                                              PaneNode::leaf(gone), PaneNode::leaf(shell)});
  manager->setWorkspaces({workspace});
  manager->setSelectedWorkspaceId(workspace.id);
  // The files alone are not enough to wait for: a child may have printed its request for bracketed
  // paste before the loop has read it, and the text would then be sent without the markers.
  ASSERT_TRUE(runUntil(loop, [&] {
    return manager->exited().count(gone) && fs::exists(folder / "api.in") &&
           fs::exists(folder / "web.in") && manager->pty(api)->terminal().bracketedPasteMode() &&
           manager->pty(web)->terminal().bracketedPasteMode();
  }));

  // The ended agent is still preselected; that it cannot be reached comes out only when the
  // broadcast is sent.
  EXPECT_EQ(broadcastPreselection(*manager), (std::set<ossel::Uuid>{api, web, gone}));
  const auto failures = broadcast(*manager, "  hello \n", {api, web, gone});
  EXPECT_EQ(failures, std::vector<std::string>{"gone"});
  // The text arrives trimmed, "  hello \n" as "hello", between the escape sequences that open and
  // close a bracketed paste.
  const std::string pasted = "\x1b[200~hello\x1b[201~";
  ASSERT_TRUE(runUntil(loop, [&] {
    return readFile(folder / "api.in") == pasted && readFile(folder / "web.in") == pasted;
  }));
  // The return is due 60 ms after the paste on the manual clock, which moves only by advance. The
  // 100 ms run that follows gives a return sent too early time to reach the file, and the last 1
  // ms then makes it due.
  loop.advance(59ms);
  loop.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(readFile(folder / "api.in"), pasted) << "no return before 60 ms";
  loop.advance(1ms);
  ASSERT_TRUE(runUntil(loop, [&] {
    return readFile(folder / "api.in") == pasted + "\r" &&
           readFile(folder / "web.in") == pasted + "\r";
  }));
}

// Git's answers held back, to be released in any order.
struct HeldGit {
  // Diff requests are kept in the order they were made, each with its path, so index 0 is the
  // oldest.
  std::vector<std::pair<std::string, GitCompletion<std::string>>> diffs;
  // Holds one completion only; a second status request would replace the first.
  GitCompletion<std::vector<ChangedFile>> status;
  // The functions returned capture this object, so it must outlive the source and the model that
  // uses it. The test below declares it before the model for that reason.
  ChangesSource source() {
    ChangesSource source;
    source.status = [this](std::string, GitCompletion<std::vector<ChangedFile>> done) {
      status = std::move(done);
    };
    source.diff = [this](std::string path, Kind, std::string, GitCompletion<std::string> done) {
      diffs.emplace_back(path, std::move(done));
    };
    return source;
  }
};

TEST_F(SheetModels, OnlyTheNewestDiffLoadStandsInEitherOrder) {
  for (bool newerFirst : {false, true}) {
    SCOPED_TRACE(newerFirst ? "newer released first" : "older released first");
    Workspace workspace;
    workspace.id = ossel::Uuid::random();
    workspace.title = "web";
    workspace.cwd = folder.path().string();
    manager->setWorkspaces({workspace});
    HeldGit held;
    ChangesModel model(*manager, workspace.id, held.source());
    model.refresh();
    // Answering the status selects the first file, a.txt, and asks for its diff at once. Selecting
    // b.txt then makes the second request.
    held.status(
        std::vector<ChangedFile>{{"a.txt", Kind::modified, {}}, {"b.txt", Kind::added, {}}});
    EXPECT_EQ(model.selection(), "a.txt");
    model.select("b.txt");
    ASSERT_EQ(held.diffs.size(), 2u);
    // These references point into the vector and hold only while no further diff is requested,
    // since adding an element may move the others.
    auto& older = held.diffs[0].second;
    auto& newer = held.diffs[1].second;
    if (newerFirst) {
      newer(std::string("diff of b"));
      older(std::string("diff of a"));
    } else {
      older(std::string("diff of a"));
      newer(std::string("diff of b"));
    }
    // With the older answer first, b's diff has the last word anyway; with the newer first, the
    // late answer for a.txt must be dropped.
    EXPECT_EQ(model.diff(), "diff of b");
  }
}

TEST_F(SheetModels, ChangesOfARealRepositoryCleanAndNone) {
  const auto repo = makeRepository(folder.path());
  Workspace workspace;
  workspace.id = ossel::Uuid::random();
  workspace.title = "webapp";
  workspace.cwd = repo.string();
  manager->setWorkspaces({workspace});
  ChangesModel model(*manager, workspace.id, ChangesSource::of(git));
  EXPECT_EQ(model.title(), "Changes \u2014 webapp");
  EXPECT_EQ(model.panel(), ChangesModel::Panel::list) << "loading before the first answer";

  model.refresh();
  ASSERT_TRUE(runUntil(loop, [&] { return !model.isLoading(); }));
  EXPECT_EQ(model.panel(), ChangesModel::Panel::clean);
  EXPECT_EQ(model.selection(), std::nullopt);
  EXPECT_EQ(model.diff(), "");

  // One of each kind; the conflict from a merge of two edits of one line.
  gitOutput(repo, {"checkout", "-q", "-b", "side"});
  std::ofstream(repo / "tracked.txt") << "side\n";
  gitOutput(repo, {"commit", "-q", "-am", "side"});
  gitOutput(repo, {"checkout", "-q", "main"});
  std::ofstream(repo / "tracked.txt") << "main\n";
  gitOutput(repo, {"commit", "-q", "-am", "main"});
  // Both branches changed the same line of tracked.txt, so the merge stops and leaves the file in
  // conflict. The edits that follow are made in that unfinished state.
  gitOutput(repo, {"merge", "-q", "side"});
  fs::remove(repo / "gone.txt");
  gitOutput(repo, {"mv", "old name.txt", "new name.txt"});
  std::ofstream(repo / "staged.txt") << "new\n";
  gitOutput(repo, {"add", "staged.txt"});
  fs::create_directories(repo / "sub");
  std::ofstream(repo / "sub/fresh.txt") << "fresh\n";
  // A path that is not in the coming list, to show that the refresh moves the selection to the
  // first file.
  model.select("nothing-yet");
  model.refresh();
  // The diff is requested only once the status has given a selection, so the end of loading does
  // not mean that it has arrived.
  ASSERT_TRUE(runUntil(loop, [&] { return !model.isLoading() && !model.diff().empty(); }));
  std::map<std::string, Kind> kinds;
  // Collecting into a map makes the comparison independent of the order in which the files are
  // listed. The renamed file appears under its new path alone, and the untracked one by its own
  // path, not as the folder "sub/".
  for (const auto& file : model.files()) kinds[file.path] = file.kind;
  EXPECT_EQ(kinds, (std::map<std::string, Kind>{{"gone.txt", Kind::deleted},
                                                {"new name.txt", Kind::renamed},
                                                {"staged.txt", Kind::added},
                                                {"sub/fresh.txt", Kind::untracked},
                                                {"tracked.txt", Kind::conflicted}}));
  EXPECT_EQ(model.selection(), model.files().front().path) << "an unlisted selection moves";

  // A listed selection is kept across a refresh, and its diff loaded again.
  model.select("sub/fresh.txt");
  ASSERT_TRUE(runUntil(loop, [&] { return model.diff().find("+fresh") != std::string::npos; }));
  model.refresh();
  ASSERT_TRUE(runUntil(loop, [&] { return !model.isLoading(); }));
  EXPECT_EQ(model.selection(), "sub/fresh.txt");

  // Outside a repository: the plain sentence, the list emptied, the diff kept.
  Workspace outside = workspace;
  // The id stays the same and only the folder changes, so the model must look the workspace up
  // again on each refresh instead of keeping its first folder.
  outside.cwd = folder.path().string();
  manager->setWorkspaces({outside});
  const auto keptDiff = model.diff();
  model.refresh();
  ASSERT_TRUE(runUntil(loop, [&] { return !model.isLoading(); }));
  EXPECT_EQ(model.panel(), ChangesModel::Panel::error);
  EXPECT_EQ(model.error(), "This folder isn't inside a git repository.");
  EXPECT_TRUE(model.files().empty());
  EXPECT_EQ(model.diff(), keptDiff);

  // A workspace that has gone: the title loses its name, a refresh changes nothing.
  manager->setWorkspaces({});
  EXPECT_EQ(model.title(), "Changes \u2014 ");
  model.refresh();
  EXPECT_FALSE(model.isLoading());
}

TEST_F(SheetModels, OnlyTheNewestEmailLoadIsDelivered) {
  const fs::path home = folder / "home";
  fs::create_directories(home);
  std::ofstream(home / ".claude.json") << R"({"oauthAccount":{"emailAddress":"me@example.com"}})";
  auto work = accounts->add("Work");
  ASSERT_TRUE(work.ok());
  auto spare = accounts->add("Spare");
  ASSERT_TRUE(spare.ok());
  std::ofstream(fs::path(work.value().configDir) / ".claude.json")
      << R"({"oauthAccount":{"emailAddress":"work@example.com"}})";

  std::vector<AccountEmailList> delivered;
  {
    AccountEmailLoader loader(loop);
    loader.load(home, {}, [&](const AccountEmailList& list) { delivered.push_back(list); });
    // This second load starts before the loop has run, so the first is already out of date when
    // its answer could be delivered.
    loader.load(home, accounts->accounts(),
                [&](const AccountEmailList& list) { delivered.push_back(list); });
    ASSERT_TRUE(runUntil(loop, [&] { return !delivered.empty(); }));
    loop.runUntil([] { return false; }, 200ms);
    // A load whose loader has gone delivers nothing.
    loader.load(home, {}, [&](const AccountEmailList& list) { delivered.push_back(list); });
  }
  loop.runUntil([] { return false; }, 200ms);
  // One delivery covers both rules: neither the replaced load nor the one whose loader was
  // destroyed may add to the list. The vector lives outside the inner block so that a late
  // delivery would be counted.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].defaultEmail, "me@example.com");
  // Spare has no .claude.json and so has no entry at all, rather than an empty address.
  EXPECT_EQ(delivered[0].emails,
            (std::map<ossel::Uuid, std::string>{{work.value().id, "work@example.com"}}));
}

} // namespace
} // namespace tavrin::sheets
