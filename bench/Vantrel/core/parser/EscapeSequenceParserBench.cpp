// Parser throughput with a sink that does nothing: the grammar's own cost per byte on plain
// text, dense SGR sequences and OSC-heavy output, fed in 64 KiB pieces as the I/O pipeline does.
#include "Vantrel/core/parser/EscapeSequenceParser.hpp"
#include "Vantrel/core/parser/IgnoringParserHandler.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>

namespace {

using namespace vantrel;

constexpr std::size_t inputSize = 4 << 20;
constexpr std::size_t chunkSize = 64 << 10;

// 80-column lines of ASCII words ending in CR LF.
std::string plainText() {
  std::mt19937 random(1);
  std::string out;
  while (out.size() < inputSize) {
    std::string line;
    while (line.size() < 78) {
      const std::size_t word = 1 + random() % 9;
      for (std::size_t k = 0; k < word; ++k) line += static_cast<char>('a' + random() % 26);
      line += ' ';
    }
    line.resize(78);
    out += line + "\r\n";
  }
  return out;
}

// A 256-colour SGR before every cell, as colourful TUIs emit.
std::string denseSgr() {
  std::mt19937 random(2);
  std::string out;
  while (out.size() < inputSize) {
    for (int col = 0; col < 80; ++col) {
      out += "\033[38;5;" + std::to_string(random() % 256) + ";48;5;" +
             std::to_string(random() % 256) + "m";
      out += static_cast<char>('!' + random() % 90);
    }
    out += "\033[0m\r\n";
  }
  return out;
}

// Shell-integration style output: prompt marks, hyperlinks, titles and directories per line.
std::string oscHeavy() {
  std::mt19937 random(3);
  std::string out;
  while (out.size() < inputSize) {
    out += "\033]133;A\007\033]2;user@host: ~/src/project-" + std::to_string(random() % 1000) +
           "\007\033]7;file://host/home/user/src\033\\";
    out += "\033]8;;https://example.com/issues/" + std::to_string(random()) +
           "\033\\link text\033]8;;\033\\ and some plain words after it\r\n";
    out += "\033]133;D;0\007";
  }
  return out;
}

void run(benchmark::State& state, const std::string& input) {
  EscapeSequenceParser parser(68157440);
  IgnoringParserHandler handler;
  const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
  for (auto _ : state) {
    for (std::size_t k = 0; k < input.size(); k += chunkSize) {
      parser.parse({data + k, std::min(chunkSize, input.size() - k)}, handler);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}

void BM_ParsePlainText(benchmark::State& state) {
  static const std::string input = plainText();
  run(state, input);
}
void BM_ParseDenseSgr(benchmark::State& state) {
  static const std::string input = denseSgr();
  run(state, input);
}
void BM_ParseOscHeavy(benchmark::State& state) {
  static const std::string input = oscHeavy();
  run(state, input);
}

BENCHMARK(BM_ParsePlainText);
BENCHMARK(BM_ParseDenseSgr);
BENCHMARK(BM_ParseOscHeavy);

} // namespace

BENCHMARK_MAIN();
