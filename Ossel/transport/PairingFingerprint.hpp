// PairingFingerprint: what the approval prompt shows of a new phone: a short code of its public
// key ("E3B0-C442": the first four bytes of its SHA-256) and its name made safe to display.
#pragma once

#include "Ossel/transport/Crypto.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ossel::PairingFingerprint {

constexpr std::size_t nameLimit = 40;

std::string code(ByteView publicKey);
// Line breaks become spaces, other control and format characters (bidirectional overrides,
// zero-width characters) are dropped, spaces and tabs trimmed, at most 40 characters.
std::optional<std::string> displayName(std::string_view name);

} // namespace ossel::PairingFingerprint
