// Start-up and quit of the real application binary: from process start until the main window
// is exposed and hooks.sock accepts, and from SIGTERM until the process has exited. The
// support folder holds 20 saved workspaces (a shell pane and a resuming agent pane each), so
// start-up includes restoring them once the session manager does. Run it inside a display and
// a session bus: dbus-run-session -- xvfb-run -a build/bench/bench/Tavrin/app/app_start_bench
#include "BinaryUser.hpp"
#include "Tavrin/sessions/Workspace.hpp"
#include "Tavrin/sessions/WorkspaceStore.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// A fresh user with 20 saved workspaces and the test double of the agent as `claude`.
struct User : pellmoor::bench::BinaryUser {
  User() {
    fs::create_directories(root / "data/Pellmoor");
    fs::permissions(root / "data/Pellmoor", fs::perms::owner_all);

    tavrin::WorkspaceSnapshot snapshot;
    for (int i = 0; i < kWorkspaces; ++i) {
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

void BM_StartToWindowAndHookSocket(benchmark::State& state) {
  for (auto _ : state) {
    User user;
    const fs::path log = user.root / "run.log";
    const auto start = Clock::now();
    const pid_t pid = user.run({}, log);
    const bool ready = waitFor(
        [&] {
          return contains(log, "main window exposed") &&
                 accepts(user.root / "data/Pellmoor/hooks.sock");
        },
        std::chrono::seconds(30));
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (!ready) {
      state.SkipWithError("the application did not become ready");
      break;
    }
    state.SetIterationTime(elapsed);
  }
}

void BM_QuitToExit(benchmark::State& state) {
  for (auto _ : state) {
    User user;
    const fs::path log = user.root / "run.log";
    const pid_t pid = user.run({}, log);
    if (!waitFor([&] { return accepts(user.root / "data/Pellmoor/hooks.sock"); },
                 std::chrono::seconds(30))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      state.SkipWithError("the application did not become ready");
      break;
    }
    const auto start = Clock::now();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

} // namespace

// Ten runs each; the median and the worst are what count.
BENCHMARK(BM_StartToWindowAndHookSocket)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ComputeStatistics("max", maximum)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_QuitToExit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ComputeStatistics("max", maximum)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
