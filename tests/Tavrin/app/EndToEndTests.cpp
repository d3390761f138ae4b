// The real application binary, started the way a user starts it: each test gets fresh home and
// XDG folders, and this runner (a child subreaper) checks that nothing the application started
// outlives it. Run inside a private D-Bus session (with our notification server peer) and
// scripts/with-display.
#include "BinaryEndToEnd.hpp"
#include "Tavrin/sessions/WorkspaceStore.hpp"
#include "tests/support/HookPeer.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::app {
namespace {

using pellmoor::testing::acceptsConnections;
using pellmoor::testing::patience;

using namespace tavrin::app::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct stat statOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) info.st_mode = 0;
  return info;
}

std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    names.insert(entry.path().filename());
  return names;
}

// Runs the hook tool that sits beside the application binary with `payload` on its standard
// input; its exit status, or none when it did not end within the timeout.
std::optional<int> runHookTool(const fs::path& socket, const std::string& payload) {
  const fs::path tool = fs::path(PELLMOOR_BINARY).parent_path() / "skerrit";
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::setenv("TERMINAL_SESSION_ID", "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", 1);
    ::setenv("TERMINAL_HOOK_SOCKET", socket.c_str(), 1);
    ::execl(tool.c_str(), tool.c_str(), "hook", nullptr);
    ::_exit(127);
  }
  ::close(input[0]);
  [[maybe_unused]] auto written = ::write(input[1], payload.data(), payload.size());
  ::close(input[1]);
  std::optional<int> code;
  waitUntil(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      patience);
  if (!code) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return code;
}

// One user's environment: home, XDG folders, and the display and bus of this runner.
class UserEnvironment {
public:
  explicit UserEnvironment(const fs::path& root) : _root(root), _variables(userEnvironment(root)) {}
  void set(const std::string& name, const std::string& value) { _variables[name] = value; }
  fs::path supportFolder() const { return fs::path(_variables.at("XDG_DATA_HOME")) / "Pellmoor"; }
  const fs::path& root() const { return _root; }
  const std::map<std::string, std::string>& variables() const { return _variables; }

private:
  fs::path _root;
  std::map<std::string, std::string> _variables;
};

// One run of the application binary with its output in a file. On two loaded cores under the
// sanitizers its window can take half a minute to show, and a quit with shells to end as long.
class Application : public Process {
public:
  Application(const UserEnvironment& environment, const std::string& name)
      : Process({PELLMOOR_BINARY}, environment.variables(), environment.root(),
                environment.root() / (name + ".log")) {}
  std::string log() const { return output(); }
  bool logContains(const std::string& text) const { return outputContains(text); }
  bool waitForWindow(std::chrono::milliseconds timeout = patience) const {
    return waitUntil([&] { return logContains("main window exposed"); }, timeout);
  }
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = patience) {
    return Process::waitForExit(timeout);
  }
};

// The desktop's notification server (our test peer) for as long as a test runs. It is not
// started as our descendant (only the application's processes are checked for leftovers).
class NotificationServer {
public:
  explicit NotificationServer(const fs::path& record) {
    int out[2];
    int pidPipe[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(pidPipe, O_CLOEXEC) != 0) return;
    // Orphaned, it goes to the system rather than to this runner.
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
      const pid_t peer = ::fork();
      if (peer == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execl(PELLMOOR_NOTIFICATION_PEER, PELLMOOR_NOTIFICATION_PEER, "--record", record.c_str(),
                nullptr);
        ::_exit(127);
      }
      [[maybe_unused]] auto w = ::write(pidPipe[1], &peer, sizeof peer);
      ::_exit(0);
    }
    ::waitpid(middle, nullptr, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::close(out[1]);
    ::close(pidPipe[1]);
    if (::read(pidPipe[0], &_pid, sizeof _pid) != sizeof _pid) _pid = -1;
    char ready[16] = {};
    [[maybe_unused]] auto n = ::read(out[0], ready, sizeof ready - 1); // its name is taken
    ::close(out[0]);
    ::close(pidPipe[0]);
  }
  ~NotificationServer() { stop(); }
  void stop() {
    if (_pid > 0) ::kill(_pid, SIGTERM);
    _pid = -1;
  }

private:
  pid_t _pid = -1;
};

