// The real application binary and its commands: folders opened from the command line, the
// launcher's actions and the file manager's service menu reach the one running instance; menu
// shortcuts typed with xdotool run their commands, and the terminal keeps its control keys;
// copy and paste with the keys and the pane's menu against a second program on the display,
// programs' clipboard copies and links opened with the desktop's opener; a quit leaves what the
// user detached from a shell running.
// Run inside dbus-run-session and scripts/with-display.
#include "BinaryEndToEnd.hpp"
#include "Tavrin/commands/OpenFolders.hpp"
#include "tests/support/RunProgram.hpp"

#include <QByteArray>
#include <cctype>
#include <cstdlib>
#include <poll.h>
#include <thread>

namespace tavrin::app {
namespace {

using namespace tavrin::app::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using CommandsEndToEnd = BinaryEndToEnd;

// Each new workspace: titled with the folder's name, one pane of the kind in that folder,
// selected and saved.
void expectWorkspace(const WorkspaceSnapshot& snapshot, std::size_t index, const fs::path& folder,
                     ossel::AgentKind kind, bool selected) {
  ASSERT_LT(index, snapshot.workspaces.size());
  const auto& workspace = snapshot.workspaces[index];
  EXPECT_EQ(workspace.title, folder.filename().string());
  EXPECT_EQ(workspace.cwd, folder.string());
  const auto leaves = workspace.layout.leafIds();
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(workspace.focused, leaves.front());
  auto pane = std::find_if(snapshot.panes.begin(), snapshot.panes.end(),
                           [&](const SavedPane& p) { return p.id == leaves.front(); });
  ASSERT_NE(pane, snapshot.panes.end());
  EXPECT_EQ(pane->agent, kind);
  EXPECT_EQ(pane->cwd, folder.string());
  if (selected) {
    EXPECT_EQ(snapshot.selected, workspace.id);
  }
}

TEST_F(CommandsEndToEnd, FoldersFromTheCommandLineReachTheRunningInstance) {
  startInstance();
  std::size_t count = 0;

  // One folder, with an agent.
  const auto one = folderNamed("one");
  auto sent = send({"--new-agent", one.string()}, root);
  ASSERT_EQ(sent.code, 0) << sent.output;
  ASSERT_TRUE(savedCount(++count));
  expectWorkspace(saved(), 0, one, ossel::AgentKind::claude, true);

  // A file gives its folder; a folder and a file inside it give one workspace.
  const auto two = folderNamed("two");
  std::ofstream(two / "notes.txt") << "x";
  ASSERT_EQ(send({"--new-shell", (two / "notes.txt").string()}, root).code, 0);
  ASSERT_TRUE(savedCount(++count));
  expectWorkspace(saved(), 1, two, ossel::AgentKind::shell, true);
  ASSERT_EQ(send({"--new-shell", two.string(), (two / "notes.txt").string()}, root).code, 0);
  ASSERT_TRUE(savedCount(++count));
  expectWorkspace(saved(), 2, two, ossel::AgentKind::shell, true);

  // Relative paths, from the sender's folder; odd names.
  const auto odd = folderNamed("a b %20 'q\" \nline");
  ASSERT_EQ(send({"--new-shell", odd.filename().string()}, work()).code, 0);
  ASSERT_TRUE(savedCount(++count));
  expectWorkspace(saved(), 3, odd, ossel::AgentKind::shell, true);

  // Seven folders: the first five, in order.
  std::vector<std::string> arguments{"--new-shell"};
  std::vector<fs::path> seven;
  for (int i = 1; i <= 7; ++i) {
    seven.push_back(folderNamed("f" + std::to_string(i)));
    arguments.push_back(seven.back().string());
  }
  ASSERT_EQ(send(arguments, root).code, 0);
  ASSERT_TRUE(savedCount(count + 5));
  for (int i = 0; i < 5; ++i)
    expectWorkspace(saved(), count + i, seven[i], ossel::AgentKind::shell, i == 4);
  count += 5;

  // Only missing paths: exit 1, the paths named, nothing opened.
  sent = send({"--new-agent", (root / "gone").string(), "also-gone"}, root);
  EXPECT_EQ(sent.code, 1);
  EXPECT_NE(sent.output.find("No such folders: " + (root / "gone").string() + ", " +
                             (root / "also-gone").string()),
            std::string::npos)
      << sent.output;

  // Without a display the sender still forwards.
  auto headless = env;
  headless.erase("DISPLAY");
  headless.erase("XAUTHORITY");
  headless["WAYLAND_DISPLAY"] = "";
  const auto three = folderNamed("three");
  sent = send({"--new-shell", three.string()}, root, headless);
  ASSERT_EQ(sent.code, 0) << sent.output;
  ASSERT_TRUE(savedCount(++count));
  expectWorkspace(saved(), count - 1, three, ossel::AgentKind::shell, true);
  EXPECT_EQ(saved().workspaces.size(), count);

  // The program the user runs forwards by itself: a copy with no application beside it (and
  // no Qt among its libraries) still hands the folder over.
  const fs::path lone = root / "lone" / "pellmoor";
  fs::create_directories(lone.parent_path());
  fs::copy_file(PELLMOOR_BINARY, lone);
  auto libraries = pellmoor::test::runProgram("/usr/bin/ldd", {lone.string()}, {}, "",
                                              pellmoor::test::InputEnd::close, 60s);
  EXPECT_EQ(libraries.out.find("libQt"), std::string::npos) << libraries.out;
  const auto four = folderNamed("four");
  std::vector<std::string> environment;
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  auto forwarded =
      pellmoor::test::runProgram(lone.string(), {"--new-shell", four.string()}, environment, "",
                                 pellmoor::test::InputEnd::close, 90s);
  EXPECT_EQ(forwarded.exitStatus, 0) << forwarded.err;
  ASSERT_TRUE(savedCount(++count));
  expectWorkspace(saved(), count - 1, four, ossel::AgentKind::shell, true);

  quitInstance();

  // With no instance the launcher becomes the application: the lone copy says it cannot.
  forwarded = pellmoor::test::runProgram(lone.string(), {"--new-shell", four.string()}, environment,
                                         "", pellmoor::test::InputEnd::close, 90s);
  EXPECT_EQ(forwarded.exitStatus, 127) << forwarded.err;
  EXPECT_NE(
      forwarded.err.find("pellmoor: cannot start " + (root / "lone" / "pellmoor-app").string()),
      std::string::npos)
      << forwarded.err;
}

// Answers a newcomer's first commands get without a display, a bus or a running instance.
TEST_F(CommandsEndToEnd, HelpVersionAndAMissingFolderAnswerWithoutADisplay) {
  std::vector<std::string> headless;
  for (const auto& [name, value] : env)
    if (name != "DISPLAY" && name != "XAUTHORITY" && name != "DBUS_SESSION_BUS_ADDRESS" &&
        name != "WAYLAND_DISPLAY")
      headless.push_back(name + "=" + value);
  const std::string usage = commands::usageText();
  const std::string missing = (root / "nonexistent").string();
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string out; // found in standard output
    std::string err; // found in standard error; empty: nothing written there
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: pellmoor [--new-agent [FOLDER...] | --new-shell [FOLDER...]]", ""},
      {{"-h"}, 0, "--new-shell [FOLDER...]", ""},
      {{"--version"}, 0, "pellmoor " PELLMOOR_PROJECT_VERSION " (0)\n", ""},
      {{"--new-agent", missing}, 1, "", "pellmoor: No such folder: " + missing + "\n"},
      {{"-v"}, 2, "", "pellmoor: unknown option '-v'\n" + usage},
      {{"--bogus", "--help"}, 2, "", "pellmoor: unknown option '--bogus'\n" + usage},
      {{"somewhere"}, 2, "", "pellmoor: unexpected argument 'somewhere'\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    auto result = pellmoor::test::runProgram(PELLMOOR_BINARY, c.arguments, headless, "",
                                             pellmoor::test::InputEnd::close, 90s);
    EXPECT_EQ(result.exitStatus, c.code) << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    if (c.err.empty())
      EXPECT_EQ(result.err, "");
    else
      EXPECT_EQ(result.err, c.err);
  }
  EXPECT_FALSE(fs::exists(support())) << "nothing was started";
}

TEST_F(CommandsEndToEnd, FirstInstanceOpensItsOwnFolders) {
  const auto here = folderNamed("here");
  startInstance({"--new-shell", "here"});
  // Started as pellmoor, the process became the application beside it.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(instance->pid()) + "/exe"),
            fs::canonical(PELLMOOR_BINARY).parent_path() / "pellmoor-app");
  ASSERT_TRUE(savedCount(1));
  expectWorkspace(saved(), 0, here, ossel::AgentKind::shell, true);
  quitInstance();
  // The version it says it runs is the one --version prints.
  EXPECT_NE(readFile(support() / "pellmoor.log").find("running " PELLMOOR_PROJECT_VERSION " (0)"),
            std::string::npos);
}

