// Cluster decisions of the print path over the grapheme property bytes and range tables.
#include "Vantrel/core/unicode/ClusterDecision.hpp"

#include "Vantrel/core/unicode/GraphemeBreak.hpp"
#include "Vantrel/core/unicode/UnicodeUtil.hpp"

namespace vantrel::UnicodeUtil {

namespace {

// Type values 1 to 5 pass through; both 0 and the control type 6 come back as 0, so callers can
// read 0 as "not Hangul".
constexpr std::uint8_t hangulType(std::uint8_t property) noexcept {
  const std::uint8_t t = property & propertyTypeMask;
  return t >= propertyTypeL && t <= propertyTypeLVT ? t : 0;
}

constexpr bool isScalarValue(char32_t s) noexcept {
  return s <= 0x10FFFF && (s < 0xD800 || s > 0xDFFF);
}

} // namespace

ClusterDecision clusterDecision(char32_t scalar, int width, char32_t previous,
                                bool cursorStartsNewGrapheme) noexcept {
  using D = ClusterDecision;
  // Zero-width scalars pass this test, so a mark printed after a cursor movement can still attach
  // to the cell on the left.
  if (cursorStartsNewGrapheme && width > 0) return D::newCell;
  if (previous == 0) return D::newCell;
  // Settled before the property tests, which never ask whether the previous scalar can take a
  // modifier.
  if (isEmojiModifier(scalar)) return isEmojiModifierBase(previous) ? D::extend : D::newCell;

  const std::uint8_t p = graphemeProperty(scalar);
  const std::uint8_t q = graphemeProperty(previous);
  const bool riScalar = isRegionalIndicator(scalar);
  const bool riPrevious = isRegionalIndicator(previous);
  // Without property bits on either side, only a pair of regional indicators can hold together. A
  // third one also gets join here, as just one scalar back is visible; joinCheck then refuses it
  // because the pair is already complete.
  if (width > 0 && p == 0 && q == 0) return riScalar && riPrevious ? D::join : D::newCell;

  // Control has to win over the Prepend and mark tests below, as it does in isGraphemeBreak.
  if ((q & propertyTypeMask) == propertyTypeControl ||
      (p & propertyTypeMask) == propertyTypeControl)
    return D::newCell;
  if ((q & propertyPrepend) || (p & propertyMarkMask) == propertyExtend ||
      (p & propertyMarkMask) == propertySpacingMark)
    return D::extend;
  // LV then T extends, while LV then L starts a new cell. This returns either way, so a Hangul
  // scalar after a joiner never reaches the joiner test.
  if (const std::uint8_t h = hangulType(p); h != 0)
    return hangulTypesContinue(hangulType(q), h) ? D::extend : D::newCell;
  if (previous == zeroWidthJoiner) return D::join;
  if (riScalar) return riPrevious ? D::join : D::newCell;
  // An extender on the left may or may not have a linker before it; join leaves that to joinCheck,
  // whose state looks further back.
  if ((p & propertyIndicMask) != 0) {
    const std::uint8_t before = q & propertyIndicMask;
    return before == propertyIndicLinker || before == propertyIndicExtend ? D::join : D::newCell;
  }
  return width == 0 ? D::join : D::newCell;
}

void GraphemeRun::append(char32_t scalar) noexcept {
  if (clusters == 0) {
    clusters = 1;
  } else if (isGraphemeBreak(state, last, scalar)) {
    // The call above has already moved the old `last` into `state`, so `last` may only be replaced
    // afterwards.
    ++clusters;
  }
  last = scalar;
}

bool joinCheck(std::u32string_view previous, char32_t scalar) noexcept {
  GraphemeRun run;
  for (const char32_t s : previous) run.append(s);
  return joinCheck(run, scalar);
}

bool joinCheck(const GraphemeRun& previous, char32_t scalar) noexcept {
  GraphemeRun copy = previous;
  return joinAppending(copy, scalar);
}

bool joinAppending(GraphemeRun& previous, char32_t scalar) noexcept {
  if (previous.clusters == 0) {
    previous.append(scalar);
    return true;
  }
  // Works on a copy because isGraphemeBreak advances the state; a refused scalar thus leaves the
  // run as it was.
  GraphemeBreakState through = previous.state;
  const bool split = isGraphemeBreak(through, previous.last, scalar);
  bool joins = previous.clusters == 1 && !split;
  if (!joins) {
    const std::uint8_t indic = graphemeProperty(scalar) & propertyIndicMask;
    if (indic == propertyIndicLinker || indic == propertyIndicExtend) {
      joins = previous.clusters > 1;
    } else if (indic == propertyIndicConsonant) {
      // A consonant after a linker that has lost its cluster to an earlier split: the text
      // ends in a consonant, then linkers and extenders with at least one linker among them.
      joins = through.indic == 2;
    }
  }
  if (joins) {
    previous.state = through;
    previous.clusters += split ? 1 : 0;
    previous.last = scalar;
  }
  return joins;
}

JoinedWidth joinedWidth(char32_t scalar, int width, bool previousIsWide, char32_t base) noexcept {
  using J = JoinedWidth;
  if (scalar == emojiPresentationSelector || scalar == textPresentationSelector) {
    if (base == 0 || !isScalarValue(base) || !isEmojiVariationBase(base)) return J::discard;
    if (scalar == emojiPresentationSelector) return previousIsWide ? J::keepWide : J::widen;
    return previousIsWide ? J::narrowWide : J::keepNarrow;
  }
  if (previousIsWide) return J::keepWide;
  if (width > 0) return J::widen; // includes a regional indicator kept narrow by the options
  const std::uint8_t indic = graphemeProperty(scalar) & propertyIndicMask;
  // A zero-width spacing mark widens a narrow cell, unless it is a linker or virama.
  if (isSpacingMark(scalar) && indic != propertyIndicLinker && !isVirama(scalar)) return J::widen;
  return J::keepNarrow;
}

} // namespace vantrel::UnicodeUtil
