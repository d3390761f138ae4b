/*
 * Drives a terminal selection through clicks, drags and scrolling output, and checks its ends and
 * its text. The selection stores buffer positions, not text, so the text is read from the cells
 * each time it is asked for. When output moves or changes those cells, the selection has to follow
 * them or be dropped, which the tests reproduce by capturing its content before feeding and
 * comparing afterwards. The end position is exclusive, with special treatment of the last column.
 */
#include "Vantrel/frame/FrameServices.hpp"
#include "Vantrel/selection/TerminalSelection.hpp"
#include "tests/Vantrel/control/terminal/TerminalFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using testing::TerminalFixture;

struct SelectionFixture : TerminalFixture {
  explicit SelectionFixture(std::int64_t cols = 80, std::int64_t rows = 24)
      : TerminalFixture(cols, rows, 100), selection(*terminal) {}

  // The text a double click at a column of screen row 0 selects.
  std::string doubleClick(std::int64_t col, std::int64_t row = 0) {
    // The helper goes through the real double-click path and reads the text back, so an empty
    // string can also mean that nothing was matched.
    selection.selectWordOrExpression({col, row});
    return selection.getSelectedText();
  }

  // Feeds output the way the render owner does: the selection is dropped when its cells change.
  void feedWatched(std::string_view bytes) {
    // Capture, output and comparison run under one lock, so nobody else who takes it can change
    // the cells in between. The capture has to come before the bytes, or there is nothing old to
    // compare with, and it can be empty, in which case the check is skipped.
    terminal->terminalLock().with([&] {
      auto capture = captureSelectedContent(selection, *terminal);
      feed(bytes);
      if (capture) clearSelectionIfContentChanged(selection, *terminal, *capture);
    });
  }

  TerminalSelection selection;
};

using Range = std::optional<std::pair<std::int64_t, std::int64_t>>;

TEST(Selection, ColumnRangesTakeTheLastColumnOnlyGoingForward) {
  SelectionFixture fx;
  struct Case {
    Position start, end;
    bool block;
    std::int64_t row;
    Range expected;
  };
  // A range runs from its first column up to, but not including, the second. A forward end on
  // column 79 of 80 becomes 80, as the last cell could not be selected otherwise; dragged
  // backwards from 79 it stays 79. In a block every row gets the same columns, in ascending order.
  const Case cases[] = {
      {{2, 0}, {5, 0}, false, 0, std::pair<std::int64_t, std::int64_t>{2, 5}},
      {{2, 0}, {79, 0}, false, 0, std::pair<std::int64_t, std::int64_t>{2, 80}},
      {{79, 0}, {2, 0}, false, 0, std::pair<std::int64_t, std::int64_t>{2, 79}},
      {{4, 0}, {4, 0}, false, 0, std::nullopt},
      // dragged upwards: the end is the top row
      {{10, 5}, {3, 2}, false, 2, std::pair<std::int64_t, std::int64_t>{3, 80}},
      {{10, 5}, {3, 2}, false, 5, std::pair<std::int64_t, std::int64_t>{0, 10}},
      {{10, 5}, {3, 2}, false, 4, std::pair<std::int64_t, std::int64_t>{0, 80}},
      {{10, 5}, {3, 2}, false, 6, std::nullopt},
      {{10, 3}, {4, 7}, true, 5, std::pair<std::int64_t, std::int64_t>{4, 10}},
      {{6, 3}, {6, 7}, true, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    fx.selection.setSelection(c.start, c.end);
    // The cases share one selection, so the flag is set each time and does not leak from a block
    // case into the next.
    fx.selection.isBlock = c.block;
    EXPECT_EQ(fx.selection.columnRange(c.row, 80), c.expected)
        << c.start.debugDescription() << " to " << c.end.debugDescription() << " row " << c.row;
  }
  // equal ends: nothing selected, yet active and counted
  fx.selection.setSelection({4, 0}, {4, 0});
  EXPECT_TRUE(fx.selection.active());
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().activeSelectionCount(), 1);
}