std::map<std::string, std::map<std::string, std::string>> desktopEntry(const fs::path& path) {
  std::map<std::string, std::map<std::string, std::string>> groups;
  std::ifstream file(path);
  std::string line, group;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2);
      continue;
    }
    const auto equals = line.find('=');
    if (equals != std::string::npos)
      groups[group][line.substr(0, equals)] = line.substr(equals + 1);
  }
  return groups;
}

// An Exec line as the launcher runs it: the program by its installed name, %F the files.
std::vector<std::string> execArguments(const std::string& exec,
                                       const std::vector<std::string>& files) {
  std::vector<std::string> arguments;
  std::istringstream words(exec);
  std::string word;
  bool program = true;
  while (words >> word) {
    if (program) {
      EXPECT_EQ(word, "pellmoor");
      program = false;
    } else if (word == "%F") {
      arguments.insert(arguments.end(), files.begin(), files.end());
    } else {
      arguments.push_back(word);
    }
  }
  return arguments;
}

TEST_F(CommandsEndToEnd, LauncherEntryIsValidAndItsActionsReachTheInstance) {
  const fs::path entry = fs::path(PELLMOOR_DESKTOP_DIR) / "pellmoor.desktop";
  Process validate({"/usr/bin/desktop-file-validate", entry.string()}, env, root,
                   root / "validate.log");
  ASSERT_EQ(validate.waitForExit(), 0) << validate.output();
  EXPECT_EQ(validate.output(), "");

  auto groups = desktopEntry(entry);
  EXPECT_EQ(groups["Desktop Entry"]["Exec"], "pellmoor");
  EXPECT_EQ(groups["Desktop Entry"].count("MimeType"), 0u);
  EXPECT_EQ(groups["Desktop Entry"]["Actions"], "new-agent;new-shell;");

  startInstance();
  for (const auto& [action, kind] : {std::pair{"new-agent", "agent"}, {"new-shell", "shell"}}) {
    auto arguments = execArguments(groups[std::string("Desktop Action ") + action]["Exec"], {});
    ASSERT_EQ(send(arguments, root).code, 0);
    EXPECT_TRUE(waitUntil([&, kind = std::string(kind)] {
      return instance->outputContains("open request kind=" + kind + " paths=0");
    }));
  }

  // The file manager's service menu: folders of the selection as new workspaces.
  auto menu = desktopEntry(fs::path(PELLMOOR_DESKTOP_DIR) / "pellmoor-servicemenu.desktop");
  EXPECT_EQ(menu["Desktop Entry"]["MimeType"], "inode/directory;");
  EXPECT_EQ(menu["Desktop Action newAgent"]["Name"], "New Pellmoor Agent Here");
  EXPECT_EQ(menu["Desktop Action newShell"]["Name"], "New Pellmoor Shell Here");
  const auto left = folderNamed("left"), right = folderNamed("right");
  ASSERT_EQ(
      send(execArguments(menu["Desktop Action newShell"]["Exec"], {left.string(), right.string()}),
           root)
          .code,
      0);
  ASSERT_TRUE(savedCount(2)) << readFile(support() / "workspaces.json") << instance->output();
  expectWorkspace(saved(), 0, left, ossel::AgentKind::shell, false);
  expectWorkspace(saved(), 1, right, ossel::AgentKind::shell, true);
  ASSERT_EQ(
      send(execArguments(menu["Desktop Action newAgent"]["Exec"], {left.string()}), root).code, 0);
  ASSERT_TRUE(savedCount(3));
  expectWorkspace(saved(), 2, left, ossel::AgentKind::claude, true);
  quitInstance();
}

