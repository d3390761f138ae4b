// Formatting a finished command's summary line.
#include "Tavrin/sessions/CommandSummary.hpp"

#include "Ossel/protocol/TextUtil.hpp"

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

namespace {

constexpr char kEsc = 0x1b;

// The index just past the escape sequence that starts at `i` (an ESC): CSI up to its final
// byte, OSC and the other string sequences up to BEL or ST, anything else two bytes.
std::size_t skipEscape(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size()) return text.size();
  const char kind = text[i + 1];
  if (kind == '[') {
    std::size_t j = i + 2;
    while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
    return std::min(j + 1, text.size());
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    for (std::size_t j = i + 2; j < text.size(); ++j) {
      if (text[j] == 0x07) return j + 1;
      if (text[j] == kEsc && j + 1 < text.size() && text[j + 1] == '\\') return j + 2;
    }
    return text.size();
  }
  return i + 2;
}

} // namespace

std::string lastOutputLine(std::string_view output, std::size_t limit) {
  std::string line;
  std::string last;
  auto finishLine = [&] {
    const std::string repaired = ossel::text::repairUtf8(line);
    const auto trimmed = ossel::text::trimWhitespace(repaired);
    if (!trimmed.empty()) last = std::string(trimmed);
    line.clear();
  };
  for (std::size_t i = 0; i < output.size();) {
    const char c = output[i];
    if (c == kEsc) {
      i = skipEscape(output, i);
      continue;
    }
    ++i;
    if (c == '\n') {
      finishLine();
    } else if (c == '\r') {
      if (i < output.size() && output[i] == '\n') continue;
      line.clear();
    } else if (c == '\t') {
      line += ' ';
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      line += c;
    }
  }
  finishLine();
  return ossel::text::truncated(last, limit);
}

} // namespace tavrin