TEST(Selection, DoubleClickRecognisesUrlsPathsQuotesAndWords) {
  struct Case {
    const char* line;
    std::int64_t col;
    const char* expected;
  };
  // Clicks are tried as links, paths, quotes, brackets and words. Closing punctuation is dropped
  // from a link unless it is balanced: "a_(b)" keeps its parenthesis, but the one behind it goes.
  // A path loses one final dot but keeps two. An opening bracket without a partner selects no
  // text.
  const Case cases[] = {
      {"err src/main.c:12:5: bad", 9, "src/main.c:12:5"},
      {"(see https://x.org/a_(b)).", 12, "https://x.org/a_(b)"},
      {"see https://x.org/a).", 8, "https://x.org/a"},
      {"go www.x.org now", 5, "www.x.org"},
      {"no awww.x.org", 5, "awww.x.org"},    // not a web prefix: the word
      {"://x.org", 4, "//x.org"},            // separator at the token start: a path, no URL
      {"at a/b.c:1:2:3: x", 4, "a/b.c:1:2"}, // at most two digit groups
      {"at a/b.c:xy", 4, "a/b.c"},
      {"in a/b.", 4, "a/b"},
      {"in a/b..", 4, "a/b.."},
      {"say 'it''s' \"q\\\"x\" ok", 4, "'it'"},
      {"say \"q\\\"x\" ok", 4, "\"q\\\"x\""},
      {"f(a [b] c) z", 1, "(a [b] c)"},
      {"f(a [b] c) z", 9, "(a [b] c)"},
      {"f(a c z", 1, ""},
      {"foo_bar-baz.x y", 2, "foo_bar-baz.x"},
      {"foo_bar-baz.x y", 7, "foo_bar-baz.x"}, // on the "-" inside a word: the word
      {"foo_bar-baz.x y", 11, "foo_bar-baz.x"},
      {"ls -la x", 3, "-la"},
      {"a - b", 2, "-"},
      {"wait... ok", 5, "wait..."},
  };
  for (const Case& c : cases) {
    SelectionFixture fx;
    fx.feed(c.line);
    EXPECT_EQ(fx.doubleClick(c.col), c.expected) << c.line << " @" << c.col;
    // The selection is active even where the expected text is empty, as for the bracket without a
    // partner.
    EXPECT_TRUE(fx.selection.active());
    EXPECT_EQ(fx.selection.selectionMode, SelectionService::Mode::word);
  }
}

TEST(Selection, BracketsMatchAcrossRows) {
  SelectionFixture fx(10, 5);
  // The brackets in between are balanced, so the search has to count nesting to pair column 1 of
  // row 0 with column 1 of row 2. The end is one column behind the closer.
  fx.feed("x(a [b\r\n]{}\r\nc) y ]");
  fx.doubleClick(1, 2); // the closer on the last row finds the opener two rows up
  EXPECT_EQ(fx.selection.start, (Position{1, 0}));
  EXPECT_EQ(fx.selection.end, (Position{2, 2}));
  fx.doubleClick(1, 0);
  EXPECT_EQ(fx.selection.end, (Position{2, 2}));
  fx.doubleClick(5, 2); // nothing opens it
  EXPECT_EQ(fx.selection.start, fx.selection.end);
}

TEST(Selection, DoubleClickOnARunOfSpacesSelectsTheRun) {
  SelectionFixture fx;
  fx.feed("a   b");
  fx.selection.selectWordOrExpression({2, 0});
  // The run covers columns 1 to 3, and the exclusive end is column 4.
  EXPECT_EQ(fx.selection.start, (Position{1, 0}));
  EXPECT_EQ(fx.selection.end, (Position{4, 0}));
  EXPECT_TRUE(fx.selection.active());
}

TEST(Selection, UrlAcrossAWrappedLineIsOneExpression) {
  SelectionFixture fx(10, 5);
  fx.feed("x https://a.b/cdefgh y");
  EXPECT_EQ(fx.doubleClick(3, 1), "https://a.b/cdefgh");
  EXPECT_EQ(fx.selection.start, (Position{2, 0}));
  // The link ends exactly at the right edge. Its exclusive end is written as column 10 of row 1,
  // not as column 0 of row 2.
  EXPECT_EQ(fx.selection.end, (Position{10, 1}));
}

