// Feed throughput of an 80x24 terminal with a full 10,000-line scrollback, measured the way a
// pane receives output (64 KiB batches under the terminal lock). Workloads: plain text that
// scrolls, a new 256-colour rendition on every cell, true-colour backgrounds, wide and
// combining text, cursor jumps and scrolling inside a region.
#include "bench/Vantrel/support/TerminalInputs.hpp"

#include <benchmark/benchmark.h>
#include <iterator>
#include <random>
#include <string>

namespace {

using namespace vantrel::bench;

std::string plainAscii() {
  return buildStream(1, [](std::string& out, std::mt19937& random) {
    appendPrintable(out, random, 20 + static_cast<int>(random() % 60));
    out += "\r\n";
  });
}

std::string dense256() {
  return buildStream(2, [](std::string& out, std::mt19937& random) {
    for (int col = 0; col < 80; ++col) {
      out += "\x1b[38;5;" + std::to_string(random() % 256) + "m";
      out += static_cast<char>('A' + col % 26);
    }
    out += "\r\n";
  });
}

std::string trueColourBackgrounds() {
  return buildStream(3, [](std::string& out, std::mt19937& random) {
    for (int col = 0; col < 80; ++col) {
      out += "\x1b[48;2;" + std::to_string(random() % 256) + ";" + std::to_string(random() % 256) +
             ";" + std::to_string(random() % 256) + "m";
      out += static_cast<char>('a' + col % 26);
    }
    out += "\x1b[m\r\n";
  });
}

std::string mixedUnicode() {
  // CJK, emoji (with a skin tone, a ZWJ family and a flag), accented Latin with combining
  // marks, Greek, Devanagari and plain ASCII.
  static const char* const pieces[] = {"中文字符",
                                       "日本語",
                                       "한국어",
                                       "👍🏽",
                                       "👨‍👩‍👧",
                                       "🇯🇵",
                                       "e\xcc\x81",
                                       "a\xcc\x88\xcc\x81",
                                       "αβγδ",
                                       "plain ",
                                       "क्षि",
                                       "❤️"};
  return buildStream(4, [](std::string& out, std::mt19937& random) {
    for (int width = 0; width < 70; width += 6) out += pieces[random() % std::size(pieces)];
    out += "\r\n";
  });
}

std::string randomCursorMotion() {
  return buildStream(5, [](std::string& out, std::mt19937& random) {
    out +=
        "\x1b[" + std::to_string(1 + random() % 24) + ";" + std::to_string(1 + random() % 80) + "H";
    const int length = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < length; ++i) out += static_cast<char>('a' + random() % 26);
  });
}

std::string regionScrolling() {
  return buildStream(
      6,
      [](std::string& out, std::mt19937& random) {
        appendPrintable(out, random, 10 + static_cast<int>(random() % 70));
        out += "\r\n";
      },
      "\x1b[5;20r\x1b[20;1H");
}

constexpr auto full = ScrollbackStart::full;

BENCHMARK(feedWorkload<plainAscii, full>)
    ->Name("PlainAsciiScrolling")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(feedWorkload<dense256, full>)->Name("Dense256ColourCells")->Unit(benchmark::kMillisecond);
BENCHMARK(feedWorkload<trueColourBackgrounds, full>)
    ->Name("TrueColourBackgrounds")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(feedWorkload<mixedUnicode, full>)->Name("MixedUnicode")->Unit(benchmark::kMillisecond);
BENCHMARK(feedWorkload<randomCursorMotion, full>)
    ->Name("RandomCursorMotion")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(feedWorkload<regionScrolling, full>)
    ->Name("ScrollingInsideARegion")
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