TEST_F(CommandsEndToEnd, ShortcutsTypedRunTheirCommandsAndControlKeysStayTheTerminals) {
  startInstance();
  std::vector<std::string> arguments{"--new-shell"};
  for (const char* name : {"a", "b", "c"}) arguments.push_back(folderNamed(name).string());
  ASSERT_EQ(send(arguments, root).code, 0);
  ASSERT_TRUE(savedCount(3));

  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    Process process(args, env, root, root / "xdotool.log");
    return process.waitForExit() == 0;
  };
  ASSERT_TRUE(xdotool(
      {"search", "--sync", "--onlyvisible", "--name", "^Pellmoor$", "windowfocus", "--sync"}));

  int ran = 0;
  auto commandsRan = [&] {
    int count = 0;
    std::istringstream lines(instance->output());
    for (std::string line; std::getline(lines, line);)
      if (line.find("command ran") != std::string::npos) ++count;
    return count;
  };
  // Each typed chord and the line its command logs (the selection after it ran).
  const std::pair<const char*, const char*> typed[] = {
      {"alt+1", "command=Workspace 1 workspace=1 pane=1"},
      {"ctrl+alt+shift+bracketright", "command=Next Workspace workspace=2 pane=1"},
      {"ctrl+alt+shift+bracketright", "command=Next Workspace workspace=3 pane=1"},
      {"ctrl+alt+shift+bracketright", "command=Next Workspace workspace=1 pane=1"},
      {"ctrl+alt+shift+bracketleft", "command=Previous Workspace workspace=3 pane=1"},
      {"alt+2", "command=Workspace 2 workspace=2 pane=1"},
      {"alt+5", "command=Workspace 5 workspace=2 pane=1"},
      {"ctrl+shift+bracketright", "command=Next Pane workspace=2 pane=1"},
      {"ctrl+shift+bracketleft", "command=Previous Pane workspace=2 pane=1"},
      {"ctrl+shift+j", "command=Next Agent Needing Attention workspace=2 pane=1"},
  };
  for (const auto& [keys, line] : typed) {
    SCOPED_TRACE(keys);
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", keys}));
    EXPECT_TRUE(waitUntil([&] { return commandsRan() == ran + 1; })) << instance->output();
    ++ran;
    EXPECT_TRUE(instance->outputContains(line)) << instance->output();
  }
  for (int n = 3; n <= 9; ++n) {
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "alt+" + std::to_string(n)}));
    EXPECT_TRUE(waitUntil([&] { return commandsRan() == ran + 1; })) << n;
    ++ran;
    // Past the third workspace nothing changes.
    EXPECT_TRUE(
        instance->outputContains("command=Workspace " + std::to_string(n) + " workspace=3 pane=1"));
  }

  // Rename Workspace… opens the selected row's field in the sidebar; Escape leaves it.
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+alt+r"}));
  EXPECT_TRUE(waitUntil([&] { return commandsRan() == ran + 1; })) << instance->output();
  ++ran;
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Escape"}));

  // Bare control keys belong to the program; items whose receiver is not built stay disabled.
  for (const char* keys : {"ctrl+d", "ctrl+w", "ctrl+k", "ctrl+t"}) {
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", keys}));
  }
  // Find… opens the focused terminal's find bar; Escape closes it and gives the keys back.
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+f"}));
  EXPECT_TRUE(waitUntil([&] { return commandsRan() == ran + 1; })) << instance->output();
  ++ran;
  EXPECT_TRUE(instance->outputContains("command=Find… workspace=3 pane=1"));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Escape"}));
  // A last enabled chord shows that the keys before it were all handled.
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "alt+1"}));
  EXPECT_TRUE(waitUntil([&] { return commandsRan() == ran + 1; })) << instance->output();
  EXPECT_EQ(commandsRan(), ran + 1) << instance->output();

  // Quit Pellmoor: nothing is working, so it quits without asking.
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+q"}));
  EXPECT_EQ(instance->waitForExit(), 0) << instance->output();
}

