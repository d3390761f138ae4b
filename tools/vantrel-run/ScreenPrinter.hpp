// Prints a terminal's screen as text: one line per row with trailing blanks trimmed, the
// scrollback first when asked, and optionally the cells' renditions as SGR sequences.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantrel {
class Terminal;
}

namespace vantrel::run {

struct PrintStyle {
  bool includeScrollback = false;
  bool attributes = false;
};

// The caller holds the terminal lock.
std::string renderScreen(Terminal& terminal, PrintStyle style);
// The same text handed to `write` a piece of many lines at a time, so that printing a long
// scrollback does not hold all of its text at once.
void renderScreen(Terminal& terminal, PrintStyle style,
                  const std::function<void(std::string_view)>& write);

} // namespace vantrel::run
