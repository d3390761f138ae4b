// Formatting a finished command's summary line.
#include "Tavrin/sessions/CommandSummary.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Vantrel/control/Terminal.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin {

std::string commandSummary(std::optional<std::string_view> command, std::int32_t exitCode,
                           double durationSeconds) {
  // Clamped so that an absurd duration cannot overflow the conversion.
  constexpr double limit = 1e15;
  const double clamped =
      std::isnan(durationSeconds) ? 0.0 : std::clamp(durationSeconds, -limit, limit);
  const auto whole = static_cast<std::int64_t>(std::trunc(clamped));
  const std::string duration =
      clamped >= 60 ? std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s"
                    : std::to_string(whole) + "s";
  const std::string word = command ? std::string(*command) : std::string("command");
  if (exitCode == 0) return "\u2713 " + word + " \u00b7 " + duration;
  return "\u2717 exit " + std::to_string(exitCode) + " \u00b7 " + word + " \u00b7 " + duration;
}

std::string lastOutputLine(std::string_view output, std::int64_t columns, std::int64_t rows,
                           std::size_t limit) {
  // A terminal of its own replays the output, so the pane's terminal (which may have moved on
  // since) is left alone. Its lines keep no history beyond what the output fills.
  vantrel::TerminalOptions options;
  options.cols = std::max<std::int64_t>(columns, 2);
  options.rows = std::max<std::int64_t>(rows, 1);
  vantrel::Terminal terminal({}, options);
  return terminal.terminalLock().with([&] {
    terminal.feed(output);
    const vantrel::Buffer& buffer = terminal.buffer();
    const auto& lines = buffer.lines();
    std::string line;
    for (std::int64_t index = lines.count() - 1; index >= 0; --index) {
      const vantrel::BufferLine* row = lines.peek(index);
      if (!row) continue;
      // A wrapped row continues the one above: the whole line is gathered before it is judged.
      std::string text = row->translateToString(line.empty(), 0, -1, true);
      // Cells nothing was written to read as blanks.
      std::replace(text.begin(), text.end(), '\0', ' ');
      line.insert(0, text);
      if (row->isWrapped()) continue;
      const auto trimmed = ossel::text::trimWhitespace(line);
      if (!trimmed.empty()) return ossel::text::truncated(std::string(trimmed), limit);
      line.clear();
    }
    return std::string();
  });
}

} // namespace tavrin