// The window of the real program: an agent asks for permission and the key of its pane's
// banner allows it, once the banner's guard has passed.
TEST_F(CommandsEndToEnd, ThePermissionBannersKeyAllowsTheAgent) {
  const auto bin = root / "bin";
  fs::create_directories(bin);
  fs::create_symlink(PELLMOOR_FAKE_CLAUDE, bin / "claude");
  std::ofstream(root / "home" / ".profile") << "PATH=\"" << bin.string() << ":$PATH\"\n";
  const auto hooks = root / "hooks.jsonl";
  env["FAKE_CLAUDE_EVENTS"] = "SessionStart,PermissionRequest,Stop";
  env["FAKE_CLAUDE_HOOK_OUTPUT"] = hooks.string();
  env["FAKE_CLAUDE_LOG"] = (root / "claude.jsonl").string();
  folderNamed("agent");
  startInstance({"--new-agent", "agent"});
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    Process process(args, env, root, root / "xdotool.log");
    return process.waitForExit() == 0;
  };
  ASSERT_TRUE(xdotool(
      {"search", "--sync", "--onlyvisible", "--name", "^Pellmoor$", "windowfocus", "--sync"}));
  // The agent has started; its permission request (after SessionStart) reached the program and
  // waits on the hook tool.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(root / "claude.jsonl"); }, 30s));
  ASSERT_TRUE(instance->waitFor("hook request received", 2)) << instance->output();
  auto allowed = [&] {
    std::istringstream lines(readFile(hooks));
    for (std::string line; std::getline(lines, line);)
      if (line.find("\"PermissionRequest\"") != std::string::npos &&
          line.find("allow") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_FALSE(allowed());
  // A key inside the banner's guard does nothing; the key once it has passed allows.
  for (int attempt = 0; attempt < 20 && !allowed(); ++attempt) {
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+Return"}));
    waitUntil(allowed, 1s);
  }
  EXPECT_TRUE(allowed()) << readFile(hooks) << instance->output();
  // The agent goes on to its end before the program quits.
  EXPECT_TRUE(waitUntil([&] { return readFile(hooks).find("\"Stop\"") != std::string::npos; }, 30s))
      << readFile(hooks);
  quitInstance();
}

// The clipboard test peer on the runner's display: it owns and reads CLIPBOARD and PRIMARY.
class ClipboardPeer {
public:
  explicit ClipboardPeer(const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    _pid = ::fork();
    if (_pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      char path[] = PELLMOOR_CLIPBOARD_PEER;
      char* argv[] = {path, nullptr};
      ::execve(path, argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    _to = in[1];
    _from = out[0];
    _ready = line() == "ready";
  }
  ~ClipboardPeer() {
    if (_to >= 0) {
      command("quit");
      ::close(_to);
    }
    if (_from >= 0) ::close(_from);
    if (_pid > 0) ::waitpid(_pid, nullptr, 0);
  }
  bool ready() const { return _ready; }
  bool own(const std::string& text) {
    return command("own clipboard " + QByteArray::fromStdString(text).toHex().toStdString()) ==
           "ok";
  }
  std::string read() {
    const std::string answer = command("read clipboard");
    if (answer.rfind("text", 0) != 0) return "<" + answer + ">";
    return QByteArray::fromHex(
               QByteArray::fromStdString(answer.substr(std::min<std::size_t>(5, answer.size()))))
        .toStdString();
  }

private:
  std::string command(const std::string& text) {
    const std::string sent = text + "\n";
    if (::write(_to, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return "";
    return line();
  }
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (auto end = _buffer.find('\n'); end != std::string::npos) {
        std::string found = _buffer.substr(0, end);
        _buffer.erase(0, end + 1);
        return found;
      }
      if (std::chrono::steady_clock::now() > deadline) return "<timeout>";
      pollfd p{_from, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(_from, chunk, sizeof chunk);
      if (n <= 0) return "<closed>";
      _buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  pid_t _pid = -1;
  int _to = -1, _from = -1;
  std::string _buffer;
  bool _ready = false;
};

std::string trimmedEnd(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

class PaneEndToEnd : public CommandsEndToEnd {
protected:
  // A screen point over the terminal of the window's one pane (right of the sidebar, below the
  // header), moved `dx` pixels right; empty when xdotool finds no window.
  // The visible windows of the program: an open menu is one of them.
  std::size_t shownWindows() {
    const auto found =
        xdotool({"search", "--onlyvisible", "--pid", std::to_string(instance->pid())});
    return found ? count(*found, "\n") : 0;
  }
  // A right click over the terminal, once its menu is open.
  void openMenuAt(const std::string& x, const std::string& y) {
    const std::size_t before = shownWindows();
    ASSERT_TRUE(xdotool({"mousemove", "--sync", x, y, "click", "3"}));
    ASSERT_TRUE(waitUntil([&] { return shownWindows() > before; }, 20s));
  }
  std::pair<std::string, std::string> overTheTerminal(int dx = 0) {
    const auto shell = xdotool(
        {"search", "--onlyvisible", "--name", "^Pellmoor$", "getwindowgeometry", "--shell"});
    if (!shell) return {};
    std::map<std::string, int> values;
    std::istringstream lines(*shell);
    for (std::string line; std::getline(lines, line);)
      if (auto eq = line.find('='); eq != std::string::npos)
        values[line.substr(0, eq)] = std::atoi(line.substr(eq + 1).c_str());
    return {std::to_string(values["X"] + values["WIDTH"] * 2 / 3 + dx),
            std::to_string(values["Y"] + values["HEIGHT"] / 2)};
  }
};

// Quitting from the menu or by a logout's termination signal ends a bash pane as closing it
// does: the shell ends and takes its jobs with it (the one in the foreground and the one in the
// background), while what the user detached from it runs on once the application has gone.
TEST_F(PaneEndToEnd, AQuitLeavesWhatTheUserDetachedFromTheShellRunning) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  env["SHELL"] = "/bin/bash";
  const auto detached = root / "detached";
  const auto attached = root / "attached";
  auto pids = [](const fs::path& file) {
    std::vector<pid_t> found;
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) found.push_back(pid);
    return found;
  };
  // The line is typed once the shell waits at its first prompt: keys typed while a loaded
  // machine still starts the pane may reach no shell.
  const auto atPrompt = root / "home" / "at-prompt";
  std::ofstream(root / "home" / ".profile") << "PROMPT_COMMAND='echo > \"$HOME/at-prompt\"'\n";
  for (const bool fromTheMenu : {true, false}) {
    SCOPED_TRACE(fromTheMenu ? "quit from the menu" : "quit by a termination signal");
    fs::remove(detached);
    fs::remove(attached);
    fs::remove(atPrompt);
    // A first start each time: one pane.
    env["XDG_DATA_HOME"] = (root / (fromTheMenu ? "data-menu" : "data-signal")).string();
    const auto folder = folderNamed("shell");
    startInstance({"--new-shell", "shell"});
    pid_t shell = 0;
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& child : childrenOf(instance->pid())) {
        std::error_code error;
        if (fs::read_symlink("/proc/" + std::to_string(child.pid) + "/cwd", error) == folder)
          shell = child.pid;
      }
      return shell > 0;
    })) << instance->output();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(atPrompt); })) << instance->output();
    ASSERT_TRUE(xdotool(
        {"search", "--sync", "--onlyvisible", "--name", "^Pellmoor$", "windowfocus", "--sync"}));
    // Keys typed before the terminal has the keyboard are lost: a line that makes a file is
    // typed until it arrives whole.
    const auto typed = root / "home" / "typed";
    fs::remove(typed);
    ASSERT_TRUE(waitUntil([&] {
      if (fs::exists(typed)) return true;
      // A click in the terminal gives it the keyboard, wherever the window put it.
      const auto [x, y] = overTheTerminal();
      if (!x.empty()) xdotool({"mousemove", "--sync", x, y, "click", "1"});
      xdotool({"type", "--delay", "5", "echo > " + typed.string() + "\n"});
      return waitUntil([&] { return fs::exists(typed); }, 2s);
    })) << instance->output();
    ASSERT_TRUE(xdotool({"type", "--delay", "5",
                         "nohup sleep 301 >/dev/null 2>&1 & echo $! > " + detached.string() +
                             "; disown; (sleep 302 >/dev/null 2>&1 & echo $! >> " +
                             detached.string() + "); sleep 300 & echo $! > " + attached.string() +
                             "; sh -c 'echo $$ >> " + attached.string() + "; exec sleep 300'\n"}));
    ASSERT_TRUE(waitUntil([&] { return pids(detached).size() == 2 && pids(attached).size() == 2; }))
        << instance->output();

    if (fromTheMenu) {
      ASSERT_TRUE(xdotool({"key", "ctrl+shift+q"}));
      // Nothing held stays pressed for the next start's typing.
      ASSERT_TRUE(xdotool({"keyup", "Control_L", "Shift_L"}));
    } else
      instance->signal(SIGTERM);
    EXPECT_EQ(instance->waitForExit(), 0) << instance->output();
    EXPECT_FALSE(isAlive(shell));
    for (pid_t job : pids(attached))
      EXPECT_TRUE(waitUntil([&] { return !isAlive(job); })) << "job " << job;
    // The application is gone: nothing of it can end them any more.
    const std::vector<pid_t> detachedJobs = pids(detached);
    for (std::size_t i = 0; i < detachedJobs.size(); ++i) {
      const pid_t job = detachedJobs[i];
      EXPECT_TRUE(isAlive(job)) << (i == 0 ? "the nohup job " : "the subshell's job ") << job;
      ::kill(job, SIGKILL);
      ::waitpid(job, nullptr, 0);
    }
  }
}

