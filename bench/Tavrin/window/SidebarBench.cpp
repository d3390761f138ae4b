// The sidebar's cost from a change of the session manager to the painted list, offscreen: 200
// workspaces of four panes in 20 folders, and one kind of change per run (a pane's status, a
// rename, a move between folders, collapsing a folder, a key typed into the search). Each
// iteration's time runs from the moment the manager has changed until the list has been painted
// again; the median and the worst are reported as counters.
#include "Tavrin/window/ModelSignals.hpp"
#include "Tavrin/window/SidebarList.hpp"
#include "Tavrin/window/SidebarView.hpp"
#include "Tavrin/window/WindowModel.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "bench/Tavrin/window/BenchModel.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"

#include <QApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace tavrin;
using namespace tavrin::window;
using Clock = std::chrono::steady_clock;

using pellmoor::bench::application;
using pellmoor::bench::Model;

struct Bench {
  Bench() {
    application();
    std::filesystem::create_directories(folder);
    manager = std::make_unique<SessionManager>(loop, tavrin::testing::pathsIn(folder));
    std::vector<ossel::WorkspaceFolder> folders;
    for (int f = 0; f < 20; ++f)
      folders.emplace_back(ossel::Uuid::random(), "Folder " + std::to_string(f), std::nullopt);
    manager->setFolders(folders);
    std::vector<Workspace> workspaces;
    for (int w = 0; w < 200; ++w) {
      Workspace workspace;
      workspace.id = ossel::Uuid::random();
      workspace.title = "workspace " + std::to_string(w);
      workspace.cwd = "/srv/projects/app" + std::to_string(w);
      std::vector<PaneNode> leaves;
      for (int p = 0; p < 4; ++p) {
        const auto id = ossel::Uuid::random();
        panes.push_back(id);
        ossel::AgentSession record(
            id, "pane", workspace.cwd, ossel::AgentKind::claude, ossel::AgentStatus::idle,
            std::string("Reading the tests"), std::string("main"), 80, 24,
            std::chrono::system_clock::time_point(), std::nullopt, std::nullopt, std::nullopt);
        // Records without children: the cost measured is the sidebar's.
        manager->startPane(record, ossel::failure(std::string("not started")));
        leaves.push_back(PaneNode::leaf(id));
      }
      workspace.layout = PaneNode::split(SplitAxis::horizontal, leaves);
      workspace.folderId = folders[static_cast<std::size_t>(w % 20)].id;
      workspaces.push_back(workspace);
    }
    manager->setWorkspaces(workspaces);
    manager->arrangeWorkspaces();
    model = std::make_unique<Model>(*manager);
    modelSignals = std::make_unique<ModelSignals>(*manager);
    sidebar = std::make_unique<SidebarView>(*model, *modelSignals, &defaults);
    sidebar->resize(300, 900);
    sidebar->show();
    pump();
  }
  ~Bench() {
    sidebar.reset();
    modelSignals.reset();
    manager.reset();
    std::filesystem::remove_all(folder);
  }

  void pump() {
    for (int i = 0; i < 5; ++i) {
      loop.runUntilIdle();
      QApplication::processEvents();
    }
  }

  // Runs the change, lets the sidebar take it in and paints the list at once (instead of at
  // the platform's next frame); the milliseconds from the changed manager to the painted list.
  template <class Change> double measure(Change&& change) {
    pump();
    // The manager's own work (saving the file among it) is not the sidebar's.
    change();
    const auto start = Clock::now();
    // The sidebar's refresh and the list's layout run on the next turns of the loop.
    QApplication::processEvents();
    QApplication::processEvents();
    sidebar->list()->viewport()->repaint();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  vantrel::ManualRunLoop loop;
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("pellmoor-sidebar-bench-" + std::to_string(getpid()));
  std::unique_ptr<SessionManager> manager;
  std::unique_ptr<Model> model;
  std::unique_ptr<ModelSignals> modelSignals;
  MemorySettings defaults;
  std::unique_ptr<SidebarView> sidebar;
  std::vector<ossel::Uuid> panes;
};

enum Kind { status, rename, move, collapse, search };

void BM_SidebarChangeToPaint(benchmark::State& state) {
  Bench bench;
  const auto kind = static_cast<Kind>(state.range(0));
  std::vector<double> times;
  int step = 0;
  for (auto _ : state) {
    ++step;
    const double ms = bench.measure([&] {
      auto& m = *bench.manager;
      // Changes land in the visible part of the list, at its top.
      const auto& first = m.workspaces()[static_cast<std::size_t>(step % 3)];
      switch (kind) {
      case status: {
        ossel::AgentSession::Changes changes;
        changes.status =
            step % 2 ? ossel::AgentStatus::waitingPermission : ossel::AgentStatus::running;
        m.updateSession(first.layout.leafIds()[0], changes);
        break;
      }
      case rename:
        m.renameWorkspace(first.id, "renamed " + std::to_string(step));
        break;
      case move:
        m.moveWorkspace(m.workspaces()[100].id, first.id);
        break;
      case collapse:
        m.setFolderCollapsed(step % 2 == 1, m.folders().front().id);
        break;
      case search: {
        // As typed: one more letter, then from the start again.
        auto* field = bench.sidebar->searchField();
        const QString word = "workspace";
        field->setText(field->text().size() >= word.size() ? QString()
                                                           : word.left(field->text().size() + 1));
        break;
      }
      }
    });
    times.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  std::sort(times.begin(), times.end());
  if (kind == rename || kind == move || kind == collapse) state.SetLabel("aim: median <= 2 ms");
  state.counters["median ms"] = times[times.size() / 2];
  state.counters["worst ms"] = times.back();
}
BENCHMARK(BM_SidebarChangeToPaint)
    ->ArgName("change")
    ->Arg(status)
    ->Arg(rename)
    ->Arg(move)
    ->Arg(collapse)
    ->Arg(search)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

} // namespace

BENCHMARK_MAIN();
