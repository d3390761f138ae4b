/*
 * Checks how rows of a terminal buffer are grouped into paragraphs, put into visual order and
 * cached. The fixture writes cells into a small buffer of 8 columns and 6 rows. Its layout() asks
 * for a row's outcome and, when that comes back deferred, resolves it and looks the row up in the
 * result shared by the whole paragraph. A null layout means there is no reordering to apply, as
 * for plain Latin text, a paragraph over the row limit or the legacy host policy. The cache
 * counters come from a free function that takes no buffer, so tests compare them before and after
 * their own calls.
 */
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/text/TerminalBidi.hpp"
#include "tests/Vantrel/text/TextTestSupport.hpp"

#include <gtest/gtest.h>

namespace vantrel::TerminalBidi {
namespace {

// Far above the six rows of the fixture's buffer, so no paragraph in these tests can reach it.
constexpr std::int64_t noLimit = 500;

class TerminalBidiTests : public ::testing::Test {
protected:
  Buffer buffer{8, 6, 8, std::nullopt, BidiPresentationState{}};
  // The rows have to exist before line() dereferences what lineAt returns.
  void SetUp() override { buffer.fillViewportRows(); }
  BufferLine& line(std::int64_t row) { return *buffer.lines().lineAt(row); }
  // Overwrites cells from column 0 and leaves those past the text alone, so a shorter second put
  // keeps the tail of the first. The wrapped flag is set on each call, so leaving it out also
  // detaches the row from the one above.
  void put(std::int64_t row, std::u32string_view text, bool wrapped = false) {
    test::putText(line(row), text);
    line(row).setIsWrapped(wrapped);
  }
  void setState(std::int64_t row, BidiSupportMode mode, BidiDirection fallback) {
    line(row).setBidiState(BidiPresentationState{mode, false, fallback, false});
  }
  // The row's layout, resolving a deferred paragraph at once.
  std::shared_ptr<const BidiRowLayout>
  layout(std::int64_t row, std::int64_t maxRows = noLimit,
         BidiHostPolicy policy = BidiHostPolicy::respectTerminal) {
    LayoutOutcome outcome = layoutOutcome(row, buffer, 8, maxRows, policy);
    // The ready alternative may itself hold null, which is passed on as "no reordering".
    if (auto* resolved = std::get_if<std::shared_ptr<const BidiRowLayout>>(&outcome))
      return *resolved;
    auto deferred = std::get<std::shared_ptr<DeferredParagraph>>(outcome);
    resolveDeferredParagraphs(std::span(&deferred, 1));
    // Results are keyed by buffer row. A paragraph that needs no ordering has an empty map, so a
    // missing row becomes null and not an error.
    auto it = deferred->result->rows.find(row);
    return it == deferred->result->rows.end() ? nullptr : it->second;
  }
};

// Rows 1 to 3 are one paragraph because rows 2 and 3 are marked as wrapped, and the answer must be
// the same whichever of them is asked. With a limit of 2 the three rows are too many: there are no
// bounds, no layout, and the revision is 0, the value that stands for no paragraph.
TEST_F(TerminalBidiTests, WrappedRowsFormOneParagraphUpToTheLimit) {
  put(1, U"\u05D0\u05D1\u05D2\u05D3\u05D4\u05D5\u05D6\u05D7");
  put(2, U"\u05D0\u05D1", true);
  put(3, U"\u05D2", true);
  for (std::int64_t row : {1, 2, 3}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(paragraphBounds(row, buffer, noLimit), (ParagraphBounds{1, 3}));
    EXPECT_FALSE(paragraphBounds(row, buffer, 2));
    EXPECT_EQ(layout(row, 2), nullptr);
    EXPECT_EQ(paragraphRevision(row, buffer, 2), 0u);
    EXPECT_NE(paragraphRevision(row, buffer, noLimit), 0u);
  }
  EXPECT_EQ(paragraphBounds(4, buffer, noLimit), (ParagraphBounds{4, 4}));
  // Row 0 has no row above to continue, so its wrapped flag cannot move the start below 0.
  line(0).setIsWrapped(true);
  EXPECT_EQ(paragraphBounds(0, buffer, noLimit), (ParagraphBounds{0, 0}));
  EXPECT_FALSE(paragraphBounds(6, buffer, noLimit));
  EXPECT_FALSE(paragraphBounds(-1, buffer, noLimit));

  // Right-to-left text of the paragraph's first row decides the base of every row; blanks go
  // to the left.
  auto second = layout(3);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->baseDirection, BidiDirection::rightToLeft);
  // Row 3 holds one letter in column 0. It lands in the last visual column, and the blank columns
  // 7 to 1 come before it.
  EXPECT_EQ(second->visualToLogicalCol, (std::vector<std::int32_t>{7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST_F(TerminalBidiTests, WideLeadInTheLastColumnTakesOneColumn) {
  put(0, U"\u05D0\u05D1");
  CharData wide;
  wide.setValue(0x4E2D, 2);
  // Set directly, since putText would also write a spacer in column 8, beyond the row. With no
  // room for its second half, the cell must shrink to one column or the maps would run past the
  // row.
  line(0).setCharData(7, wide);
  auto row = layout(0);
  ASSERT_TRUE(row);
  EXPECT_TRUE(test::mapsAreConsistent(*row, 8));
  // The base is right-to-left, so the last logical column is the first one drawn.
  EXPECT_EQ(row->visualCells.front().logicalCol, 7);
  EXPECT_EQ(row->visualCells.front().width, 1);
}

// Nine letters of one word fill row 0 and spill one letter onto row 1. Shaping must see the whole
// paragraph; done row by row, it would give column 7 a final form and the wrapped letter an
// isolated one.
TEST_F(TerminalBidiTests, ArabicWordKeepsJoiningAcrossTheRowBreak) {
  put(0, U"\u0628\u0628\u0628\u0628\u0628\u0628\u0628\u0628");
  put(1, U"\u0628", true);
  auto first = layout(0);
  auto second = layout(1);
  ASSERT_TRUE(first && second);
  // The first row's last letter still joins the letter on the next row: medial, not final.
  const BidiCell& lastOfFirst = *std::find_if(first->visualCells.begin(), first->visualCells.end(),
                                              [](const BidiCell& c) { return c.logicalCol == 7; });
  EXPECT_EQ(lastOfFirst.display, U"\uFE92");
  // The rightmost cell is column 0, the start of the word, hence the initial form.
  EXPECT_EQ(first->visualCells.back().display, U"\uFE91");
  const BidiCell& wrapped = *std::find_if(second->visualCells.begin(), second->visualCells.end(),
                                          [](const BidiCell& c) { return c.logicalCol == 0; });
  // The wrapped letter ends the word, so it takes the final form.
  EXPECT_EQ(wrapped.display, U"\uFE90");
}

TEST_F(TerminalBidiTests, LatinParagraphNeedsNoOrderingAndIsCached) {
  put(0, U"plain");
  ParagraphOutcome first = implicitParagraph(0, buffer, 8, noLimit);
  ASSERT_TRUE(std::holds_alternative<ParagraphResultPtr>(first));
  const ParagraphResultPtr result = std::get<ParagraphResultPtr>(first);
  ASSERT_TRUE(result);
  // The paragraph has a result, but an empty row map records that it was examined and can be drawn
  // as it stands.
  EXPECT_TRUE(result->rows.empty());
  ParagraphOutcome again = implicitParagraph(0, buffer, 8, noLimit);
  // Pointer equality shows that the second call returned the stored result and did not build an
  // equal one.
  EXPECT_EQ(std::get<ParagraphResultPtr>(again), result);
  EXPECT_EQ(layout(0), nullptr);
}

TEST_F(TerminalBidiTests, SameTextElsewhereReusesItsOrderingWithItsOwnRevision) {
  put(0, U"ab \u05D0\u05D1");
  put(4, U"ab \u05D0\u05D1");
  const CacheStatistics before = cacheStatistics();
  auto first = layout(0);
  auto second = layout(4);
  const CacheStatistics after = cacheStatistics();
  ASSERT_TRUE(first && second);
  // Row 0 computes the ordering and counts as the miss; row 4 has the same text at another
  // position and counts as the hit.
  EXPECT_EQ(after.contentCacheMisses - before.contentCacheMisses, 1u);
  EXPECT_EQ(after.contentCacheHits - before.contentCacheHits, 1u);
  EXPECT_EQ(first->visualToLogicalCol, second->visualToLogicalCol);
  // The Hebrew letters sit in columns 3 and 4 and swap places; the Latin text before them and the
  // blanks after them stay put.
  EXPECT_EQ(first->visualToLogicalCol, (std::vector<std::int32_t>{0, 1, 2, 4, 3, 5, 6, 7}));
  // The shared ordering must be stamped with the revision of the paragraph that asks. Keeping row
  // 0's would tie row 4's layout to changes in the wrong row.
  EXPECT_EQ(second->paragraphRevision, paragraphRevision(4, buffer, noLimit));
  EXPECT_NE(first->paragraphRevision, second->paragraphRevision);
  // Laid out once, the row's paragraph now answers from the position cache.
  EXPECT_TRUE(std::holds_alternative<ParagraphResultPtr>(implicitParagraph(4, buffer, 8, noLimit)));

  const std::uint64_t revision = paragraphRevision(0, buffer, noLimit);
  put(0, U"x");
  // Writing one cell must change the revision, otherwise a layout of the old text would still look
  // current.
  EXPECT_NE(paragraphRevision(0, buffer, noLimit), revision);
}

TEST_F(TerminalBidiTests, ExplicitRowsAndHostPolicy) {
  put(0, U"abc");
  setState(0, BidiSupportMode::explicitMode, BidiDirection::leftToRight);
  // An explicit left-to-right row already is in visual order, so it has no layout.
  EXPECT_EQ(layout(0), nullptr);
  setState(0, BidiSupportMode::explicitMode, BidiDirection::rightToLeft);
  // Asks for 5 columns although the row has 8: the mirror spans the requested width, so column 0
  // goes to visual 4.
  LayoutOutcome outcome = layoutOutcome(0, buffer, 5, noLimit, BidiHostPolicy::respectTerminal);
  auto* resolved = std::get_if<std::shared_ptr<const BidiRowLayout>>(&outcome);
  ASSERT_TRUE(resolved && *resolved);
  EXPECT_EQ((*resolved)->visualToLogicalCol, (std::vector<std::int32_t>{4, 3, 2, 1, 0}));
  // An explicit row is laid out alone, so it carries its own line's generation, while
  // paragraphRevision, which serves implicit paragraphs, gives 0.
  EXPECT_EQ((*resolved)->paragraphRevision, line(0).generation());
  EXPECT_EQ(paragraphRevision(0, buffer, noLimit), 0u);

  put(1, U"\u05D0\u05D1");
  EXPECT_TRUE(layout(1));
  // The same Hebrew row that was just laid out yields nothing under the legacy policy.
  EXPECT_EQ(layout(1, noLimit, BidiHostPolicy::legacyLeftToRight), nullptr);
}

TEST_F(TerminalBidiTests, RightToLeftFallbackOrdersLatinToo) {
  put(0, U"abc");
  setState(0, BidiSupportMode::implicit, BidiDirection::rightToLeft);
  auto row = layout(0);
  ASSERT_TRUE(row);
  // Only the base direction changes: the blanks 7 to 3 move to the left, while "abc" keeps its
  // reading order in visual columns 5 to 7.
  EXPECT_EQ(row->visualToLogicalCol, (std::vector<std::int32_t>{7, 6, 5, 4, 3, 0, 1, 2}));
}

TEST_F(TerminalBidiTests, DeferredParagraphsSharedByRowsAreOrderedOnce) {
  put(0, U"\u05D0\u05D1\u05D2\u05D3\u05D4\u05D5\u05D6\u05D7");
  put(1, U"\u05D0\u05D1\u05D2\u05D3\u05D4\u05D5\u05D6", true);
  std::vector<std::shared_ptr<DeferredParagraph>> pending;
  for (std::int64_t row : {0, 1}) {
    LayoutOutcome outcome = layoutOutcome(row, buffer, 8, noLimit, BidiHostPolicy::respectTerminal);
    // At this stage the rows only hold pending work; the ordering is done by
    // resolveDeferredParagraphs.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<DeferredParagraph>>(outcome));
    pending.push_back(std::get<std::shared_ptr<DeferredParagraph>>(outcome));
  }
  const CacheStatistics before = cacheStatistics();
  resolveDeferredParagraphs(pending);
  const CacheStatistics after = cacheStatistics();
  // Hits and misses are added together, so the check is for a single content lookup for both rows,
  // whether or not the text was cached before.
  EXPECT_EQ(after.contentCacheMisses + after.contentCacheHits,
            before.contentCacheMisses + before.contentCacheHits + 1);
  EXPECT_EQ(pending[0]->result, pending[1]->result);
  EXPECT_EQ(pending[0]->result->rows.size(), 2u);
  EXPECT_TRUE(test::mapsAreConsistent(*pending[0]->result->rows.at(1), 8));
}

TEST_F(TerminalBidiTests, ParagraphCacheIsEmptiedWholeWhenFull) {
  put(0, U"latin");
  // Each new column count is a distinct paragraph key; the store that finds the cache full
  // empties it first.
  bool emptied = false;
  // Starts from whatever count is there. Twice cacheLimit distinct keys are enough to fill the
  // cache and pass the limit from any starting level.
  std::size_t previous = cacheStatistics().paragraphCacheCount;
  for (std::int64_t cols = 1; cols <= 2 * static_cast<std::int64_t>(cacheLimit); ++cols) {
    implicitParagraph(0, buffer, cols, noLimit);
    const std::size_t count = cacheStatistics().paragraphCacheCount;
    ASSERT_LE(count, cacheLimit);
    if (count < previous) {
      // The count may drop only from exactly full, and then to 1, the entry just stored. Evicting
      // entries singly would never produce such a drop.
      EXPECT_EQ(previous, cacheLimit);
      EXPECT_EQ(count, 1u);
      emptied = true;
    }
    previous = count;
  }
  EXPECT_TRUE(emptied);
}

TEST_F(TerminalBidiTests, AlignedRangesCoverWholeParagraphs) {
  put(1, U"a");
  put(2, U"b", true);
  put(4, U"c");
  put(5, U"d", true);
  struct Case {
    std::int64_t start, end, firstExpected, lastExpected;
  };
  // The paragraphs are row 0, rows 1 to 2, row 3 and rows 4 to 5. The range 2 to 4 cuts two of
  // them and grows to 1 to 5; -3 to 9 is clipped to the buffer's rows 0 to 5.
  const Case cases[] = {{2, 2, 1, 2}, {2, 4, 1, 5}, {0, 0, 0, 0}, {-3, 9, 0, 5}, {3, 3, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(paragraphAlignedRange(c.start, c.end, buffer, noLimit),
              std::make_pair(c.firstExpected, c.lastExpected));
  }
}

} // namespace
} // namespace vantrel::TerminalBidi
