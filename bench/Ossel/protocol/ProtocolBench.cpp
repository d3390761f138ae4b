// Protocol library costs on the paths that run often: a pane's scrollback append (every output
// chunk, main thread), a session list to and from JSON (every status change, per phone),
// grapheme cuts of the largest capped texts, and sidebar search ranking.
#include "Ossel/protocol/ScrollbackBuffer.hpp"
#include "Ossel/protocol/SessionPayloads.hpp"
#include "Ossel/protocol/TextUtil.hpp"
#include "Ossel/protocol/WorkspaceFilter.hpp"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

using namespace ossel;

// The buffer lives through the whole loop, so an append meets what earlier ones left instead of an
// empty buffer. The chunk is built beforehand and its cost stays out of the timing.
void BM_ScrollbackAppend(benchmark::State& state) {
  ScrollbackBuffer buffer(ScrollbackBuffer::paneCapacity);
  std::string chunk(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    buffer.append(chunk);
    benchmark::DoNotOptimize(buffer.storedBytes());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScrollbackAppend)->Arg(256)->Arg(4096)->Arg(65536);

// Entries differ in their random ids and numbered titles; the other values are constant, so the
// JSON size grows nearly in step with n.
SessionsPayload sessions(std::size_t n) {
  SessionsPayload p;
  for (std::size_t i = 0; i < n; ++i)
    p.sessions.emplace_back(
        Uuid::random(), "Workspace " + std::to_string(i), "/home/user/src/project",
        AgentKind::claude, AgentStatus::running, "Running tests in src/app", "feature/branch", 120,
        40, WireDate(std::chrono::seconds(1740821400)), Uuid::random(),
        ClaudeLaunchOptions("opus", ClaudePermissionMode::plan), ClaudePermissionMode::acceptEdits);
  return p;
}

void BM_SessionListEncode(benchmark::State& state) {
  auto payload = sessions(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(wire::encode(payload));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SessionListEncode)->Arg(1)->Arg(50);

void BM_SessionListDecode(benchmark::State& state) {
  // Encoded once before the loop, so the timing covers decoding alone. With Arg(50) an iteration
  // counts as 50 items and as the full length of the text in bytes.
  auto text = *wire::encode(sessions(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode<SessionsPayload>(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SessionListDecode)->Arg(1)->Arg(50);

void BM_GraphemeCut(benchmark::State& state) {
  // A plan of 30000 mixed characters cut to the 24000 a plan may hold.
  std::string text;
  // Pieces of 3, 8 and 2 bytes take turns, 13 bytes for three steps, so the cut has to deal with
  // multi-byte sequences as well as plain ASCII.
  for (int i = 0; i < 10000; ++i)
    text += i % 3 == 0 ? "e\xCC\x81" : (i % 3 == 1 ? "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" : "ab");
  for (auto _ : state) benchmark::DoNotOptimize(text::cutGraphemes(text, 24000));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_GraphemeCut);

// The two query words are spread out: "login" occurs in one of the other fields, while "equipe"
// resembles the title's first word apart from its capital, non-ASCII first letter.
void BM_SidebarRank(benchmark::State& state) {
  std::vector<std::string> titles;
  for (int i = 0; i < 200; ++i) titles.push_back("\xC3\x89quipe projet " + std::to_string(i));
  std::vector<std::string> others{"/home/user/src/app", "feature/login"};
  for (auto _ : state) {
    // Summing has_value() as 0 or 1 makes use of each rank result, so the compiler cannot drop the
    // calls.
    int matched = 0;
    for (const auto& t : titles)
      matched += WorkspaceFilter::rank("login equipe", t, others).has_value();
    benchmark::DoNotOptimize(matched);
  }
  // The 200 repeats the number of titles built above; change both together, or the item rate is
  // wrong.
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_SidebarRank);

} // namespace

BENCHMARK_MAIN();
