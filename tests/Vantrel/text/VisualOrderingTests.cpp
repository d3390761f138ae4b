/*
 * Checks the ordering of cells into visual columns, below the level of buffers and caches. Text
 * becomes cells, layoutParagraph orders them, and the result is compared both as a column map and
 * as the text that would be drawn. Smaller tests cover the steps inside: the single unit that
 * stands for a cell during ordering, the placing of offsets that ICU leaves out, and the plain
 * mirroring of explicit rows. A last test runs random mixtures and checks only that the maps
 * agree.
 */
#include "Vantrel/text/VisualOrdering.hpp"
#include "tests/Vantrel/text/TextTestSupport.hpp"

#include <gtest/gtest.h>
#include <random>

namespace vantrel::TerminalBidi {
namespace {

using test::rowCells;
using test::visualText;

// Keeps the cells next to the layout, because visualText needs them for cells whose drawn text is
// unchanged.
struct OneRow {
  std::vector<Cell> cells;
  std::vector<RowRange> rows;
  ParagraphLayout layout;
};

OneRow layOut(std::u32string_view text, int cols, bool autodetect, BidiDirection fallback,
              bool boxMirroring = false) {
  OneRow out;
  out.cells = rowCells(text);
  std::int32_t used = 0;
  // Ends as the column after the last cell, or 0 for empty text. When it is less than cols, the
  // remaining columns are blanks that the layout must place too.
  for (const Cell& c : out.cells) used = c.logicalCol + c.width;
  out.rows = {RowRange{0, out.cells.size(), used}};
  ParagraphInput input;
  input.cells = out.cells;
  input.rows = out.rows;
  input.cols = cols;
  input.autodetectDirection = autodetect;
  input.fallbackDirection = fallback;
  input.boxMirroring = boxMirroring;
  // Set whatever the text holds, so Latin text under a right-to-left base goes through here as
  // well.
  input.hasPotentialRightToLeft = true;
  // An arbitrary value that the row layouts must carry through unchanged.
  input.revision = 7;
  out.layout = layoutParagraph(input);
  return out;
}

constexpr auto ltr = BidiDirection::leftToRight;
constexpr auto rtl = BidiDirection::rightToLeft;

TEST(VisualOrderingTests, RowsInVisualOrder) {
  struct Case {
    const char* name;
    std::u32string text;
    int cols;
    bool autodetect;
    BidiDirection fallback;
    bool boxMirroring;
    BidiDirection base;
    // Indexed by visual column and holding the logical lead column, so a wide character appears
    // twice: 3, 1, 1, 0 has the wide cell of column 1 in the middle.
    std::vector<std::int32_t> visualToLogical;
    // Listed from the left edge of the screen, so right-to-left words appear with their last
    // letter first.
    std::u32string drawn;
  };
  // With autodetection the first strong character sets the base. In "12 " followed by an Arabic
  // letter the digits are not strong, so the base is right-to-left despite the fallback, and the
  // digits still read 1, 2. A leading LRM is strong and turns the same text left-to-right, while
  // taking a column of its own.
  const Case cases[] = {
      {"hebrew inside latin",
       U"abc \u05D0\u05D1\u05D2\u05D3 def",
       12,
       false,
       ltr,
       false,
       ltr,
       {0, 1, 2, 3, 7, 6, 5, 4, 8, 9, 10, 11},
       U"abc \u05D3\u05D2\u05D1\u05D0 def"},
      {"right-to-left base puts blanks first",
       U"abcde",
       10,
       false,
       rtl,
       false,
       rtl,
       {9, 8, 7, 6, 5, 0, 1, 2, 3, 4},
       U".....abcde"},
      {"hebrew base reverses",
       U"\u05D0\u05D1\u05D2",
       5,
       true,
       ltr,
       false,
       rtl,
       {4, 3, 2, 1, 0},
       U"..\u05D2\u05D1\u05D0"},
      {"parenthesis inside hebrew is mirrored",
       U"\u05D0(\u05D1",
       3,
       false,
       rtl,
       false,
       rtl,
       {2, 1, 0},
       U"\u05D1)\u05D0"},
      {"box corner stays without box mirroring",
       U"\u05D0\u250C\u05D1",
       3,
       false,
       rtl,
       false,
       rtl,
       {2, 1, 0},
       U"\u05D1\u250C\u05D0"},
      {"box corner mirrored with box mirroring",
       U"\u05D0\u250C\u05D1",
       3,
       false,
       rtl,
       true,
       rtl,
       {2, 1, 0},
       U"\u05D1\u2510\u05D0"},
      {"digits then arabic: right-to-left base",
       U"12 \u0628",
       4,
       true,
       ltr,
       false,
       rtl,
       {3, 2, 0, 1},
       U"\uFE8F 12"},
      {"LRM first forces left to right",
       U"\u200E12 \u0628",
       5,
       true,
       rtl,
       false,
       ltr,
       {0, 1, 2, 3, 4},
       U"\u200E12 \uFE8F"},
      {"wide character keeps its pair",
       U"\u05D0\u4E2D\u05D1",
       4,
       false,
       rtl,
       false,
       rtl,
       {3, 1, 1, 0},
       U"\u05D1\u4E2D\u05D0"},
      {"arabic word is shaped",
       U"\u0628\u0628\u0628",
       3,
       true,
       ltr,
       false,
       rtl,
       {2, 1, 0},
       U"\uFE90\uFE92\uFE91"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OneRow row = layOut(c.text, c.cols, c.autodetect, c.fallback, c.boxMirroring);
    EXPECT_EQ(row.layout.baseDirection, c.base);
    // Asserted before the row is dereferenced, as a paragraph without any reordering returns no
    // rows.
    ASSERT_EQ(row.layout.rowsByOffset.size(), 1u);
    ASSERT_TRUE(row.layout.rowsByOffset[0]);
    const BidiRowLayout& layout = *row.layout.rowsByOffset[0];
    EXPECT_EQ(layout.visualToLogicalCol, c.visualToLogical);
    EXPECT_EQ(visualText(layout, row.cells), c.drawn);
    EXPECT_EQ(layout.paragraphRevision, 7u);
    EXPECT_TRUE(test::mapsAreConsistent(layout, c.cols));
  }
}

TEST(VisualOrderingTests, LeftToRightParagraphWithoutRightToLeftTextHasNoRows) {
  ParagraphInput input;
  const auto cells = rowCells(U"abc");
  const std::vector<RowRange> rows{{0, 3, 3}};
  input.cells = cells;
  input.rows = rows;
  input.cols = 5;
  const ParagraphLayout layout = layoutParagraph(input);
  // No rows tells the caller to draw the cells as they stand, even with two blank columns after
  // the text. The base direction is still reported.
  EXPECT_TRUE(layout.rowsByOffset.empty());
  EXPECT_EQ(layout.baseDirection, ltr);
}

TEST(VisualOrderingTests, OrderingProxies) {
  struct Case {
    std::u32string text;
    char16_t proxy;
  };
  // A cell may hold several scalars but is ordered as one UTF-16 unit, which keeps one offset per
  // cell. A letter outside the BMP becomes U+200F, a strong right-to-left mark that fits in one
  // unit; an emoji or a lone combining mark becomes a neutral dot. U+2029 becomes a space, since
  // it would otherwise end the paragraph in the middle of the row.
  const Case cases[] = {
      {U"", u' '},
      {U"\u0301", u'\u00B7'},
      {U"\u0628\u064E", u'\u0621'},
      {U"\u200D", u'\u0621'},
      {U"\u05D0", u'\u05D0'},
      {U"\U00010900", u'\u200F'},
      {U"\U0001F600", u'\u00B7'},
      {U"\u2029", u' '},
      {U"a", u'a'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.text.empty() ? 0 : c.text[0]));
    EXPECT_EQ(orderingProxy(c.text), c.proxy);
  }
}

// An offset ICU leaves out is placed after its left neighbour in a left-to-right run and
// before it in a right-to-left one.
TEST(VisualOrderingTests, OffsetsWithoutAPlaceJoinTheirNeighbours) {
  const std::int32_t mapLtr[] = {0, 2};
  // Level -1 marks offset 1, which the map lacks. It goes after offset 0, giving 0, 1, 2.
  const std::int8_t levelsLtr[] = {0, -1, 0};
  auto order = orderLine(mapLtr, levelsLtr, ltr);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->order, (std::vector<std::int32_t>{0, 1, 2}));
  const std::int32_t mapRtl[] = {2, 0};
  const std::int8_t levelsRtl[] = {1, -1, 1};
  // The base is left-to-right here too, so the side is chosen by the level of the neighbour's run
  // and not by the base: offset 1 goes before offset 0, giving 2, 1, 0.
  order = orderLine(mapRtl, levelsRtl, ltr);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->order, (std::vector<std::int32_t>{2, 1, 0}));
  EXPECT_EQ(order->rtl, (std::vector<bool>{true, true, true}));
}

