// The one-line summary of a finished shell command that a shell pane shows as its last message,
// for example "✓ ls · 2s" or "✗ exit 127 · command · 1m 15s".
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

} // namespace tavrin
