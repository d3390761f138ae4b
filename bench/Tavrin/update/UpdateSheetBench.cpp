// The update sheet in a real window over release notes of 100,000 characters without a break,
// served by the HTTPS test feed: the longest pause of the main loop from the check until the
// sheet has shown the notes and scrolled through them to their end (aim: at most 100 ms), for
// every sheet after the process's first. The updater, the session manager and the sheet all run
// on the Qt main loop. Run under an X server:
//   xvfb-run -a env QT_QPA_PLATFORM=xcb build/fast/bench/Tavrin/update/update_sheet_bench
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/update/Updater.hpp"
#include "Tavrin/update/views/UpdateSheet.hpp"
#include "Vantrel/mainloop/QtExecutor.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"
#include "tests/support/https/TestHttpsServer.hpp"
#include "tests/support/update/TestUpdatePackage.hpp"

#include <QApplication>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace tavrin::update;
using Clock = std::chrono::steady_clock;

QApplication& application() {
  static int argc = 1;
  static char name[] = "update_sheet_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// The main thread's own processor time, to tell its work from waiting for a busy machine.
std::chrono::nanoseconds threadTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The longest gap between turns of the main loop, seen by a timer that asks for one every 2 ms,
// and the most processor time the main thread spent within one gap.
class PauseMeter {
public:
  PauseMeter() {
    _timer.setInterval(2);
    QObject::connect(&_timer, &QTimer::timeout, [this] {
      const auto now = Clock::now();
      const auto spent = threadTime();
      _longest = std::max(_longest, now - _last);
      _busiest = std::max(_busiest, spent - _lastSpent);
      _last = now;
      _lastSpent = spent;
    });
    _last = Clock::now();
    _lastSpent = threadTime();
    _timer.start();
  }
  double longestMs() const { return std::chrono::duration<double, std::milli>(_longest).count(); }
  double busiestMs() const { return std::chrono::duration<double, std::milli>(_busiest).count(); }

private:
  QTimer _timer;
  Clock::time_point _last;
  std::chrono::nanoseconds _lastSpent{};
  Clock::duration _longest{};
  std::chrono::nanoseconds _busiest{};
};

// Turns the main loop until `done` holds or the deadline passes; the pause meter's timer wakes it.
template <class Predicate> bool turnUntil(Predicate done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void BM_UnbrokenNotesInTheSheet(benchmark::State& state) {
  state.SetLabel("aim: longest main-loop pause <= 100 ms");
  application();
  std::string pattern = (fs::temp_directory_path() / "pellmoor-sheet-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path dir = pattern;
  pellmoor::test::makeInstallRoot(dir / "opt" / "pellmoor", "1.0.0", "10");

  const auto key = pellmoor::test::SigningKey::make();
  pellmoor::test::TestHttpsServer server;
  const std::string notes(static_cast<std::size_t>(state.range(0)), 'x');
  nlohmann::json manifest = {{"version", "1.1.0"},
                             {"build", "11"},
                             {"url", server.url("/pellmoor.tar.zst")},
                             {"sha256", std::string(64, 'a')},
                             {"size", 1000},
                             {"notes", notes}};
  server.setReply("/manifest.json",
                  pellmoor::test::HttpsReply::text(200, key.signManifest(manifest.dump())));

  QWidget window;
  window.resize(1000, 700);
  window.show();
  vantrel::QtExecutor mainThread(&window);
  tavrin::SessionManager manager(mainThread, tavrin::testing::pathsIn(dir / "app"));
  tavrin::MemorySettings defaults;
  UpdaterSettings settings;
  settings.manifestURL = server.url("/manifest.json");
  settings.publicKeyPem = key.publicKeyPem;
  settings.installRoot = dir / "opt" / "pellmoor";
  settings.cachesFolder = dir / "cache";
  settings.tls.extraCertificateAuthorityPem = server.authorityPem();

  // The first sheet of the process also loads its fonts, which the application has done
  // before any sheet shows; it is reported apart.
  double first = -1;
  double longest = 0;
  double busiest = 0;
  for (auto _ : state) {
    Updater updater(mainThread, defaults, settings);
    std::unique_ptr<UpdateSheet> sheet;
    updater.changed.connect([&] {
      if (sheet || updater.state().kind != Updater::State::Kind::available) return;
      sheet = std::make_unique<UpdateSheet>(updater, manager, UpdateSheet::Actions{}, &window);
      sheet->show();
    });
    PauseMeter meter;
    updater.checkForUpdates(Updater::CheckOrigin::user);
    if (!turnUntil([&] { return sheet && sheet->isVisible(); }, std::chrono::seconds(60))) {
      state.SkipWithError("the sheet did not show the release");
      break;
    }
    // Through the notes a page at a time, then a moment more for what the last page leaves.
    auto* area = sheet->findChild<QTextEdit*>("notesArea");
    QScrollBar* bar = area->verticalScrollBar();
    while (bar->value() < bar->maximum()) {
      bar->setValue(bar->value() + bar->pageStep());
      const auto until = Clock::now() + std::chrono::milliseconds(5);
      turnUntil([&] { return Clock::now() >= until; }, std::chrono::seconds(10));
    }
    const auto settled = Clock::now() + std::chrono::milliseconds(300);
    turnUntil([&] { return Clock::now() >= settled; }, std::chrono::seconds(10));
    sheet.reset();
    if (first < 0) {
      first = meter.longestMs();
    } else {
      longest = std::max(longest, meter.longestMs());
      busiest = std::max(busiest, meter.busiestMs());
    }
  }
  state.counters["first_sheet_pause_ms"] = first;
  state.counters["longest_pause_ms"] = longest;
  state.counters["longest_main_thread_work_ms"] = busiest;
  fs::remove_all(dir);
}
BENCHMARK(BM_UnbrokenNotesInTheSheet)
    ->Arg(20)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);

} // namespace

BENCHMARK_MAIN();
