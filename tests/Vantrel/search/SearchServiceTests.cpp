/*
 * Feeds output into a real terminal, searches it and checks where the matches land. A result names
 * a start column, a buffer row and a size in cells, and it may run on over soft-wrapped rows. The
 * service remembers its last selection and term, and each find starts from them, so the order of
 * the calls within a test matters; clear() or an empty term starts afresh. The engine beneath it
 * is called directly for match lists, word boundaries and the time limit.
 */
#include "Vantrel/frame/TerminalRenderOwner.hpp"
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/search/SearchService.hpp"
#include "tests/Vantrel/control/terminal/TerminalFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace vantrel::search {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// SearchResult, outside the unnamed one.
void PrintTo(const SearchResult& result, std::ostream* out) {
  *out << "\"" << result.term << "\" at col " << result.col << " row " << result.row << " size "
       << result.size;
}

namespace {

using testing::TerminalFixture;

// The three flags are, in order, case-sensitive, regular expression and whole word.
constexpr SearchOptions plain{true, false, false};
constexpr SearchOptions anyCase{false, false, false};
constexpr SearchOptions regex{true, true, false};
constexpr SearchOptions wholeWord{true, false, true};

// The base class builds the terminal before the search member is initialised from it, and the
// search is destroyed first.
struct SearchFixture : TerminalFixture {
  explicit SearchFixture(std::int64_t cols = 10, std::int64_t rows = 5,
                         std::int64_t scrollback = 100)
      : TerminalFixture(cols, rows, scrollback), search(*terminal) {}

  // The text of the cells a result covers, along the logical line.
  std::string cellsOf(const SearchResult& result) {
    std::string text;
    auto& lines = terminal->buffer().lines();
    for (std::int64_t i = 0; i < result.size; ++i) {
      const std::int64_t linear = result.col + i;
      // A match can run past the right edge, so the column is counted along the logical line and
      // split again. At width 10, column 7 plus cell 3 gives 10, which is column 0 of the next
      // row.
      BufferLine& line = lines[result.row + linear / terminal->cols()];
      const PackedCell cell = line.packedCell(linear % terminal->cols());
      // The spacer half of a wide character is skipped, as the lead half already gave the text.
      if (cell.widthCode() == 2) continue;
      text += TerminalTestAccess(*terminal).core().cellArena().text(cell);
    }
    return text;
  }

  SearchService search;
};

TEST(Search, MatchAcrossASoftWrapSpansBothRows) {
  SearchFixture fx;
  fx.feed("0123456foobar");
  const auto found = fx.search.findNext("foobar", plain);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (SearchResult{"foobar", 7, 0, 6}));
  ASSERT_TRUE(fx.search.lastSelection);
  // The end is exclusive and wraps like the cells do: 7 + 6 = 13, which is column 3 of row 1.
  EXPECT_EQ(fx.search.lastSelection->end, (Position{3, 1}));
  EXPECT_EQ(fx.cellsOf(*found), "foobar");
}

TEST(Search, WideCharacterPushedToTheNextRowLeavesNoFillerInTheText) {
  SearchFixture fx(5);
  fx.feed("abcd\xe4\xb8\xad!"); // the wide character does not fit in column 4
  const auto found = fx.search.findNext("d\xe4\xb8\xad!", plain);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->col, 3);
  EXPECT_EQ(found->row, 0);
  // The size counts cells, not characters: one for the d, one for the filler in column 4, two for
  // the wide character and one for the exclamation mark.
  EXPECT_EQ(found->size, 5); // to column 3 of the next row
  EXPECT_EQ(fx.search.lastSelection->end, (Position{3, 1}));
}

