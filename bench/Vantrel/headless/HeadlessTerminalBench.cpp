// End-to-end throughput of a headless terminal: a child writes a file of scrolling text to its
// pseudo-terminal and the output is parsed into an 80x24 screen with 10,000 lines of
// scrollback, from start to exit report, with direct delivery and with the delivery queue.
// The "MB" counter is the rate in 10^6 bytes per second of the file.
#include "bench/Vantrel/support/ScrollingText.hpp"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using namespace vantrel;

constexpr std::size_t fileBytes = 16 << 20;

const std::string& textFile() {
  static const bench::ScrollingTextFile file(fileBytes, "/tmp/vantrel-headless-bench-XXXXXX");
  return file.path();
}

void BM_HeadlessCatThroughput(benchmark::State& state) {
  const bool direct = state.range(0) != 0;
  const std::string& path = textFile();
  for (auto _ : state) bench::headlessCatSeconds(path, direct);
  const double total = static_cast<double>(fileBytes) * static_cast<double>(state.iterations());
  state.counters["MB"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

BENCHMARK(BM_HeadlessCatThroughput)
    ->ArgName("direct")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
