// libFuzzer target: output bytes into an offscreen terminal view, in chunks whose sizes the
// input chooses, with a frame prepared and painted at scales 1 and 2 after every chunk. Nothing
// a program writes may crash or hang the view.
#include "FuzzViewSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantrel::testing::PaintedFuzzView fuzz("vantrel_view_fuzzer");
  std::size_t at = 0;
  while (at < size) {
    const std::size_t chunk = 1 + data[at] % 64;
    ++at;
    const std::size_t n = std::min(chunk, size - at);
    fuzz.view.feed(std::span<const std::uint8_t>(data + at, n));
    at += n;
    fuzz.paint(fuzz.one);
    fuzz.paint(fuzz.two);
    QCoreApplication::processEvents();
  }
  return 0;
}
