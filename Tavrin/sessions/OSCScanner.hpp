// OSCScanner: finds the shell-integration markers (OSC 133 prompt and command marks, OSC 7
// folder, and the agent's exit status after an agent pane's agent) in a pane's output as it
// arrives. One per pane, fed every chunk in arrival order on the main thread; the terminal draws
// the same bytes on its own.
#pragma once

#include "Tavrin/sessions/ShellMarker.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class OSCScanner {
public:
  // Longest payload recognised and most bytes carried between chunks, so a pane printing an
  // endless sequence cannot make the scanner hold or rescan unbounded data.
  static constexpr std::size_t maxPending = 4096;

  // The markers of every sequence this chunk completes, in the order they occur. A sequence
  // longer than maxPending is passed over up to its end; what follows it still counts.
  std::vector<ShellMarker> scan(std::string_view bytes);

  // The meaning of one sequence's payload (between ESC ] and its terminator), if any.
  static std::optional<ShellMarker> parse(std::string_view payload);

  // Nothing, a lone trailing ESC, or the unfinished start of one sequence.
  const std::string& pending() const { return _pending; }

private:
  // Passes over the rest of an over-long sequence from `from`: true with `resume` after its end,
  // false when the chunk ends first.
  bool skipSequence(std::string_view buffer, std::size_t from, std::size_t& resume);

  std::string _pending;
  // Inside a sequence too long to be ours: its bytes are passed over until its end.
  bool _skipping = false;
};

} // namespace tavrin
