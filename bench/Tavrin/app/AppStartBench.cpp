// Start-up and quit of the real application binary, as the user starts it (the launcher, which
// becomes the application). For an empty support folder and one with 20 saved workspaces (a
// shell pane and a resuming agent pane each, 40 panes): from process start until the main
// window is exposed (aim: median at most 500 ms with 20 workspaces) and until the last restored
// pane has started (aim: at most 1 s), with the main loop's longest pause meanwhile (no frame
// held up more than 50 ms); and, once every pane runs, from SIGTERM until the process has
// exited. Forwarding a request to a running instance is open_folder_bench. Run it inside a
// display and a session bus:
//   dbus-run-session -- xvfb-run -a build/rel/bench/Tavrin/app/app_start_bench
// Beside each restored start, the same 40 pane commands (read off the application's children
// once they run: program, arguments, environment and folder, the agent's hook settings
// included) are started by a bare loop of forkpty and execve (each waited for until its exec),
// which is what the machine can do: the application's window-to-last-pane time is printed as a
// ratio to it (aim: at most 1.15). The application has gone by then, so the agents' hooks
// find no one to report to.
// Figures depend on the machine's load; a loaded shared machine can miss aims a quiet one meets.
// The 40 panes' login shells load it too: where the system's login profile is costly (a program
// start takes milliseconds of CPU in some virtual machines), their start-up fills every core
// while the panes start. The application lowers their sessions' share meanwhile, where the
// kernel schedules each session as a group; the bare loop's children keep the usual share.
#include "BinaryUser.hpp"
#include "Tavrin/sessions/Workspace.hpp"
#include "Tavrin/sessions/WorkspaceStore.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWorkspaces = 20;
constexpr const char* kWindowShown = "main window exposed";
constexpr const char* kPanesStarted = "restored panes started";
constexpr const char* kLoopPause = "longest main loop pause while restored panes started: ";

