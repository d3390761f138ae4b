// What Kitty placements cost the scrolling paths, placeholder pieces of a full screen, and one
// animation step over many images.
//
// The scrolling workloads feed the same bytes (text, and every 100 lines a program putting its
// 10 images again at the cursor) to a terminal with the real graphics hooks and to one without
// them, on which the puts do nothing; the "ratio" counter of the first is its time over the
// second's, measured in the same run.
#include "Vantrel/core/unicode/Utf8.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"
#include "Vantrel/graphics/KittyPlaceholders.hpp"
#include "bench/Vantrel/support/TerminalInputs.hpp"
#include "tests/Vantrel/graphics/GraphicsTestSupport.hpp"

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

using namespace vantrel;
using namespace vantrel::bench;

std::string images() {
  std::string out;
  for (int id = 1; id <= 10; ++id)
    out += "\x1b_Ga=t,q=2,f=32,s=8,v=16,i=" + std::to_string(id) + ";" +
           testing::base64(std::vector<std::uint8_t>(8 * 16 * 4, 90)) + "\x1b\\";
  return out;
}

void appendPuts(std::string& out) {
  for (int id = 1; id <= 10; ++id)
    out += "\x1b_Ga=p,q=2,C=1,p=1,c=2,r=2,i=" + std::to_string(id) + "\x1b\\";
}

std::string plainScrolling() {
  int lines = 0;
  return buildStream(11, [&](std::string& out, std::mt19937& random) {
    appendPrintable(out, random, 20 + static_cast<int>(random() % 60));
    out += "\r\n";
    if (++lines % 100 == 0) appendPuts(out);
  });
}

// Lines inside a scroll region of rows 3…20, with the placements inside it.
std::string regionScrolling() {
  int lines = 0;
  return buildStream(12, [&](std::string& out, std::mt19937& random) {
    if (lines == 0) out += "\x1b[3;20r\x1b[20;1H";
    appendPrintable(out, random, 20 + static_cast<int>(random() % 60));
    out += "\r\n";
    if (++lines % 100 == 0) appendPuts(out);
  });
}

using Clock = std::chrono::steady_clock;

