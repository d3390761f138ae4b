// Extended grapheme cluster segmentation (UAX #29, including the Indic conjunct rule GB9c and
// emoji ZWJ sequences). The print path asks it, one scalar at a time, whether a scalar may join
// the cluster before it; whole-text helpers serve tests and other callers.
#pragma once

#include "Vantrel/core/unicode/UnicodeUtil.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel::UnicodeUtil {

// Grapheme_Cluster_Break values.
enum class GraphemeBreakProperty : std::uint8_t {
  other,
  cr,
  lf,
  control,
  extend,
  zwj,
  regionalIndicator,
  prepend,
  spacingMark,
  l,
  v,
  t,
  lv,
  lvt,
};

// Indic_Conjunct_Break values, as stored in bits 6-7 of the property byte.
enum class IndicConjunctBreak : std::uint8_t { none = 0, consonant = 1, linker = 2, extend = 3 };

[[nodiscard]] GraphemeBreakProperty graphemeBreakProperty(char32_t s) noexcept;

[[nodiscard]] inline IndicConjunctBreak indicConjunctBreak(char32_t s) noexcept {
  return static_cast<IndicConjunctBreak>(graphemeProperty(s) >> 6);
}

// Whether two Hangul types of the property byte's type field stay in one syllable (GB6-GB8): L
// before L, V, LV or LVT; V or LV before V or T; T or LVT before T. False where either is not a
// Hangul type.
[[nodiscard]] constexpr bool hangulTypesContinue(std::uint8_t before, std::uint8_t after) noexcept {
  switch (before) {
  case propertyTypeL:
    return after == propertyTypeL || after == propertyTypeV || after == propertyTypeLV ||
           after == propertyTypeLVT;
  case propertyTypeV:
  case propertyTypeLV:
    return after == propertyTypeV || after == propertyTypeT;
  case propertyTypeT:
  case propertyTypeLVT:
    return after == propertyTypeT;
  default:
    return false;
  }
}

// What the rules that look further back than one scalar need to know about the text before
// the scalar passed as `prev` to isGraphemeBreak. A default state stands for the start of text.
struct GraphemeBreakState {
  // 1: Extended_Pictographic Extend* ends the text; 2: the same followed by ZWJ.
  std::uint8_t emoji = 0;
  // 1: an Indic consonant followed by Indic extend marks only; 2: one or more linkers too.
  std::uint8_t indic = 0;
  // An odd number of regional indicators ends the text.
  bool oddRegionalIndicators = false;
};
static_assert(sizeof(GraphemeBreakState) == 3);

// True when a cluster boundary lies between prev and next. Call it for each adjacent pair of a
// text in order, with one state that starts default: prev is the scalar after the text the state
// describes, and the call takes prev into the state.
[[nodiscard]] bool isGraphemeBreak(GraphemeBreakState& state, char32_t prev,
                                   char32_t next) noexcept;

// Offset of the first cluster boundary after `from`, which must be the start of a cluster
// (text.size() at the end).
[[nodiscard]] std::size_t nextGraphemeBoundary(std::u32string_view text, std::size_t from) noexcept;

// Number of extended grapheme clusters in the text.
[[nodiscard]] std::size_t graphemeClusterCount(std::u32string_view text) noexcept;

// True when the text is exactly one extended grapheme cluster.
[[nodiscard]] bool isSingleGraphemeCluster(std::u32string_view text) noexcept;

} // namespace vantrel::UnicodeUtil