// A shell pane whose login profile copies through OSC 52, prints one line and then records
// every byte it is sent: the keys and menus of the clipboard act on the pane, the program
// gets only what is pasted and typed.
TEST_F(PaneEndToEnd, CopyAndPasteWithTheKeysAndThePanesMenu) {
  const auto typed = root / "home" / "typed";
  std::ofstream(root / "home" / ".profile")
      << "printf '\\033]52;c;%s\\007' \"$(printf osc52-copied | base64)\"\n"
         "printf 'ready-marker\\n'\n"
         "stty raw -echo\n"
         "exec cat > \"$HOME/typed\"\n";
  folderNamed("shell");
  startInstance({"--new-shell", "shell"});
  ClipboardPeer peer(env);
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(waitUntil([&] { return fs::exists(typed); }, 30s)) << instance->output();
  // The program's OSC 52 copy reached CLIPBOARD.
  EXPECT_TRUE(waitUntil([&] { return peer.read() == "osc52-copied"; }, 10s)) << peer.read();

  ASSERT_TRUE(xdotool(
      {"search", "--sync", "--onlyvisible", "--name", "^Pellmoor$", "windowfocus", "--sync"}));
  auto key = [&](const std::string& keys) {
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", keys}));
  };
  auto typedIs = [&](const std::string& text) {
    return waitUntil([&] { return readFile(typed) == text; }, 10s);
  };

  // Select All, then Copy: exactly the selection; the program hears nothing.
  key("ctrl+shift+a");
  key("ctrl+shift+c");
  EXPECT_TRUE(waitUntil([&] { return trimmedEnd(peer.read()) == "ready-marker"; }, 10s))
      << peer.read();

  // Both paste keys paste CLIPBOARD. The first paste's text alone, after the copy's keys, shows
  // the copy sent the program nothing.
  ASSERT_TRUE(peer.own("pasted-one"));
  key("ctrl+shift+v");
  EXPECT_TRUE(typedIs("pasted-one")) << readFile(typed);
  ASSERT_TRUE(peer.own("-two"));
  key("shift+Insert");
  EXPECT_TRUE(typedIs("pasted-one-two")) << readFile(typed);

  // A typed key ends the selection: Copy then has nothing to copy.
  key("ctrl+shift+a");
  key("k");
  EXPECT_TRUE(typedIs("pasted-one-twok")) << readFile(typed);
  ASSERT_TRUE(peer.own("-kept"));
  key("ctrl+shift+c");

  // The pane's menu, opened over the terminal: its first enabled item (Copy is not, without a
  // selection) pastes; its last selects all, which the keys then copy. The paste, after the
  // copy's keys, shows the copy left the clipboard as it was.
  const auto point = overTheTerminal();
  const std::string x = point.first, y = point.second;
  ASSERT_FALSE(x.empty());
  openMenuAt(x, y);
  key("Down");
  key("Return");
  EXPECT_TRUE(typedIs("pasted-one-twok-kept")) << readFile(typed);
  EXPECT_EQ(peer.read(), "-kept");
  openMenuAt(x, y);
  key("Up");
  key("Return");
  key("ctrl+shift+c");
  EXPECT_TRUE(waitUntil([&] { return trimmedEnd(peer.read()) == "ready-marker"; }, 10s))
      << peer.read();
  EXPECT_EQ(readFile(typed), "pasted-one-twok-kept");
  quitInstance();
}

