// Character widths, grapheme property bytes and the small range tables the print path and the
// renderers consult for every non-ASCII scalar. Lookups are two table reads and inline.
#pragma once

#include "Vantrel/core/unicode/UnicodeTables.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::UnicodeUtil {

// Width classes. The column count of a printable scalar is its class minus one.
inline constexpr std::uint8_t widthClassNotPrintable = 0; // C0 and C1 controls, DEL
inline constexpr std::uint8_t widthClassZero = 1;         // marks, format characters, U+0000
inline constexpr std::uint8_t widthClassNarrow = 2;       // one column
inline constexpr std::uint8_t widthClassWide = 3;         // two columns

// Fields of the grapheme property byte.
inline constexpr std::uint8_t propertyTypeMask = 0x07; // Hangul type or control
inline constexpr std::uint8_t propertyTypeL = 1;
inline constexpr std::uint8_t propertyTypeV = 2;
inline constexpr std::uint8_t propertyTypeT = 3;
inline constexpr std::uint8_t propertyTypeLV = 4;
inline constexpr std::uint8_t propertyTypeLVT = 5;
inline constexpr std::uint8_t propertyTypeControl = 6; // Control, CR or LF
inline constexpr std::uint8_t propertyPrepend = 0x08;
inline constexpr std::uint8_t propertyMarkMask = 0x30;
inline constexpr std::uint8_t propertyExtend = 0x10; // Extend or ZWJ
inline constexpr std::uint8_t propertySpacingMark = 0x20;
inline constexpr std::uint8_t propertyIndicMask = 0xC0;
inline constexpr std::uint8_t propertyIndicConsonant = 0x40;
inline constexpr std::uint8_t propertyIndicLinker = 0x80;
inline constexpr std::uint8_t propertyIndicExtend = 0xC0;

inline constexpr char32_t zeroWidthJoiner = 0x200D;
inline constexpr char32_t textPresentationSelector = 0xFE0E;  // VS15
inline constexpr char32_t emojiPresentationSelector = 0xFE0F; // VS16

// Width class (0-3) of a scalar. Values beyond U+10FFFF are not scalars and are not printable.
[[nodiscard]] inline std::uint8_t widthClass(char32_t s) noexcept {
  if (s >= scalarLimit) [[unlikely]]
    return widthClassNotPrintable;
  const std::uint32_t block = detail::widthStage1[s >> 8];
  const std::uint8_t packed = detail::widthStage2[block * 64 + ((s & 0xFF) >> 2)];
  return static_cast<std::uint8_t>((packed >> ((s & 3) * 2)) & 3);
}

// Columns a scalar takes on its own: -1 not printable, 0, 1 or 2.
[[nodiscard]] inline int width(char32_t s) noexcept {
  return static_cast<int>(widthClass(s)) - 1;
}

// Grapheme property byte of a scalar (see the property constants above); 0 beyond U+10FFFF.
[[nodiscard]] inline std::uint8_t graphemeProperty(char32_t s) noexcept {
  if (s >= scalarLimit) [[unlikely]]
    return 0;
  const std::uint32_t block = detail::propertyStage1[s >> 8];
  return detail::propertyStage2[block * 256 + (s & 0xFF)];
}

// Width classes of the scalars the print path may write in one batch without the cluster
// rules: one or two columns, no grapheme property but a Hangul syllable's (only a leading jamo
// before it or a vowel or trailing jamo after it joins one, which the batch checks at its ends),
// not a regional indicator or an emoji modifier. Every other scalar has class 0. One lookup
// replaces the width, property and range tests a batch would make per scalar; built once, from the
// tables above.
class BatchClasses {
public:
  static const BatchClasses& instance();

  [[nodiscard]] std::uint8_t of(char32_t s) const noexcept {
    if (s >= scalarLimit) [[unlikely]]
      return 0;
    return ofScalar(s);
  }