double feedSeconds(const std::string& stream, bool withHooks, benchmark::State* state) {
  TerminalOptions options;
  options.cols = 80;
  options.rows = 24;
  options.scrollback = 10'000;
  Terminal terminal(std::make_shared<SwallowingDelegate>(), options);
  if (withHooks) installGraphicsHooks(terminal);
  terminal.terminalLock().with([&] { terminal.feed(std::string(10'100, '\n') + images()); });
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
  const auto start = Clock::now();
  for (std::size_t at = 0; at < stream.size(); at += batchBytes) {
    const std::size_t length = std::min(batchBytes, stream.size() - at);
    terminal.terminalLock().with(
        [&] { terminal.feed(std::span<const std::uint8_t>(bytes + at, length)); });
  }
  if (state && withHooks && !terminal.hasKittyPlacements())
    state->SkipWithError("the placements were lost");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <std::string (*make)()> void scrollingWithPlacements(benchmark::State& state) {
  static const std::string stream = make();
  double with = 0, without = 0;
  for (auto _ : state) {
    const double seconds = feedSeconds(stream, true, &state);
    state.SetIterationTime(seconds);
    with += seconds;
    without += feedSeconds(stream, false, nullptr);
  }
  state.counters["ratio"] = with / without;
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(scrollingWithPlacements<plainScrolling>)
    ->Name("PlainScrollingWith10Placements")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(scrollingWithPlacements<regionScrolling>)
    ->Name("RegionScrollingWith10Placements")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A 200 × 60 screen of placeholder cells showing one virtual placement of the same size.
void BM_VisiblePlaceholdersFullScreen(benchmark::State& state) {
  TerminalOptions options;
  options.cols = 200;
  options.rows = 60;
  Terminal terminal(std::make_shared<SwallowingDelegate>(), options);
  installGraphicsHooks(terminal);
  std::string text = "\x1b_Ga=t,q=2,f=32,s=400,v=240,i=7;" +
                     testing::base64(std::vector<std::uint8_t>(400 * 240 * 4, 3)) + "\x1b\\" +
                     "\x1b_Ga=p,q=2,i=7,U=1,c=200,r=60\x1b\\\x1b[H\x1b[38;5;7m";
  auto utf8 = [&](char32_t c) { UnicodeUtil::appendUtf8(text, c); };
  for (int row = 0; row < 60; ++row) {
    text += "\x1b[" + std::to_string(row + 1) + ";1H";
    for (int column = 0; column < 200; ++column) {
      utf8(kittyPlaceholderCharacter);
      if (column == 0) {
        utf8(kittyPlaceholderDiacritics[static_cast<std::size_t>(row)]);
        utf8(kittyPlaceholderDiacritics[0]);
      }
    }
  }
  std::size_t pieces = 0;
  terminal.terminalLock().with([&] {
    terminal.feed(text);
    const KittyGraphicsRenderSnapshot snapshot = terminal.kittyGraphicsRenderSnapshot();
    for (auto _ : state) {
      auto result = visibleKittyPlaceholderPlacements(terminal, snapshot, 8, 16);
      pieces = result.size();
      benchmark::DoNotOptimize(result.data());
    }
  });
  if (pieces != 200 * 60) state.SkipWithError("not every cell drew its piece");
}
BENCHMARK(BM_VisiblePlaceholdersFullScreen)->Unit(benchmark::kMicrosecond);

// 100 placed, running two-frame images that all step on every call.
void BM_AdvanceHundredAnimations(benchmark::State& state) {
  testing::FakeGraphicsHost host;
  KittyGraphics graphics(host);
  const std::string frame =
      "f=32,s=4,v=4;" + testing::base64(std::vector<std::uint8_t>(4 * 4 * 4, 5));
  for (int id = 1; id <= 100; ++id) {
    const std::string i = std::to_string(id);
    graphics.handleKittyGraphicsApc("a=T,q=2,C=1,i=" + i + "," + frame);
    graphics.handleKittyGraphicsApc("a=f,q=2,z=10,i=" + i + "," + frame);
    graphics.handleKittyGraphicsApc("a=a,q=2,r=1,z=10,s=3,i=" + i);
  }
  std::uint64_t now = host.clock;
  for (auto _ : state) {
    now += 10'000'000;
    benchmark::DoNotOptimize(graphics.kittyGraphicsAdvanceAnimations(now));
  }
}
BENCHMARK(BM_AdvanceHundredAnimations)->Unit(benchmark::kMicrosecond);

// 200,000 puts of one image, each under a placement id of its own, parsed as `vantrel-run`
// parses a file: a put looks up the placement it replaces instead of scanning the others, so
// the whole stream takes well under a second.
void BM_PlacementsWithIds(benchmark::State& state) {
  std::string stream = "\x1b_Ga=t,q=2,f=32,s=8,v=16,i=1;" +
                       testing::base64(std::vector<std::uint8_t>(8 * 16 * 4, 90)) + "\x1b\\";
  for (int n = 1; n <= 200'000; ++n)
    stream += "\x1b_Ga=p,q=2,C=1,i=1,p=" + std::to_string(n) + "\x1b\\";
  std::size_t placements = 0;
  for (auto _ : state) {
    TerminalOptions options;
    options.cols = 80;
    options.rows = 24;
    Terminal terminal(std::make_shared<SwallowingDelegate>(), options);
    installGraphicsHooks(terminal);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
    const auto start = Clock::now();
    for (std::size_t at = 0; at < stream.size(); at += batchBytes) {
      const std::size_t length = std::min(batchBytes, stream.size() - at);
      terminal.terminalLock().with(
          [&] { terminal.feed(std::span<const std::uint8_t>(bytes + at, length)); });
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    placements = terminal.terminalLock().with(
        [&] { return terminal.kittyGraphicsRenderSnapshot().placements.size(); });
  }
  if (placements == 0) state.SkipWithError("no placement was kept");
  state.counters["placements kept"] = static_cast<double>(placements);
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_PlacementsWithIds)->UseManualTime()->Unit(benchmark::kMillisecond);

// Deleting one placement by (image id, placement id) among a few and among as many as a screen
// holds, then putting it back: the time per delete and put stays the same in both.
void BM_DeletePlacementById(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  std::string setup = "\x1b_Ga=t,q=2,f=32,s=8,v=16,i=1;" +
                      testing::base64(std::vector<std::uint8_t>(8 * 16 * 4, 90)) + "\x1b\\";
  for (int n = 1; n <= count; ++n)
    setup += "\x1b_Ga=p,q=2,C=1,i=1,p=" + std::to_string(n) + "\x1b\\";
  TerminalOptions options;
  options.cols = 80;
  options.rows = 24;
  Terminal terminal(std::make_shared<SwallowingDelegate>(), options);
  installGraphicsHooks(terminal);
  auto feed = [&](const std::string& text) {
    terminal.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size()));
  };
  terminal.terminalLock().with([&] { feed(setup); });
  std::vector<std::string> cycles;
  for (int n = 1; n <= 64; ++n) {
    const std::string p = std::to_string(1 + (n * 7919) % count);
    cycles.push_back("\x1b_Ga=d,d=i,q=2,i=1,p=" + p + "\x1b\\\x1b_Ga=p,q=2,C=1,i=1,p=" + p +
                     "\x1b\\");
  }
  std::size_t next = 0;
  terminal.terminalLock().with([&] {
    for (auto _ : state) feed(cycles[next++ % cycles.size()]);
  });
  const std::size_t placements = terminal.terminalLock().with(
      [&] { return terminal.kittyGraphicsRenderSnapshot().placements.size(); });
  if (placements != static_cast<std::size_t>(count)) state.SkipWithError("placements were lost");
}
BENCHMARK(BM_DeletePlacementById)
    ->ArgName("placements")
    ->Arg(100)
    ->Arg(static_cast<std::int64_t>(KittyGraphics::maximumPlacementsPerScreen))
    ->Unit(benchmark::kMicrosecond);

} // namespace
