// Text helpers shared by the OSC handler files: a payload seen as text, fields split at a
// separator, and base64 digits decoded. Internal to the terminal library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel::control {

inline std::string_view rawText(std::span<const std::uint8_t> payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// The pieces between separators one at a time, empty ones included: "a;;b" gives "a", "", "b".
// Nothing is listed ahead: a handler reads the fields it needs and stops at the first it
// cannot use, so a payload of a million separators costs one pass at most.
class FieldScanner {
public:
  FieldScanner(std::string_view text, char separator) : _rest(text), _separator(separator) {}
  // The next piece; none after the last.
  std::optional<std::string_view> next() {
    if (_done) return std::nullopt;
    const std::size_t at = _rest.find(_separator);
    const std::string_view piece = _rest.substr(0, at);
    if (at == std::string_view::npos) {
      _done = true;
      _rest = {};
    } else {
      _rest.remove_prefix(at + 1);
    }
    return piece;
  }
  // The text after the last piece read (all of it after a separator), empty at the end.
  std::string_view rest() const { return _rest; }
  bool atEnd() const { return _done; }

private:
  std::string_view _rest;
  char _separator;
  bool _done = false;
};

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