TEST(Selection, WordDragSnapsToWordsAndKeepsTheAnchor) {
  SelectionFixture fx;
  fx.feed("alpha beta.gamma _x");
  fx.selection.selectWordOrExpression({7, 0});
  EXPECT_EQ(fx.selection.getSelectedText(), "beta.gamma");
  fx.selection.dragExtend({1, 0});
  // The drag runs backwards to the start of the first word, while the end stays behind the word
  // that was double-clicked.
  EXPECT_EQ(fx.selection.getSelectedText(), "alpha beta.gamma");
  // an underscore does not start a word: the drag end is not snapped
  fx.selection.dragExtend({17, 0});
  EXPECT_EQ(fx.selection.end, (Position{17, 0}));
  EXPECT_EQ(fx.selection.start, (Position{6, 0}));
}

TEST(Selection, TripleClickTakesTheWholeWrappedLine) {
  SelectionFixture fx(10, 5);
  fx.feed("0123456789abcdefghijKLM\r\nnext");
  // Row 1 is in the middle of a line of three wrapped rows, so the selection has to grow both up
  // and down.
  fx.selection.select(1);
  EXPECT_EQ(fx.selection.start, (Position{0, 0}));
  // The end is the last column itself, which columnRange() widens to 10 so that the whole row
  // counts. The blanks behind KLM do not appear in the text.
  EXPECT_EQ(fx.selection.end, (Position{9, 2}));
  EXPECT_EQ(fx.selection.getSelectedText(), "0123456789abcdefghijKLM");
  EXPECT_EQ(fx.selection.columnRange(2, 10), (Range{{0, 10}}));
}

TEST(Selection, BlockSelectionShiftClickAndWideCharacters) {
  SelectionFixture fx(20, 5);
  fx.selection.startBlockSelection({10, 3});
  fx.selection.dragExtend({4, 7});
  EXPECT_EQ(fx.selection.end, (Position{4, 4})); // rows clamp to the buffer
  fx.selection.setSelection({10, 3}, {4, 4});
  fx.selection.isBlock = true;
  // The click takes over column 4 and row 3 and leaves column 10 and row 4 as the fixed corner.
  // Neither end held that corner before, so columns and rows are decided separately.
  fx.selection.shiftExtend({5, 3});
  EXPECT_EQ(fx.selection.start, (Position{10, 4}));
  EXPECT_EQ(fx.selection.end, (Position{5, 3}));

  SelectionFixture wide(20, 5);
  // The literals are split before c because c and d are hex digits and would be read as part of
  // the escape.
  wide.feed("ab\xe4\xb8\xad"
            "cd\r\nxy\xe6\x96\x87zz");
  wide.selection.startBlockSelection({3, 0}); // the right half of the wide character
  wide.selection.dragExtend({5, 1});
  // The block starts on the spacer in column 3, yet the whole character is taken on both rows;
  // column 5 is exclusive, so the d and the second z stay out.
  EXPECT_EQ(wide.selection.getSelectedText(), "\xe4\xb8\xad"
                                              "c\n\xe6\x96\x87z");
}

TEST(Selection, HostPointerGestureSnapsWideCharacters) {
  SelectionFixture fx(20, 5);
  fx.feed("a\xe4\xb8\xad"
          "b");
  fx.selection.applyPointerGesture(2, 0, true, 0); // right half
  EXPECT_EQ(fx.selection.start, (Position{1, 0}));
  EXPECT_EQ(fx.selection.end, (Position{3, 0}));
  // With false the gesture extends the existing selection: the start moves to column 0 and the end
  // stays behind the wide character.
  fx.selection.applyPointerGesture(0, 0, false, 0);
  EXPECT_EQ(fx.selection.getSelectedText(), "a\xe4\xb8\xad");
}

TEST(Selection, InPlaceScrollsMoveOrDropTheSelection) {
  struct Case {
    std::int64_t first, last;
    bool active;
    std::int64_t firstAfter, lastAfter;
  };
  // The region is rows 5 to 20 and scrolls by 2. Rows 8 to 10 move to 6 to 8 and rows 21 to 30 are
  // not touched. Rows 4 to 6 cross the upper edge and rows 5 to 6 would leave the region, so both
  // are dropped with their positions unchanged.
  const Case cases[] = {
      {8, 10, true, 6, 8}, {4, 6, false, 4, 6}, {21, 30, true, 21, 30}, {5, 6, false, 5, 6}};
  for (const Case& c : cases) {
    SelectionFixture fx(80, 40);
    fx.selection.setSelection({1, c.first}, {3, c.last});
    fx.selection.adjustForInPlaceScroll(5, 20, 2);
    EXPECT_EQ(fx.selection.active(), c.active) << c.first;
    EXPECT_EQ(fx.selection.start.row, c.firstAfter) << c.first;
    EXPECT_EQ(fx.selection.end.row, c.lastAfter) << c.first;
  }
}