TEST(Search, WholeWordBoundaries) {
  struct Case {
    const char16_t* text;
    std::int64_t lo, hi;
    bool whole;
  };
  // The range is half open, so lo 1 and hi 4 cover the three letters. Spaces, punctuation and the
  // ends of the text are boundaries; underscores, digits, accented letters and also a tab are not.
  const Case cases[] = {
      {u"foo_", 0, 3, false},  {u"foo\t", 0, 3, false}, {u" foo ", 1, 4, true},
      {u"foo", 0, 3, true},    {u"(foo)", 1, 4, true},  {u"\u00e9foo", 1, 4, false},
      {u"x.foo?", 2, 5, true}, {u"1foo", 1, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lo * 10 + c.hi);
    EXPECT_EQ(SearchEngine::isWholeWord(c.text, c.lo, c.hi), c.whole);
  }
  SearchFixture fx(20);
  fx.feed("foo_ xfoo foo");
  const auto found = fx.search.findNext("foo", wholeWord);
  ASSERT_TRUE(found);
  // The match at column 0 is followed by an underscore and the one at column 6 follows an x, so
  // column 10 is the one left. The repeated find wraps around to it.
  EXPECT_EQ(found->col, 10);
  EXPECT_EQ(fx.search.findNext("foo", wholeWord)->col, 10);
}

TEST(Search, FindNextWalksInBufferOrderAndWraps) {
  SearchFixture fx(20);
  fx.feed("foo a foo\r\nb foo");
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  // There are three matches, so the fourth call shows the wrap to the first.
  for (int i = 0; i < 4; ++i) {
    const auto found = fx.search.findNext("foo", plain);
    ASSERT_TRUE(found);
    seen.emplace_back(found->col, found->row);
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {6, 0}, {2, 1}, {0, 0}}));
}

TEST(Search, FindPreviousStartsAtTheEndAndWalksBack) {
  SearchFixture fx(20);
  fx.feed("foo a foo\r\nb foo");
  std::vector<std::int64_t> cols;
  for (int i = 0; i < 4; ++i) {
    const auto found = fx.search.findPrevious("foo", plain);
    ASSERT_TRUE(found);
    // Row and column are folded into one number: 102 is row 1, column 2.
    cols.push_back(found->row * 100 + found->col);
  }
  EXPECT_EQ(cols, (std::vector<std::int64_t>{102, 6, 0, 102}));
}

// Backward scans reach a wrapped line through its continuation rows; each match is reported at
// its first cell, and the walk continues from there.
TEST(Search, FindPreviousThroughSoftWrappedLines) {
  SearchFixture fx(5, 5);
  // The first 15 characters fill rows 0 to 2 as one logical line, and the second line is row 3.
  // The abc at offset 10 of the wrapped line is therefore reported at column 0 of row 2.
  fx.feed("abcdefghijabcde\r\nxabc");
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  for (int i = 0; i < 4; ++i) {
    const auto found = fx.search.findPrevious("abc", plain);
    ASSERT_TRUE(found);
    seen.emplace_back(found->col, found->row);
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {0, 2}, {0, 0}, {1, 3}}));
  // Offset 8 of the wrapped line is column 3 of row 1, and the match continues into row 2.
  const auto across = fx.search.findPrevious("ijab", plain);
  ASSERT_TRUE(across);
  EXPECT_EQ(*across, (SearchResult{"ijab", 3, 1, 4}));
}

TEST(Search, ALongerTermMatchesAtTheSelectedPlace) {
  SearchFixture fx(20);
  fx.feed("fo foo fox");
  ASSERT_EQ(fx.search.findNext("fo", plain)->col, 0);
  ASSERT_EQ(fx.search.findNext("fo", plain)->col, 3);
  // A changed term is tried at the start of the current selection and not behind it. Typing one
  // more letter thus keeps the match at column 3 when it still fits.
  EXPECT_EQ(fx.search.findNext("foo", plain)->col, 3);
  EXPECT_EQ(fx.search.findNext("foo", plain)->col, 3); // the only one: wraps onto itself
  EXPECT_EQ(fx.search.findNext("fox", plain)->col, 7);
}

