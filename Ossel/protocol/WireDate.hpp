// WireDate: a point in time as the wire carries it, ISO-8601 internet date-time in UTC with
// whole seconds ("2025-03-01T09:30:00Z").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ossel {

using WireDate = std::chrono::system_clock::time_point;

// The fraction of a second is dropped (rounded toward the past). Absent for a year outside
// 0000...9999, which the reading side could not take back.
std::optional<std::string> formatWireDate(WireDate date);
// RFC 3339 date-time without a fraction of a second; "Z" or a numeric offset. Absent for a
// date the clock cannot hold (before 1678 or after 2261).
std::optional<WireDate> parseWireDate(std::string_view text);

} // namespace ossel
