// The main window's costs with live panes running `cat` in real terminal views, offscreen:
// switching between two workspaces of four panes until all four are painted (median of the
// repetitions), the memory of this process per idle 80×24 pane (the children excluded), and
// whether any dot timer runs while every pane is idle. And what a still window costs over 30 s,
// its panes idle, one of them failed, or an agent waiting for approval: the share of a core
// this process used, beside the machine's load. That one means most on an X server, as
//   xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb window_bench
//   --benchmark_filter=IdleWindow
#include "Tavrin/window/RootWindow.hpp"
#include "Tavrin/window/StatusViews.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/WorkspaceView.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "bench/Tavrin/window/BenchModel.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace tavrin;
using namespace tavrin::window;

using pellmoor::bench::application;
using pellmoor::bench::Model;

class Phone final : public PhoneBridge {
public:
  Status status() const override { return Status::notPaired; }
  std::vector<PendingDevice> pendingDevices() const override { return {}; }
  void approveDevice(const std::string&) override {}
  void denyDevice(const std::string&) override {}
};

vantrel::ManualRunLoop& loop() {
  static auto* made = new vantrel::ManualRunLoop;
  return *made;
}

struct Bench {
  Bench() {
    application();
    std::filesystem::create_directories(folder);
    manager = std::make_unique<SessionManager>(loop(), tavrin::testing::pathsIn(folder));
    manager->setTerminalFactory(viewTerminalFactory(std::make_shared<MemorySettings>()));
    model = std::make_unique<Model>(*manager);
    window = std::make_unique<RootWindow>(*model, phone);
    window->resize(1600, 900);
    window->show();
  }
  ~Bench() {
    window.reset();
    manager.reset();
    pump();
    std::filesystem::remove_all(folder);
  }

  ossel::Uuid addPane(ossel::AgentKind kind = ossel::AgentKind::shell) {
    const auto id = ossel::Uuid::random();
    ossel::AgentSession record(
        id, "pane", folder.string(), kind, ossel::AgentStatus::idle, std::nullopt, std::nullopt, 80,
        24, std::chrono::system_clock::time_point(), std::nullopt, std::nullopt, std::nullopt);
    manager->startPane(record, PaneCommand{"/bin/cat", {}, std::nullopt});
    return id;
  }

  Workspace addWorkspace(int panes, ossel::AgentKind kind = ossel::AgentKind::shell) {
    Workspace workspace;
    workspace.id = ossel::Uuid::random();
    workspace.title = "work";
    workspace.cwd = folder.string();
    std::vector<PaneNode> leaves;
    for (int i = 0; i < panes; ++i) leaves.push_back(PaneNode::leaf(addPane(kind)));
    workspace.layout = panes == 1 ? leaves.front() : PaneNode::split(SplitAxis::horizontal, leaves);
    auto all = manager->workspaces();
    all.push_back(workspace);
    manager->setWorkspaces(all);
    return workspace;
  }

  void pump() {
    for (int i = 0; i < 5; ++i) {
      loop().runUntilIdle();
      QApplication::processEvents();
    }
  }

  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("pellmoor-window-bench-" + std::to_string(getpid()));
  std::unique_ptr<SessionManager> manager;
  std::unique_ptr<Model> model;
  Phone phone;
  std::unique_ptr<RootWindow> window;
};

double pssKiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4));
  return 0;
}

void BM_SwitchWorkspacesUntilPainted(benchmark::State& state) {
  Bench bench;
  const Workspace workspaces[] = {bench.addWorkspace(4), bench.addWorkspace(4)};
  bench.manager->setSelectedWorkspaceId(workspaces[0].id);
  bench.pump();
  int next = 1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bench.manager->setSelectedWorkspaceId(workspaces[next].id);
    std::vector<std::pair<vantrel::TerminalView*, std::uint64_t>> views;
    for (const auto& id : workspaces[next].layout.leafIds()) {
      auto* view = ViewPaneTerminal::of(*bench.manager->pty(id))->view();
      views.emplace_back(view, view->diagnostics().renders);
    }
    for (bool painted = false; !painted;) {
      QApplication::processEvents(QEventLoop::AllEvents, 1);
      loop().runUntilIdle();
      painted = true;
      for (auto& [view, before] : views) painted = painted && view->diagnostics().renders > before;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
        state.SkipWithError("the panes were not painted");
        return;
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    next = 1 - next;
  }
}
BENCHMARK(BM_SwitchWorkspacesUntilPainted)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5);

void BM_MemoryPerIdlePane(benchmark::State& state) {
  for (auto _ : state) {
    Bench bench;
    bench.pump();
    const double before = pssKiB();
    const auto workspace = bench.addWorkspace(1);
    // Forty panes, one to a workspace, each shown once so it is laid out and painted.
    for (int i = 1; i < 40; ++i) bench.addWorkspace(1);
    for (const auto& shown : bench.manager->workspaces()) {
      bench.manager->setSelectedWorkspaceId(shown.id);
      bench.pump();
    }
    bench.manager->setSelectedWorkspaceId(workspace.id);
    bench.pump();
    const double after = pssKiB();
    state.counters["PSS MiB per pane"] = (after - before) / 40 / 1024;
    state.counters["dot timer running"] = DotTicker::shared().isRunning() ? 1 : 0;
  }
}
BENCHMARK(BM_MemoryPerIdlePane)->Iterations(1)->Unit(benchmark::kMillisecond);

// This process's CPU time, every thread's, user and system.
std::chrono::microseconds processCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// A shown window of two workspaces of two agent panes each, left alone for 30 s after a settling
// second, with one pane of the selected workspace in the state of the run: all idle, one failed,
// one waiting for approval (its dot in the sidebar and its pill in the header).
void BM_IdleWindow(benchmark::State& state, ossel::AgentStatus status) {
  for (auto _ : state) {
    Bench bench;
    const Workspace shown = bench.addWorkspace(2, ossel::AgentKind::claude);
    bench.addWorkspace(2, ossel::AgentKind::claude);
    bench.manager->setSelectedWorkspaceId(shown.id);
    ossel::AgentSession::Changes changes;
    changes.status = status;
    bench.manager->updateSession(shown.layout.leafIds().front(), changes);
    bench.pump();
    auto runFor = [&](std::chrono::milliseconds span) {
      QEventLoop wait;
      QTimer::singleShot(span, &wait, &QEventLoop::quit);
      wait.exec();
      loop().runUntilIdle();
    };
    runFor(std::chrono::seconds(1));
    const auto wallStart = std::chrono::steady_clock::now();
    const auto cpuStart = processCpu();
    runFor(std::chrono::seconds(30));
    const double cpu = std::chrono::duration<double>(processCpu() - cpuStart).count();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    state.SetIterationTime(wall);
    state.counters["% of a core"] = 100 * cpu / wall;
    double load[1] = {0};
    getloadavg(load, 1);
    state.counters["load (1 min)"] = load[0];
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  }
}
BENCHMARK_CAPTURE(BM_IdleWindow, idle, ossel::AgentStatus::idle)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IdleWindow, failedPane, ossel::AgentStatus::error)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IdleWindow, agentWaiting, ossel::AgentStatus::waitingPermission)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
