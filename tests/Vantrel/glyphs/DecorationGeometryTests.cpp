/*
 * Feeds hand-written font metrics and run attributes to the decoration geometry and checks the
 * line that comes back, with no font loaded and nothing drawn. The first test walks a table of
 * underline styles and thickness limits, then a plain run that must give no line. The second
 * follows one strike through position, second line, dash and colour.
 */
#include "Vantrel/glyphs/DecorationGeometry.hpp"

#include <gtest/gtest.h>

namespace vantrel::glyphs {
namespace {

TEST(DecorationGeometry, AnUnderlineTakesItsStrokeFromTheStyleAndItsLineFromTheNormalFont) {
  using S = DecorationStroke;
  struct Case {
    UnderlineStyle style;
    double lineWidth, scale;
    S stroke;
    bool doubled;
    double thickness;
  } cases[] = {
      {UnderlineStyle::single, 1, 1, S::solid, false, 1},
      {UnderlineStyle::doubled, 1, 1, S::solid, true, 1},
      {UnderlineStyle::curly, 1, 1, S::curly, false, 1},
      {UnderlineStyle::dotted, 1, 1, S::dotted, false, 1},
      {UnderlineStyle::dashed, 1, 1, S::dashed, false, 1},
      {UnderlineStyle::single, 1.3, 1.5, S::solid, false, 2 / 1.5}, // whole device pixels
      {UnderlineStyle::single, 0.2, 1, S::solid, false, 0.5},       // never under half a pixel
  };
  for (const Case& c : cases) {
    RunAttributes a;
    a.underlineStyle = c.style;
    // The metric position -2 comes back as y = 2, so the result grows downwards. A width of 1.3 at
    // scale 1.5 is 1.95 device pixels, rounded to 2 and returned as 2 / 1.5.
    const auto line = underlineOf(a, {-2, c.lineWidth, 6}, c.scale);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->shape.stroke, c.stroke);
    EXPECT_EQ(line->shape.doubled, c.doubled);
    EXPECT_DOUBLE_EQ(line->shape.thickness, c.thickness);
    EXPECT_DOUBLE_EQ(line->shape.y, 2); // below the baseline
    EXPECT_FALSE(line->color);
  }
  RunAttributes plain;
  EXPECT_FALSE(underlineOf(plain, {}, 1));
  EXPECT_FALSE(isDecorated(plain));
}

TEST(DecorationGeometry, AStrikeCrossesTheMiddleOfTheRunFontsXHeight) {
  RunAttributes a;
  a.strikethroughStyle = 0x209; // doubled and dashed
  a.strikethroughColor = SrgbColor{1, 0, 0, 1};
  const auto strike = strikethroughOf(a, {-2, 1, 7}, 1);
  ASSERT_TRUE(strike);
  EXPECT_DOUBLE_EQ(strike->shape.y, -4);
  // The second line lies 2 below the first, from -4 to -2, which leaves a gap as thick as the
  // stroke of 1.
  EXPECT_DOUBLE_EQ(strike->shape.secondLine(strike->shape.y), -2);
  EXPECT_EQ(strike->shape.stroke, DecorationStroke::dashed);
  EXPECT_DOUBLE_EQ(strike->shape.dash, 2);
  EXPECT_TRUE(strike->color == a.strikethroughColor);
  EXPECT_TRUE(isDecorated(a));
}

} // namespace
} // namespace vantrel::glyphs
