// Hostile streams fed to an 80x24 terminal with a 10,000-line scrollback: joiners without end
// on one character, OSC field floods and an OSC over the size limit. Besides the throughput,
// each reports the process's resident high-water mark above what it was before the stream
// (the mark is reset first), in MiB.
#include "Vantrel/core/unicode/Utf8.hpp"
#include "bench/Vantrel/support/TerminalInputs.hpp"

#include <benchmark/benchmark.h>
#include <fstream>
#include <string>

namespace {

using namespace vantrel::bench;

std::int64_t statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  return -1;
}

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

std::string joiners(char32_t base, std::u32string_view joiner) {
  std::string unit;
  for (char32_t scalar : joiner) vantrel::UnicodeUtil::appendUtf8(unit, scalar);
  std::string out;
  vantrel::UnicodeUtil::appendUtf8(out, base);
  return out + repeated(unit, streamBytes) + "\r\nOK\r\n";
}

std::string combiningMarks() {
  return joiners(U'e', U"\u0301");
}
std::string emojiChain() {
  return joiners(U'\U0001F44D', U"\u200D\U0001F44D");
}
std::string viramaChain() {
  return joiners(U'\u0915', U"\u094D\u0915");
}
std::string osc133Separators() {
  return "\x1b]133;A" + std::string(streamBytes, ';') + "\x07OK\r\n";
}
std::string osc104Indices() {
  return "\x1b]104;" + repeated("1;", streamBytes) + "\x07OK\r\n";
}
// Past the default 65 MiB limit, so dropped.
std::string overLimitOsc() {
  return "\x1b]2;" + std::string(70 << 20, 'x') + "\x07OK\r\n";
}

template <std::string (*make)()> void hostile(benchmark::State& state) {
  static const std::string stream = make();
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t before = statusKilobytes("VmRSS:");
  feedStream(state, stream);
  state.counters["peakMiB"] = static_cast<double>(statusKilobytes("VmHWM:") - before) / 1024.0;
}

BENCHMARK(hostile<combiningMarks>)
    ->Name("CombiningMarksOnOneLetter")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(hostile<emojiChain>)->Name("EmojiJoinedByZwj")->Unit(benchmark::kMillisecond);
BENCHMARK(hostile<viramaChain>)->Name("ConsonantsJoinedByVirama")->Unit(benchmark::kMillisecond);
BENCHMARK(hostile<osc133Separators>)->Name("Osc133SeparatorFlood")->Unit(benchmark::kMillisecond);
BENCHMARK(hostile<osc104Indices>)->Name("Osc104IndexFlood")->Unit(benchmark::kMillisecond);
BENCHMARK(hostile<overLimitOsc>)->Name("OscOverTheLimit")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
