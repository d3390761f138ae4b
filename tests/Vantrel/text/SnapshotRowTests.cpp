/*
 * Tests the row copies that text building reads in place of live buffer lines, and the keys by
 * which cells of equal appearance are grouped. A copy is made in two steps: first a snapshot of
 * the buffer's arena, then a copy of the line bound to that arena. The arena has to be taken after
 * the edits that the copy should show.
 */
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/text/SnapshotRow.hpp"
#include "tests/Vantrel/text/TextTestSupport.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(SnapshotRowTests, CopyReadsTheLiveCellsThroughTheSnapshotArena) {
  Buffer buffer(6, 2, 8, std::nullopt, BidiPresentationState{});
  buffer.fillViewportRows();
  BufferLine& live = *buffer.lines().lineAt(0);
  test::putText(live, U"a\u4E2Db");
  Attribute red;
  red.fg = Attribute::Color::ansi256(1);
  // Column 4 holds a blank that carries only a colour, so the copy is also tested on a cell
  // without a character.
  live.setPackedCell(4, buffer.blankCell(red));
  live.setIsWrapped(true);

  auto snapshotArena = CellArena::makeSnapshotCopy(*buffer.cellArena());
  const SnapshotRow row = SnapshotRow::copyOf(live, snapshotArena, nullptr);
  ASSERT_EQ(row.line->count(), 6);
  EXPECT_TRUE(row.line->isWrapped());
  EXPECT_EQ(row.arena().text(row.cellAt(1)), "\u4E2D");
  EXPECT_EQ(row.cellAt(1).widthCode(), 1);
  // A column past the end gives the last cell, here column 5, rather than failing.
  EXPECT_EQ(row.cellAt(99), row.cellAt(5));
  EXPECT_EQ(row.arena().cellAttribute(row.cellAt(4)).fg, red.fg);
  // The copied line must point at the snapshot arena, since its cells are looked up there and not
  // in the live one.
  EXPECT_EQ(row.line->arena(), snapshotArena);

  // Editing the live line leaves the copy alone.
  test::putText(live, U"z");
  EXPECT_EQ(row.arena().text(row.cellAt(0)), "a");
}

// The kind of cell sets the range of its key: attribute ids end at 0xFFFF, palette backgrounds
// start at 0x1000000 and 24-bit backgrounds at 0x2000000. One map can therefore hold all three.
TEST(SnapshotRowTests, AttributeKeysOfTheThreeCellKindsNeverOverlap) {
  const PackedCell character = PackedCell::make({.payload = 'a', .attributeId = 0xFFFF});
  const PackedCell palette =
      PackedCell::make({.kind = PackedCell::Kind::paletteBackground, .payload = 0xFF});
  const PackedCell rgb =
      PackedCell::make({.kind = PackedCell::Kind::rgbBackground, .payload = 0xFFFFFF});
  EXPECT_EQ(attributeKey(character), 0xFFFFu);
  EXPECT_EQ(attributeKey(palette), 0x10000FFu);
  EXPECT_EQ(attributeKey(rgb), 0x2FFFFFFu);
  // Compares the highest key of one kind with the lowest of the next, which is enough to show that
  // the ranges are apart.
  EXPECT_LT(attributeKey(character),
            attributeKey(PackedCell::make({.kind = PackedCell::Kind::paletteBackground})));
  EXPECT_LT(attributeKey(palette),
            attributeKey(PackedCell::make({.kind = PackedCell::Kind::rgbBackground})));
  // A character on an inline background looks like the blank of its colour.
  EXPECT_EQ(attributeKey(palette.withInlineScalar('a')), attributeKey(palette));
  EXPECT_EQ(attributeKey(rgb.withInlineScalar('a')), attributeKey(rgb));
}

} // namespace
} // namespace vantrel