bool accepts(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool contains(const fs::path& file, const std::string& text) {
  return pellmoor::bench::readFile(file).find(text) != std::string::npos;
}

// A fresh user with `workspaces` saved workspaces and the test double of the agent as `claude`.
struct User : pellmoor::bench::BinaryUser {
  explicit User(int workspaces) {
    fs::create_directories(root / "data/Pellmoor");
    fs::permissions(root / "data/Pellmoor", fs::perms::owner_all);

    if (workspaces == 0) return;
    tavrin::WorkspaceSnapshot snapshot;
    for (int i = 0; i < workspaces; ++i) {
      auto pane = [&](std::string title, ossel::AgentKind kind) {
        tavrin::SavedPane saved;
        saved.id = ossel::Uuid::random();
        saved.title = std::move(title);
        saved.cwd = (root / "work").string();
        saved.agent = kind;
        return saved;
      };
      tavrin::SavedPane shell = pane("shell", ossel::AgentKind::shell);
      tavrin::SavedPane agent = pane("agent", ossel::AgentKind::claude);
      agent.claudeSessionId = ossel::Uuid::random().toString();
      tavrin::Workspace workspace;
      workspace.id = ossel::Uuid::random();
      workspace.title = "workspace " + std::to_string(i);
      workspace.cwd = (root / "work").string();
      workspace.layout = tavrin::PaneNode::split(
          tavrin::SplitAxis::horizontal,
          {tavrin::PaneNode::leaf(shell.id), tavrin::PaneNode::leaf(agent.id)});
      workspace.focused = shell.id;
      snapshot.workspaces.push_back(workspace);
      snapshot.panes.push_back(shell);
      snapshot.panes.push_back(agent);
    }
    snapshot.selected = snapshot.workspaces.front().id;
    tavrin::WorkspaceStore(root / "data/Pellmoor/workspaces.json").write(snapshot);
  }
};

template <class Predicate> bool waitFor(Predicate predicate, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

double maximum(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The main loop's longest pause the application logged, in milliseconds; 0 when none.
double loggedLoopPause(const fs::path& log) {
  const std::string text = pellmoor::bench::readFile(log);
  const auto at = text.find(kLoopPause);
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + std::strlen(kLoopPause), nullptr) / 1000.0;
}

// Started, with the window shown, every restored pane started and the hook socket accepting.
struct Started {
  pid_t pid = -1;
  double windowMs = 0;
  double lastPaneMs = 0;
  bool ready = false;
};

Started start(User& user, const fs::path& log, bool restored) {
  Started started;
  const auto begin = Clock::now();
  started.pid = user.run({}, log);
  started.ready = waitFor([&] { return contains(log, kWindowShown); }, std::chrono::seconds(30));
  started.windowMs = millisecondsSince(begin);
  if (started.ready && restored)
    started.ready = waitFor([&] { return contains(log, kPanesStarted); }, std::chrono::seconds(30));
  started.lastPaneMs = restored ? millisecondsSince(begin) : started.windowMs;
  if (started.ready)
    started.ready = waitFor([&] { return accepts(user.root / "data/Pellmoor/hooks.sock"); },
                            std::chrono::seconds(30));
  return started;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A pane's command as the application ran it: program, arguments, environment and folder.
struct PaneCommand {
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string folder;
};

// The NUL-separated strings of a /proc file.
std::vector<std::string> procStrings(const fs::path& file) {
  const std::string text = pellmoor::bench::readFile(file);
  std::vector<std::string> strings;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    strings.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return strings;
}

// The commands of `application`'s panes, read off its running children: each pane's child is
// a child of the application that leads its own session, on its terminal. In start order.
std::vector<PaneCommand> paneCommands(pid_t application) {
  std::vector<std::pair<pid_t, PaneCommand>> found;
  std::error_code listing;
  for (const auto& entry : fs::directory_iterator("/proc", listing)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // Past the command name in parentheses: state, parent, group, session, terminal.
    const std::string stat = pellmoor::bench::readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, group = 0, session = 0, terminal = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld %ld", &state, &parent, &group,
                    &session, &terminal) != 5 ||
        parent != application || session != pid || terminal == 0)
      continue;
    std::error_code error;
    PaneCommand command;
    command.executable = fs::read_symlink(entry.path() / "exe", error).string();
    command.folder = fs::read_symlink(entry.path() / "cwd", error).string();
    command.arguments = procStrings(entry.path() / "cmdline");
    command.environment = procStrings(entry.path() / "environ");
    if (!error && !command.arguments.empty()) found.emplace_back(pid, std::move(command));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PaneCommand> commands;
  for (auto& [pid, command] : found) commands.push_back(std::move(command));
  return commands;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (auto& string : strings) list.push_back(string.data());
  list.push_back(nullptr);
  return list;
}

// The restored panes' own commands (the same program, arguments, environment and folder)
// started by a bare loop, each in its own pseudo-terminal, in milliseconds until the last one
// has exec'd; 0 when one could not be started.
double bareLoopMs(std::vector<PaneCommand> commands) {
  std::vector<std::pair<pid_t, int>> children;
  bool failed = false;
  const auto begin = Clock::now();
  for (auto& command : commands) {
    std::vector<char*> argv = pointers(command.arguments);
    std::vector<char*> envp = pointers(command.environment);
    int exec[2];
    if (::pipe2(exec, O_CLOEXEC) != 0) return 0;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (::chdir(command.folder.c_str()) != 0) ::_exit(126);
      ::execve(command.executable.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(exec[1]);
    char byte = 0;
    while (::read(exec[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(exec[0]);
    if (pid > 0) children.emplace_back(pid, master);
    failed = failed || pid < 0;
  }
  const double elapsed = millisecondsSince(begin);
  for (const auto& [pid, master] : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
  }
  return failed ? 0 : elapsed;
}

// Manual time: until the window is shown. Counters: window_ms, last_pane_ms (the same for an
// empty start) and loop_pause_ms, the main loop's longest pause while restored panes started;
// for a restored start also bare_loop_ms and pane_start_ratio.
void BM_Start(benchmark::State& state) {
  const int workspaces = static_cast<int>(state.range(0));
  for (auto _ : state) {
    User user(workspaces);
    const fs::path log = user.root / "run.log";
    const Started started = start(user, log, workspaces > 0);
    if (started.ready && workspaces > 0)
      waitFor([&] { return contains(log, kLoopPause); }, std::chrono::seconds(5));
    std::vector<PaneCommand> commands;
    if (started.ready && workspaces > 0) commands = paneCommands(started.pid);
    stop(started.pid);
    if (!started.ready) {
      state.SkipWithError("the application did not become ready");
      break;
    }
    state.SetIterationTime(started.windowMs / 1000);
    state.counters["window_ms"] = started.windowMs;
    state.counters["last_pane_ms"] = started.lastPaneMs;
    state.counters["loop_pause_ms"] = loggedLoopPause(log);
    if (workspaces > 0) {
      if (commands.size() != 2 * static_cast<std::size_t>(workspaces)) {
        state.SkipWithError("the restored panes' commands could not be read");
        break;
      }
      const double bare = bareLoopMs(std::move(commands));
      state.counters["bare_loop_ms"] = bare;
      state.counters["pane_start_ratio"] =
          bare > 0 ? (started.lastPaneMs - started.windowMs) / bare : 0;
    }
  }
  state.SetLabel(workspaces > 0 ? "aims: window_ms median <= 500, pane_start_ratio "
                                  "(window to last pane over bare_loop_ms) <= 1.15, "
                                  "loop_pause_ms <= 50"
                                : "no aim of its own (the dynamic loader is most of it)");
}

// After start-up (every restored pane running): SIGTERM until the process has exited.
void BM_QuitAfterStart(benchmark::State& state) {
  const int workspaces = static_cast<int>(state.range(0));
  for (auto _ : state) {
    User user(workspaces);
    const fs::path log = user.root / "run.log";
    const Started started = start(user, log, workspaces > 0);
    if (!started.ready) {
      ::kill(started.pid, SIGKILL);
      ::waitpid(started.pid, nullptr, 0);
      state.SkipWithError("the application did not become ready");
      break;
    }
    const auto begin = Clock::now();
    stop(started.pid);
    state.SetIterationTime(millisecondsSince(begin) / 1000);
  }
  state.SetLabel("no aim given; the panes' children get their kill delay");
}

} // namespace

// Ten runs each; the median and the worst are what count.
BENCHMARK(BM_Start)
    ->Arg(0)
    ->Arg(kWorkspaces)
    ->ArgName("workspaces")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ComputeStatistics("max", maximum)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_QuitAfterStart)
    ->Arg(0)
    ->Arg(kWorkspaces)
    ->ArgName("workspaces")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ComputeStatistics("max", maximum)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
