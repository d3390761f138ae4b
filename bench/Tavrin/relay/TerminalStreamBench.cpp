// A pane's output reaching watching phones through the bridge, the TLS test relay on loopback
// and each phone's own link, with one and with four phones subscribed.
// - Echo: one byte typed into `cat` after a quiet moment, to the byte opened at every phone.
//   Target: median at most 20 ms.
// - Cat: 10 MiB written by the child, to the last byte opened at every phone, over wall-clock
//   time. Target: at least 20 MB/s to each phone.
#include "PhoneStage.hpp"

#include <benchmark/benchmark.h>
#include <fstream>

namespace {

using namespace ossel;
using namespace tavrin;
using pellmoor::bench::Clock;
using pellmoor::bench::Phone;

// Phones counting the terminal output they open.
class Stage : public pellmoor::bench::PhoneStage {
public:
  explicit Stage(int phones)
      : PhoneStage(phones, std::filesystem::temp_directory_path() / "pellmoor-stream-bench",
                   [](Phone& phone, const Message& message) {
                     if (const auto* data = message.get<MessageKind::termData>())
                       phone.bytes += data->size();
                   }) {}

  Uuid watchedPane(const std::string& script) {
    const Uuid id = Uuid::random();
    manager.startPane(AgentSession(id, "pane", "/tmp", AgentKind::shell, AgentStatus::idle,
                                   std::nullopt, std::nullopt, 80, 24, {}, std::nullopt,
                                   std::nullopt, std::nullopt),
                      PaneCommand{"/bin/sh", {"-c", "stty raw -echo; " + script}, std::nullopt});
    until([&] { return manager.pty(id)->hasProcess(); });
    const auto settle = Clock::now() + std::chrono::milliseconds(100);
    until([&] { return Clock::now() > settle; });
    for (auto& phone : phones) say(*phone, Message::make<MessageKind::termSubscribe>(), id);
    const auto subscribed = Clock::now() + std::chrono::milliseconds(100);
    until([&] { return Clock::now() > subscribed; });
    for (auto& phone : phones) phone->bytes = 0;
    return id;
  }
};

void BM_EchoToPhones(benchmark::State& state) {
  state.SetLabel("aim: median <= 20 ms");
  Stage stage(static_cast<int>(state.range(0)));
  if (!stage.ok) return state.SkipWithError("no handshake");
  const Uuid id = stage.watchedPane("exec cat");
  static constexpr std::uint8_t key[] = {'x'};
  std::size_t expected = 0;
  for (auto _ : state) {
    // A keystroke after a quiet moment, as typing is.
    const auto quiet = Clock::now() + std::chrono::milliseconds(40);
    stage.until([&] { return Clock::now() > quiet; });
    const auto start = Clock::now();
    stage.manager.pty(id)->send(key);
    ++expected;
    if (!stage.until([&] { return stage.everyPhoneHas(expected); }))
      return state.SkipWithError("echo missing");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_EchoToPhones)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_CatToPhones(benchmark::State& state) {
  // bytes_per_second is what each phone opened.
  state.SetLabel("aim: >= 20 MB/s to each phone");
  Stage stage(static_cast<int>(state.range(0)));
  if (!stage.ok) return state.SkipWithError("no handshake");
  constexpr std::size_t size = 10 * 1024 * 1024;
  const auto file = stage.folder() / "10m";
  {
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; i += 80) text[i] = '\n';
    std::ofstream(file, std::ios::binary) << text;
  }
  static constexpr std::uint8_t go[] = {'\n'};
  for (auto _ : state) {
    state.PauseTiming();
    const Uuid id = stage.watchedPane("read go; cat '" + file.string() + "'; exec sleep 600");
    state.ResumeTiming();
    stage.manager.pty(id)->send(go);
    if (!stage.until([&] { return stage.everyPhoneHas(size); }, std::chrono::seconds(120)))
      return state.SkipWithError("output missing");
    state.PauseTiming();
    stage.manager.closeSession(id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// Real time: the main thread hands the sealing to workers, so its own CPU time says little.
BENCHMARK(BM_CatToPhones)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
