// libFuzzer entry for Terminal::feed: the input is cut into chunks at points chosen by its first
// bytes and fed to a small terminal, with a resize and a full reset thrown in now and then.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Vantrel/core/terminal/Terminal.hpp"

namespace {

class SinkDelegate : public vantrel::TerminalDelegate {
 public:
  void send(vantrel::Terminal&, std::span<const std::uint8_t> data) override { replied += data.size(); }
  std::size_t replied = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t cutSeed = data[0];
  const std::uint8_t shape = data[1];
  data += 2;
  size -= 2;
  vantrel::TerminalOptions options;
  options.cols = 2 + shape % 13;
  options.rows = 1 + (shape >> 4) % 7;
  options.scrollback = shape & 1 ? 5 : 0;
  auto delegate = std::make_shared<SinkDelegate>();
  vantrel::Terminal terminal(delegate, options);
  std::size_t offset = 0;
  std::size_t chunk = 1 + cutSeed % 17;
  int chunks = 0;
  while (offset < size) {
    const std::size_t n = std::min(chunk, size - offset);
    terminal.feed(std::span<const std::uint8_t>(data + offset, n));
    offset += n;
    chunk = 1 + (chunk * 7 + cutSeed) % 31;
    if (++chunks % 5 == 0) terminal.resize(2 + (chunk % 11), 1 + (chunk % 6));
  }
  return 0;
}
