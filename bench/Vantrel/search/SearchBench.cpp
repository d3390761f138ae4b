// Find over a full scrollback: 10,000 rows of 200 columns (plus the screen), one match in
// about every hundred rows. Warm runs reuse the line texts; cold runs rebuild them first.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/search/SearchService.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <string>

namespace vantrel::search {
namespace {

// Times searches over one long terminal history that all the benchmarks share. The first call to
// scrollback() fills the terminal and builds the search service on it; later calls reuse both, so
// state left by one benchmark is still there for the next. The summary benchmarks collect all
// matches, and the cold ones invalidate the service inside the timed loop.
struct Scrollback {
  Scrollback() {
    TerminalOptions options;
    options.cols = 200;
    options.rows = 50;
    options.scrollback = 10'000;
    terminal = std::make_unique<Terminal>(std::weak_ptr<TerminalDelegate>{}, options);
    std::string chunk;
    // 10,000 rows of scrollback plus the 50 of the screen.
    for (int row = 0; row < 10'050; ++row) {
      std::string line = "row " + std::to_string(row) + " ";
      // Every 97th row switches to needles past column 120. Row 5 does so at length 138, which
      // leaves room for five; 104 such rows exist.
      while (line.size() < 199)
        line += (row % 97 == 5 && line.size() > 120) ? "needle-4711 " : "lorem ipsum dolor sit ";
      // One short of 200 columns, so no row fills its last column.
      line.resize(199);
      chunk += line + "\r\n";
    }
    terminal->feed(chunk);
    search = std::make_unique<SearchService>(*terminal);
  }
  // Declared before search, so it is destroyed after the service built on it.
  std::unique_ptr<Terminal> terminal;
  std::unique_ptr<SearchService> search;
};

Scrollback& scrollback() {
  static Scrollback instance;
  return instance;
}

void summary(benchmark::State& state, const char* term, SearchOptions options, bool cold) {
  Scrollback& s = scrollback();
  std::size_t found = 0;
  for (auto _ : state) {
    if (cold) s.search->invalidate();
    found = s.search->engine().allMatches(term, options, 1000).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(found);
}

void BM_SummaryPlain(benchmark::State& state) {
  // The flags are positional: the first is off only for the any-case search, the second on only
  // for the regex ones.
  summary(state, "needle", {true, false, false}, false);
}
void BM_SummaryPlainCold(benchmark::State& state) {
  summary(state, "needle", {true, false, false}, true);
}
void BM_SummaryAnyCase(benchmark::State& state) {
  summary(state, "NEEDLE", {false, false, false}, false);
}
void BM_SummaryRegex(benchmark::State& state) {
  summary(state, "ne+dle-[0-9]+", {true, true, false}, false);
}
void BM_SummaryRegexCold(benchmark::State& state) {
  summary(state, "ne+dle-[0-9]+", {true, true, false}, true);
}

void BM_FindNextWarm(benchmark::State& state) {
  Scrollback& s = scrollback();
  const SearchOptions options{true, false, false};
  s.search->clear();
  s.search->findNext("needle", options); // fills the line texts
  for (auto _ : state) benchmark::DoNotOptimize(s.search->findNext("needle", options));
}

void BM_FindPreviousWarm(benchmark::State& state) {
  Scrollback& s = scrollback();
  const SearchOptions options{true, false, false};
  s.search->clear();
  // This untimed call keeps first-search work out of the loop, as in BM_FindNextWarm.
  s.search->findPrevious("needle", options);
  for (auto _ : state) benchmark::DoNotOptimize(s.search->findPrevious("needle", options));
}

BENCHMARK(BM_SummaryPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryPlainCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryAnyCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryRegex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryRegexCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindNextWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindPreviousWarm)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace vantrel::search
