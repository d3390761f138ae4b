/*
 * Checks how a bidi presentation state maps to a mode and to a packed 32-bit value. One test goes
 * through all sixteen combinations of the four two-valued fields, and the other pins the default
 * state and shows that box mirroring takes part in equality and hashing.
 */
#include "Vantrel/text/BidiPresentation.hpp"

#include <gtest/gtest.h>
#include <set>

namespace vantrel {
namespace {

TEST(BidiPresentationTests, EveryStateHasOneModeAndRoundTripsItsValue) {
  std::set<std::uint32_t> values;
  // Each of the four bits drives one field. The sixteen states share six modes, because explicit
  // mode ignores the second field and no mode depends on box mirroring.
  for (int bits = 0; bits < 16; ++bits) {
    const BidiPresentationState state{
        (bits & 1) ? BidiSupportMode::explicitMode : BidiSupportMode::implicit, (bits & 2) != 0,
        (bits & 4) ? BidiDirection::rightToLeft : BidiDirection::leftToRight, (bits & 8) != 0};
    SCOPED_TRACE(bits);
    const bool rtl = bits & 4;
    BidiPresentationMode expected;
    if (bits & 1) {
      expected = rtl ? BidiPresentationMode::explicitRightToLeft
                     : BidiPresentationMode::explicitLeftToRight;
    } else if (bits & 2) {
      expected = rtl ? BidiPresentationMode::implicitAutoRightToLeft
                     : BidiPresentationMode::implicitAutoLeftToRight;
    } else {
      expected = rtl ? BidiPresentationMode::implicitRightToLeft
                     : BidiPresentationMode::implicitLeftToRight;
    }
    EXPECT_EQ(presentationMode(state), expected);
    const std::uint32_t value = bidiStateValue(state);
    // Each field has a byte of its own in the value. For bits = 5, explicit and right-to-left,
    // this gives 0x10001.
    EXPECT_EQ(value, static_cast<std::uint32_t>((bits & 1) | ((bits >> 1) & 1) << 8 |
                                                ((bits >> 2) & 1) << 16 | ((bits >> 3) & 1) << 24));
    EXPECT_EQ(bidiStateFromValue(value), state);
    values.insert(value);
  }
  // The set drops duplicates, so sixteen entries mean that no two states share a value, even where
  // they share a mode.
  EXPECT_EQ(values.size(), 16u);
}

TEST(BidiPresentationTests, DefaultStateAndBoxMirroringKeyDifferentParagraphs) {
  const BidiPresentationState standard;
  EXPECT_EQ(standard, (BidiPresentationState{BidiSupportMode::implicit, true,
                                             BidiDirection::leftToRight, false}));
  EXPECT_EQ(presentationMode(standard), BidiPresentationMode::implicitAutoLeftToRight);
  // Only the second field is set by default, and it lies at bit 8.
  EXPECT_EQ(bidiStateValue(standard), 0x100u);
  BidiPresentationState mirrored = standard;
  mirrored.boxMirroring = true;
  EXPECT_NE(mirrored, standard);
  EXPECT_NE(std::hash<BidiPresentationState>{}(mirrored),
            std::hash<BidiPresentationState>{}(standard));
}

} // namespace
} // namespace vantrel
