// The one-line texts a pane shows as its last message: the summary of a finished shell command,
// for example "✓ ls · 2s" or "✗ exit 127 · command · 1m 15s", and the last line a program
// printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The duration is written in whole seconds (the fraction dropped), as minutes and seconds from
// one minute on; a negative duration (the clock was set back) keeps its sign.
std::string commandSummary(std::optional<std::string_view> command, std::int32_t exitCode,
                           double durationSeconds);

// The last line that holds any text once the output is shown on a terminal of that size: what
// a person reads there, so escape sequences, charset designations and controls never show in
// it. A line the terminal wrapped counts whole; surrounding blanks are dropped and at most
// `limit` characters are kept. Empty when no line holds text.
std::string lastOutputLine(std::string_view output, std::int64_t columns = 80,
                           std::int64_t rows = 24, std::size_t limit = 200);

} // namespace tavrin
