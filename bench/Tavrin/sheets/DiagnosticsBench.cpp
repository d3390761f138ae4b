// The diagnostics pane from a press of Load to the log text shown, over a journal file of
// 200,000 entries of the last 25 minutes made at start by systemd-journal-remote (the target:
// at most 150 ms). Beside it, journalctl alone with the same arguments, read to its end
// through the same runner, and the ratio.
#include "Tavrin/relay/RelayBridgeOptions.hpp"
#include "Tavrin/sessions/ChildProcess.hpp"
#include "Tavrin/sheets/DiagnosticsLog.hpp"
#include "Tavrin/sheets/DiagnosticsPane.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"

#include <QApplication>
#include <QPlainTextEdit>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

// Times the diagnostics pane, then journalctl by itself, over one generated journal. The first
// call of journal() writes the entries as text, has systemd-journal-remote turn them into journal
// files and returns a pattern that both benchmarks hand on. The pane's benchmark needs
// application() before it makes a widget, and turns a ManualRunLoop by hand until loading ends.
// The arguments given to QApplication are static because Qt keeps referring to them for as long as
// the application lives.
QApplication& application() {
  static QApplication* made = [] {
    static int argc = 1;
    static char name[] = "diagnostics_bench";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *made;
}

constexpr int kEntries = 200'000;

// The journal, made once.
const fs::path& journal() {
  // The static initialiser runs on the first call, and later calls return the same pattern. Both
  // benchmarks call this outside their timed loops before anything else can, or with the path
  // already made, so what they read is identical.
  static const fs::path made = [] {
    const fs::path folder =
        fs::temp_directory_path() / ("diagnostics-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The entries carry this process's user id, the same id BM_JournalctlAlone passes to
    // journalArguments.
    const std::string uid = std::to_string(::getuid());
    {
      // The inner block closes the stream, and so flushes it, before the command below reads the
      // file.
      std::ofstream out(folder / "entries.export", std::ios::binary);
      const long long first = now - 25LL * 60 * 1'000'000;
      // 1,500,000,000 microseconds over 200,000 entries gives a step of 7,500. Entry 0 is stamped
      // 25 minutes before now and the last one 7,500 microseconds before now.
      const long long step = 25LL * 60 * 1'000'000 / kEntries;
      for (int i = 0; i < kEntries; ++i) {
        const auto stamp = std::to_string(first + i * step);
        // An empty line ends each entry in the export format. One entry in five is from ossel:
        // 40,000 against 160,000 from pellmoor.
        out << "__REALTIME_TIMESTAMP=" << stamp << "\n__MONOTONIC_TIMESTAMP=" << stamp
            << "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n_UID=" << uid
            << "\nSUBSYSTEM=" << (i % 5 == 0 ? "ossel" : "pellmoor")
            << "\nCATEGORY=sessions\nMESSAGE=pane " << i
            << " started its child in the workspace folder after the shell answered\n\n";
      }
    }
    const std::string command = "/lib/systemd/systemd-journal-remote --output='" +
                                (folder / "entries.journal").string() + "' - < '" +
                                (folder / "entries.export").string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
    fs::remove(folder / "entries.export");
    std::atexit([] { fs::remove_all(journal().parent_path()); });
    // A full file is rotated: journalctl reads every part through the pattern.
    return folder / "entries*.journal";
  }();
  return made;
}

void BM_LoadToTextShown(benchmark::State& state) {
  application();
  vantrel::ManualRunLoop loop;
  AppPaths::Locations locations;
  const fs::path support = journal().parent_path() / "support";
  locations.supportDirectory = support;
  locations.cachesDirectory = support / "caches";
  locations.uploadsDirectory = support / "uploads";
  locations.worktreesDirectory = support / "worktrees";
  locations.loginShell = "/bin/true";
  SessionManager manager(loop, AppPaths(locations));
  MemorySettings defaults;
  RelayBridge bridge(manager, RemoteIdentityStore{ossel::SecretStore(""), ""}, defaults, loop, {});
  sheets::diagnostics::RunConfiguration config;
  config.journalFile = journal();
  auto* pane = new sheets::DiagnosticsPane(manager, bridge, defaults, config);
  pane->resize(520, 720);
  pane->show();
  // Lays out and paints the empty pane here, so that its first show is not part of the first timed
  // load.
  QApplication::processEvents();
  std::size_t shown = 0;
  for (auto _ : state) {
    pane->loadLogs();
    while (pane->isLoadingLogs()) {
      // The pane's work comes back through this loop, not through Qt's. Each turn lasts at most a
      // millisecond and ends early once loading is over.
      loop.runUntil([&] { return !pane->isLoadingLogs(); }, std::chrono::milliseconds(1));
    }
    // Qt work queued by the finished load is handled inside the timed pass, and so is the copy of
    // the text made below.
    QApplication::processEvents();
    shown = static_cast<std::size_t>(pane->logView()->toPlainText().size());
  }
  state.counters["characters"] = static_cast<double>(shown);
  // The pane was given the manager, bridge and defaults, which are locals of this function, so it
  // must go before they do. The loop is then turned until no run is left.
  delete pane;
  while (sheets::diagnostics::Runs::running() > 0) loop.runUntilIdle();
  loop.runUntilIdle();
}
BENCHMARK(BM_LoadToTextShown)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// journalctl alone, every entry of the window printed and read.
void BM_JournalctlAlone(benchmark::State& state) {
  ChildOptions options;
  options.errorOutput = ChildOptions::ErrorOutput::discard;
  options.nullInput = true;
  // 1 GiB leaves over 5,000 bytes of output for each of the 200,000 entries.
  options.maxOutputBytes = std::size_t(1) << 30;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto outcome = runChild("/usr/bin/journalctl",
                            sheets::diagnostics::journalArguments(::getuid(), journal()), options);
    bytes = outcome.out.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JournalctlAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
