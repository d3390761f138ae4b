// Feed throughput of editing-heavy output on an 80x24 terminal with 10,000 lines of
// scrollback, in MB/s (10^6 bytes per second): what a full-screen editor or pager sends.
// Each stream is about 4 MB, made once, and fed in 64 KiB batches under the terminal lock.
#include "bench/Vantrel/support/TerminalInputs.hpp"

#include <benchmark/benchmark.h>
#include <random>
#include <string>

namespace {

using namespace vantrel::bench;

// Lines inserted and deleted inside a scroll region, with a coloured line written each time.
std::string insertDeleteLines() {
  return buildStream(1, [](std::string& out, std::mt19937& random) {
    out += "\x1b[2;23r\x1b[" + std::to_string(2 + random() % 22) + ";1H";
    out += random() % 2 ? "\x1b[L" : "\x1b[M";
    out +=
        "\x1b[3" + std::to_string(random() % 8) + "mline of text that fills part of the row\x1b[m";
  });
}

// Characters inserted and deleted within lines, with erases to the end of the line.
std::string insertDeleteCharacters() {
  return buildStream(2, [](std::string& out, std::mt19937& random) {
    out +=
        "\x1b[" + std::to_string(1 + random() % 24) + ";" + std::to_string(1 + random() % 80) + "H";
    switch (random() % 4) {
    case 0:
      out += "\x1b[3@abc";
      break;
    case 1:
      out += "\x1b[2P";
      break;
    case 2:
      out += "\x1b[K";
      break;
    default:
      out += "\x1b[5Xxy";
      break;
    }
  });
}

// Full redraws: clear, then every row written with a few renditions.
std::string fullRedraws() {
  return buildStream(3, [](std::string& out, std::mt19937& random) {
    out += "\x1b[H\x1b[2J";
    for (int row = 1; row <= 24; ++row) {
      out +=
          "\x1b[" + std::to_string(row) + ";1H\x1b[1;38:5:" + std::to_string(random() % 256) + "m";
      out += "status " + std::to_string(row) +
             "\x1b[22;39m and the rest of the row, erased after\x1b[K";
    }
  });
}

// Scrolling regions up and down with the margins on.
std::string marginScrolls() {
  return buildStream(4, [](std::string& out, std::mt19937& random) {
    out += "\x1b[?69h\x1b[5;70s\x1b[3;20r\x1b[10;10Hcolumn text\x1b[" +
           std::to_string(1 + random() % 3) + (random() % 2 ? "S" : "T") + "\x1b[?69l";
  });
}

BENCHMARK(feedWorkload<insertDeleteLines>)
    ->Name("insertDeleteLinesBench")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(feedWorkload<insertDeleteCharacters>)
    ->Name("insertDeleteCharactersBench")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(feedWorkload<fullRedraws>)->Name("fullRedrawsBench")->Unit(benchmark::kMillisecond);
BENCHMARK(feedWorkload<marginScrolls>)->Name("marginScrollsBench")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
