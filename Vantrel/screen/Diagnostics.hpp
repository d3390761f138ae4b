// The engine's one channel for storage assertions: checks on ring ranges and line indices
// that must always be visible, whatever the terminal's logging settings are.
#pragma once

#include <string_view>

namespace vantrel {

// Writes one line (the message followed by a line feed) to standard error.
void reportStorageAssertion(std::string_view message);

} // namespace vantrel