  // For a scalar known to be below the limit (0 included). No test of ranges before the
  // lookup (such as ideographs first): in mixed text its outcome changes from one piece of
  // text to the next, and each misprediction costs more than the two loads.
  [[nodiscard]] std::uint8_t ofScalar(char32_t s) const noexcept {
    return _stage2[std::size_t{_blockStart[s >> 8]} + (s & 0xFF)];
  }

private:
  BatchClasses();
  static constexpr std::size_t maxBlocks = 256;
  // Where each block of 256 scalars starts in _stage2.
  std::array<std::uint16_t, stage1Size> _blockStart{};
  // A byte per scalar rather than two bits: the print path asks for every scalar it batches,
  // and unpacking two bits costs a variable shift on that path.
  std::array<std::uint8_t, maxBlocks * 256> _stage2{};
};

// Bisection over a sorted range table whose last entry is table[last]. The table must not be
// empty.
[[nodiscard]] inline bool bisearch(char32_t scalar, const LH* table, std::size_t last) noexcept {
  const std::uint32_t s = scalar;
  if (s < table[0].lo || s > table[last].hi) return false;
  std::size_t lo = 0;
  std::size_t hi = last;
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (table[mid].hi < s)
      lo = mid + 1;
    else if (s >= table[mid].lo)
      return true;
    else if (mid == 0)
      return false;
    else
      hi = mid - 1;
  }
  return false;
}

[[nodiscard]] inline bool bisearch(char32_t scalar, std::span<const LH> table) noexcept {
  return !table.empty() && bisearch(scalar, table.data(), table.size() - 1);
}

[[nodiscard]] inline bool isRegionalIndicator(char32_t s) noexcept {
  return s >= 0x1F1E6 && s <= 0x1F1FF;
}

[[nodiscard]] inline bool isEmojiModifier(char32_t s) noexcept {
  return s >= 0x1F3FB && s <= 0x1F3FF;
}

[[nodiscard]] inline bool isSpacingMark(char32_t s) noexcept {
  return bisearch(s, spacingMarks);
}
[[nodiscard]] inline bool isVirama(char32_t s) noexcept {
  return bisearch(s, viramas);
}
[[nodiscard]] inline bool isEmojiVariationBase(char32_t s) noexcept {
  return bisearch(s, emojiVariationBases);
}
[[nodiscard]] inline bool isEmojiModifierBase(char32_t s) noexcept {
  return bisearch(s, emojiModifierBases);
}

// Extended_Pictographic as a bit per scalar in the few blocks of 256 that hold any: grapheme
// clustering asks for every emoji and joiner, and a bisection of the range table costs a few
// dozen instructions. Built once, from the range table.
class PictographicBits {
public:
  static const PictographicBits& instance();

  [[nodiscard]] bool contains(char32_t s) const noexcept {
    const std::uint8_t slot = _blockSlot[s >> 8];
    if (slot == 0) return false;
    if (slot == overflowSlot) [[unlikely]]
      return bisearch(s, extendedPictographic);
    return ((_bits[slot - 1][(s & 0xFF) >> 6] >> (s & 63)) & 1) != 0;
  }

private:
  PictographicBits();
  static constexpr std::size_t maxBlocks = 64;
  // Marks a block past maxBlocks, answered by the range table.
  static constexpr std::uint8_t overflowSlot = 0xFF;
  // 0 for a block without any, else 1 + the index of its bits.
  std::array<std::uint8_t, stage1Size> _blockSlot{};
  std::array<std::array<std::uint64_t, 4>, maxBlocks> _bits{};
};

[[nodiscard]] inline bool isExtendedPictographic(char32_t s) noexcept {
  if (s < 0xA9 || s >= scalarLimit) return false;
  return PictographicBits::instance().contains(s);
}

// True when the scalar is above U+00FF and an emoji without default emoji presentation, so
// that it shows as text unless VS16 follows.
[[nodiscard]] bool needsEmojiVariationSelector(char32_t s) noexcept;

// The same question for a text in UTF-8: false unless the text is exactly one scalar.
[[nodiscard]] bool needsEmojiVariationSelector(std::string_view text) noexcept;

// The text followed by VS16 when needsEmojiVariationSelector(text), else the text unchanged.
[[nodiscard]] std::string withEmojiPresentation(std::string_view text);

} // namespace vantrel::UnicodeUtil
