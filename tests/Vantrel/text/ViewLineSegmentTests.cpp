/*
 * Checks the link between a segment's UTF-16 text and the terminal cells it came from, and how an
 * underline style is read from run attributes. Appending text extends the unit-to-cell map, which
 * cellOrdinalRange then uses to turn a range of text units into a range of cells.
 */
#include "Vantrel/text/ViewLineSegment.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(ViewLineSegmentTests, AppendedCellsMapEveryUnitToTheirOrdinal) {
  ViewLineSegment segment;
  auto attributes = std::make_shared<const RunAttributes>();
  const std::int32_t first[] = {1, 2};
  appendSegmentText(u"a\U0001F600", attributes, first, segment);
  // A cell of no UTF-16 units still takes one map entry.
  const std::int32_t second[] = {0, 1};
  appendSegmentText(u"b", attributes, second, segment);
  EXPECT_EQ(segment.text, u"a\U0001F600b");
  EXPECT_EQ(segment.characterCount, 2);
  // The emoji's two units share ordinal 1, the cell without units takes ordinal 2 and "b" takes 3.
  // The map therefore has five entries for four units of text.
  EXPECT_EQ(segment.utf16ToCellOrdinal, (std::vector<std::int32_t>{0, 1, 1, 2, 3}));
  EXPECT_EQ(segment.nextCellOrdinal, 4);
  ASSERT_EQ(segment.ranges.size(), 2u);
  // Range starts count UTF-16 units: "a" and the surrogate pair come to 3.
  EXPECT_EQ(segment.ranges[1].start, 3);
  EXPECT_EQ(segment.ranges[1].length, 1);
}

TEST(ViewLineSegmentTests, CellRangesOfUtf16Ranges) {
  const std::vector<std::int32_t> map{0, 1, 1, 2};
  struct Case {
    std::int32_t start, length, lower, upper;
  };
  // The upper bound is exclusive: units 1 and 2 both belong to cell 1 and give 1 to 2. A length
  // running past the map is cut, a start beyond it falls back to the last cell, and a zero or
  // negative length gives 0 to 0.
  const Case cases[] = {{0, 1, 0, 1}, {1, 2, 1, 2}, {0, 4, 0, 3}, {2, 0, 0, 0},
                        {3, 5, 2, 3}, {9, 1, 2, 3}, {2, -1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(cellOrdinalRange(c.start, c.length, map), std::make_pair(c.lower, c.upper));
  }
  EXPECT_EQ(cellOrdinalRange(3, 2, {}), std::make_pair(0, 1));
}

TEST(ViewLineSegmentTests, UnderlineStyleFromEngineStyleOrMask) {
  struct Case {
    std::optional<UnderlineStyle> style;
    int mask;
    UnderlineStyle expected;
  };
  // A style that is set wins over the mask. Otherwise the more specific bits win over 0x01, so
  // 0x09 is doubled and not single.
  const Case cases[] = {
      {UnderlineStyle::curly, 0x01, UnderlineStyle::curly},
      {std::nullopt, 0x09, UnderlineStyle::doubled},
      {std::nullopt, 0x101, UnderlineStyle::dotted},
      {std::nullopt, 0x201, UnderlineStyle::dashed},
      {std::nullopt, 0x400, UnderlineStyle::dashed},
      {std::nullopt, 0x01, UnderlineStyle::single},
      {std::nullopt, 0, UnderlineStyle::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    RunAttributes attributes;
    attributes.underlineStyle = c.style;
    attributes.underlineMask = c.mask;
    EXPECT_EQ(underlineStyleAttribute(attributes), c.expected);
  }
  for (int raw = 0; raw <= 5; ++raw) {
    const auto style = static_cast<UnderlineStyle>(raw);
    RunAttributes attributes;
    attributes.underlineMask = underlineStyleMask(style);
    const UnderlineStyle back = underlineStyleAttribute(attributes);
    // The mask cannot express curly, so that style comes back as single; the others survive the
    // round trip.
    EXPECT_EQ(back, style == UnderlineStyle::curly ? UnderlineStyle::single : style);
  }
}

} // namespace
} // namespace vantrel
