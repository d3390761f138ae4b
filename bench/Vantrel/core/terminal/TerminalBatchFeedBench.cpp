// Feed throughput of an 80x24 terminal with a full 10,000-line scrollback, measured the way a
// pane receives output: each stream (about 4 MB, made once) is fed in 64 KiB batches, each
// under the terminal lock. Workloads: plain text that scrolls, a new rendition on every cell,
// wide and combining text, cursor jumps and region scrolling. The "MB" counter is the rate in
// 10^6 bytes per second.
#include "Vantrel/core/terminal/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>

namespace {

using namespace vantrel;

constexpr std::size_t streamBytes = 4 << 20;
constexpr std::size_t batchBytes = 64 << 10;

class SwallowingDelegate final : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t>) override {}
};

std::string plainAscii() {
  std::string out;
  std::mt19937 random(1);
  while (out.size() < streamBytes) {
    const int length = 20 + static_cast<int>(random() % 60);
    for (int i = 0; i < length; ++i) out += static_cast<char>('!' + (random() % 94));
    out += "\r\n";
  }
  return out;
}

std::string dense256() {
  std::string out;
  std::mt19937 random(2);
  while (out.size() < streamBytes) {
    for (int col = 0; col < 80; ++col) {
      out += "\x1b[38;5;" + std::to_string(random() % 256) + "m";
      out += static_cast<char>('A' + col % 26);
    }
    out += "\r\n";
  }
  return out;
}

std::string trueColorBackgrounds() {
  std::string out;
  std::mt19937 random(3);
  while (out.size() < streamBytes) {
    for (int col = 0; col < 80; ++col) {
      out += "\x1b[48;2;" + std::to_string(random() % 256) + ";" + std::to_string(random() % 256) + ";" +
             std::to_string(random() % 256) + "m";
      out += static_cast<char>('a' + col % 26);
    }
    out += "\x1b[m\r\n";
  }
  return out;
}

std::string mixedUnicode() {
  // CJK, emoji (with a skin tone, a ZWJ family and a flag), accented Latin with combining
  // marks, Greek and plain ASCII.
  const char* pieces[] = {"中文字符", "日本語", "한국어", "👍🏽", "👨‍👩‍👧", "🇯🇵", "e\xcc\x81", "a\xcc\x88\xcc\x81",
                          "αβγδ", "plain ", "क्षि", "❤️"};
  std::string out;
  std::mt19937 random(4);
  while (out.size() < streamBytes) {
    int width = 0;
    while (width < 70) {
      const std::string piece = pieces[random() % std::size(pieces)];
      out += piece;
      width += 6;
    }
    out += "\r\n";
  }
  return out;
}

std::string randomCursorMotion() {
  std::string out;
  std::mt19937 random(5);
  while (out.size() < streamBytes) {
    out += "\x1b[" + std::to_string(1 + random() % 24) + ";" + std::to_string(1 + random() % 80) + "H";
    const int length = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < length; ++i) out += static_cast<char>('a' + random() % 26);
  }
  return out;
}

std::string regionScrolling() {
  std::string out = "\x1b[5;20r\x1b[20;1H";
  std::mt19937 random(6);
  while (out.size() < streamBytes) {
    const int length = 10 + static_cast<int>(random() % 70);
    for (int i = 0; i < length; ++i) out += static_cast<char>('!' + (random() % 94));
    out += "\r\n";
  }
  return out;
}

void feedStream(benchmark::State& state, const std::string& stream) {
  auto delegate = std::make_shared<SwallowingDelegate>();
  TerminalOptions options;
  options.cols = 80;
  options.rows = 24;
  options.scrollback = 10'000;
  Terminal terminal(delegate, options);
  // Start from a full scrollback ring, the steady state of a long-lived pane.
  terminal.terminalLock().with([&] { terminal.feed(std::string(10'100, '\n')); });
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += batchBytes) {
      const std::size_t length = std::min(batchBytes, stream.size() - at);
      terminal.terminalLock().with([&] { terminal.feed(std::span<const std::uint8_t>(bytes + at, length)); });
    }
    benchmark::ClobberMemory();
  }
  const double total = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
  state.counters["MB"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void BM_BatchPlainAsciiScrolling(benchmark::State& state) {
  static const std::string stream = plainAscii();
  feedStream(state, stream);
}
void BM_BatchDense256ColourCells(benchmark::State& state) {
  static const std::string stream = dense256();
  feedStream(state, stream);
}
void BM_BatchTrueColourBackgrounds(benchmark::State& state) {
  static const std::string stream = trueColorBackgrounds();
  feedStream(state, stream);
}
void BM_BatchMixedUnicode(benchmark::State& state) {
  static const std::string stream = mixedUnicode();
  feedStream(state, stream);
}
void BM_BatchRandomCursorMotion(benchmark::State& state) {
  static const std::string stream = randomCursorMotion();
  feedStream(state, stream);
}
void BM_BatchRegionScrolling(benchmark::State& state) {
  static const std::string stream = regionScrolling();
  feedStream(state, stream);
}

BENCHMARK(BM_BatchPlainAsciiScrolling)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchDense256ColourCells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchTrueColourBackgrounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchMixedUnicode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchRandomCursorMotion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchRegionScrolling)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
