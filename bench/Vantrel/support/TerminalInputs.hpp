// Input streams and the feeding loop shared by the terminal feed benchmarks. Each stream is
// about 4 MB, made once from a fixed seed, and fed to an 80x24 terminal with 10,000 lines of
// scrollback in 64 KiB batches, each under the terminal lock, as a pane receives output. The
// "MB" counter is the rate in 10^6 bytes per second.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>

namespace vantrel::bench {

inline constexpr std::size_t streamBytes = 4 << 20;
inline constexpr std::size_t batchBytes = 64 << 10;

// Replies of the terminal go nowhere.
class SwallowingDelegate final : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t>) override {}
};

// Starts from `out` and appends one step at a time until the stream holds streamBytes.
inline std::string buildStream(unsigned seed,
                               const std::function<void(std::string&, std::mt19937&)>& step,
                               std::string out = {}) {
  std::mt19937 random(seed);
  while (out.size() < streamBytes) step(out, random);
  return out;
}

// `length` printable ASCII characters other than space.
inline void appendPrintable(std::string& out, std::mt19937& random, int length) {
  for (int i = 0; i < length; ++i) out += static_cast<char>('!' + (random() % 94));
}

enum class ScrollbackStart { empty, full };

inline void feedStream(benchmark::State& state, const std::string& stream,
                       ScrollbackStart start = ScrollbackStart::empty) {
  auto delegate = std::make_shared<SwallowingDelegate>();
  TerminalOptions options;
  options.cols = 80;
  options.rows = 24;
  options.scrollback = 10'000;
  Terminal terminal(delegate, options);
  if (start == ScrollbackStart::full)
    terminal.terminalLock().with([&] { terminal.feed(std::string(10'100, '\n')); });
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += batchBytes) {
      const std::size_t length = std::min(batchBytes, stream.size() - at);
      terminal.terminalLock().with(
          [&] { terminal.feed(std::span<const std::uint8_t>(bytes + at, length)); });
    }
    benchmark::ClobberMemory();
  }
  const double total = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
  state.counters["MB"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

// A benchmark body feeding the stream `make` returns; the stream is made once, on first use.
template <std::string (*make)(), ScrollbackStart start = ScrollbackStart::empty>
void feedWorkload(benchmark::State& state) {
  static const std::string stream = make();
  feedStream(state, stream, start);
}

} // namespace vantrel::bench
