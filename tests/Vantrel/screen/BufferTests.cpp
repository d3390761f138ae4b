// Buffer state: creation, erase cells, clear, soft reset, history size and tab stops.
#include "Vantrel/screen/Buffer.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(BufferTests, CreationAndViewport) {
  Buffer buffer(80, 25, 8, 500, BidiPresentationState{});
  // Capacity is screen rows plus history, 25 + 500, and nothing is allocated as a line until the
  // viewport is filled or lines are pushed.
  EXPECT_EQ(buffer.lines().maxLength(), 525);
  EXPECT_EQ(buffer.lines().count(), 0);
  EXPECT_TRUE(buffer.isReflowEnabled());
  EXPECT_EQ(buffer.scrollBottom(), 24);
  EXPECT_EQ(buffer.marginRight(), 79);
  buffer.fillViewportRows();
  EXPECT_EQ(buffer.lines().count(), 25);
  buffer.fillViewportRows(); // only fills an empty ring
  EXPECT_EQ(buffer.lines().count(), 25);
  EXPECT_EQ(buffer.lines().lineAt(0)->owningBuffer(), &buffer);

  // Without a history value the ring is exactly the screen and reflow is off. getCorrectLength
  // shows the same rule for another height: 30 rows need 30 lines here and 30 + 500 in the buffer
  // above.
  Buffer alternate(80, 25, 8, std::nullopt, BidiPresentationState{});
  EXPECT_FALSE(alternate.isReflowEnabled());
  EXPECT_EQ(alternate.lines().maxLength(), 25);
  EXPECT_EQ(alternate.getCorrectLength(30), 30);
  EXPECT_EQ(buffer.getCorrectLength(30), 530);
}

// A negative value is ignored, not clamped to 0: x stays 3 and yDisp stays 2. The scroll region
// and y likewise keep the values they had from construction.
TEST(BufferTests, GuardedSetters) {
  Buffer buffer(10, 5, 8, std::nullopt, BidiPresentationState{});
  buffer.setX(3);
  buffer.setX(-1);
  EXPECT_EQ(buffer.x(), 3);
  buffer.setYDisp(2);
  buffer.setYDisp(-3);
  EXPECT_EQ(buffer.yDisp(), 2);
  buffer.setScrollTop(-1);
  buffer.setScrollBottom(-1);
  buffer.setY(-2);
  EXPECT_EQ(buffer.scrollTop(), 0);
  EXPECT_EQ(buffer.scrollBottom(), 4);
  EXPECT_EQ(buffer.y(), 0);
  buffer.setMarginLeft(-5); // margins store any value
  EXPECT_EQ(buffer.marginLeft(), -5);
}

TEST(BufferTests, EraseCells) {
  Buffer buffer(10, 5, 8, std::nullopt, BidiPresentationState{});
  Attribute paletteOnly;
  paletteOnly.bg = Attribute::Color::ansi256(4);
  // A palette background with no other styling fits in the cell itself. Adding bold forces a
  // scalar cell that refers to a stored attribute, hence the nonzero id.
  EXPECT_EQ(buffer.blankCell(paletteOnly).kind(), PackedCell::Kind::paletteBackground);
  Attribute boldPalette = paletteOnly;
  boldPalette.style.insert(CharacterStyle::bold);
  const PackedCell bold = buffer.blankCell(boldPalette);
  EXPECT_EQ(bold.kind(), PackedCell::Kind::scalar);
  EXPECT_NE(bold.attributeId(), 0);
  EXPECT_EQ(buffer.blankCell(Attribute::empty()).rawValue,
            0u); // inverted default background erases plain
  EXPECT_EQ(buffer.blankCell(Attribute{}).rawValue, 0u);

  auto line = buffer.getBlankLine(paletteOnly);
  EXPECT_EQ(line->count(), 10);
  EXPECT_EQ(line->tailBlankCell(), buffer.blankCell(paletteOnly));
  // The coloured blank is kept as the line's tail cell, so a line erased with a background still
  // counts as having no used cells.
  EXPECT_EQ(line->usedLength(), 0);
  EXPECT_EQ(line->arena(), buffer.cellArena());

  // The two null cells differ: the buffer's is a space, code 32, while CharData's has code 0. They
  // can't be swapped in comparisons.
  EXPECT_EQ(Buffer::getNullCell().code, 32);
  EXPECT_EQ(CharData::null().code, 0);
}

