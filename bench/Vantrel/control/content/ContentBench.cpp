// Capture, export and text extraction over a full screen with scrollback: coloured text,
// wide characters, clusters and blank runs, as a busy pane would hold.
#include "Vantrel/control/content/BufferText.hpp"
#include "Vantrel/control/content/ContentCapture.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <string>

namespace {

using namespace vantrel;

std::unique_ptr<Terminal> filledTerminal(std::int64_t cols, std::int64_t scrollbackLines) {
  TerminalOptions options;
  options.cols = cols;
  options.rows = 50;
  options.scrollback = scrollbackLines;
  auto terminal = std::make_unique<Terminal>(std::weak_ptr<TerminalDelegate>{}, options);
  std::string text;
  for (std::int64_t i = 0; i < scrollbackLines + 50; ++i) {
    text += "\x1b[1;3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m  ";
    text +=
        "\x1b[44m    \x1b[0m \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd ";
    text += (i % 3 == 0) ? std::string(static_cast<std::size_t>(cols), 'w') : std::string("tail");
    text += "\r\n";
  }
  terminal->feed(text);
  return terminal;
}

// The terminal is built before the loop and is not timed. The snapshot is a loop local, so freeing
// it counts towards each iteration.
void BM_CaptureAll(benchmark::State& state) {
  auto terminal = filledTerminal(state.range(0), 2000);
  for (auto _ : state) {
    auto snapshot =
        contentSnapshot(*terminal, TerminalContentRegion::all(), Terminal::BufferKind::active);
    benchmark::DoNotOptimize(snapshot.rows.data());
  }
  // 2050 is the 2000 scrollback lines plus the 50 rows set in filledTerminal. Change it with
  // either of them, or the rate per row is wrong.
  state.SetItemsProcessed(state.iterations() * 2050);
}
BENCHMARK(BM_CaptureAll)->Arg(80)->Arg(200)->Unit(benchmark::kMillisecond);

// One snapshot taken up front serves all iterations, so the time is that of the export without the
// capture.
void BM_AnsiExport(benchmark::State& state) {
  auto terminal = filledTerminal(state.range(0), 2000);
  const auto snapshot =
      contentSnapshot(*terminal, TerminalContentRegion::all(), Terminal::BufferKind::active);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = snapshot.ansiRepresentation();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * 2050);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AnsiExport)->Arg(80)->Arg(200)->Unit(benchmark::kMillisecond);

// Unlike the export, this starts from the live terminal each time, so reading the rows and
// encoding them are timed together.
void BM_BufferAsData(benchmark::State& state) {
  auto terminal = filledTerminal(state.range(0), 2000);
  for (auto _ : state) {
    auto data = getBufferAsData(*terminal, Terminal::BufferKind::active, TextEncoding::utf8);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetItemsProcessed(state.iterations() * 2050);
}
BENCHMARK(BM_BufferAsData)->Arg(80)->Arg(200)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
