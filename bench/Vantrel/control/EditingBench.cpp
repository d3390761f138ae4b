// Feed throughput of editing-heavy output on an 80x24 terminal with 10,000 lines of
// scrollback, in MB/s (10^6 bytes per second): what a full-screen editor or pager sends.
// Each stream is about 4 MB, made once, and fed in 64 KiB batches.
#include "Vantrel/core/terminal/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <functional>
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

std::string build(unsigned seed, const std::function<void(std::string&, std::mt19937&)>& step) {
  std::string out;
  std::mt19937 random(seed);
  while (out.size() < streamBytes) step(out, random);
  return out;
}

// Lines inserted and deleted inside a scroll region, with a coloured line written each time.
std::string insertDeleteLines() {
  return build(1, [](std::string& out, std::mt19937& random) {
    out += "\x1b[2;23r\x1b[" + std::to_string(2 + random() % 22) + ";1H";
    out += random() % 2 ? "\x1b[L" : "\x1b[M";
    out +=
        "\x1b[3" + std::to_string(random() % 8) + "mline of text that fills part of the row\x1b[m";
  });
}

// Characters inserted and deleted within lines, with erases to the end of the line.
std::string insertDeleteCharacters() {
  return build(2, [](std::string& out, std::mt19937& random) {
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
  return build(3, [](std::string& out, std::mt19937& random) {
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
  return build(4, [](std::string& out, std::mt19937& random) {
    out += "\x1b[?69h\x1b[5;70s\x1b[3;20r\x1b[10;10Hcolumn text\x1b[" +
           std::to_string(1 + random() % 3) + (random() % 2 ? "S" : "T") + "\x1b[?69l";
  });
}

void feedStream(benchmark::State& state, const std::string& stream) {
  auto delegate = std::make_shared<SwallowingDelegate>();
  TerminalOptions options;
  options.cols = 80;
  options.rows = 24;
  options.scrollback = 10000;
  Terminal terminal(delegate, options);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < stream.size(); offset += batchBytes) {
      const std::size_t length = std::min(batchBytes, stream.size() - offset);
      terminal.feed(std::span<const std::uint8_t>(bytes + offset, length));
    }
  }
  state.counters["MB"] = benchmark::Counter(
      static_cast<double>(stream.size()) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void insertDeleteLinesBench(benchmark::State& state) {
  static const std::string stream = insertDeleteLines();
  feedStream(state, stream);
}
void insertDeleteCharactersBench(benchmark::State& state) {
  static const std::string stream = insertDeleteCharacters();
  feedStream(state, stream);
}
void fullRedrawsBench(benchmark::State& state) {
  static const std::string stream = fullRedraws();
  feedStream(state, stream);
}
void marginScrollsBench(benchmark::State& state) {
  static const std::string stream = marginScrolls();
  feedStream(state, stream);
}

BENCHMARK(insertDeleteLinesBench)->Unit(benchmark::kMillisecond);
BENCHMARK(insertDeleteCharactersBench)->Unit(benchmark::kMillisecond);
BENCHMARK(fullRedrawsBench)->Unit(benchmark::kMillisecond);
BENCHMARK(marginScrollsBench)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
