/*
 * Tests colour arithmetic with values that can be worked out by hand: raising the contrast of a
 * text colour against a background, dimming, and laying one colour over another. The contrast
 * tests measure the returned colour again through contrastOf rather than expecting fixed channels.
 */
#include "Vantrel/text/ColorContrast.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

double contrastOf(const SrgbColor& a, const SrgbColor& b) {
  return contrastRatio(relativeLuminance(a), relativeLuminance(b));
}

TEST(ColorContrastTests, MinimumContrastAdjustsJustEnough) {
  const SrgbColor black{0, 0, 0, 1};
  const SrgbColor darkGrey{0.2f, 0.2f, 0.2f, 0.5f};
  // A ratio of 1 or less asks for nothing, so the colour comes back exactly as given.
  EXPECT_EQ(ensureMinimumContrast(black, 1.0, darkGrey), darkGrey);
  EXPECT_EQ(ensureMinimumContrast(black, 0.5, darkGrey), darkGrey);

  const SrgbColor lifted = ensureMinimumContrast(black, 4.5, darkGrey);
  EXPECT_GE(contrastOf(lifted, black), 4.5);
  // The upper bound catches an adjustment that jumps to white instead of stopping near the
  // requested ratio.
  EXPECT_LT(contrastOf(lifted, black), 4.51);
  EXPECT_GT(lifted.red, darkGrey.red);
  EXPECT_FLOAT_EQ(lifted.red, lifted.blue);
  EXPECT_EQ(lifted.alpha, 0.5f);

  const SrgbColor white{1, 1, 1, 1};
  EXPECT_EQ(ensureMinimumContrast(black, 4.5, white), white);

  // Against mid grey neither black nor white reaches 21:1; a lighter text tries white first,
  // but black gives more.
  const SrgbColor grey{0.5f, 0.5f, 0.5f, 1};
  // Mid grey has a luminance of about 0.214, so white reaches about 1.05 / 0.264 = 4.0 and black
  // about 0.264 / 0.05 = 5.3.
  const SrgbColor best = ensureMinimumContrast(grey, 21, SrgbColor{0.55f, 0.55f, 0.55f, 1});
  EXPECT_EQ(best, (SrgbColor{0, 0, 0, 1}));
}

TEST(ColorContrastTests, FaintAndCompositedColours) {
  // Each colour channel is halved against black, while the text's own alpha of 0.25 stays.
  EXPECT_EQ(dimmedColor(SrgbColor{0, 0, 0, 1}, SrgbColor{1, 0.5f, 0, 0.25f}),
            (SrgbColor{0.5f, 0.25f, 0, 0.25f}));
  const SrgbColor opaque{0.1f, 0.2f, 0.3f, 1};
  EXPECT_EQ(compositeColorOver(opaque, SrgbColor{1, 1, 1, 1}), opaque);
  const SrgbColor half = compositeColorOver(SrgbColor{1, 0, 0, 0.5f}, SrgbColor{0, 0, 1, 1});
  EXPECT_EQ(half, (SrgbColor{0.5f, 0, 0.5f, 1}));
  EXPECT_EQ(compositeColorOver(SrgbColor{1, 0, 0, 0}, SrgbColor{0, 0, 1, 0}),
            (SrgbColor{1, 0, 0, 0}));
}

} // namespace
} // namespace vantrel
