// Throughput of Terminal::feed at 80x24 with 10,000 lines of scrollback, in bytes per second,
// for the workloads a pane sees: scrolling plain text, dense colour, mixed Unicode, cursor
// motion and region scrolling.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "Vantrel/core/terminal/Terminal.hpp"

namespace {

using vantrel::Terminal;
using vantrel::TerminalOptions;

constexpr std::size_t workloadBytes = 1 << 20;

std::unique_ptr<Terminal> makeTerminal() {
  TerminalOptions options;
  options.cols = 80;
  options.rows = 24;
  options.scrollback = 10'000;
  return std::make_unique<Terminal>(std::weak_ptr<vantrel::TerminalDelegate>{}, options);
}

void runFeed(benchmark::State& state, const std::string& data) {
  auto terminal = makeTerminal();
  // Fill the scrollback first so the steady state (a full ring) is what gets measured.
  terminal->feed(std::string(10'100, '\n'));
  for (auto _ : state) terminal->feed(data);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

std::string plainLines() {
  std::string data;
  std::mt19937 random(1);
  while (data.size() < workloadBytes) {
    const int length = 20 + static_cast<int>(random() % 60);
    for (int i = 0; i < length; ++i) data += static_cast<char>('a' + random() % 26);
    data += "\r\n";
  }
  return data;
}

std::string dense256Colour() {
  std::string data;
  std::mt19937 random(2);
  while (data.size() < workloadBytes) {
    for (int col = 0; col < 80; ++col)
      data += "\x1b[38;5;" + std::to_string(random() % 256) + "m" + static_cast<char>('a' + random() % 26);
    data += "\r\n";
  }
  return data;
}

std::string trueColourBackgrounds() {
  std::string data;
  std::mt19937 random(3);
  while (data.size() < workloadBytes) {
    for (int col = 0; col < 80; ++col)
      data += "\x1b[48;2;" + std::to_string(random() % 256) + ";" + std::to_string(random() % 256) + ";" +
              std::to_string(random() % 256) + "m ";
    data += "\r\n";
  }
  return data;
}

std::string mixedUnicode() {
  const char* pieces[] = {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "e\xCC\x81", "abc ",
                          "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xC3\xA9t\xC3\xA9 "};
  std::string data;
  std::mt19937 random(4);
  int column = 0;
  while (data.size() < workloadBytes) {
    data += pieces[random() % std::size(pieces)];
    if (++column == 20) {
      data += "\r\n";
      column = 0;
    }
  }
  return data;
}

std::string randomCursorMotion() {
  std::string data;
  std::mt19937 random(5);
  while (data.size() < workloadBytes)
    data += "\x1b[" + std::to_string(1 + random() % 24) + ";" + std::to_string(1 + random() % 80) + "Hxy";
  return data;
}

std::string regionScrolling() {
  std::string data = "\x1b[5;20r\x1b[20;1H";
  std::mt19937 random(6);
  while (data.size() < workloadBytes) {
    for (int i = 0; i < 40; ++i) data += static_cast<char>('a' + random() % 26);
    data += "\r\n";
  }
  return data;
}

void BM_PlainLinesThatScroll(benchmark::State& state) { runFeed(state, plainLines()); }
void BM_Dense256ColourSgr(benchmark::State& state) { runFeed(state, dense256Colour()); }
void BM_TrueColourBackgrounds(benchmark::State& state) { runFeed(state, trueColourBackgrounds()); }
void BM_MixedUnicode(benchmark::State& state) { runFeed(state, mixedUnicode()); }
void BM_RandomCursorMotion(benchmark::State& state) { runFeed(state, randomCursorMotion()); }
void BM_ScrollingInsideARegion(benchmark::State& state) { runFeed(state, regionScrolling()); }

BENCHMARK(BM_PlainLinesThatScroll);
BENCHMARK(BM_Dense256ColourSgr);
BENCHMARK(BM_TrueColourBackgrounds);
BENCHMARK(BM_MixedUnicode);
BENCHMARK(BM_RandomCursorMotion);
BENCHMARK(BM_ScrollingInsideARegion);

}  // namespace

BENCHMARK_MAIN();
