// Render snapshots: dirty kinds and ranges, cursor damage, decoded cells and row reuse.
#include "TerminalFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

// Checks what the core hands to a renderer: the kind of damage, the damaged rows, the decoded
// cells and the cursor. Tests take a snapshot in dirty or full scope and compare its fields.
// Taking a snapshot and then clearing the update range, in that order, gives a baseline, so that a
// later dirty snapshot shows only what changed in between.
TerminalRenderSnapshot settle(TerminalFixture& f) {
  TerminalRenderSnapshot snapshot =
      TerminalTestAccess(*f.terminal).core().makeRenderSnapshot(RenderSnapshotScope::dirty);
  TerminalTestAccess(*f.terminal).core().clearUpdateRange();
  return snapshot;
}

TEST(RenderSnapshot, FirstSnapshotIsFullThenCleanWithoutChanges) {
  TerminalFixture f;
  TerminalRenderSnapshot first = settle(f);
  EXPECT_EQ(first.dirtyKind, RenderSnapshotDirtyKind::full);
  EXPECT_EQ(first.lines.size(), 5u);
  TerminalRenderSnapshot second =
      TerminalTestAccess(*f.terminal).core().makeRenderSnapshot(RenderSnapshotScope::dirty);
  // Nothing was fed since the range was cleared, so no rows are sent; the palette still comes in
  // full.
  EXPECT_EQ(second.dirtyKind, RenderSnapshotDirtyKind::clean);
  EXPECT_TRUE(second.lines.empty());
  EXPECT_FALSE(second.dirtyRange.has_value());
  EXPECT_EQ(second.palette.size(), 256u);
}

TEST(RenderSnapshot, CursorMoveDamagesBothRows) {
  TerminalFixture f(10, 10);
  f.feed("\x1b[4;1H");
  settle(f);
  f.feed("\x1b[8;1H");
  TerminalRenderSnapshot snapshot =
      TerminalTestAccess(*f.terminal).core().makeRenderSnapshot(RenderSnapshotScope::dirty);
  EXPECT_EQ(snapshot.dirtyKind, RenderSnapshotDirtyKind::partial);
  ASSERT_TRUE(snapshot.dirtyRange.has_value());
  // CSI rows count from 1 and snapshot rows from 0, so the cursor goes from row 3 to row 7. Both
  // ends belong to the range and the rows between are sent too: 7 - 3 + 1 = 5 lines.
  EXPECT_EQ(*snapshot.dirtyRange, (RenderSnapshotRange{3, 7}));
  EXPECT_EQ(snapshot.lines.size(), 5u);
}

TEST(RenderSnapshot, CellsAndCursor) {
  TerminalFixture f;
  // One column for a, two for the wide character and seven for b to h fill the ten columns, which
  // leaves the wrap pending. The literal is split because \xA0 would otherwise take in the b, a
  // hex digit.
  f.feed("a\xE4\xBD\xA0"
         "bcdefgh");
  TerminalRenderSnapshot snapshot =
      TerminalTestAccess(*f.terminal).core().makeRenderSnapshot(RenderSnapshotScope::full);
  ASSERT_EQ(snapshot.lines.size(), 5u);
  const auto& cells = snapshot.lines[0].cells;
  ASSERT_EQ(cells.size(), 10u);
  EXPECT_EQ(cells[0].text, "a");
  EXPECT_EQ(cells[1].text, "\xE4\xBD\xA0");
  EXPECT_EQ(cells[1].widthState, RenderSnapshotWidthState::wide);
  EXPECT_EQ(cells[2].text, "");
  EXPECT_EQ(cells[2].widthState, RenderSnapshotWidthState::spacerTail);
  EXPECT_EQ(cells[2].width, 0);
  EXPECT_EQ(snapshot.cursor.x, 10) << "pending wrap is reported as cols";
  EXPECT_EQ(snapshot.cursor.y, 0);
  EXPECT_TRUE(snapshot.cursor.blink);
}

TEST(RenderSnapshot, SwitchingScreensMakesTheNextSnapshotFull) {
  TerminalFixture f;
  settle(f);
  TerminalTestAccess(*f.terminal).core().activateAltBuffer(std::nullopt);
  TerminalRenderSnapshot snapshot =
      TerminalTestAccess(*f.terminal).core().makeRenderSnapshot(RenderSnapshotScope::dirty);
  // The initial full damage was already settled, so this one comes from the switch.
  EXPECT_EQ(snapshot.dirtyKind, RenderSnapshotDirtyKind::full);
  EXPECT_TRUE(snapshot.isAlternateScreen);
}

TEST(RenderSnapshot, WholeScreenScrollRangeEndsOnTheLastRow) {
  TerminalFixture f;
  TerminalTestAccess(*f.terminal).core().updateFullScreen();
  TerminalRenderSnapshot snapshot =
      TerminalTestAccess(*f.terminal).core().makeRenderSnapshot(RenderSnapshotScope::dirty);
  ASSERT_TRUE(snapshot.scrollDirtyRange.has_value());
  EXPECT_EQ(*snapshot.scrollDirtyRange, (RenderSnapshotRange{0, 4}));
}

} // namespace
} // namespace vantrel::testing
