// Thread names for the engine's own threads. Linux limits a thread name to 15 bytes, so every
// label is shortened by one rule: the "vantrel-" prefix becomes "vt-", a dotted label keeps
// only its last component (also prefixed "vt-"), and what is left is cut at 15 bytes.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

inline constexpr std::size_t maximumThreadNameLength = 15;

// The system name used for a thread or queue label, at most 15 bytes.
std::string threadNameForLabel(std::string_view label);

// Names the calling thread after the label (shortened as above). Failures are ignored.
void setCurrentThreadName(std::string_view label);

// The system name of the calling thread (empty when it cannot be read).
std::string currentThreadName();

} // namespace vantrel
