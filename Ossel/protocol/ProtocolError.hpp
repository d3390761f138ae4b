// ProtocolError: the payload of the "error" message, a lower-case code and a sentence for the
// user, with the two errors the protocol itself defines.
#pragma once

#include "Ossel/protocol/WireJson.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ossel {

struct ProtocolError {
  std::string code; // "unsupported", "version", "not_found", ...
  std::string message;

  // A message type this system does not know.
  static ProtocolError unsupported(std::string_view type);
  // An envelope of a protocol version newer than this system speaks.
  static ProtocolError newerVersion(std::int64_t v);

  bool operator==(const ProtocolError&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<ProtocolError>) {
  return "ProtocolError";
}
constexpr auto wireFields(WireTag<ProtocolError>) {
  return std::tuple{wireField("code", &ProtocolError::code),
                    wireField("message", &ProtocolError::message)};
}

} // namespace ossel