TEST(BufferTests, GetChar) {
  Buffer buffer(10, 3, 8, 5, BidiPresentationState{});
  buffer.fillViewportRows();
  CharData data;
  data.setValue('k', 1);
  buffer.lines()[1].setCharData(9, data);
  EXPECT_EQ(buffer.getChar(Position{9, 1}).code, 'k');
  // Column 10 is one past the last of 10 columns, and reading there gives the null character
  // instead of a neighbouring cell.
  EXPECT_EQ(buffer.getChar(Position{10, 1}), CharData::null());
  EXPECT_EQ(buffer.getCharAtBufferRelative(Position{9, 1}).code, 'k');
  // getChar counts rows from the displayed top line. With yDisp at 1, row 0 is ring row 1, the
  // line that holds the letter.
  buffer.setYDisp(1);
  EXPECT_EQ(buffer.getChar(Position{9, 0}).code, 'k');
}

TEST(BufferTests, ClearResetsContentsAndPromptState) {
  Buffer buffer(10, 3, 8, 5, BidiPresentationState{});
  buffer.fillViewportRows();
  for (int i = 0; i < 4; ++i) buffer.lines().push(buffer.makeBlankLine(PackedCell(), false));
  // Three viewport lines plus four pushed make seven, so a screen of three rows starts at ring row
  // 4. The pushes don't set this here; the test does it by hand.
  buffer.setYBase(4);
  buffer.setYDisp(4);
  buffer.setX(5);
  buffer.setY(2);
  buffer.setScrollTop(1);
  buffer.setMarginLeft(2);
  buffer.setTotalLinesTrimmed(9);
  buffer.beginSemanticPrompt(5);
  buffer.semanticInput = SemanticInputState::armed;
  buffer.clear();
  EXPECT_EQ(buffer.lines().count(), 0);
  EXPECT_EQ(buffer.lines().maxLength(), 8);
  EXPECT_EQ(buffer.yBase(), 0);
  EXPECT_EQ(buffer.yDisp(), 0);
  EXPECT_EQ(buffer.x(), 0);
  EXPECT_EQ(buffer.y(), 0);
  EXPECT_EQ(buffer.scrollTop(), 0);
  EXPECT_EQ(buffer.scrollBottom(), 2);
  EXPECT_EQ(buffer.marginLeft(), 0);
  EXPECT_EQ(buffer.totalLinesTrimmed(), 0);
  EXPECT_EQ(buffer.semanticPromptStartLine(), nullptr);
  EXPECT_EQ(buffer.activeSemanticGroupID(), 0u);
  EXPECT_EQ(buffer.semanticGroupCounter(), 0u);
  EXPECT_EQ(buffer.semanticInput, SemanticInputState::idle);
  // The cached row still says 5 although the ring is empty, so this number alone doesn't show that
  // a prompt exists; the start line does.
  EXPECT_EQ(buffer.semanticPromptStartRowCache(), 5); // kept
}

TEST(BufferTests, SoftResetClearsSavedState) {
  Buffer buffer(10, 3, 8, std::nullopt, BidiPresentationState{});
  buffer.savedX = 4;
  buffer.savedY = 2;
  buffer.savedAttr.style.insert(CharacterStyle::italic);
  buffer.savedCharset = std::make_shared<CharacterMap>(CharacterMap{{'q', "-"}});
  buffer.savedOriginMode = buffer.savedMarginMode = buffer.savedCharacterProtection = true;
  buffer.setMarginLeft(2);
  buffer.setMarginRight(5);
  buffer.setScrollTop(1);
  buffer.softReset();
  EXPECT_EQ(buffer.savedX, 0);
  EXPECT_EQ(buffer.savedY, 0);
  EXPECT_EQ(buffer.savedAttr, Attribute{});
  EXPECT_EQ(buffer.savedCharset, nullptr);
  EXPECT_FALSE(buffer.savedOriginMode || buffer.savedMarginMode || buffer.savedCharacterProtection);
  EXPECT_EQ(buffer.marginLeft(), 0);
  // The margins return to the full width, 0 to 9, not to the 2 and 5 set above.
  EXPECT_EQ(buffer.marginRight(), 9);
  EXPECT_EQ(buffer.scrollTop(), 1); // the region is not the buffer's to reset here
}

