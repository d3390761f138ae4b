// The print path's cluster rules, checked through a small model of a line of cells that applies
// them scalar by scalar the way the print path does.
#include "Vantrel/core/unicode/ClusterDecision.hpp"
#include "Vantrel/core/unicode/UnicodeUtil.hpp"

#include <array>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace vantrel::UnicodeUtil {
namespace {

// Checks the cluster rules in two ways: layout replays a whole text into cells, and the later
// tables call clusterDecision, joinCheck and joinedWidth directly. In layout a printable scalar
// gets a width, then a decision from clusterDecision; a join must also pass joinCheck, and
// whatever stays in the cell goes through joinedWidth, which settles the cell's width. The growing
// vector of cells is the state, because the last scalar of the last cell is the "previous" of the
// next step. Cells compare by value, so expected lines can be written as plain lists.
struct Cell {
  std::u32string scalars;
  bool wide = false;
  bool operator==(const Cell&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Cell;
// otherwise a failure would show raw bytes. An e with an acute prints as "{ U+65 U+301 narrow}".
void PrintTo(const Cell& cell, std::ostream* os) {
  *os << "{";
  for (char32_t s : cell.scalars)
    *os << " U+" << std::hex << std::uppercase << static_cast<unsigned>(s);
  *os << (cell.wide ? " wide}" : " narrow}");
}

// Feeds scalars into cells with unlimited room. `narrowRegionalIndicators` mirrors the option
// that prints a lone regional indicator in one column.
std::vector<Cell> layout(std::u32string_view text, bool narrowRegionalIndicators) {
  std::vector<Cell> cells;
  // Stays false for a whole layout, since the model has no cursor movement.
  // CursorMovementKeepsPositiveWidthApart covers the true side.
  bool cursorStartsNewGrapheme = false;
  for (char32_t u : text) {
    const std::uint8_t c = widthClass(u);
    // Skipping here leaves the cells untouched, so a mark after a BEL still sees the letter before
    // it: e, U+0007, U+0301 ends as one cell.
    if (c == widthClassNotPrintable) continue;
    // A class is the column count plus one, so class 2 gives w = 1 and class 3 gives w = 2.
    int w = c - 1;
    if (narrowRegionalIndicators && c == widthClassWide && isRegionalIndicator(u)) w = 1;
    // Zero stands for "no previous cell", and clusterDecision answers newCell to it. That keeps
    // the later cells.back() calls away from an empty vector.
    const char32_t previous = cells.empty() ? 0 : cells.back().scalars.back();
    ClusterDecision d = clusterDecision(u, w, previous, cursorStartsNewGrapheme);
    if (w != 0) cursorStartsNewGrapheme = false;
    // clusterDecision sees a single previous scalar, so it cannot tell a second regional indicator
    // from a third. joinCheck gets the whole cell and can refuse; extend needs no such second
    // look.
    if (d == ClusterDecision::join && !joinCheck(cells.back().scalars, u))
      d = ClusterDecision::newCell;
    if (d == ClusterDecision::newCell) {
      // A zero-width scalar cannot open a cell, so a lone U+0301 leaves no trace.
      if (w != 0) cells.push_back({std::u32string(1, u), w == 2});
      continue;
    }
    Cell& cell = cells.back();
    // The width is judged before the scalar is appended, so the base passed in is the scalar just
    // before it, not the scalar itself.
    switch (joinedWidth(u, w, cell.wide, cell.scalars.back())) {
    // The scalar is not stored either, so the next one still sees the old base: A with VS16
    // remains a cell holding just A.
    case JoinedWidth::discard:
      continue;
    case JoinedWidth::keepWide:
    case JoinedWidth::widen:
      cell.wide = true;
      break;
    // narrowWide takes a column back: the watch U+231A opens a wide cell and VS15 makes it narrow.
    case JoinedWidth::keepNarrow:
    case JoinedWidth::narrowWide:
      cell.wide = false;
      break;
    }
    cell.scalars.push_back(u);
  }
  return cells;
}

struct LayoutCase {
  const char* why;
  std::u32string text;
  std::vector<Cell> cells;
  // Defaulted so that just the rows about narrow indicators need to name it.
  bool narrowRegionalIndicators = false;
};

const std::u32string man = U"\U0001F468";
const std::u32string woman = U"\U0001F469";
const std::u32string girl = U"\U0001F467";
const std::u32string flagD = U"\U0001F1E9";
const std::u32string flagE = U"\U0001F1EA";

// Whole vectors are compared, so a lost mark, an extra cell or a wrong width each fails. For KA,
// virama, SSA: KA opens a narrow cell (w = 1), the virama (w = 0) keeps it narrow, and SSA (w = 1)
// joins after the linker and widens it.
TEST(ClusterDecision, PrintedSequencesFormTheExpectedCells) {
  const std::vector<LayoutCase> cases{
      {"combining acute joins its letter", U"e\u0301", {{U"e\u0301", false}}},
      {"a mark with nothing before it is dropped", U"\u0301", {}},
      {"VS16 widens a text-default emoji", U"\u2764\uFE0F", {{U"\u2764\uFE0F", true}}},
      {"VS15 narrows an emoji-default emoji", U"\u231A\uFE0E", {{U"\u231A\uFE0E", false}}},
      {"VS16 after a letter is discarded", U"A\uFE0F", {{U"A", false}}},
      {"VS15 after an ideograph is discarded", U"\u4E00\uFE0E", {{U"\u4E00", true}}},
      {"two regional indicators make a flag", flagD + flagE, {{flagD + flagE, true}}},
      {"a third regional indicator starts a cell",
       flagD + flagE + flagD,
       {{flagD + flagE, true}, {flagD, true}}},
      {"a narrow lone regional indicator", flagD, {{flagD, false}}, true},
      {"a narrow flag pair is wide", flagD + flagE, {{flagD + flagE, true}}, true},
      {"a skin tone joins its modifier base",
       U"\U0001F44D\U0001F3FD",
       {{U"\U0001F44D\U0001F3FD", true}}},
      {"a skin tone after a letter stands alone",
       U"A\U0001F3FD",
       {{U"A", false}, {U"\U0001F3FD", true}}},
      {"ZWJ family is one wide cell",
       man + U"\u200D" + woman + U"\u200D" + girl,
       {{man + U"\u200D" + woman + U"\u200D" + girl, true}}},
      {"a letter after ZWJ keeps its own cell",
       man + U"\u200D\u00E9",
       {{man + U"\u200D", true}, {U"\u00E9", false}}},
      {"KA and vowel sign AA widen", U"\u0915\u093E", {{U"\u0915\u093E", true}}},
      {"KA virama SSA is one wide conjunct",
       U"\u0915\u094D\u0937",
       {{U"\u0915\u094D\u0937", true}}},
      {"KA virama stays narrow", U"\u0915\u094D", {{U"\u0915\u094D", false}}},
      {"Khmer KA coeng KA is one wide conjunct",
       U"\u1780\u17D2\u1780",
       {{U"\u1780\u17D2\u1780", true}}},
      {"two consonants without a linker",
       U"\u0915\u0937",
       {{U"\u0915", false}, {U"\u0937", false}}},
      {"Hangul L V T is one wide cell", U"\u1100\u1161\u11A8", {{U"\u1100\u1161\u11A8", true}}},
      {"Hangul LV then L starts a cell", U"\uAC00\u1100", {{U"\uAC00", true}, {U"\u1100", true}}},
      {"controls are not printed and break clusters", U"e\u0007\u0301", {{U"e\u0301", false}}},
      {"Prepend joins what follows; both take a column",
       U"\u0600\u0661",
       {{U"\u0600\u0661", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(layout(c.text, c.narrowRegionalIndicators), c.cells);
  }
}

TEST(ClusterDecision, CursorMovementKeepsPositiveWidthApart) {
  using D = ClusterDecision;
  // After CR then CUF the previous cell is still there, but only zero-width scalars join it.
  EXPECT_EQ(clusterDecision(0x0301, 0, U'e', true), D::extend);
  // Both pairs return below with the flag false, so the flag alone accounts for the different
  // answers.
  EXPECT_EQ(clusterDecision(0x1F3FB, 2, 0x1F44D, true), D::newCell);
  EXPECT_EQ(clusterDecision(0x1F1EA, 2, 0x1F1E9, true), D::newCell);
  EXPECT_EQ(clusterDecision(0x1F3FB, 2, 0x1F44D, false), D::extend);
  EXPECT_EQ(clusterDecision(0x1F1EA, 2, 0x1F1E9, false), D::join);
}

// A join here is provisional: SSA after a virama gives join, yet joinCheck refuses it when the
// cell holds nothing but the virama.
TEST(ClusterDecision, DecisionRules) {
  using D = ClusterDecision;
  struct Case {
    const char* why;
    char32_t scalar;
    char32_t previous;
    D decision;
  };
  const std::array cases{
      Case{"no previous cell", 0x0301, 0, D::newCell},
      Case{"after a control", 0x0301, 0x000A, D::newCell},
      Case{"a control itself", 0x0085, U'e', D::newCell},
      Case{"after Prepend", U'x', 0x0600, D::extend},
      Case{"spacing mark", 0x0903, 0x0915, D::extend},
      Case{"Hangul V after LVT breaks", 0x1161, 0xAC01, D::newCell},
      Case{"Hangul T after LV", 0x11A8, 0xAC00, D::extend},
      Case{"after ZWJ", 0x1F469, 0x200D, D::join},
      Case{"regional indicator after a letter", 0x1F1E6, U'a', D::newCell},
      Case{"consonant after linker", 0x0937, 0x094D, D::join},
      Case{"consonant after a plain letter", 0x0937, U'a', D::newCell},
      Case{"other zero-width after a letter", 0x200B, U'a', D::newCell},
      Case{"wide after wide", 0x4E00, 0x4E00, D::newCell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The width comes from the real tables, so the row for U+0085 passes -1.
    EXPECT_EQ(clusterDecision(c.scalar, width(c.scalar), c.previous, false), c.decision);
  }
}

TEST(ClusterDecision, JoinCheckFallbacksForIndicScripts) {
  // A linker still joins a cell that already holds more than one cluster.
  EXPECT_TRUE(joinCheck(U"\u0915\u0020", 0x094D));
  EXPECT_FALSE(joinCheck(U"a\u0020", U'b'));
  // A consonant joins a cell ending in linker and extenders, whatever came before.
  EXPECT_TRUE(joinCheck(U"\u0915\u094D\u093C", 0x0937));
  // Each refusal lacks one part of a conjunct: the linker, a consonant as base, and finally any
  // base at all.
  EXPECT_FALSE(joinCheck(U"\u0915\u093C", 0x0937));
  EXPECT_FALSE(joinCheck(U"a\u094D", 0x0937));
  EXPECT_FALSE(joinCheck(U"\u094D", 0x0937));
}

TEST(ClusterDecision, JoinedWidthRules) {
  using J = JoinedWidth;
  struct Case {
    const char* why;
    char32_t scalar;
    bool previousIsWide;
    char32_t base;
    J result;
  };
  // Widening does not depend on the scalar's own width alone: U+093E and the virama U+094D are
  // both zero width, but the first widens KA and the second does not.
  const std::array cases{
      Case{"VS16 on a narrow emoji base", 0xFE0F, false, 0x2764, J::widen},
      Case{"VS16 on a wide emoji base", 0xFE0F, true, 0x231A, J::keepWide},
      Case{"VS15 on a wide emoji base", 0xFE0E, true, 0x231A, J::narrowWide},
      Case{"VS15 on a narrow emoji base", 0xFE0E, false, 0x2764, J::keepNarrow},
      Case{"VS16 without a base", 0xFE0F, false, 0, J::discard},
      Case{"VS16 on a surrogate", 0xFE0F, false, 0xD800, J::discard},
      Case{"VS16 on a letter", 0xFE0F, false, U'A', J::discard},
      Case{"mark on a wide cell", 0x0301, true, 0x4E00, J::keepWide},
      Case{"mark on a narrow cell", 0x0301, false, U'e', J::keepNarrow},
      Case{"spacing mark widens", 0x093E, false, 0x0915, J::widen},
      Case{"virama keeps one column", 0x094D, false, 0x0915, J::keepNarrow},
      Case{"joined scalar of positive width widens", 0x0937, false, 0x094D, J::widen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(joinedWidth(c.scalar, width(c.scalar), c.previousIsWide, c.base), c.result);
  }
}

} // namespace
} // namespace vantrel::UnicodeUtil
