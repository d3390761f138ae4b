// What a terminal's delegate implements besides TerminalDelegate when it wants to know which
// selection a program's OSC 52 write names ("c" the clipboard, "p" or "s" the primary
// selection, digits the cut buffers); a delegate without it gets clipboardCopy. Same thread
// rules as TerminalDelegate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

class Terminal;

class ClipboardSelectionDelegate {
public:
  virtual ~ClipboardSelectionDelegate() = default;
  virtual void clipboardCopyTo(Terminal& source, std::vector<std::uint8_t> content,
                               const std::string& selection) = 0;
};

} // namespace vantrel
