// libFuzzer entry point: arbitrary bytes fed to a small terminal whose delegate swallows every
// reply, once whole and once in pieces whose lengths come from the input, with occasional
// resizes between pieces.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace {

using namespace vantrel;

class SwallowingDelegate final : public TerminalDelegate {
public:
  void send(Terminal& source, std::span<const std::uint8_t> data) override {
    (void)source;
    replyBytes += data.size();
  }
  std::size_t replyBytes = 0;
};

TerminalOptions smallOptions() {
  TerminalOptions options;
  options.cols = 20;
  options.rows = 6;
  options.scrollback = 40;
  return options;
}

void feedLocked(Terminal& terminal, std::span<const std::uint8_t> bytes) {
  terminal.terminalLock().with([&] { terminal.feed(bytes); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto delegate = std::make_shared<SwallowingDelegate>();
  {
    Terminal terminal(delegate, smallOptions());
    feedLocked(terminal, input);
  }
  {
    Terminal terminal(delegate, smallOptions());
    std::size_t k = 0;
    while (k < size) {
      const std::uint8_t lead = data[k];
      const std::size_t piece = std::min<std::size_t>(size - k, 1 + lead % 13);
      feedLocked(terminal, input.subspan(k, piece));
      k += piece;
      if (lead % 37 == 0 && k < size) {
        const std::int64_t cols = 1 + data[k] % 31;
        const std::int64_t rows = 1 + (data[k] >> 5);
        terminal.terminalLock().with([&] { terminal.resize(cols, rows); });
      }
    }
  }
  return 0;
}
