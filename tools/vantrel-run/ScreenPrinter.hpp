// Prints a terminal's screen as text: one line per row with trailing blanks trimmed, the
// scrollback first when asked, and optionally the cells' renditions as SGR sequences.
#pragma once

#include <string>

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

} // namespace vantrel::run
