// Line change tracking by identity and generation, and the fragment text types.
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/LineChangeTracker.hpp"
#include "Vantrel/screen/LineFragment.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

class LineChangeTrackerTests : public ::testing::Test {
protected:
  // Fills 24 rows and captures them, so each test starts from a baseline that matches the buffer
  // and sees just its own changes.
  LineChangeTrackerTests() : buffer(10, 24, 8, 100, BidiPresentationState{}) {
    buffer.fillViewportRows();
    tracker.capture(buffer, 24);
  }

  // A line feed at the bottom: a new line enters and the top row goes to the scrollback.
  void scrollUp() {
    // The line is pushed before the base moves, so that the viewport never covers a row without a
    // line. From 24 lines at base 0 this gives 25 lines with the viewport on 1 to 24.
    buffer.lines().push(buffer.makeBlankLine(PackedCell(), false));
    buffer.setYBase(buffer.yBase() + 1);
  }

  Buffer buffer;
  LineChangeTracker tracker;
};

TEST_F(LineChangeTrackerTests, NothingChanged) {
  EXPECT_EQ(tracker.changedRange(buffer, 24), std::nullopt);
  EXPECT_EQ(tracker.scrollInvariantChangedRange(buffer, 24), std::nullopt);
  // Zero or negative row counts give no range at all, even though they differ from the captured
  // 24; the emptiness check comes before the rule that a different count reports everything.
  EXPECT_EQ(tracker.changedRange(buffer, 0), std::nullopt);
  EXPECT_EQ(tracker.scrollInvariantChangedRange(buffer, -1), std::nullopt);
}

TEST_F(LineChangeTrackerTests, EditedRowIsReportedInBothCoordinates) {
  scrollUp();
  scrollUp();
  // Captured again so that the two scrolls become part of the baseline and only the edit below
  // counts as a change.
  tracker.capture(buffer, 24);
  CharData data;
  data.setValue('x', 1);
  buffer.lines()[buffer.yBase() + 5].setCharData(0, data);
  EXPECT_EQ(tracker.changedRange(buffer, 24), (RowRange{5, 5}));
  EXPECT_EQ(tracker.scrollInvariantChangedRange(buffer, 24), (RowRange{7, 7}));
}

TEST_F(LineChangeTrackerTests, ReplacedLineIsReportedThoughItsGenerationMatches) {
  auto replacement = buffer.makeBlankLine(PackedCell(), false);
  // A precondition of the test: with equal generations, only the line's identity can reveal the
  // replacement.
  ASSERT_EQ(replacement->generation(), buffer.lines()[3].generation());
  buffer.lines().setLine(3, replacement);
  EXPECT_EQ(tracker.changedRange(buffer, 24), (RowRange{3, 3}));
}

TEST_F(LineChangeTrackerTests, ScrollingReportsOnlyNewRowsScrollInvariantly) {
  scrollUp();
  EXPECT_EQ(tracker.changedRange(buffer, 24), (RowRange{0, 23}));
  EXPECT_EQ(tracker.scrollInvariantChangedRange(buffer, 24), (RowRange{24, 24}));
}

TEST_F(LineChangeTrackerTests, DifferentRowCountReportsEverything) {
  // With 30 rows against 24 captured ones the whole requested range is reported, although no line
  // was edited.
  EXPECT_EQ(tracker.changedRange(buffer, 30), (RowRange{0, 29}));
  EXPECT_EQ(tracker.scrollInvariantChangedRange(buffer, 30), (RowRange{0, 29}));
}

TEST_F(LineChangeTrackerTests, RowsPastTheRingCompareAsAbsent) {
  Buffer shortBuffer(10, 5, 8, 100, BidiPresentationState{});
  shortBuffer.fillViewportRows();
  shortBuffer.lines().trimStart(0);
  tracker.capture(shortBuffer, 8); // rows 5-7 have no line
  // A row without a line is captured as no identity and generation 0, so two absent rows compare
  // equal and aren't reported.
  EXPECT_EQ(tracker.rows()[6].identity, std::nullopt);
  EXPECT_EQ(tracker.rows()[6].generation, 0u);
  EXPECT_EQ(tracker.changedRange(shortBuffer, 8), std::nullopt);
  // The sixth line gives row 5 an identity where it had none; rows 6 and 7 stay absent and
  // unchanged.
  shortBuffer.lines().push(shortBuffer.makeBlankLine(PackedCell(), false));
  EXPECT_EQ(tracker.changedRange(shortBuffer, 8), (RowRange{5, 5}));
}

TEST_F(LineChangeTrackerTests, RecycledLineKeepsItsIdentityButIsReported) {
  const uint64_t identity = buffer.lines()[0].renderIdentity();
  // Recycling the full region moves 23 lines up one row and puts the old top line at row 23, so
  // every row holds a different line from the captured one.
  ASSERT_TRUE(buffer.lines().recycleRegionLine(0, 23, PackedCell(), false, {}).has_value());
  EXPECT_EQ(buffer.lines()[23].renderIdentity(), identity);
  EXPECT_EQ(tracker.changedRange(buffer, 24), (RowRange{0, 23}));
}

TEST(LineTests, DebugDescriptionAndLength) {
  Line line;
  EXPECT_EQ(line.debugDescription(), "[]");
  // append returns the line's length after adding the fragment: 2, then 2 + 1 = 3.
  EXPECT_EQ(line.append(LineFragment{"ab", 0, 0, 2}), 2);
  EXPECT_EQ(line.append(LineFragment{"c", 0, 2, 1}), 3);
  EXPECT_EQ(line.debugDescription(), "2/3: [ab][c][");
  line.append(LineFragment::lineBreak(0));
  line.append(LineFragment{std::nullopt, 1, 0, 0});
  EXPECT_EQ(line.length(), 4);
  // The header is the fragment count, then the length. The line break adds one to the length; the
  // fragment without text adds none but is still counted, and prints as an empty pair of brackets.
  EXPECT_EQ(line.debugDescription(), "4/4: [ab][c][\\n][][");
}

} // namespace
} // namespace vantrel
