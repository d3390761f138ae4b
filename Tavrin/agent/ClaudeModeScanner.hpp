// ClaudeModeScanner: follows the agent's permission-mode switches by watching its status line
// ("accept edits on", "plan mode on", ...) in the pane's output. One per agent pane, fed every
// output chunk in arrival order on the main thread; the terminal draws the same bytes on its own.
#pragma once

#include "Ossel/protocol/ClaudeLaunchOptions.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class ClaudeModeScanner {
public:
  // Output bytes carried between chunks, so a banner split across chunks is still found.
  static constexpr std::size_t tailCapacity = 256;

  // The mode of the banner that occurs last in the carried bytes plus this chunk, or nothing.
  // A banner still inside the tail is reported again on the next call; default and dontAsk are
  // never reported.
  std::optional<ossel::ClaudePermissionMode> feed(std::string_view bytes);

  // The printable text of raw terminal output: control sequences dropped (cursor moves to a
  // column become one blank), invalid UTF-8 replaced, runs of blanks collapsed and trimmed.
  static std::string visibleText(std::string_view bytes);

  const std::string& tail() const { return _tail; }

private:
  std::string _tail;
};

} // namespace tavrin
