// End-to-end throughput of a headless terminal: a child writes a file of scrolling text to its
// pseudo-terminal and the output is parsed into an 80x24 screen with 10,000 lines of
// scrollback, from start to exit report, with direct delivery and with the delivery queue.
// The "MB" counter is the rate in 10^6 bytes per second of the file.
#include "Vantrel/headless/HeadlessTerminal.hpp"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using namespace vantrel;

constexpr std::size_t fileBytes = 16 << 20;

// A temporary file of random printable lines, removed at exit.
const std::string& textFile() {
  static const std::string path = [] {
    std::string name = "/tmp/vantrel-headless-bench-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) ::close(fd);
    std::ofstream out(name, std::ios::binary);
    std::mt19937 random(7);
    std::size_t written = 0;
    std::string line;
    while (written < fileBytes) {
      line.clear();
      const int length = 20 + static_cast<int>(random() % 60);
      for (int i = 0; i < length; ++i) line += static_cast<char>('!' + random() % 94);
      line += '\n';
      out << line;
      written += line.size();
    }
    return name;
  }();
  static const struct Remover {
    ~Remover() { std::remove(path.c_str()); }
  } remover;
  return path;
}

void BM_HeadlessCatThroughput(benchmark::State& state) {
  const bool direct = state.range(0) != 0;
  const std::string& path = textFile();
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable condition;
    bool ended = false;
    TerminalOptions options;
    options.cols = 80;
    options.rows = 24;
    options.scrollback = 10'000;
    auto headless = HeadlessTerminal::create(nullptr, options, direct, nullptr,
                                             [&](std::optional<std::int32_t>) {
                                               std::lock_guard guard(mutex);
                                               ended = true;
                                               condition.notify_all();
                                             });
    headless->process()->startProcess("/bin/cat", {path});
    std::unique_lock guard(mutex);
    condition.wait(guard, [&] { return ended; });
  }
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
