// Prompt groups, the active prompt's start line as lines scroll, and the row queries.
#include "Vantrel/screen/Buffer.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace vantrel {
namespace {

using Kind = SemanticPromptKind;

// A 10 x 20 screen with 10 lines of scrollback, already full of blank lines.
struct PromptFixture {
  // The ring holds 20 + 10 = 30 lines: the viewport fill gives 20 and ten scrolls bring it to the
  // limit. From here each further push drops the oldest line, so a line at ring row 10 is found at
  // row 9 afterwards.
  PromptFixture() : buffer(10, 20, 8, 10, BidiPresentationState{}) {
    buffer.fillViewportRows();
    for (int i = 0; i < 10; ++i) scroll();
  }
  // One line of output at the bottom of a full ring: every line moves up one row.
  void scroll() { buffer.lines().push(buffer.makeBlankLine(PackedCell(), false)); }
  // The row is a ring index with 0 as the oldest line kept, not a screen row, so the same number
  // names another line after scroll().
  BufferLine& line(int64_t row) { return *buffer.lines().lineAt(row); }

  Buffer buffer;
};

// The scan count shows when the cached row was good enough. Right after the mark is set row 10
// still holds the start line; one scroll makes the cache stale and costs one scan, which stores 9
// for the next query.
TEST(BufferSemanticPromptTests, StartRowFollowsTheLineAsItScrolls) {
  PromptFixture f;
  f.buffer.beginSemanticPrompt(10);
  f.buffer.addSemanticMark(Kind::initial, 10, 2);
  EXPECT_EQ(f.buffer.semanticPromptStartRow(), 10);
  EXPECT_EQ(f.buffer.semanticPromptRowScanCount(), 0);
  f.scroll();
  EXPECT_EQ(f.buffer.semanticPromptStartRow(), 9);
  EXPECT_EQ(f.buffer.semanticPromptRowScanCount(), 1);
  EXPECT_EQ(f.buffer.semanticPromptStartRowCache(), 9);
  EXPECT_EQ(f.buffer.semanticPromptStartRow(), 9);
  EXPECT_EQ(f.buffer.semanticPromptRowScanCount(), 1);
  EXPECT_EQ(f.buffer.semanticPromptStartPosition(), (Position{2, 9}));
}

// Rows 8 and 15 carry marks of the same group and serve as candidates once the line at row 12
// loses its own mark. Row 15 is nearer to the cursor (2 rows against 5), yet row 8 wins because
// direction counts before distance.
TEST(BufferSemanticPromptTests, LostStartMarkFallsBackToTheActiveGroup) {
  PromptFixture f;
  f.buffer.beginSemanticPrompt(12);
  f.buffer.addSemanticMark(Kind::initial, 12, 0);
  f.buffer.addSemanticMark(Kind::secondary, 8, 0);
  f.buffer.addSemanticMark(Kind::secondary, 15, 0);
  f.buffer.setYBase(10);
  f.buffer.setY(3); // cursor on ring row 13: the search goes upwards first
  // Clamping to zero columns leaves no room even for a mark at column 0, so the line stays in the
  // ring without its mark.
  f.line(12).clampSemanticMarks(0);
  EXPECT_EQ(f.buffer.semanticPromptStartRow(), 8);
  EXPECT_EQ(f.buffer.semanticPromptStartLine().get(), &f.line(8));

  f.line(8).clampSemanticMarks(0);
  f.line(15).clampSemanticMarks(0);
  EXPECT_EQ(f.buffer.semanticPromptStartRow(), std::nullopt);
  EXPECT_EQ(f.buffer.semanticPromptStartLine(), nullptr);
}

// Adding one to the largest uint64_t wraps to 0, the value a cleared buffer reports for no active
// group. The counter must step over it, so the new group is 1.
TEST(BufferSemanticPromptTests, GroupCounterSkipsZero) {
  PromptFixture f;
  f.buffer.setSemanticGroupCounter(std::numeric_limits<uint64_t>::max());
  f.buffer.beginSemanticPrompt(3);
  EXPECT_EQ(f.buffer.activeSemanticGroupID(), 1u);
  f.buffer.beginSemanticPrompt(99); // outside the ring: ignored
  EXPECT_EQ(f.buffer.activeSemanticGroupID(), 1u);
}

TEST(BufferSemanticPromptTests, PromptContentOfRows) {
  PromptFixture f;
  f.buffer.beginSemanticPrompt(5);
  const uint64_t group = f.buffer.activeSemanticGroupID();
  f.buffer.addSemanticMark(Kind::initial, 5, 0);
  f.line(6).setIsWrapped(true);                      // soft-wrapped prompt text
  f.line(7).setSemanticHardContinuationGroup(group); // continued after Enter
  f.buffer.addSemanticMark(Kind::continuation, 9, 0);
  // Row 9 just above does belong to the active prompt, so only the differing group number keeps
  // row 10 out.
  f.line(10).setSemanticHardContinuationGroup(group + 7); // another prompt's continuation

  struct Case {
    int64_t row;
    SemanticContent expected;
  };
  const Case cases[] = {
      {5, SemanticContent::prompt(Kind::initial)},
      {6, SemanticContent::prompt(Kind::continuation)},
      {7, SemanticContent::prompt(Kind::continuation)},
      {8, SemanticContent::none()}, // a hard line without a group
      {9, SemanticContent::prompt(Kind::continuation)},
      {10, SemanticContent::none()}, // group differs from the mark above
      {0, SemanticContent::none()},
      {500, SemanticContent::none()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(f.buffer.promptSemanticContent(c.row), c.expected);
  }
  EXPECT_TRUE(f.buffer.rowBelongsToActivePrompt(7));
  EXPECT_TRUE(f.buffer.rowBelongsToActivePrompt(9));
  EXPECT_FALSE(f.buffer.rowBelongsToActivePrompt(10));
  // The row with the initial mark answers false although its content is prompt text; the rows that
  // answer true here are continuations.
  EXPECT_FALSE(f.buffer.rowBelongsToActivePrompt(5));
}

// The mark alone is not enough: row 4 counts as the start only while the input state is prompt.
// After submission the row query turns false, but activePromptStartMark still returns the mark.
TEST(BufferSemanticPromptTests, ActivePromptStartRow) {
  PromptFixture f;
  f.buffer.beginSemanticPrompt(4);
  f.buffer.addSemanticMark(Kind::initial, 4, 1);
  EXPECT_FALSE(f.buffer.isActivePromptStartRow(4)); // input state idle
  f.buffer.semanticInput = SemanticInputState::prompt;
  EXPECT_TRUE(f.buffer.isActivePromptStartRow(4));
  EXPECT_FALSE(f.buffer.isActivePromptStartRow(5));
  f.buffer.semanticInput = SemanticInputState::submitted;
  EXPECT_FALSE(f.buffer.isActivePromptStartRow(4));
  const auto mark = f.buffer.activePromptStartMark();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->kind, Kind::initial);
  EXPECT_EQ(mark->column, 1);
}

TEST(BufferSemanticPromptTests, MarksAreReportedInsideTheLine) {
  PromptFixture f;
  f.buffer.beginSemanticPrompt(2);
  // Columns 50 and -4 both lie outside a 10-column line and are reported as 9 and 0. The initial
  // mark is added second but comes first in the result, ahead of the one at the right edge.
  f.line(2).addSemanticMark(Kind::right, 50, 1);
  f.buffer.addSemanticMark(Kind::initial, 2, -4);
  const auto anchors = f.buffer.semanticMarks(2);
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors[0], (SemanticPromptAnchor{Position{0, 2}, Kind::initial}));
  EXPECT_EQ(anchors[1], (SemanticPromptAnchor{Position{9, 2}, Kind::right}));
  EXPECT_TRUE(f.buffer.semanticMarks(-1).empty());
}

