// The terminfo capabilities XTGETTCAP answers, as one table of data, and the lookup that turns
// a hexadecimal capability name into its complete reply.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::control {

struct TerminfoCapability {
  std::string_view name;
  // Values with terminfo % parameters are in terminfo source notation (\E, \007, \\); every
  // other value holds the real control bytes. Empty for Boolean capabilities.
  std::string_view value;
  bool isBoolean;
};

std::span<const TerminfoCapability> terminfoCapabilities();

// Upper-case hexadecimal of the bytes.
std::string hexEncode(std::string_view bytes);

// The full 7-bit reply for a capability name given as upper-case hexadecimal
// (ESC P 1 + r name [= value] ESC \), or absent for a name not in the table.
std::optional<std::string> capabilityReply(std::string_view hexName);

} // namespace vantrel::control
