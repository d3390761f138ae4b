// Dates in stored secrets: a JSON number of seconds since 2001-01-01 00:00:00 UTC, the form the
// pairing item has always used. Envelopes use ISO text instead (WireDate).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

namespace ossel::ReferenceDate {

// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr std::int64_t epochOffset = 978307200;

inline double secondsSince(std::chrono::system_clock::time_point date) {
  using namespace std::chrono;
  return duration<double>(date.time_since_epoch()).count() - static_cast<double>(epochOffset);
}

// Absent for a number that is not finite or lies beyond what the clock holds (about ±292 years).
inline std::optional<std::chrono::system_clock::time_point> fromSeconds(double seconds) {
  using namespace std::chrono;
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) return std::nullopt;
  auto since1970 = duration<double>(seconds + static_cast<double>(epochOffset));
  return system_clock::time_point(duration_cast<system_clock::duration>(since1970));
}

} // namespace ossel::ReferenceDate
