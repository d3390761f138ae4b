// UAX #29 extended grapheme cluster boundaries over the generated property bytes.
#include "Vantrel/core/unicode/GraphemeBreak.hpp"

namespace vantrel::UnicodeUtil {

namespace {

using P = GraphemeBreakProperty;

// Whether a property byte's type field names a Hangul type or a control, which takes precedence
// over its other fields.
constexpr bool isTypedProperty(std::uint8_t type) noexcept {
  return type >= propertyTypeL && type <= propertyTypeControl;
}

// Takes one scalar, with its property byte, into the state that describes the text before it.
void advance(GraphemeBreakState& state, char32_t s, std::uint8_t property) noexcept {
  const bool extendOrZwj = (property & propertyMarkMask) == propertyExtend;
  if (isExtendedPictographic(s))
    state.emoji = 1;
  else if (state.emoji == 1 && extendOrZwj)
    state.emoji = s == zeroWidthJoiner ? 2 : 1;
  else
    state.emoji = 0;

  switch (property & propertyIndicMask) {
  case propertyIndicConsonant:
    state.indic = 1;
    break;
  case propertyIndicLinker:
    state.indic = state.indic != 0 ? 2 : 0;
    break;
  case propertyIndicExtend:
    break; // keeps whatever consonant sequence it extends
  default:
    state.indic = 0;
    break;
  }

  state.oddRegionalIndicators = isRegionalIndicator(s) && !state.oddRegionalIndicators;
}

} // namespace

GraphemeBreakProperty graphemeBreakProperty(char32_t s) noexcept {
  const std::uint8_t b = graphemeProperty(s);
  if (b == 0) return isRegionalIndicator(s) ? P::regionalIndicator : P::other;
  switch (b & propertyTypeMask) {
  case propertyTypeL:
    return P::l;
  case propertyTypeV:
    return P::v;
  case propertyTypeT:
    return P::t;
  case propertyTypeLV:
    return P::lv;
  case propertyTypeLVT:
    return P::lvt;
  case propertyTypeControl:
    return s == 0x0D ? P::cr : s == 0x0A ? P::lf : P::control;
  default:
    break;
  }
  if (b & propertyPrepend) return P::prepend;
  switch (b & propertyMarkMask) {
  case propertyExtend:
    return s == zeroWidthJoiner ? P::zwj : P::extend;
  case propertySpacingMark:
    return P::spacingMark;
  default:
    return P::other; // an Indic consonant
  }
}

bool isGraphemeBreak(GraphemeBreakState& state, char32_t prev, char32_t next) noexcept {
  const std::uint8_t prevBits = graphemeProperty(prev);
  const std::uint8_t nextBits = graphemeProperty(next);
  advance(state, prev, prevBits);

  // Letters, ideographs, emoji and regional indicators on both sides: only the pairing of
  // regional indicators can hold them together (the emoji rule needs a ZWJ before next).
  if ((prevBits | nextBits) == 0) {
    return !(state.oddRegionalIndicators && isRegionalIndicator(next)); // GB12, GB13
  }

  // The rules read straight from the property bytes, in graphemeBreakProperty's order of
  // precedence (a Hangul or control type first, then Prepend, then the mark kinds): a joiner
  // flood asks this for every scalar. Regional indicators have no property bits, so the pair
  // of them was decided above.
  const std::uint8_t a = prevBits & propertyTypeMask;
  const std::uint8_t b = nextBits & propertyTypeMask;
  if (a == propertyTypeControl || b == propertyTypeControl)
    return !(prev == 0x0D && next == 0x0A);    // GB3, GB4, GB5
  if (hangulTypesContinue(a, b)) return false; // GB6, GB7, GB8
  const std::uint8_t nextMark = nextBits & propertyMarkMask;
  if (!isTypedProperty(b) && (nextBits & propertyPrepend) == 0 &&
      (nextMark == propertyExtend || nextMark == propertySpacingMark))
    return false;                                                             // GB9, GB9a
  if (!isTypedProperty(a) && (prevBits & propertyPrepend) != 0) return false; // GB9b
  if (state.indic == 2 && (nextBits & propertyIndicMask) == propertyIndicConsonant)
    return false;                                                     // GB9c
  if (state.emoji == 2 && isExtendedPictographic(next)) return false; // GB11
  return true;                                                        // GB999
}

std::size_t nextGraphemeBoundary(std::u32string_view text, std::size_t from) noexcept {
  if (from >= text.size()) return text.size();
  // No rule looks back across a boundary (the sequences GB9c, GB11 and GB12/13 match never
  // break inside), so a fresh state at a cluster start is exact.
  GraphemeBreakState state;
  for (std::size_t i = from + 1; i < text.size(); ++i) {
    if (isGraphemeBreak(state, text[i - 1], text[i])) return i;
  }
  return text.size();
}

std::size_t graphemeClusterCount(std::u32string_view text) noexcept {
  if (text.empty()) return 0;
  GraphemeBreakState state;
  std::size_t count = 1;
  for (std::size_t i = 1; i < text.size(); ++i)
    count += isGraphemeBreak(state, text[i - 1], text[i]) ? 1 : 0;
  return count;
}

bool isSingleGraphemeCluster(std::u32string_view text) noexcept {
  return graphemeClusterCount(text) == 1;
}

} // namespace vantrel::UnicodeUtil