TEST(BufferSemanticPromptTests, CopyingTheStartMarkMovesTheStartLine) {
  PromptFixture f;
  f.buffer.beginSemanticPrompt(6);
  f.buffer.addSemanticMark(Kind::initial, 6, 3);
  // The whole line is copied, mark included. Row 6 is still in the ring, yet the prompt's start
  // moves to the copy at row 5, with column 3 unchanged.
  f.line(5).copyFrom(f.line(6), 0, 0, 10);
  EXPECT_EQ(f.buffer.semanticPromptStartLine().get(), &f.line(5));
  EXPECT_EQ(f.buffer.semanticPromptStartPosition(), (Position{3, 5}));
}

TEST(BufferSemanticPromptTests, ClearSemanticContentOfALine) {
  PromptFixture f;
  BufferLine& line = f.line(1);
  // Each number serves both as the content code and as the column it is stored in, so the checks
  // below find it by the same index.
  for (uint8_t code : {1, 5, 6}) {
    CharData data;
    data.setValue('a', 1);
    data.semanticContentCode = code;
    line.setCharData(code, data);
  }
  line.clearSemanticContent();
  EXPECT_EQ(line[1].semanticContentCode, 0);
  EXPECT_EQ(line[5].semanticContentCode, 0);
  EXPECT_EQ(line[6].semanticContent(), SemanticContent::output());
}

} // namespace
} // namespace vantrel
