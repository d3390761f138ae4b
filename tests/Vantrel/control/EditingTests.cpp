// Erasing, inserting, deleting, repeating and scrolling on a 10 x 5 screen: margins, the
// scroll region, protection, wide characters and the background colour of erased cells.
#include "tests/Vantrel/control/ControlFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <array>
#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

// The rows are indexed from 0 while the sequences count from 1, so original[1], "abcdefghij", is
// the row that CSI 2;5 H moves to.
const Rows& original = filledRows;

// The cursor's own cell is erased in both directions. At CSI 2;5 H the column is 4: EL 0 clears
// columns 4 to 9 and leaves "abcd", EL 1 clears columns 0 to 4 and leaves five blanks before
// "fghij". Expected rows leave out trailing blanks but keep leading ones. ECH 9 from column 8
// reaches only the two cells left in the row. DECALN fills all five rows although a scroll region
// is set.
TEST(EditingTests, EraseInLineAndDisplay) {
  runScreenCases({
      {"EL 0", "\x1b[2;5H\x1b[K", {original[0], "abcd", original[2], original[3], original[4]}},
      {"EL 1",
       "\x1b[2;5H\x1b[1K",
       {original[0], "     fghij", original[2], original[3], original[4]}},
      {"EL 2", "\x1b[2;5H\x1b[2K", {original[0], "", original[2], original[3], original[4]}},
      {"EL 3 erases nothing", "\x1b[2;5H\x1b[3K", original},
      {"ED 0", "\x1b[2;5H\x1b[J", {original[0], "abcd", "", "", ""}},
      {"ED 1", "\x1b[2;5H\x1b[1J", {"", "     fghij", original[2], original[3], original[4]}},
      {"ED 2", "\x1b[2;5H\x1b[2J", {"", "", "", "", ""}},
      {"ED 4 does nothing", "\x1b[4J", original},
      {"ECH",
       "\x1b[1;2H\x1b[3X",
       {"0   456789", original[1], original[2], original[3], original[4]}},
      {"ECH is clipped to the row",
       "\x1b[1;9H\x1b[9X",
       {"01234567", original[1], original[2], original[3], original[4]}},
      {"DECALN", "\x1b[2;4r\x1b#8", Rows(5, "EEEEEEEEEE")},
  });
}

// Shifts stop at the right margin. With margins 3;6 (columns 2 to 5) and the cursor in column 4,
// DCH 5 can remove only "45", so "6789" stays where it is. ICH in column 3 moves "34" right and
// drops the "5". The pending wrap cases print a 9 over the 9 in the last column: the text stays
// the same, but the cursor now waits to wrap. DECIC and DECDC change each row of the scroll
// region, not just the cursor's.
TEST(EditingTests, InsertAndDeleteCharactersAndColumns) {
  runScreenCases({
      {"ICH 2",
       "\x1b[1;3H\x1b[2@",
       {"01  234567", original[1], original[2], original[3], original[4]}},
      {"ICH 0 inserts one",
       "\x1b[1;3H\x1b[0@",
       {"01 2345678", original[1], original[2], original[3], original[4]}},
      {"ICH drops cells pushed past the edge",
       "\x1b[1;8H\x1b[5@",
       {"0123456", original[1], original[2], original[3], original[4]}},
      {"ICH in pending wrap does nothing", "\x1b[1;10H9\x1b[@", original},
      {"DCH 2",
       "\x1b[1;3H\x1b[2P",
       {"01456789", original[1], original[2], original[3], original[4]}},
      {"DCH in pending wrap does nothing", "\x1b[1;10H9\x1b[P", original},
      {"DCH inside margins",
       "\x1b[?69h\x1b[3;6s\x1b[1;5H\x1b[5P",
       {"0123  6789", original[1], original[2], original[3], original[4]}},
      {"DCH outside margins", "\x1b[?69h\x1b[3;6s\x1b[1;8H\x1b[P", original},
      {"ICH inside margins",
       "\x1b[?69h\x1b[3;6s\x1b[1;4H\x1b[@",
       {"012 346789", original[1], original[2], original[3], original[4]}},
      {"DECIC",
       "\x1b[2;3r\x1b[2;3H\x1b[2'}",
       {original[0], "ab  cdefgh", "AB  CDEFGH", original[3], original[4]}},
      {"DECDC", "\x1b[1;3H\x1b[2'~", {"01456789", "abefghij", "ABEFGHIJ", "klopqrst", "KLOPQRST"}},
      {"DECDC below the region does nothing", "\x1b[1;3r\x1b[5;3H\x1b[2'~", original},
  });
}