TEST(Search, OptionsAndPatterns) {
  struct Case {
    const char* name;
    const char* term;
    SearchOptions options;
    std::optional<SearchResult> expected;
  };
  // In the fed line, hello starts at column 3 behind an underscore, the first world at 9 is
  // followed by one, and the second world at 16 stands free. That is why the whole-word pattern
  // passes over all the earlier runs of letters.
  const Case cases[] = {
      {"case-insensitive", "HELLO", anyCase, SearchResult{"HELLO", 3, 0, 5}},
      {"case-sensitive", "HELLO", plain, std::nullopt},
      {"regex reports the matched text", "w[a-z]+d", regex, SearchResult{"world", 9, 0, 5}},
      {"regex ignoring case", "W[A-Z]+D", SearchOptions{false, true, false},
       SearchResult{"world", 9, 0, 5}},
      {"empty matches never count", "x*", regex, std::nullopt},
      {"a pattern that does not compile", "(wor", regex, std::nullopt},
      {"the corrected pattern", "(wor)", regex, SearchResult{"wor", 9, 0, 3}},
      {"whole word regex", "[a-z]+", SearchOptions{true, true, true},
       SearchResult{"world", 16, 0, 5}},
  };
  SearchFixture fx(30);
  fx.feed("my_hello world_ world");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the selection and term of the previous case would move the starting point of
    // the next find.
    fx.search.clear();
    EXPECT_EQ(fx.search.findNext(c.term, c.options), c.expected);
  }
}

TEST(Search, EmptyTermResetsAndFindsNothing) {
  SearchFixture fx;
  fx.feed("abc");
  ASSERT_TRUE(fx.search.findNext("b", plain));
  EXPECT_FALSE(fx.search.findNext("", plain));
  // An empty term forgets the cached term as well as the selection, while the failed find further
  // down is checked for its selection alone.
  EXPECT_FALSE(fx.search.state().cachedSearchTerm);
  EXPECT_FALSE(fx.search.lastSelection);
  EXPECT_FALSE(fx.search.findNext("zzz", plain));
  EXPECT_FALSE(fx.search.lastSelection);
}

TEST(Search, AllMatchesInOrderWithinTheLimit) {
  SearchFixture fx(10);
  fx.feed("aa aa aa\r\naaaaa");
  auto& engine = fx.search.engine();
  EXPECT_TRUE(engine.allMatches("aa", plain, 0).empty());
  EXPECT_TRUE(engine.allMatches("", plain, 10).empty());
  const auto all = engine.allMatches("aa", plain, 10);
  // The first row gives three matches. On the second the scan resumes behind each match, at
  // columns 0 and 2, and the fifth letter is left over.
  ASSERT_EQ(all.size(), 5u); // never overlapping: "aaaaa" holds two
  EXPECT_EQ(all[3], (SearchResult{"aa", 0, 1, 2}));
  EXPECT_EQ(all[4], (SearchResult{"aa", 2, 1, 2}));
  EXPECT_EQ(engine.allMatches("aa", plain, 2).size(), 2u);
}

TEST(Search, MatchSummaryPlacesTheCurrentMatch) {
  SearchFixture fx(10);
  fx.feed("ab ab ab\r\nab");
  // The summary is the place of the selected match, counted from 1, and the number of matches up
  // to the limit. The place is 0 when nothing is selected or the selected match lies beyond the
  // limit.
  EXPECT_EQ(fx.search.matchSummary("ab", plain, 0), (SearchMatchSummary{0, 0}));
  EXPECT_EQ(fx.search.matchSummary("ab", plain, 10), (SearchMatchSummary{0, 4}));
  fx.search.findNext("ab", plain);
  fx.search.findNext("ab", plain);
  EXPECT_EQ(fx.search.matchSummary("ab", plain, 10), (SearchMatchSummary{2, 4}));
  fx.search.findPrevious("ab", plain);
  fx.search.findPrevious("ab", plain); // wraps to the last one, beyond a limit of 2
  EXPECT_EQ(fx.search.matchSummary("ab", plain, 2), (SearchMatchSummary{0, 2}));
  EXPECT_EQ(fx.search.matchSummary("", plain, 10), (SearchMatchSummary{0, 0}));
}