class EndToEndTests : public ::testing::Test {
protected:
  EndToEndTests() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~EndToEndTests() override {
    // Anything left behind belongs to this runner now; nothing may be.
    EXPECT_TRUE(waitUntil([] { return livingDescendants(::getpid()).empty(); }, 5s));
    for (pid_t pid : livingDescendants(::getpid())) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  void expectCleanExit(Application& application) {
    const auto code = application.waitForExit();
    ASSERT_TRUE(code.has_value()) << application.log();
    EXPECT_EQ(*code, 0) << application.log();
    EXPECT_FALSE(fs::exists(user.supportFolder() / "hooks.sock"));
    EXPECT_FALSE(fs::exists(user.supportFolder() / "instance.sock"));
    const auto left = livingDescendants(::getpid());
    EXPECT_TRUE(left.empty()) << describeProcesses(left) << application.log();
  }

  pellmoor::testing::TemporaryFolder folder;
  UserEnvironment user{folder.path()};
  NotificationServer notifications{folder / "notifications.jsonl"};
};

TEST_F(EndToEndTests, FreshStartListensPrivatelyAndEverySignalEndsItWithoutAsking) {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    Application application(user, "run");
    ASSERT_TRUE(application.waitForWindow()) << application.log();
    const auto support = user.supportFolder();
    ASSERT_TRUE(waitUntil([&] { return acceptsConnections(support / "hooks.sock"); }));
    EXPECT_EQ(statOf(support).st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(statOf(support / "hooks.sock").st_mode));
    EXPECT_EQ(statOf(support / "hooks.sock").st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(support / "instance.sock").st_mode & 07777, 0600u);
    EXPECT_FALSE(application.logContains("[error]")) << application.log();
    EXPECT_EQ(statOf(support / "instance.lock").st_mode & 07777, 0600u);

    application.signal(number);
    expectCleanExit(application);
  }
}

TEST_F(EndToEndTests, HookSocketPathLengthLimit) {
  // XDG_DATA_HOME + "/Pellmoor/hooks.sock" is exactly the given length.
  for (std::size_t length : {std::size_t(103), std::size_t(104)}) {
    SCOPED_TRACE(length);
    const std::string base = (folder / "d").string();
    const std::size_t padding = length - base.size() - std::string("/Pellmoor/hooks.sock").size();
    const fs::path data = base + std::string(padding, 'p');
    fs::create_directories(data);
    user.set("XDG_DATA_HOME", data.string());
    ASSERT_EQ((user.supportFolder() / "hooks.sock").string().size(), length);

    Application application(user, "run" + std::to_string(length));
    ASSERT_TRUE(application.waitForWindow()) << application.log();
    if (length == 103) {
      EXPECT_TRUE(
          waitUntil([&] { return acceptsConnections(user.supportFolder() / "hooks.sock"); }));
      EXPECT_FALSE(application.logContains("hook server failed"));
    } else {
      EXPECT_TRUE(
          application.logContains("pellmoor.app [error] hook server failed: File name too long"))
          << application.log();
      EXPECT_FALSE(fs::exists(user.supportFolder() / "hooks.sock"));
    }
    EXPECT_FALSE(application.hasExited());
    application.signal(SIGTERM);
    expectCleanExit(application);
  }
}