// Lines move only between the cursor or region top and the region bottom. In region 2;4 with the
// cursor on row 4, IL 2 has room for one line, so row 5 is untouched. With margins 3;5 only
// columns 2 to 4 move, which mixes the rows: IL on row 2 turns "ABCDEFGHIJ" into "ABcdeFGHIJ". In
// these inputs CSI ? 69 h must come before CSI s, which would otherwise save the cursor.
TEST(EditingTests, InsertDeleteAndScrollLines) {
  runScreenCases({
      {"IL 2", "\x1b[2;1H\x1b[2L", {original[0], "", "", original[1], original[2]}},
      {"IL is clamped to the region",
       "\x1b[2;4r\x1b[4;1H\x1b[2L",
       {original[0], original[1], original[2], "", original[4]}},
      {"IL with margins",
       "\x1b[?69h\x1b[3;5s\x1b[2;3H\x1b[L",
       {original[0], "ab   fghij", "ABcdeFGHIJ", "klCDEpqrst", "KLmnoPQRST"}},
      {"DL 1", "\x1b[2;1H\x1b[M", {original[0], original[2], original[3], original[4], ""}},
      {"DL above the region does nothing", "\x1b[3;5r\x1b[1;1H\x1b[M", original},
      {"DL with margins",
       "\x1b[?69h\x1b[3;5s\x1b[2;3H\x1b[M",
       {original[0], "abCDEfghij", "ABmnoFGHIJ", "klMNOpqrst", "KL   PQRST"}},
      {"SU 2", "\x1b[2S", {original[2], original[3], original[4], "", ""}},
      {"SU in a region",
       "\x1b[2;4r\x1b[S",
       {original[0], original[2], original[3], "", original[4]}},
      {"SD 1", "\x1b[T", {"", original[0], original[1], original[2], original[3]}},
      {"SU with margins",
       "\x1b[?69h\x1b[3;5s\x1b[S",
       {"01cde56789", "abCDEfghij", "ABmnoFGHIJ", "klMNOpqrst", "KL   PQRST"}},
      {"SD with margins",
       "\x1b[?69h\x1b[3;5s\x1b[T",
       {"01   56789", "ab234fghij", "ABcdeFGHIJ", "klCDEpqrst", "KLmnoPQRST"}},
  });
}

// The two rows pushed off the top are dropped: the buffer still holds just the screen's five
// lines.
TEST(EditingTests, ScrollUpNeverFeedsTheScrollback) {
  ControlFixture fx;
  fx.feed(filledScreen + "\x1b[2S");
  EXPECT_EQ(fx.allLines().size(), 5u);
}