TEST(VisualOrderingTests, ExplicitRowIsTheMirrorImage) {
  const auto cells = rowCells(U"a(c");
  // No bidi rules apply to an explicit row: even Latin letters are reversed, the two unused
  // columns come first and the parenthesis is swapped for its mirror image.
  const BidiRowLayout layout = mirroredRowLayout(cells, 3, 5, false, 9);
  EXPECT_EQ(layout.visualToLogicalCol, (std::vector<std::int32_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(visualText(layout, cells), U"..c)a");
  EXPECT_EQ(layout.baseDirection, rtl);
  EXPECT_EQ(layout.paragraphRevision, 9u);
}

TEST(VisualOrderingTests, RandomMixedRowsKeepConsistentMaps) {
  // Mixes letters of both directions, joining Arabic with a mark, wide characters, and embedding
  // and isolate controls that may stay unclosed or close nothing.
  const char32_t alphabet[] = {U'a',      U' ',      U'1',      U'(',      U'\u05D0',    U'\u05D1',
                               U'\u0628', U'\u0644', U'\u0627', U'\u064E', U'\u4E2D',    U'\u202B',
                               U'\u202C', U'\u2067', U'\u200F', U'\u250C', U'\U0001F600'};
  // The fixed seed gives the same sequence on each run, so the round number in a failure is enough
  // to find the row again.
  std::mt19937 random(2024);
  for (int round = 0; round < 300; ++round) {
    const int cols = 1 + static_cast<int>(random() % 24);
    std::u32string text;
    int used = 0;
    while (true) {
      const char32_t c = alphabet[random() % std::size(alphabet)];
      // Stops when the next character does not fit or, one time in eight, early, so rows with
      // trailing blanks and fully empty rows occur as well.
      if (used + test::columnsOf(c) > cols || random() % 8 == 0) break;
      text.push_back(c);
      used += test::columnsOf(c);
    }
    const bool autodetect = random() % 2;
    const auto fallback = random() % 2 ? rtl : ltr;
    const OneRow row = layOut(text, cols, autodetect, fallback, random() % 2);
    SCOPED_TRACE(round);
    // A left-to-right paragraph with nothing to reorder has no maps to check.
    if (row.layout.rowsByOffset.empty()) continue;
    ASSERT_TRUE(row.layout.rowsByOffset[0]);
    EXPECT_TRUE(test::mapsAreConsistent(*row.layout.rowsByOffset[0], cols));
  }
}

} // namespace
} // namespace vantrel::TerminalBidi
