// Word characters as the link pattern's \w sees them: Alphabetic, marks, decimal digits,
// connector punctuation, ZWNJ and ZWJ. ASCII is answered by a table, the rest by a range search
// in the generated WordCharacterTable.cpp.
#pragma once

#include "Vantrel/core/unicode/UnicodeUtil.hpp"

#include <array>
#include <span>

namespace vantrel::links {

// Sorted inclusive ranges of every word character (generated, see scripts/gen-unicode-tables).
extern const std::span<const UnicodeUtil::LH> wordCharacterRanges;

namespace detail {

inline constexpr std::array<bool, 128> asciiWordCharacters = [] {
  std::array<bool, 128> table{};
  for (char32_t c = U'0'; c <= U'9'; ++c) table[c] = true;
  for (char32_t c = U'A'; c <= U'Z'; ++c) table[c] = true;
  for (char32_t c = U'a'; c <= U'z'; ++c) table[c] = true;
  table[U'_'] = true;
  return table;
}();

} // namespace detail

[[nodiscard]] inline bool isWordCharacter(char32_t c) noexcept {
  if (c < 0x80) return detail::asciiWordCharacters[c];
  return UnicodeUtil::bisearch(c, wordCharacterRanges);
}

} // namespace vantrel::links
