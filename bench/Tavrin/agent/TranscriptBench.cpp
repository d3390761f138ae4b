// Transcript costs: parsing a long generated conversation line by line (MB/s; the aim is at
// least 100), the JSON reading share of it, and the first poll of a transcript that fills the
// 2,000-item window.
#include "Tavrin/agent/MemoryMediaStore.hpp"
#include "Tavrin/agent/TranscriptParser.hpp"
#include "Tavrin/agent/TranscriptTailer.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using tavrin::TranscriptKind;
using tavrin::TranscriptParser;

// Adds whole words until the size is reached, so the result can run over by up to 16 bytes, when
// the 16-letter path and its space follow at one byte short. Zero bytes gives an empty string.
std::string words(std::mt19937& random, std::size_t bytes) {
  static const char* const vocabulary[] = {
      "the",   "parser",           "returns", "a",    "value", "when", "tests", "fail",
      "build", "src/app/main.cpp", "error",   "line", "42",    "okay", "\n"};
  std::string out;
  while (out.size() < bytes) {
    // A plain remainder is used because the output of mt19937 is fixed by the standard for a given
    // seed, while the library distributions may differ between platforms.
    out += vocabulary[random() % std::size(vocabulary)];
    out += ' ';
  }
  return out;
}

std::string record(std::string_view type, int n, json content) {
  // The record number doubles as seconds and milliseconds: n = 3725 gives 01:02:05.725. Hours wrap
  // after 86,400 records.
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "2025-03-01T%02d:%02d:%02d.%03dZ", n / 3600 % 24, n / 60 % 60,
                n % 60, n % 1000);
  json r{{"type", type},
         {"uuid", "rec-" + std::to_string(n)},
         {"parentUuid", "rec-" + std::to_string(n - 1)},
         {"sessionId", "5d1c3a52-8f0e-4bb4-9c52-7f0f6c0e2b11"},
         {"cwd", "/home/ann/src/project"},
         {"timestamp", stamp},
         {"message", {{"role", type}, {"content", std::move(content)}}}};
  // dump() writes one line and escapes the newlines that words() puts in, which keeps a record to
  // one line of the file.
  return r.dump();
}

// A conversation shaped like a working session: prompts, thinking, tool calls with their
// (sometimes long) results, and answers that name a screenshot now and then.
std::vector<std::string> conversation(std::size_t totalBytes) {
  // A fixed seed gives the same conversation on each run, so results can be compared.
  std::mt19937 random(42);
  std::vector<std::string> lines;
  std::size_t size = 0;
  for (int n = 0; size < totalBytes; ++n) {
    std::string line;
    switch (n % 5) {
    case 0:
      line = record("user", n, words(random, 80 + random() % 400));
      break;
    case 1:
      line = record(
          "assistant", n,
          json::array({{{"type", "thinking"}, {"thinking", words(random, 300 + random() % 1500)}},
                       {{"type", "text"}, {"text", words(random, 100 + random() % 600)}}}));
      break;
    case 2:
      // The next record refers back to this id: n = 2 makes "toolu_2", and the result at n = 3
      // names n - 1. Moving one of these two cases breaks the pairing. The tool name alternates
      // because n grows by 5 between calls: 2 is "Edit", 7 is "Bash".
      line = record("assistant", n,
                    json::array({{{"type", "tool_use"},
                                  {"id", "toolu_" + std::to_string(n)},
                                  {"name", n % 2 ? "Bash" : "Edit"},
                                  {"input",
                                   {{"command", "make -C build test"},
                                    {"file_path", "/home/ann/src/project/src/main.cpp"},
                                    {"old_string", words(random, 200)},
                                    {"new_string", words(random, 200)}}}}}));
      break;
    case 3:
      line = record("user", n,
                    json::array({{{"type", "tool_result"},
                                  {"tool_use_id", "toolu_" + std::to_string(n - 1)},
                                  {"content", words(random, 1000 + random() % 20000)}}}));
      break;
    default:
      line = record("assistant", n,
                    json::array({{{"type", "text"},
                                  {"text", words(random, 200) + " Saved /tmp/shot-" +
                                               std::to_string(n) + ".png for you."}}}));
      break;
    }
    // The extra byte stands for the newline the line would have in a file; the benchmarks add it
    // in the same way.
    size += line.size() + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_ParseTranscript(benchmark::State& state) {
  // Static because the library calls this function several times while it settles on an iteration
  // count, and building 50 MB each time would be slow.
  static const std::vector<std::string> lines = conversation(50'000'000);
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size() + 1;
  for (auto _ : state) {
    std::size_t entries = 0;
    // One iteration parses the whole conversation. Lines are parsed one by one and just the entry
    // counts are kept, so the results do not pile up in memory.
    for (const auto& line : lines)
      entries += TranscriptParser::parseLine(line, TranscriptKind::main).size();
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseTranscript)->Unit(benchmark::kMillisecond);

// The same lines through the JSON reader alone: the part of the parse no rule of ours can cut.
void BM_ParseTranscriptJsonOnly(benchmark::State& state) {
  // A second copy, equal to the one in BM_ParseTranscript because seed and size are the same. Keep
  // both sizes alike, or the two rates no longer compare.
  static const std::vector<std::string> lines = conversation(50'000'000);
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size() + 1;
  for (auto _ : state) {
    std::size_t n = 0;
    // No callback, and exceptions are off. size() counts the top-level keys, 7 for these records,
    // and makes use of the parsed value.
    for (const auto& line : lines) n += json::parse(line, nullptr, false).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseTranscriptJsonOnly)->Unit(benchmark::kMillisecond);

void BM_PollWindow(benchmark::State& state) {
  // The process id keeps two runs at the same time from writing to one file.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("tavrin-bench-" + std::to_string(::getpid()) + ".jsonl"))
                         .string();
  std::size_t items = 0;
  {
    // Records until the window is full.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937 random(7);
    // Each record holds one text block and is counted as one item, so the file gets windowSize
    // lines.
    for (int n = 0; items < tavrin::TranscriptTailer::windowSize; ++n) {
      out << record("assistant", n, json::array({{{"type", "text"}, {"text", words(random, 300)}}}))
          << '\n';
      ++items;
    }
  }
  tavrin::MemoryMediaStore media;
  for (auto _ : state) {
    // A new tailer per iteration makes each poll a first one that starts without a position; a
    // reused one would have read the file already. The media store is shared by the iterations.
    tavrin::TranscriptTailer tailer(path, media, TranscriptKind::main);
    benchmark::DoNotOptimize(tailer.poll());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
  std::filesystem::remove(path);
}
BENCHMARK(BM_PollWindow)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
