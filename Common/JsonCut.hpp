// Hook input can be larger than a request may be (a tool's whole output, a long last message).
// Rather than lose the event, both ends of the hook socket cut its longest strings, each ending
// in a mark, until the compact text fits; short strings (the event's name, ids, paths, modes)
// are never cut. Standard library and nlohmann-json only, so skerrit can link it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace pellmoor {

// Ends every string that was cut.
inline constexpr std::string_view kCutMark = "\u2026[cut]";
// Strings of at most this many bytes (as written) are left whole.
inline constexpr std::size_t kShortestCut = 256;

// Cuts `value` until its compact text takes at most `limit` bytes: the longest strings first;
// when strings alone cannot make it fit, the largest arrays and objects of the top level go
// whole. False when it still does not fit.
bool fitJson(nlohmann::json& value, std::size_t limit);

} // namespace pellmoor