TEST(EditingTests, RepeatPrecedingCharacter) {
  ControlFixture fx;
  // The count is of additional copies: one printed A and three repeats make four.
  fx.feed("A\x1b[3b");
  EXPECT_EQ(fx.row(0), "AAAA");
  // Moving the cursor leaves no preceding character to repeat. No text appears, yet the cursor
  // still advances by the three columns asked for. The pair is column, then row.
  fx.feed("\x1b[2;1H\x1b[3b");
  EXPECT_EQ(fx.cursor(), (std::pair<std::int64_t, std::int64_t>{3, 1}));
  EXPECT_EQ(fx.row(1), "");
  // The rendition changes to green between the x and its repeats. The repeats must still be red,
  // so they take the attribute of the repeated character, not the current one.
  fx.feed("\x1b[3;1H\x1b[31mx\x1b[32m\x1b[2b");
  const Attribute repeated =
      TerminalTestAccess(*fx.terminal).core().cellArena().cellAttribute(fx.cell(2, 2));
  EXPECT_EQ(fx.row(2), "xxx");
  EXPECT_EQ(repeated.fg, Attribute::Color::ansi256(1));
  // A wide character is repeated whole.
  fx.feed("\x1b[4;1H\xe4\xb8\x80\x1b[2b");
  EXPECT_EQ(fx.row(3), "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80");
  // One printed and two repeated characters of two columns each put the cursor in column 6.
  EXPECT_EQ(fx.cursor(), (std::pair<std::int64_t, std::int64_t>{6, 3}));
}

// Touching one half of a wide character must blank the other half too, or half a character would
// be left behind. ICH in column 1 splits the first one: column 0 is blanked, a blank is inserted,
// and the old second half, now in column 2, is blank as well. That gives three blanks before the
// second character, which moved along whole.
TEST(EditingTests, WideCharactersBreakAtTheEdges) {
  const std::string wide = "\x1b[1;1H\xe4\xb8\x80\xe4\xba\x8c"; // two wide characters, columns 0-3
  struct Case {
    const char* name;
    std::string input;
    std::string row;
  } cases[] = {
      {"EL 0 on the second half", "\x1b[1;2H\x1b[K", ""},
      {"EL 1 on a first half", "\x1b[1;3H\x1b[1K", ""},
      {"ICH on the second half", "\x1b[1;2H\x1b[@", "   \xe4\xba\x8c"},
      {"DCH on the second half", "\x1b[1;2H\x1b[P", " \xe4\xba\x8c"},
      {"ECH on a first half", "\x1b[1;3H\x1b[X", "\xe4\xb8\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own terminal, since the row is expected to hold only what this input
    // leaves.
    ControlFixture fx;
    fx.feed(wide + c.input);
    EXPECT_EQ(fx.row(0), c.row);
  }
}

// Two kinds of protection are kept apart. DECSCA text survives only the selective erases, while
// SPA text (between ESC V and ESC W) survives plain ED, EL and ECH but not DECSERA. Each input
// writes a protected PP and an unprotected xx, so "PP" shows that the erase ran and spared only
// the protected cells, and an empty row that it spared nothing.
TEST(EditingTests, ProtectionDecidesWhatSelectiveEraseKeeps) {
  struct Case {
    const char* name;
    std::string input;
    std::string row;
  } cases[] = {
      {"DECSCA text erased by ED", "\x1b[1\"qPP\x1b[0\"qxx\x1b[2J", ""},
      {"DECSCA text kept by DECSED", "\x1b[1\"qPP\x1b[0\"qxx\x1b[?2J", "PP"},
      {"DECSCA text kept by DECSEL", "\x1b[1\"qPP\x1b[0\"qxx\x1b[?2K", "PP"},
      {"SPA text kept by ED", "\x1bVPP\x1bWxx\x1b[2J", "PP"},
      {"SPA text kept by EL", "\x1bVPP\x1bWxx\x1b[2K", "PP"},
      {"SPA text kept by ECH", "\x1bVPP\x1bWxx\x1b[1;1H\x1b[4X", "PP"},
      {"DECSCA text erased by ECH", "\x1b[1\"qPP\x1b[0\"qxx\x1b[1;1H\x1b[4X", ""},
      {"DECSERA keeps DECSCA text", "\x1b[1\"qPP\x1b[0\"qxx\x1b[${", "PP"},
      {"DECSERA erases SPA text", "\x1bVPP\x1bWxx\x1b[${", ""},
      {"DECERA erases protected text", "\x1b[1\"qPP\x1b[0\"qxx\x1b[$z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlFixture fx;
    // The ECH inputs go back to column 1 first, because ECH erases from the cursor on; its count
    // of 4 then covers both PP and xx.
    fx.feed(c.input);
    EXPECT_EQ(fx.row(0), c.row);
  }
}

TEST(EditingTests, ErasedCellsCarryTheBackground) {
  ControlFixture fx;
  // The rendition is reset before the cell is read, so the green must have been stored in the cell
  // when it was erased.
  fx.feed("abc\x1b[42m\x1b[2J\x1b[0m");
  const Attribute erased =
      TerminalTestAccess(*fx.terminal).core().cellArena().cellAttribute(fx.cell(0, 0));
  EXPECT_EQ(erased.bg, Attribute::Color::ansi256(2));
  // The cell held an "a" before; payload 0 shows that it is now empty and not a written space.
  EXPECT_EQ(fx.cell(0, 0).payload(), 0u);
  // Scrolling does not paint the background; inserting lines does.
  fx.feed("\x1b[41m\x1b[S");
  // Row 4 is the line that the scroll brought in at the bottom. It has the default background
  // although red is current.
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().cellArena().cellAttribute(fx.cell(0, 4)).bg,
            Attribute::Color::defaultColor());
  // The cursor is still on row 0, since neither the erase nor the scroll moved it, so the inserted
  // line is row 0.
  fx.feed("\x1b[L");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().cellArena().cellAttribute(fx.cell(0, 0)).bg,
            Attribute::Color::ansi256(1));
}

