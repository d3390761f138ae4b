// libFuzzer entry point: sixel bodies through the parser of a terminal with the real hooks, in
// two slices so the handler collects several puts. Every bitmap handed to the host must match its
// size and stay within the pixel limit.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

using namespace vantrel;

class CheckingDelegate : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t>) override {}
  void createImageFromBitmap(Terminal&, std::vector<std::uint8_t>& bytes, std::int64_t width,
                             std::int64_t height) override {
    if (width < 1 || height < 1 || width > 16'777'216 / height ||
        bytes.size() != static_cast<std::size_t>(width * height * 4))
      std::abort();
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TerminalOptions options;
  options.cols = 20;
  options.rows = 6;
  auto delegate = std::make_shared<CheckingDelegate>();
  Terminal terminal(delegate, options);
  installGraphicsHooks(terminal);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  terminal.terminalLock().with([&] {
    terminal.feed("\x1bPq");
    terminal.feed(input.substr(0, size / 2));
    terminal.feed(input.substr(size / 2));
    terminal.feed("\x1b\\");
  });
  return 0;
}
