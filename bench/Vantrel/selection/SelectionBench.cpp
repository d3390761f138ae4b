// What a double click costs where it costs most: a closing bracket on the last of 100,000
// lines whose opening bracket is on the first, so the match scans the whole scrollback (every
// line in between holds balanced brackets of its own); and a word in the middle of a long line.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/selection/TerminalSelection.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <string>

namespace vantrel {
namespace {

struct Scrollback {
  Scrollback() {
    TerminalOptions options;
    options.cols = 80;
    options.rows = 50;
    options.scrollback = 100'000 - 50;
    terminal = std::make_unique<Terminal>(std::weak_ptr<TerminalDelegate>{}, options);
    std::string chunk = "(start of a long expression\r\n";
    for (int row = 1; row < 99'999; ++row)
      chunk += "row " + std::to_string(row) + " lorem [ipsum] dolor {sit} amet (consectetur)\r\n";
    chunk += "end of it)";
    terminal->feed(chunk);
    selection = std::make_unique<TerminalSelection>(*terminal);
    lastRow = terminal->buffer().lines().count() - 1;
  }
  std::unique_ptr<Terminal> terminal;
  std::unique_ptr<TerminalSelection> selection;
  std::int64_t lastRow = 0;
};

Scrollback& scrollback() {
  static Scrollback instance;
  return instance;
}

void BM_BracketMatchAcrossTheScrollback(benchmark::State& state) {
  Scrollback& s = scrollback();
  for (auto _ : state) {
    s.selection->selectWordOrExpression(Position{9, s.lastRow});
    benchmark::DoNotOptimize(s.selection->start);
  }
  state.counters["startRow"] = static_cast<double>(s.selection->start.row);
  state.counters["lines"] = static_cast<double>(s.lastRow + 1);
}
BENCHMARK(BM_BracketMatchAcrossTheScrollback)->Unit(benchmark::kMillisecond);

void BM_WordInALine(benchmark::State& state) {
  Scrollback& s = scrollback();
  for (auto _ : state) {
    s.selection->selectWordOrExpression(Position{20, s.lastRow - 10});
    benchmark::DoNotOptimize(s.selection->end);
  }
}
BENCHMARK(BM_WordInALine)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace vantrel

BENCHMARK_MAIN();
