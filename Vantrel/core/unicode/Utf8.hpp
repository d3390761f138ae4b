// Strict UTF-8 decoding and encoding. The print path uses the sequence helpers on its own
// lenient path; OSC payloads and other text from outside use the whole-text checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::UnicodeUtil {

// Length of the sequence a lead byte starts: 1 for ASCII, 2 for C2-DF, 3 for E0-EF, 4 for
// F0-F4; 0 for a byte that cannot start a sequence (continuation bytes, C0, C1, F5-FF).
[[nodiscard]] constexpr int utf8SequenceLength(std::uint8_t lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// Decodes one whole sequence of the given length (as utf8SequenceLength gave for its lead).
// Nothing when a continuation byte is wrong, the form is overlong, or the value is a surrogate
// or above U+10FFFF.
[[nodiscard]] constexpr std::optional<char32_t> decodeUtf8Sequence(const std::uint8_t* bytes,
                                                                   int length) noexcept {
  auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  switch (length) {
  case 1:
    if (bytes[0] < 0x80) return char32_t{bytes[0]};
    return std::nullopt;
  case 2:
    if (bytes[0] < 0xC2 || bytes[0] > 0xDF || !cont(bytes[1])) return std::nullopt;
    return char32_t((bytes[0] & 0x1Fu) << 6 | (bytes[1] & 0x3Fu));
  case 3: {
    if (bytes[0] < 0xE0 || bytes[0] > 0xEF || !cont(bytes[1]) || !cont(bytes[2]))
      return std::nullopt;
    const char32_t s = (bytes[0] & 0x0Fu) << 12 | (bytes[1] & 0x3Fu) << 6 | (bytes[2] & 0x3Fu);
    if (s < 0x800 || (s >= 0xD800 && s <= 0xDFFF)) return std::nullopt;
    return s;
  }
  case 4: {
    if (bytes[0] < 0xF0 || bytes[0] > 0xF4 || !cont(bytes[1]) || !cont(bytes[2]) || !cont(bytes[3]))
      return std::nullopt;
    const char32_t s = (bytes[0] & 0x07u) << 18 | (bytes[1] & 0x3Fu) << 12 |
                       (bytes[2] & 0x3Fu) << 6 | (bytes[3] & 0x3Fu);
    if (s < 0x10000 || s > 0x10FFFF) return std::nullopt;
    return s;
  }
  default:
    return std::nullopt;
  }
}

// True when the whole text is well-formed UTF-8.
[[nodiscard]] bool isValidUtf8(std::string_view text) noexcept;

// True when every byte of the text is below 0x80.
[[nodiscard]] bool isAscii(std::string_view text) noexcept;

// The scalars of a well-formed UTF-8 text; nothing when any part of it is malformed.
[[nodiscard]] std::optional<std::u32string> decodeUtf8(std::string_view text);

// Appends the UTF-8 form of a scalar; surrogates and values above U+10FFFF append U+FFFD.
void appendUtf8(std::string& out, char32_t scalar);

} // namespace vantrel::UnicodeUtil