TEST(BufferTests, HistorySize) {
  Buffer buffer(10, 25, 8, 500, BidiPresentationState{});
  buffer.fillViewportRows();
  for (int i = 0; i < 500; ++i) buffer.lines().push(buffer.makeBlankLine(PackedCell(), false));
  ASSERT_EQ(buffer.lines().count(), 525);
  buffer.setYBase(500);
  buffer.setYDisp(300);
  buffer.savedY = 420;
  const auto newest = buffer.lines().lineAt(524);
  // Going from 525 to 125 lines drops the 400 oldest, and the row numbers shift with them: yBase
  // 500 becomes 100 and savedY 420 becomes 20. yDisp 300 would fall to -100 and stops at 0.
  buffer.changeHistorySize(100);
  EXPECT_EQ(buffer.lines().maxLength(), 125);
  EXPECT_EQ(buffer.lines().count(), 125);
  EXPECT_EQ(buffer.yBase(), 100);
  EXPECT_EQ(buffer.yDisp(), 0);
  EXPECT_EQ(buffer.savedY, 20);
  EXPECT_EQ(buffer.lines().lineAt(124), newest);
  // Dropping the history altogether leaves the 25 screen lines, so the newest line moves from
  // index 124 to 24.
  buffer.changeHistorySize(std::nullopt);
  EXPECT_FALSE(buffer.hasScrollback());
  EXPECT_EQ(buffer.lines().maxLength(), 25);
  EXPECT_EQ(buffer.lines().lineAt(24), newest);
  buffer.changeHistorySize(1000);
  EXPECT_EQ(buffer.lines().maxLength(), 1025);
  // A larger history only raises the capacity; lines dropped earlier don't come back.
  EXPECT_EQ(buffer.lines().count(), 25);
}

TEST(BufferTests, ClearScrollback) {
  Buffer buffer(10, 2, 8, 10, BidiPresentationState{});
  buffer.fillViewportRows();
  const auto before = buffer.lines().count();
  buffer.clearScrollback(); // yBase 0: nothing happens
  EXPECT_EQ(buffer.lines().count(), before);
  for (int i = 0; i < 3; ++i) buffer.lines().push(buffer.makeBlankLine(PackedCell(), false));
  buffer.setYBase(3);
  buffer.setYDisp(1);
  buffer.savedY = 1;
  // The three lines above yBase go and the two screen lines stay. The view and the saved row both
  // pointed at ring row 1, which is removed, and end at 0.
  buffer.clearScrollback();
  EXPECT_EQ(buffer.lines().count(), 2);
  EXPECT_EQ(buffer.yBase(), 0);
  EXPECT_EQ(buffer.yDisp(), 0);
  EXPECT_EQ(buffer.savedY, 0);
}

TEST(BufferTests, ClearLineImages) {
  Buffer buffer(10, 2, 8, std::nullopt, BidiPresentationState{});
  auto line = buffer.makeBlankLine(PackedCell(), false);
  // Even an empty image list marks the line as having images. It is set before the push, and the
  // buffer's count goes up when the line joins the ring.
  line->setImages(BufferLine::ImageList{});
  buffer.lines().push(line);
  ASSERT_EQ(buffer.linesWithImagesCount(), 1);
  const uint64_t generation = line->generation();
  buffer.clearLineImages(0);
  EXPECT_EQ(buffer.linesWithImagesCount(), 0);
  EXPECT_FALSE(line->hasImages());
  // Clearing images changes the line's generation by one metadata step, which lets a holder of the
  // old number notice the change.
  EXPECT_EQ(line->generation(), generation + BufferLine::metadataStep);
  // A second clear finds no images and must not count the line again, or the total would go below
  // zero.
  buffer.clearLineImages(0);
  EXPECT_EQ(buffer.linesWithImagesCount(), 0);
}