// The flag sits on the continuation row: twelve characters on a ten-column screen put "ab" on row
// 1 and mark that row as wrapped. The later steps depend on the state the earlier ones leave.
TEST(EditingTests, EraseKeepsOrClearsWrapFlags) {
  ControlFixture fx;
  fx.feed("0123456789ab");
  ASSERT_TRUE(TerminalTestAccess(*fx.terminal).core().getLine(LineOffset{1})->isWrapped());
  // Erasing from column 2 leaves the start of the row, which still continues row 0, so the flag
  // stays. Erasing from column 0 in the next step removes all of the continuation and clears it.
  fx.feed("\x1b[2;3H\x1b[J");
  EXPECT_TRUE(TerminalTestAccess(*fx.terminal).core().getLine(LineOffset{1})->isWrapped());
  fx.feed("\x1b[2;1H\x1b[J");
  EXPECT_FALSE(TerminalTestAccess(*fx.terminal).core().getLine(LineOffset{1})->isWrapped());
  // Writes the wrapped text again to set the flag, then erases row 0 up to its last column. Row 1
  // keeps its text but no longer has a line to continue, so its flag must go.
  fx.feed("\x1b[1;1H0123456789ab\x1b[1;10H\x1b[1J");
  EXPECT_FALSE(TerminalTestAccess(*fx.terminal).core().getLine(LineOffset{1})->isWrapped());
}

TEST(EditingTests, LineSizeAndClearingScrollback) {
  ControlFixture fx;
  fx.feed("ab\x1b#6");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().getLine(LineOffset{0})->renderMode(),
            BufferLine::RenderLineMode::doubleWidth);
  EXPECT_EQ(fx.row(0), "ab");
  // Erasing the whole display also returns the line to single width, not just its cells to blank.
  fx.feed("\x1b[2J");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().getLine(LineOffset{0})->renderMode(),
            BufferLine::RenderLineMode::single);

  // Of the twenty line feeds, four take the cursor from the first row to the last and the others
  // scroll, which fills the scrollback. The assertion after the loop makes sure there is something
  // to clear.
  for (int i = 0; i < 20; ++i) fx.feed("line" + std::to_string(i) + "\r\n");
  ASSERT_GT(fx.terminal->buffer().yBase(), 0);
  // A copy taken before the clearing, so that the last check compares against the old text.
  const Rows screen = fx.screen();
  fx.feed("\x1b[3J");
  EXPECT_EQ(fx.terminal->buffer().yBase(), 0);
  EXPECT_EQ(fx.terminal->buffer().yDisp(), 0);
  EXPECT_EQ(fx.allLines().size(), 5u);
  EXPECT_EQ(fx.screen(), screen);
}

