// Shared pieces of the frame tests: a terminal that records its synchronized-output watchdog
// pairs instead of arming its own timer, as the view's terminal does, and screen text.
#pragma once

#include "Vantrel/control/Terminal.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

class RecordingTerminal : public Terminal {
public:
  explicit RecordingTerminal(std::int64_t cols = 10, std::int64_t rows = 5)
      : Terminal({}, options(cols, rows)) {}

  void applySynchronizedOutputWatchdog(bool active, std::uint64_t generation) override {
    pairs.push_back({active, generation});
  }

  struct Pair {
    bool active;
    std::uint64_t generation;
  };
  std::vector<Pair> pairs;

  // Feeds under the terminal lock, as the feeding thread does.
  void feedLocked(std::string_view bytes) {
    terminalLock().with([&] { feed(bytes); });
  }

  std::string screenRow(std::int64_t r) {
    const BufferLine* line = this->line(LineOffset{r});
    if (!line) return "<none>";
    std::string text;
    for (std::int64_t col = 0; col < line->count(); ++col) {
      PackedCell cell = line->packedCell(col);
      if (cell.widthCode() == 2) continue;
      std::string cellText = cellArena().text(cell);
      if (cellText.empty() || cellText == std::string(1, '\0')) cellText = " ";
      text += cellText;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }

  std::vector<std::string> screen() {
    std::vector<std::string> out;
    for (std::int64_t r = 0; r < rows(); ++r) out.push_back(screenRow(r));
    return out;
  }

private:
  static TerminalOptions options(std::int64_t cols, std::int64_t rows) {
    TerminalOptions o;
    o.cols = cols;
    o.rows = rows;
    return o;
  }
};

} // namespace vantrel::testing
