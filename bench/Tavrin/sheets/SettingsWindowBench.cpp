// The settings window's first show with twenty accounts, offscreen: from the command (reading
// what the desktop offers, building the window) until the window has painted. Each iteration
// starts without a window; the very first one in the process is reported as well. The target
// is 150 ms.
#include "Tavrin/agent/AccountStore.hpp"
#include "Tavrin/sessions/GitSupport.hpp"
#include "Tavrin/sessions/PaneLauncher.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/sheets/SettingsWindow.hpp"
#include "Tavrin/unity/DesktopController.hpp"
#include "Tavrin/unity/UnityController.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"
#include "tests/Tavrin/sheets/SheetsApplication.hpp"

#include <QApplication>
#include <QSettings>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace tavrin;
using namespace std::chrono_literals;

// Times how long the settings window takes from the request until its first paint. Bench builds
// the services the window needs in a scratch folder, and context() lends them to it as plain
// pointers. Each pass presents a window, watches it with a PaintCounter and turns Qt's event loop
// until a paint has been seen, then deletes the window outside the measured time. Because the
// window only borrows the services, it has to be gone before Bench takes them down.
QApplication& application() {
  return sheets::testing::sheetsTestApplication("settings_window_bench");
}

// Counts the paints of the window it watches.
class PaintCounter final : public QObject {
public:
  // Returning false lets the window handle the event as usual. The count rises just before the
  // painting, but the waiting loop looks at it only after processEvents has returned, when that
  // paint is done.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
  int paints = 0;
};

struct Bench {
  Bench() {
    application();
    std::filesystem::create_directories(folder / "home");
    paths = std::make_unique<AppPaths>(tavrin::testing::pathsIn(folder));
    manager = std::make_unique<SessionManager>(loop, *paths);
    accounts = std::make_unique<AccountStore>(paths->accountsFile(),
                                              paths->claudeAccountsDirectory(), defaults);
    // Adds "Account 1" to "Account 20"; the counter reported at the end repeats this number by
    // hand.
    for (int i = 0; i < 20; ++i) (void)accounts->add("Account " + std::to_string(i + 1));
    git = std::make_unique<GitSupport>(loop);
    panes = std::make_unique<PaneLauncher>(*manager, *accounts, defaults, *git);
    unity = UnityController::create(loop, 10s);
    desktop = remote::DesktopController::create(loop, settings, std::nullopt);
    desktop->attachUnity(unity);
  }
  ~Bench() {
    // After the timeout below returns early, the window still exists. It must go while the objects
    // its context points to are alive; deleting null does nothing.
    delete sheets::SettingsWindow::shared();
    // The services go in the reverse order of their making, since later ones were given references
    // to earlier ones: panes, for example, took the manager, the accounts and git.
    desktop.reset();
    unity.reset();
    panes.reset();
    git.reset();
    accounts.reset();
    manager.reset();
    // Runs whatever the teardown has left queued on the loop before the folder is removed.
    loop.runUntilIdle();
    std::filesystem::remove_all(folder);
  }

  sheets::SettingsContext context() {
    sheets::SettingsContext made;
    made.manager = manager.get();
    made.accounts = accounts.get();
    made.defaults = &defaults;
    made.panes = panes.get();
    made.desktop = desktop.get();
    made.unity = unity.get();
    made.home = folder / "home";
    made.showMainWindow = [] {};
    made.platform = sheets::SettingsPlatform::fromProcess(made.home);
    return made;
  }

  // Declared first because the initialiser of settings below uses it, and members are initialised
  // in the order of their declaration.
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("pellmoor-settings-bench-" + std::to_string(getpid()));
  // Declared before the services that take it, so it is destroyed after them.
  vantrel::ManualRunLoop loop;
  MemorySettings defaults;
  QSettings settings{QString::fromStdString((folder / "settings.ini").string()),
                     QSettings::IniFormat};
  std::unique_ptr<AppPaths> paths;
  std::unique_ptr<SessionManager> manager;
  std::unique_ptr<AccountStore> accounts;
  std::unique_ptr<GitSupport> git;
  std::unique_ptr<PaneLauncher> panes;
  std::shared_ptr<UnityController> unity;
  std::shared_ptr<remote::DesktopController> desktop;
};

void BM_SettingsWindowFirstShow(benchmark::State& state) {
  // The process's very first window also loads fonts, styles and icons.
  static double firstInProcess = 0;
  Bench bench;
  for (auto _ : state) {
    PaintCounter counter;
    // Taken before context() is called, so the reading of the platform there counts as part of the
    // show.
    const auto start = std::chrono::steady_clock::now();
    auto* window = sheets::SettingsWindow::present(bench.context());
    // Only paints delivered after present() has returned are counted.
    window->installEventFilter(&counter);
    while (counter.paints == 0) {
      QApplication::processEvents(QEventLoop::AllEvents, 1);
      if (std::chrono::steady_clock::now() - start > 5s) {
        state.SkipWithError("the window was not painted");
        return;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (firstInProcess == 0) firstInProcess = seconds;
    state.SetIterationTime(seconds);
    window->removeEventFilter(&counter);
    delete window;
    QApplication::processEvents();
    bench.loop.runUntilIdle();
  }
  state.counters["accounts"] = 20;
  state.counters["first in process ms"] = firstInProcess * 1000;
}
BENCHMARK(BM_SettingsWindowFirstShow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