TEST(BufferTests, TabStops) {
  Buffer buffer(80, 25, 8, std::nullopt, BidiPresentationState{});
  for (int64_t col = 0; col < 80; ++col)
    EXPECT_EQ(buffer.tabStops()[size_t(col)], col % 8 == 0) << col;
  // The next multiple of 8 after 75 is 80, outside the line, so the search ends on the last
  // column, 79. Starting from 79 it stays there.
  EXPECT_EQ(buffer.nextTabStop(false, 75), 79);
  EXPECT_EQ(buffer.nextTabStop(false, 3), 8);
  EXPECT_EQ(buffer.nextTabStop(false, 79), 79);
  EXPECT_EQ(buffer.previousTabStop(5), 0);
  EXPECT_EQ(buffer.previousTabStop(17), 16);
  EXPECT_EQ(buffer.previousTabStop(0), 0);
  buffer.setX(20);
  // With no column given both searches start from the cursor, here column 20.
  EXPECT_EQ(buffer.nextTabStop(false), 24);
  EXPECT_EQ(buffer.previousTabStop(), 16);
  buffer.setMarginRight(30);
  // The true argument makes the right margin the limit: from 25 the next stop is 32, past the
  // margin, so the result is 30.
  EXPECT_EQ(buffer.nextTabStop(true, 25), 30);
  buffer.setTabStop(3);
  buffer.clearTabStop(8);
  buffer.setTabStop(500); // ignored
  EXPECT_EQ(buffer.nextTabStop(false, 0), 3);
  // Column 8 was cleared above, so the search from 3 passes it and reaches 16.
  EXPECT_EQ(buffer.nextTabStop(false, 3), 16);

  // Laying stops out again from a column keeps what the program set or cleared left of it.
  Buffer narrow(12, 2, 4, std::nullopt, BidiPresentationState{});
  narrow.setTabStop(2);
  narrow.clearTabStop(0);
  narrow.clearTabStop(8);
  // Before this call the stops are 2 and 4, since 0 and 8 were cleared. Refilling from 4 in steps
  // of 4 brings back 8, while 0 stays cleared and 2 stays set.
  narrow.setupTabStops(5, 4); // no stop at 5: the fill restarts at the previous stop, 4
  const std::vector<bool> expected = {false, false, true, false, true,  false,
                                      false, false, true, false, false, false};
  EXPECT_EQ(narrow.tabStops(), expected);
}

TEST(BufferTests, PositionCompare) {
  // Positions are written column first but compared row first: column 5 on row 2 comes before
  // column 1 on row 3. Columns decide only within one row.
  EXPECT_EQ(Position::compare({5, 2}, {1, 3}), Position::CompareResult::before);
  EXPECT_EQ(Position::compare({3, 4}, {3, 4}), Position::CompareResult::equal);
  EXPECT_EQ(Position::compare({4, 4}, {3, 4}), Position::CompareResult::after);
  EXPECT_EQ((Position{5, 2}).debugDescription(), "col=5 row=2");
}

TEST(BufferTests, LinesOutliveTheirBuffer) {
  BufferLinePtr kept;
  {
    Buffer buffer(10, 2, 8, std::nullopt, BidiPresentationState{});
    buffer.fillViewportRows();
    kept = buffer.lines().lineAt(0);
    EXPECT_EQ(kept->owningBuffer(), &buffer);
  }
  // The shared pointer keeps the line alive, but its link to the buffer must be cleared when the
  // buffer goes, or it would point at a destroyed object. The cells remain readable.
  EXPECT_EQ(kept->owningBuffer(), nullptr);
  EXPECT_EQ(kept->count(), 10);
}

} // namespace
} // namespace vantrel
