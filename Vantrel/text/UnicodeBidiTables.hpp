// The generated Unicode tables of the bidirectional layout (UnicodeBidiTables.cpp, written by
// scripts/gen-unicode-tables): joining types, Arabic presentation forms, lam-alef ligatures,
// mirrored pairs and the property sets the layout reads. All are sorted by their first field.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace vantrel::TerminalBidi {

// Joining_Type values of the Unicode Character Database.
enum class Joining : std::uint8_t {
  none = 0,
  transparent = 1,
  causing = 2,
  right = 3,
  left = 4,
  dual = 5
};

struct JoiningRange {
  std::uint32_t first;
  std::uint32_t last;
  Joining type;
};

// The contextual forms of a base letter; 0 where the letter has no such form.
struct PresentationForms {
  std::uint32_t base;
  std::uint32_t isolated;
  std::uint32_t finalForm;
  std::uint32_t initial;
  std::uint32_t medial;
};

// The lam-alef ligature for the alef that follows U+0644.
struct LamAlefLigature {
  std::uint32_t alef;
  std::uint32_t isolated;
  std::uint32_t finalForm;
};

struct MirrorPair {
  std::uint32_t scalar;
  std::uint32_t mirror;
};

struct ScalarRange {
  std::uint32_t first;
  std::uint32_t last;
};

// Explicit Joining_Type records of ArabicShaping, merged into ranges.
extern const std::span<const JoiningRange> joiningRanges;
extern const std::span<const PresentationForms> presentationForms;
extern const std::span<const LamAlefLigature> lamAlefLigatures;
// Bidi_Mirroring_Glyph pairs; every partner maps back.
extern const std::span<const MirrorPair> mirroredCharacters;
// Alphabetic (DerivedCoreProperties).
extern const std::span<const ScalarRange> alphabeticRanges;
// General categories Mn, Me and Cf, less those ArabicShaping lists as non-joining: transparent
// when no joining record names them.
extern const std::span<const ScalarRange> derivedTransparentRanges;
// A non-zero canonical combining class, or general category Mn or Me.
extern const std::span<const ScalarRange> combiningMarkRanges;

inline bool inRanges(std::span<const ScalarRange> ranges, std::uint32_t scalar) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), scalar,
                             [](std::uint32_t s, const ScalarRange& r) { return s < r.first; });
  return it != ranges.begin() && scalar <= (it - 1)->last;
}

} // namespace vantrel::TerminalBidi