TEST(Selection, FollowsRegionScrollsAndClearsWhenItsTextChanges) {
  SelectionFixture fx(20, 10);
  // The sequences count from 1 and the selection from 0: the region is rows 2 to 7, and the text
  // lands on row 4.
  fx.feed("\x1b[3;8r\x1b[5Hkeep me\x1b[H");
  fx.selection.setSelection({0, 4}, {7, 4});
  EXPECT_EQ(fx.selection.getSelectedText(), "keep me");
  // A line feed on the bottom row of the region scrolls just the region, so the selected text
  // moves from row 4 to row 3.
  fx.feedWatched("\x1b[8H\n"); // the region scrolls up one line
  ASSERT_TRUE(fx.selection.active());
  EXPECT_EQ(fx.selection.start.row, 3);
  EXPECT_EQ(fx.selection.getSelectedText(), "keep me");

  fx.feedWatched("\x1b[9Hbelow"); // outside the selection: kept
  EXPECT_TRUE(fx.selection.active());
  // This writes to column 2 of row 3, inside the moved selection.
  fx.feedWatched("\x1b[4;3HX"); // a selected cell changes
  EXPECT_FALSE(fx.selection.active());
  EXPECT_FALSE(fx.selection.pivot.has_value());
  // Dropping the selection also has to lower the terminal's count, which goes up even for an empty
  // one.
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().activeSelectionCount(), 0);

  fx.selection.setSelection({0, 8}, {4, 8});
  fx.feedWatched("\x1b[?1049h"); // the alternate screen
  EXPECT_FALSE(fx.selection.active());
}

TEST(Selection, OutputBelowKeepsItUntilTheScrollbackIsFull) {
  // Three screen rows and four of scrollback make a ring of seven. Until it is full, new lines
  // leave the existing row numbers alone.
  TerminalFixture small(10, 3, 4);
  TerminalSelection selection(*small.terminal);
  auto feedWatched = [&](std::string_view bytes) {
    small.terminal->terminalLock().with([&] {
      auto capture = captureSelectedContent(selection, *small.terminal);
      small.feed(bytes);
      if (capture) clearSelectionIfContentChanged(selection, *small.terminal, *capture);
    });
  };
  small.feed("zero\r\none\r\ntwo");
  selection.setSelection({0, 1}, {3, 1});
  feedWatched("\r\nthree\r\nfour\r\nfive\r\nsix"); // 7 lines: the ring is full
  EXPECT_TRUE(selection.active());
  EXPECT_EQ(selection.getSelectedText(), "one");
  // The eighth line shifts every row up by one, so the stored position now points at other text
  // and the comparison drops the selection.
  feedWatched("\r\nseven"); // the oldest line is reused: row 1 now holds "two"
  EXPECT_FALSE(selection.active());
}

TEST(Selection, RowModeTextAndDebugDescription) {
  SelectionFixture fx(20, 5);
  EXPECT_EQ(fx.selection.debugDescription(),
            "[Selection (active=false, start=col=0 row=0 end=col=0 row=0 hasSR=false "
            "pivot=col=0 row=0]");
  fx.feed("first line\r\nsecond");
  fx.selection.select(0);
  // In row mode the columns of the ends are ignored, so the whole line is still returned.
  fx.selection.end.col = 2;
  EXPECT_EQ(fx.selection.getSelectedText(), "first line");
  fx.selection.selectNone();
  EXPECT_FALSE(fx.selection.pivot.has_value());
  // There is no pivot after selectNone(), so extending from it must not start a selection.
  fx.selection.pivotExtend({3, 1});
  EXPECT_FALSE(fx.selection.active());
}

} // namespace
} // namespace vantrel
