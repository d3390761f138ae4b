// Scalar lists and the UTF-8 conversions the screen model needs. Cell text is UTF-8 in
// std::string; grapheme clusters are lists of 32-bit scalar values. The conversions are the
// engine's own UTF-8 code; these names stay for the screen model's callers.
#pragma once

#include "Vantrel/core/unicode/Utf8.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

using ScalarList = std::vector<uint32_t>;

// A Unicode scalar value: at most 0x10FFFF and not a surrogate.
constexpr bool isValidScalar(uint64_t value) {
  return value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

// Appends the UTF-8 form of a valid scalar (callers check validity first).
inline void appendUtf8(std::string& out, uint32_t scalar) {
  UnicodeUtil::appendUtf8(out, static_cast<char32_t>(scalar));
}

// The text of a list of valid scalars.
inline std::string utf8FromScalars(const ScalarList& scalars) {
  std::string out;
  out.reserve(scalars.size() * 2);
  for (uint32_t scalar : scalars) appendUtf8(out, scalar);
  return out;
}

// The scalars of UTF-8 text; each malformed byte (including encoded surrogates) yields
// U+FFFD and clears *wellFormed when given.
inline ScalarList scalarsFromUtf8(std::string_view text, bool* wellFormed = nullptr) {
  if (wellFormed) *wellFormed = true;
  ScalarList out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const int length = UnicodeUtil::utf8SequenceLength(bytes[i]);
    const auto scalar = length > 0 && static_cast<size_t>(length) <= text.size() - i
                            ? UnicodeUtil::decodeUtf8Sequence(bytes + i, length)
                            : std::nullopt;
    if (scalar) {
      out.push_back(static_cast<uint32_t>(*scalar));
      i += static_cast<size_t>(length);
    } else {
      out.push_back(0xFFFD);
      if (wellFormed) *wellFormed = false;
      ++i;
    }
  }
  return out;
}

} // namespace vantrel