// Ctrl+click on an OSC 8 link, then on a URL in plain text, starts the desktop's opener (here a
// stand-in xdg-open on PATH) with the link.
TEST_F(PaneEndToEnd, LinksOpenWithTheDesktopsOpener) {
  const auto bin = root / "bin";
  fs::create_directories(bin);
  const auto opened = root / "opened";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string()
                                  << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  env["PATH"] = bin.string() + ":" + env["PATH"];
  // Each fills the whole terminal, so a click anywhere in it lands on the link. The answer to a
  // cursor position query comes once the terminal has read everything before it: then the
  // profile marks the link as on screen.
  const std::string shown = "stty -echo -icanon min 1; printf '\\033[6n'\n"
                            "r=; while [ \"$r\" != R ]; do r=$(dd bs=1 count=1 2>/dev/null); done\n"
                            "stty echo icanon; : > \"$HOME/shown-$1\"\n";
  std::ofstream(root / "home" / ".profile")
      << "shown() {\n"
      << shown
      << "}\n"
         "printf '\\033]8;;https://example.com/explicit\\033\\\\'\n"
         "i=0; while [ $i -lt 300 ]; do printf "
         "'LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL'; "
         "i=$((i+1)); done\n"
         "printf '\\033]8;;\\033\\\\'\n"
         "shown explicit\n"
         "while ! grep -q explicit '"
      << opened.string()
      << "' 2>/dev/null; do sleep 0.2; done\n"
         "printf '\\033[2J\\033[Hhttps://example.com/plain/'\n"
         "i=0; while [ $i -lt 60 ]; do printf "
         "'pppppppppppppppppppppppppppppppppppppppppppppppppp'; "
         "i=$((i+1)); done\n"
         "shown plain\n"
         "exec sleep 600\n";
  folderNamed("links");
  startInstance({"--new-shell", "links"});
  ASSERT_TRUE(xdotool(
      {"search", "--sync", "--onlyvisible", "--name", "^Pellmoor$", "windowfocus", "--sync"}));
  const auto point = overTheTerminal();
  const std::string x = point.first, y = point.second;
  ASSERT_FALSE(x.empty());
  const std::string x2 = overTheTerminal(3).first;
  auto ctrlClick = [&] {
    // Hovering with Ctrl held shows the link; the click opens what shows.
    ASSERT_TRUE(xdotool({"mousemove", "--sync", x, y}));
    ASSERT_TRUE(xdotool({"keydown", "ctrl"}));
    ASSERT_TRUE(xdotool({"mousemove", "--sync", x2, y}));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(xdotool({"keyup", "ctrl"}));
  };
  ASSERT_TRUE(waitUntil([&] { return fs::exists(root / "home" / "shown-explicit"); }, 30s));
  ctrlClick();
  EXPECT_TRUE(waitUntil([&] { return readFile(opened) == "https://example.com/explicit\n"; }, 20s))
      << readFile(opened) << instance->output();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(root / "home" / "shown-plain"); }, 30s));
  ctrlClick();
  const std::string plain = "https://example.com/plain/" + std::string(3000, 'p');
  EXPECT_TRUE(waitUntil(
      [&] { return readFile(opened) == "https://example.com/explicit\n" + plain + "\n"; }, 20s))
      << readFile(opened).substr(0, 200) << instance->output();
  quitInstance();
}

} // namespace
} // namespace tavrin::app
