// Snapshot refresh and frame preparation on a 200x60 screen of mixed attributes: the time the
// terminal lock is held for one changed row versus every row (aims: 10 us and 100 us), and a
// whole frame preparation with every row changed (aim: 1 ms; a 120 Hz frame is 8.3 ms).
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "Vantrel/frame/TerminalRenderOwner.hpp"
#include "Vantrel/frame/TerminalSnapshot.hpp"

#include <benchmark/benchmark.h>
#include <string>

namespace vantrel {
namespace {

constexpr std::int64_t cols = 200;
constexpr std::int64_t rows = 60;

// One screen row of mixed attributes: colours, bold, underline, a wide character.
std::string mixedRow(int seed) {
  std::string row;
  for (int i = 0; row.size() < 180; ++i) {
    row += "\x1b[" + std::to_string(31 + (seed + i) % 7) + (i % 3 == 0 ? ";1" : "") +
           (i % 5 == 0 ? ";4" : "") + "mword" + std::to_string(i) + "\x1b[0m ";
  }
  return row + "\xE4\xB8\xAD";
}

std::string fullScreen(int seed) {
  std::string out = "\x1b[H";
  for (int r = 0; r < rows; ++r) {
    out += "\x1b[" + std::to_string(r + 1) + ";1H" + mixedRow(seed + r);
  }
  return out;
}

TerminalOptions screenOptions() {
  TerminalOptions options;
  options.cols = cols;
  options.rows = rows;
  return options;
}

class BenchTerminal : public Terminal {
public:
  BenchTerminal() : Terminal({}, screenOptions()) {}
  void applySynchronizedOutputWatchdog(bool, std::uint64_t) override {}
};

void refreshUnderLock(benchmark::State& state, bool everyRow) {
  BenchTerminal terminal;
  TerminalSnapshot snapshot;
  FrameViewState view;
  terminal.feed(fullScreen(0));
  terminal.terminalLock().with([&] { snapshot.refresh(terminal, view, {}, true); });
  snapshot.resolvePendingBidi();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    if (everyRow) {
      terminal.feed(fullScreen(round));
    } else {
      terminal.feed("\x1b[30;1H\x1b[" + std::to_string(31 + round % 7) + "mX\x1b[0m");
    }
    state.ResumeTiming();
    terminal.terminalLock().with([&] { snapshot.refresh(terminal, view, {}, true); });
    state.PauseTiming();
    snapshot.resolvePendingBidi();
    state.ResumeTiming();
  }
  state.counters["rows copied"] = static_cast<double>(snapshot.lastCopiedRows);
}

void BM_SnapshotRefreshOneChangedRow(benchmark::State& state) {
  refreshUnderLock(state, false);
}
BENCHMARK(BM_SnapshotRefreshOneChangedRow)->Unit(benchmark::kMicrosecond);

void BM_SnapshotRefreshEveryRowChanged(benchmark::State& state) {
  refreshUnderLock(state, true);
}
BENCHMARK(BM_SnapshotRefreshEveryRowChanged)->Unit(benchmark::kMicrosecond);

void BM_PrepareFrameEveryRowChanged(benchmark::State& state) {
  ManualRunLoop timers;
  TerminalRenderOwner owner(timers);
  auto terminal = owner.makeTerminal({}, screenOptions());
  owner.attach(terminal, nullptr, nullptr);
  FrameViewState view;
  view.viewBounds = FrameRect{0, 0, cols * 8.0, rows * 16.0};
  view.viewFrameHeight = rows * 16.0;
  owner.feedText(fullScreen(0));
  owner.prepareFrame(FrameRequest{view, std::nullopt, true, true});
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    owner.feedText(fullScreen(++round));
    state.ResumeTiming();
    auto frame = owner.prepareFrame(FrameRequest{view, std::nullopt, true, true});
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_PrepareFrameEveryRowChanged)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace vantrel
