// libFuzzer target: any bytes as journalctl's JSON output, fed in two pieces split where the
// input says. The log text has at most one line per input line, no control character but tab
// (nor a line or paragraph separator) between its line feeds, and never more characters than the
// limit.
#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/sheets/DiagnosticsLog.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::sheets::diagnostics;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A small limit as well as the real one, so the cut is reached by small inputs.
  for (const std::size_t limit : {std::size_t{64}, logCharacterLimit}) {
    JournalText text(limit);
    const std::size_t split = size ? data[0] % (size + 1) : 0;
    text.feed(bytes.substr(0, split));
    text.feed(bytes.substr(split));
    const std::string out = text.finish();
    if (!ossel::text::isValidUtf8(out)) std::abort();
    if (ossel::text::graphemeCount(out) > limit) std::abort();
    const auto lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    const auto inputLines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    if (!out.empty() && lines > inputLines) std::abort();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) std::abort();
      const auto next = [&](std::size_t k) {
        return i + k < out.size() ? static_cast<unsigned char>(out[i + k]) : 0u;
      };
      if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) std::abort();
      if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) std::abort();
    }
  }
  return 0;
}
