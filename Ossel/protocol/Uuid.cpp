// Uuid parsing, formatting and generation.
#include "Ossel/protocol/Uuid.hpp"

#include <random>

namespace ossel {

namespace {

// Turns 16 bytes into identifier text and back, and fills them from a random source. Both
// directions take the bytes in order, high half first, with hyphens after bytes 4, 6, 8 and 10, so
// text that parses comes back the same except for letter case.
constexpr char kHexUpper[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHyphenPosition(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

Uuid Uuid::random() {
  // random_device reads the kernel's random source on Linux; envelope ids need to be
  // unpredictable enough not to collide, not secret.
  thread_local std::random_device device;
  Bytes b;
  for (std::size_t i = 0; i < b.size(); i += 4) {
    auto r = device();
    for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // The mask keeps the random low half and the OR fixes the high half: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40); // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
  return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes b{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hexValue(text[i]);
    // Reading one ahead stays in range: hyphens fall between whole pairs, so the last pair starts
    // at 34 and i + 1 is at most 35.
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0 || isHyphenPosition(i + 1)) return std::nullopt;
    b[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(b);
}

std::string Uuid::toString() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexUpper[_bytes[i] >> 4]);
    out.push_back(kHexUpper[_bytes[i] & 0x0F]);
  }
  return out;
}

} // namespace ossel
