// The generated Unicode tables (UnicodeTables.cpp, written by scripts/gen-unicode-tables).
// Read them through UnicodeUtil.hpp; only the lookups there know their layout.
#pragma once

#include <cstdint>
#include <span>

namespace vantrel::UnicodeUtil {

// An inclusive scalar range of a sorted, non-overlapping range table.
struct LH {
  std::uint32_t lo;
  std::uint32_t hi;
};
static_assert(sizeof(LH) == 8);

// One past the largest scalar.
inline constexpr std::uint32_t scalarLimit = 0x110000;

// Every stage-1 table has one entry per 256 scalars.
inline constexpr std::size_t stage1Size = scalarLimit >> 8;

namespace detail {

// Width classes, 2 bits per scalar: stage1[s >> 8] names a block of 64 bytes in stage2.
extern const std::uint8_t widthStage1[stage1Size];
extern const std::uint8_t widthStage2[];

// Grapheme property bytes: stage1[s >> 8] names a block of 256 bytes in stage2; block 0 is all
// zero, so every lookup reads the table without a test.
extern const std::uint8_t propertyStage1[stage1Size];
extern const std::uint8_t propertyStage2[];

// One bit per 256 scalars, set where Extended_Pictographic scalars lie.
extern const std::uint8_t extendedPictographicBlocks[stage1Size / 8];

} // namespace detail

// General_Category Mc.
extern const std::span<const LH> spacingMarks;
// Canonical_Combining_Class 9: viramas, killers, halantas, stackers and conjoiners.
extern const std::span<const LH> viramas;
// The base characters of the standardized emoji variation sequences.
extern const std::span<const LH> emojiVariationBases;
// Emoji_Modifier_Base.
extern const std::span<const LH> emojiModifierBases;
// Emoji without default emoji presentation (Emoji and not Emoji_Presentation).
extern const std::span<const LH> emojiTextPresentation;
// Extended_Pictographic, for the emoji ZWJ sequence rule of the cluster segmenter.
extern const std::span<const LH> extendedPictographic;

} // namespace vantrel::UnicodeUtil
