// Text helpers shared by the OSC handler files: a payload seen as text, fields split at a
// separator, and base64 digits decoded. Internal to the terminal library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::control {

inline std::string_view rawText(std::span<const std::uint8_t> payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// Every piece between separators, empty ones included: "a;;b" gives "a", "", "b".
inline std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

inline int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the bytes that base64 digits (padding already taken off) stand for. Nothing when a
// character is not a digit; otherwise the bits left past the last whole byte, 0 in canonical
// input.
template <typename Bytes>
std::optional<std::uint32_t> appendBase64Digits(std::string_view digits, Bytes& out) {
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (char c : digits) {
    const int v = base64Value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out.push_back(static_cast<typename Bytes::value_type>((bits >> bitCount) & 0xFF));
    }
  }
  return bits & ((1u << bitCount) - 1);
}

} // namespace vantrel::control
