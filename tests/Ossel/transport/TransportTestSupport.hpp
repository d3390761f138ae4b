// Helpers shared by the transport tests: hex fixtures and printable failures.
#pragma once

#include "Ossel/transport/Crypto.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ossel::testing {

// Builds byte strings from readable test input and turns them back into printable hex. hex feeds
// the key constants below, and key wraps raw bytes such as those in a PrivateKey. Text given to
// hex must be plain digit pairs, without spaces or separators.
inline Bytes hex(std::string_view text) {
  Bytes out;
  auto digit = [](char c) -> std::uint8_t {
    // Setting bit 0x20 folds upper case to lower, so 'F' becomes 'f' and gives 5 + 10 = 15.
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  // A last unpaired digit is dropped: "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  return out;
}

inline std::string toHex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline Bytes repeated(std::uint8_t value, std::size_t count) {
  return Bytes(count, value);
}

inline Bytes range(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  // The cast wraps past 255, so range(254, 4) gives 254, 255, 0, 1.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

inline Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Test vectors of RFC 7748 section 6.1.
inline const Bytes alicePrivate =
    hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
inline const Bytes alicePublic =
    hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
inline const Bytes bobPrivate =
    hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
inline const Bytes bobPublic =
    hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

// The result of fromRaw is dereferenced unchecked, so raw must be bytes that it accepts.
inline PrivateKey key(const Bytes& raw) {
  return *PrivateKey::fromRaw(raw);
}

} // namespace ossel::testing