TEST(Search, RevealTopCentresAFoundRowWhereTheScrollbackAllows) {
  struct Case {
    std::int64_t row, lineCount, screenRows, viewportTop;
    bool alternate;
    std::optional<std::int64_t> top;
  };
  // The wanted top is the row minus half the screen, kept within the buffer: 40 - 5 = 35, 2 - 5 is
  // raised to 0, and 99 - 5 = 94 is lowered to 100 - 10 = 90. No value means that the view stays
  // where it is.
  const Case cases[] = {
      {95, 100, 10, 90, false, std::nullopt}, // visible
      {40, 100, 10, 90, false, 35},           // centred
      {2, 100, 10, 90, false, 0},             // near the top of the scrollback
      {99, 100, 10, 50, false, 90},           // near the bottom
      {40, 100, 10, 90, true, std::nullopt},  // the alternate screen never scrolls
      {0, 0, 10, 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(searchRevealTop(c.row, c.lineCount, c.screenRows, c.viewportTop, c.alternate), c.top);
  }
}

// The render owner knows the view's search only as the frame layer's interface; output fed
// through it forgets positions and line texts but keeps the term.
TEST(Search, OutputThroughTheRenderOwnerInvalidates) {
  TerminalRenderOwner owner;
  TerminalOptions options;
  options.cols = 10;
  options.rows = 3;
  auto terminal = owner.makeTerminal({}, options);
  auto search = std::make_shared<SearchService>(*terminal);
  owner.attach(terminal, nullptr, search);
  owner.feedText("abc");
  ASSERT_TRUE(search->findNext("b", plain));
  // The new character does not touch the match, yet the selection and the last result are dropped.
  owner.feedText("x");
  EXPECT_FALSE(search->lastSelection);
  EXPECT_FALSE(search->lastResult());
  EXPECT_EQ(search->state().cachedSearchTerm, "b");
}

TEST(Search, ALineWhoseFirstRowLeftTheScrollbackIsSkipped) {
  // The ring holds 2 + 1 = 3 rows, but the output needs four at width 5. The row with the start of
  // the word is lost, and row 0 holds "eXXXX", where XX is present but must not be found.
  SearchFixture fx(5, 2, 1);
  fx.feed("needleXXXXYYYY\r\nz");
  // Row 0 of the ring is now a continuation of a row that scrolled away.
  ASSERT_TRUE(fx.terminal->buffer().lines()[0].isWrapped());
  EXPECT_FALSE(fx.search.findNext("XX", plain));
  EXPECT_TRUE(fx.search.findNext("z", plain));
}

// Output that rotates a full scrollback between two finds moves every row; a find must
// rebuild the texts it kept and select cells that hold the term.
TEST(Search, RotatingScrollbackNeverSelectsStaleCells) {
  SearchFixture fx(20, 3, 10);
  // The ring holds 3 + 10 = 13 rows. The thirteenth line break needs a fourteenth, so the ring is
  // already rotating when the first find runs.
  for (int i = 0; i < 13; ++i) fx.feed(i % 4 == 0 ? "needle\r\n" : "hay\r\n");
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const auto found = fx.search.findNext("needle", plain);
    // A miss is accepted here; what counts is that a reported match covers cells that really hold
    // the term.
    if (found) {
      EXPECT_EQ(fx.cellsOf(*found), "needle");
    }
    fx.feed(round % 3 == 0 ? "needle\r\n" : "hay\r\n");
  }
  // Rewriting the found cells in place without scrolling is noticed too.
  fx.search.clear();
  // The escape sequence moves the cursor to the top left of the screen, so both writes hit the
  // same cells and no row moves.
  fx.feed("\x1b[Hneedle");
  ASSERT_TRUE(fx.search.findNext("needle", plain));
  fx.feed("\x1b[Hhaystk");
  const auto again = fx.search.findNext("needle", plain);
  if (again) {
    EXPECT_EQ(fx.cellsOf(*again), "needle");
  }
}

TEST(Search, CatastrophicPatternStopsAtTheTimeLimit) {
  SearchFixture fx(80, 5, 10);
  // The b at the end keeps the pattern from matching, and the nested repeats can split the 60
  // letters in exponentially many ways, so a backtracking matcher would practically never finish.
  fx.feed(std::string(60, 'a') + "b");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(fx.search.findNext("(a+)+$", regex));
  EXPECT_TRUE(fx.search.engine().timedOut());
  EXPECT_TRUE(fx.search.engine().allMatches("(a+)+$", regex, 10).empty());
  // Generous: the limit is a few hundred milliseconds even under the sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The time-out flag describes the latest search: a cheap pattern on the same line succeeds and
  // resets it.
  EXPECT_TRUE(fx.search.findNext("a+b", regex));
  EXPECT_FALSE(fx.search.engine().timedOut());
}

} // namespace
} // namespace vantrel::search