// Records the in-place scrolls the terminal reports to a selection.
class RecordingSelection : public SelectionService {
public:
  // Only records and leaves start and end as they are, so the test's selection stays in row 1 from
  // column 1 to column 3. Rows count from 0 and include the bottom one; a positive count means the
  // lines moved up, a negative one that they moved down.
  void adjustForInPlaceScroll(std::int64_t top, std::int64_t bottom, std::int64_t count) override {
    scrolls.push_back({top, bottom, count});
  }
  std::vector<std::array<std::int64_t, 3>> scrolls;
};

TEST(EditingTests, SelectionsFollowOrDropOnInPlaceScrolls) {
  ControlFixture fx;
  Terminal& t = *fx.terminal;
  RecordingSelection selection;
  selection.start = Position{1, 1};
  selection.end = Position{3, 1};
  TerminalTestAccess(t).core().registerSelection(selection);
  fx.feed("\x1b[T"); // no active selection: nothing to adjust
  EXPECT_TRUE(selection.scrolls.empty());
  // Registering alone is not enough for scrolls to be reported; the selection must also be active.
  TerminalTestAccess(t).core().setSelectionActive(selection, true);
  // The region 2;4 is rows 1 to 3. Inserting and deleting lines on its first row is reported like
  // a scroll of the whole region: SD gives -1, SU 2 gives 2, IL gives -1 and DL gives 1.
  fx.feed("\x1b[2;4r\x1b[T\x1b[2S\x1b[2;1H\x1b[L\x1b[M");
  using Scroll = std::array<std::int64_t, 3>;
  EXPECT_EQ(selection.scrolls, (std::vector<Scroll>{{1, 3, -1}, {1, 3, 2}, {1, 3, -1}, {1, 3, 1}}));
  // A column-restricted scroll keeps a one-row selection outside its columns and drops one inside.
  fx.feed("\x1b[?69h\x1b[6;9s\x1b[S");
  EXPECT_TRUE(selection.isActive());
  fx.feed("\x1b[2;3s\x1b[S");
  EXPECT_FALSE(selection.isActive());
  EXPECT_EQ(TerminalTestAccess(t).core().activeSelectionCount(), 0);
  // The selection is declared after the fixture and so is destroyed first. It is unregistered here
  // so that the terminal does not keep a selection that no longer exists.
  TerminalTestAccess(t).core().unregisterSelection(selection);
}

// Away from the margin the cursor just moves one column, which the X makes visible. At the margin
// the columns between the margins shift instead: DECBI turns "cdefg" into " cdef" and drops the g,
// DECFI turns "23456" into "3456 " and drops the 2. Only rows of the scroll region change. The
// literals are split after \x1b because 6 and 9 are hex digits and would join the escape.
TEST(EditingTests, ColumnIndexScrollsAtTheMargins) {
  runScreenCases({
      {"DECBI moves left",
       "\x1b[1;5H\x1b"
       "6X",
       {"012X456789", original[1], original[2], original[3], original[4]}},
      {"DECFI moves right",
       "\x1b[1;5H\x1b"
       "9X",
       {"01234X6789", original[1], original[2], original[3], original[4]}},
      {"DECBI at the left margin",
       "\x1b[?69h\x1b[3;7s\x1b[2;4r\x1b[2;3H\x1b"
       "6",
       {original[0], "ab cdefhij", "AB CDEFHIJ", "kl mnoprst", original[4]}},
      {"DECFI at the right margin",
       "\x1b[?69h\x1b[3;7s\x1b[2;7H\x1b"
       "9",
       {"013456 789", "abdefg hij", "ABDEFG HIJ", "klnopq rst", "KLNOPQ RST"}},
  });
}

} // namespace
} // namespace vantrel::testing
