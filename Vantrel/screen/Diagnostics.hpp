// The engine's one channel for storage assertions: checks on ring ranges and line indices
// that must always be visible, whatever the terminal's logging settings are.
#pragma once

#include <string_view>

namespace vantrel {

// Logs the message as a fault.
void reportStorageAssertion(std::string_view message);

} // namespace vantrel