TEST_F(EndToEndTests, AnUnusableSupportFolderFallsBackToAPrivateRuntimeFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  std::vector<Case> cases = {
      {"a file in its place", [](const fs::path& p) { std::ofstream(p) << "mine"; }},
      {"a link to another folder",
       [](const fs::path& p) {
         fs::create_directory(p.parent_path() / "elsewhere");
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
       }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a folder of another user", [](const fs::path& p) {
                       fs::create_directory(p);
                       ::chown(p.c_str(), 65534, 65534);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellmoor::testing::TemporaryFolder root;
    UserEnvironment fresh(root.path());
    fs::create_directories(fresh.supportFolder().parent_path());
    c.prepare(fresh.supportFolder());
    const auto before = listing(fresh.supportFolder().parent_path());

    Application application(fresh, "run");
    ASSERT_TRUE(application.waitForWindow()) << application.log();
    EXPECT_TRUE(application.logContains("support folder unusable")) << application.log();
    std::optional<fs::path> fallback;
    for (const auto& entry : fs::directory_iterator(root / "runtime"))
      if (entry.path().filename().string().starts_with("pellmoor-")) fallback = entry.path();
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(statOf(*fallback).st_mode & 07777, 0700u);
    EXPECT_TRUE(waitUntil([&] { return acceptsConnections(*fallback / "hooks.sock"); }));
    // Nothing was made in or beside the refused folder.
    EXPECT_EQ(listing(fresh.supportFolder().parent_path()), before);
    if (fs::is_directory(fresh.supportFolder())) {
      EXPECT_TRUE(listing(fresh.supportFolder()).empty());
    }

    application.signal(SIGTERM);
    ASSERT_EQ(application.waitForExit(), 0) << application.log();
    EXPECT_FALSE(fs::exists(*fallback / "hooks.sock"));
  }
}

TEST_F(EndToEndTests, TheHookToolBesideTheApplicationReachesItsHookSocket) {
  Application application(user, "run");
  ASSERT_TRUE(application.waitForWindow()) << application.log();
  const auto hooks = user.supportFolder() / "hooks.sock";
  ASSERT_TRUE(waitUntil([&] { return acceptsConnections(hooks); }));

  // A reported event, and a permission request that waits for an answer and gets one.
  for (
      const char* payload :
      {R"({"hook_event_name":"Stop"})",
       R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls"}})"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(runHookTool(hooks, payload), 0);
  }
  // Each event has one line, naming the event and the pane (unknown to this application).
  const auto lines = [&](const std::string& text) {
    const std::string log = application.log();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  };
  const std::string pane = "6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"; // as the application writes ids
  EXPECT_TRUE(waitUntil([&] { return lines("hook request received") >= 2; })) << application.log();
  EXPECT_EQ(lines("hook request received: Stop for unknown pane " + pane), 1u) << application.log();
  EXPECT_EQ(lines("hook request received: PermissionRequest for unknown pane " + pane), 1u)
      << application.log();

  application.signal(SIGTERM);
  expectCleanExit(application);
}

TEST_F(EndToEndTests, ASecondLaunchActivatesTheFirstAndChangesNothing) {
  Application first(user, "first");
  ASSERT_TRUE(first.waitForWindow()) << first.log();
  const auto hooks = user.supportFolder() / "hooks.sock";
  ASSERT_TRUE(waitUntil([&] { return acceptsConnections(hooks); }));
  const auto inode = statOf(hooks).st_ino;
  const auto before = listing(user.supportFolder());

  Application second(user, "second");
  EXPECT_EQ(second.waitForExit(), 0) << second.log();
  EXPECT_FALSE(second.logContains("main window exposed"));
  EXPECT_EQ(statOf(hooks).st_ino, inode);
  EXPECT_TRUE(acceptsConnections(hooks));
  EXPECT_EQ(listing(user.supportFolder()), before);
  EXPECT_FALSE(first.hasExited());

  first.signal(SIGTERM);
  expectCleanExit(first);
}

// `count` saved workspaces of two shell panes each, every pane in a folder of its own (the
// folders are returned), written to the user's support folder.
WorkspaceSnapshot saveShellWorkspaces(const UserEnvironment& user, int count,
                                      std::set<std::string>& folders) {
  WorkspaceSnapshot saved;
  for (int w = 0; w < count; ++w) {
    std::vector<PaneNode> leaves;
    for (const char* side : {"left", "right"}) {
      const fs::path cwd = user.root() / ("project-" + std::to_string(w) + "-" + side);
      fs::create_directories(cwd);
      folders.insert(cwd.string());
      SavedPane pane;
      pane.id = ossel::Uuid::random();
      pane.title = cwd.filename().string();
      pane.cwd = cwd.string();
      pane.agent = ossel::AgentKind::shell;
      saved.panes.push_back(pane);
      leaves.push_back(PaneNode::leaf(pane.id));
    }
    Workspace workspace;
    workspace.id = ossel::Uuid::random();
    workspace.title = "workspace " + std::to_string(w);
    workspace.cwd = user.root().string();
    workspace.layout = PaneNode::split(SplitAxis::horizontal, leaves);
    workspace.focused = leaves.front().leafIds().front();
    saved.workspaces.push_back(workspace);
  }
  saved.selected = saved.workspaces[count / 2].id;
  fs::create_directories(user.supportFolder());
  fs::permissions(user.supportFolder(), fs::perms::owner_all);
  EXPECT_FALSE(WorkspaceStore(user.supportFolder() / "workspaces.json").write(saved));
  return saved;
}

// A restored start with a middle workspace selected: the others' panes start after it, over
// later turns, and then every saved pane runs in its own folder; quitting right after keeps
// every workspace and pane in its order.
TEST_F(EndToEndTests, RestoredWorkspacesAllRunInTheirFoldersAfterTheWindowShows) {
  std::set<std::string> folders;
  const WorkspaceSnapshot saved = saveShellWorkspaces(user, 4, folders);

  Application application(user, "restored");
  ASSERT_TRUE(application.waitForWindow()) << application.log();
  ASSERT_TRUE(waitUntil([&] { return application.logContains("restored panes started"); }))
      << application.log();
  std::set<std::string> running;
  ASSERT_TRUE(waitUntil([&] {
    running.clear();
    for (const auto& child : childrenOf(application.pid())) {
      std::error_code error;
      const auto cwd = fs::read_symlink("/proc/" + std::to_string(child.pid) + "/cwd", error);
      if (!error && folders.contains(cwd.string())) running.insert(cwd.string());
    }
    return running == folders;
  })) << application.log();

  application.signal(SIGTERM);
  expectCleanExit(application);
  auto after = WorkspaceStore(user.supportFolder() / "workspaces.json").load();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->workspaces, saved.workspaces);
  EXPECT_EQ(after->selected, saved.selected);
  ASSERT_EQ(after->panes.size(), saved.panes.size());
  for (std::size_t i = 0; i < saved.panes.size(); ++i) {
    EXPECT_EQ(after->panes[i].id, saved.panes[i].id);
    EXPECT_EQ(after->panes[i].cwd, saved.panes[i].cwd);
  }
}

// Quitting while restored panes still wait for their turn: those never start, and nothing
// the application started outlives it.
TEST_F(EndToEndTests, AQuitDuringARestoredStartStartsNoWaitingPaneAndLeavesNoChild) {
  // Enough panes that their starts outlast the quit's way in on a busy machine.
  constexpr int workspaces = 40;
  std::set<std::string> folders;
  saveShellWorkspaces(user, workspaces, folders);
  // Each pane's login shell notes its start.
  const fs::path started = user.root() / "started";
  std::ofstream(fs::path(user.variables().at("HOME")) / ".profile")
      << "echo $$ >> '" << started.string() << "'\n";

  Application application(user, "quit");
  ASSERT_TRUE(application.waitForWindow()) << application.log();
  // The hidden workspaces' panes wait for the window's first paint, then start one per turn.
  ASSERT_FALSE(application.logContains("restored panes started")) << application.log();
  application.signal(SIGTERM);
  expectCleanExit(application);

  EXPECT_FALSE(application.logContains("restored panes started")) << application.log();
  std::ifstream lines(started);
  const auto starts =
      std::count(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>(), '\n');
  EXPECT_LT(starts, 2 * workspaces);
}

// A pane whose shell ends because the application quits has not failed: the desktop is told
// nothing, whether the signal came alone or, as at a logout, the session hung up on every shell
// at once. Each of a few runs races the shells' ends with the quit.
TEST_F(EndToEndTests, PanesEndedByATerminationSignalPostNoNotification) {
  std::set<std::string> folders;
  saveShellWorkspaces(user, 3, folders);
  const fs::path record = folder / "notifications.jsonl";
  for (int run = 0; run < 4; ++run) {
    const bool logout = run % 2 == 1;
    SCOPED_TRACE(std::to_string(run) + (logout ? ", a logout" : ", the application alone"));
    Application application(user, "signalled-" + std::to_string(run));
    ASSERT_TRUE(application.waitForWindow()) << application.log();
    std::vector<pid_t> shells;
    ASSERT_TRUE(waitUntil([&] {
      shells.clear();
      for (const auto& child : childrenOf(application.pid())) {
        std::error_code error;
        const auto cwd = fs::read_symlink("/proc/" + std::to_string(child.pid) + "/cwd", error);
        if (!error && folders.contains(cwd.string())) shells.push_back(child.pid);
      }
      return shells.size() == folders.size();
    })) << application.log();
    application.signal(SIGTERM);
    // Each shell leads its own process group.
    if (logout)
      for (pid_t shell : shells) ::kill(-shell, SIGHUP);
    expectCleanExit(application);
    const std::string told = readFile(record);
    EXPECT_EQ(count(told, "\"Notify\""), 0u) << told;
  }
}

TEST_F(EndToEndTests, OfARacingPairOneRuns) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    pellmoor::testing::TemporaryFolder root;
    UserEnvironment fresh(root.path());
    Application a(fresh, "a");
    Application b(fresh, "b");
    ASSERT_TRUE(waitUntil([&] { return a.hasExited() || b.hasExited(); })) << a.log() << b.log();
    Application& runner = a.hasExited() ? b : a;
    Application& forwarder = a.hasExited() ? a : b;
    EXPECT_EQ(forwarder.waitForExit(), 0) << forwarder.log();
    ASSERT_TRUE(runner.waitForWindow()) << runner.log();
    EXPECT_FALSE(runner.hasExited());
    runner.signal(SIGTERM);
    EXPECT_EQ(runner.waitForExit(), 0) << runner.log();
  }
}

TEST_F(EndToEndTests, AfterAKilledInstanceANewLaunchTakesOver) {
  {
    Application killed(user, "killed");
    ASSERT_TRUE(killed.waitForWindow()) << killed.log();
    ASSERT_TRUE(waitUntil([&] { return acceptsConnections(user.supportFolder() / "hooks.sock"); }));
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.waitForExit(), -1);
  }
  Application next(user, "next");
  ASSERT_TRUE(next.waitForWindow()) << next.log();
  EXPECT_TRUE(waitUntil([&] { return acceptsConnections(user.supportFolder() / "hooks.sock"); }));
  EXPECT_TRUE(acceptsConnections(user.supportFolder() / "instance.sock"));
  EXPECT_FALSE(next.logContains("[error]")) << next.log();
  next.signal(SIGTERM);
  expectCleanExit(next);
}

} // namespace
} // namespace tavrin::app
