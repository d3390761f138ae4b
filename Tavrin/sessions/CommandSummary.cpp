// Formatting a finished command's summary line.
#include "Tavrin/sessions/CommandSummary.hpp"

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

} // namespace tavrin
