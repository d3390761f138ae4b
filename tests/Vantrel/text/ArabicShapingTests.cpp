/*
 * Tests Arabic shaping at two levels: the display strings that shapeArabic returns for short rows
 * of cells, and the tables behind them against Unicode data files. The shaping tests build their
 * input with cellsOf and mostly compare through shaped, which makes untouched cells visible. The
 * table tests parse semicolon-separated records into a lookup and hold joiningType,
 * presentationForms and lamAlefLigatures against it. They need the data files under
 * PELLMOOR_TEST_DATA_DIR, which must be defined at compile time.
 */
#include "Vantrel/text/ArabicShaping.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

namespace vantrel::TerminalBidi {
namespace {

// Gives each scalar a cell of its own on row 0, marks and joiners included. A test that wants a
// mark inside its letter's cell, or a second row, edits the cells afterwards.
std::vector<Cell> cellsOf(std::u32string_view text) {
  std::vector<Cell> cells;
  for (char32_t c : text) {
    // The size is read before the push, so it equals the index of the new cell and serves as its
    // column.
    cells.push_back(Cell{0, static_cast<std::int32_t>(cells.size()), 1, std::u32string(1, c)});
  }
  return cells;
}

// Each cell's display, "-" where the cell keeps its own text.
std::vector<std::u32string> shaped(std::u32string_view text) {
  std::vector<std::u32string> out;
  for (auto& display : shapeArabic(cellsOf(text))) out.push_back(display.empty() ? U"-" : display);
  return out;
}

TEST(ArabicShapingTests, ContextualFormsAndLigatures) {
  struct Case {
    const char* name;
    std::u32string text;
    std::vector<std::u32string> expected;
  };
  // Joining depends on both neighbours. In beh alef beh the alef joins only to the letter before
  // it, so the first beh is initial, the alef final and the last beh isolated. A lam alef ligature
  // sits in the lam's cell and leaves a space in the alef's, so the number of displays still
  // equals the number of cells.
  const Case cases[] = {
      {"lone beh", U"\u0628", {U"\uFE8F"}},
      {"beh beh beh: initial medial final",
       U"\u0628\u0628\u0628",
       {U"\uFE91", U"\uFE92", U"\uFE90"}},
      {"alef after beh is final, beh after alef starts again",
       U"\u0628\u0627\u0628",
       {U"\uFE91", U"\uFE8E", U"\uFE8F"}},
      {"alef at the start is isolated", U"\u0627\u0628", {U"\uFE8D", U"\uFE8F"}},
      {"lam alef", U"\u0644\u0627", {U"\uFEFB", U" "}},
      {"lam alef after beh is final", U"\u0628\u0644\u0627", {U"\uFE91", U"\uFEFC", U" "}},
      {"lam mark alef forms no ligature", U"\u0644\u064E\u0627", {U"\uFEDF", U"-", U"\uFE8E"}},
      {"a mark between letters is transparent",
       U"\u0628\u064E\u0628",
       {U"\uFE91", U"-", U"\uFE90"}},
      {"ZWNJ stops joining", U"\u0628\u200C\u0628", {U"\uFE8F", U"-", U"\uFE8F"}},
      {"ZWJ joins both sides", U"\u0628\u200D\u0628", {U"\uFE91", U"-", U"\uFE90"}},
      {"tatweel joins both sides", U"\u0628\u0640\u0628", {U"\uFE91", U"-", U"\uFE90"}},
      {"hamza alone", U"\u0621", {U"\uFE80"}},
      {"latin is untouched", U"ab", {U"-", U"-"}},
      {"keheh and farsi yeh", U"\u06A9\u06CC", {U"\uFB90", U"\uFBFD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shaped(c.text), c.expected);
  }
}

TEST(ArabicShapingTests, MarksInTheSameCellStayWithTheShapedLetter) {
  std::vector<Cell> cells = cellsOf(U"\u0628\u0628");
  // Overwrites the text that cellsOf made, because that helper would have put the mark in a cell
  // of its own. Only the base letter is replaced by its form; the mark follows it unchanged.
  cells[0].text = U"\u0628\u064E";
  const auto displays = shapeArabic(cells);
  EXPECT_EQ(displays[0], U"\uFE91\u064E");
  EXPECT_EQ(displays[1], U"\uFE90");
}

TEST(ArabicShapingTests, JoiningCrossesWrappedRows) {
  std::vector<Cell> cells = cellsOf(U"\u0628\u0628");
  // Moves the second beh to the start of the next row. The expected forms are still initial and
  // final, so a change of row inside one list of cells does not break the joining.
  cells[1].row = 1;
  cells[1].logicalCol = 0;
  EXPECT_EQ(shapeArabic(cells), (std::vector<std::u32string>{U"\uFE91", U"\uFE90"}));
}

std::ifstream openData(const char* name) {
  std::ifstream in(std::string(PELLMOOR_TEST_DATA_DIR) + "/unicode/" + name);
  // A fatal assertion needs a function returning void, so this one only records the failure and
  // the caller goes on with a stream that yields no lines.
  EXPECT_TRUE(in.good()) << name;
  return in;
}

TEST(ArabicShapingTests, JoiningTypeOfEveryScalarMatchesTheDatabase) {
  // A type letter outside this map makes at() throw, which fails the test instead of passing over
  // an unknown type.
  std::map<char, Joining> types{{'T', Joining::transparent},
                                {'C', Joining::causing},
                                {'R', Joining::right},
                                {'L', Joining::left},
                                {'D', Joining::dual}};
  // One entry for each code point up to 0x10FFFF. Those that the data file does not list stay
  // non-joining.
  std::vector<Joining> expected(0x110000, Joining::none);
  std::ifstream in = openData("DerivedJoiningType.txt");
  std::string line;
  int records = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto semi = line.find(';');
    const auto dots = line.find("..");
    // A single code point has no dots, so find returns npos and min picks the semicolon. Dots
    // behind the semicolon belong to a remark and are passed over in the same way. For
    // "0610..061A;T" this gives 0x610 here and 0x61A below.
    const std::uint32_t first = std::stoul(line.substr(0, std::min(semi, dots)), nullptr, 16);
    const std::uint32_t last =
        dots < semi ? std::stoul(line.substr(dots + 2, semi - dots - 2), nullptr, 16) : first;
    for (std::uint32_t c = first; c <= last; ++c) expected[c] = types.at(line[semi + 1]);
    ++records;
  }
  ASSERT_GT(records, 100);
  int mismatches = 0;
  for (std::uint32_t c = 0; c < 0x110000; ++c) {
    // The counter rises only on a mismatch, as the second operand is skipped otherwise. The first
    // nine are printed and the rest only counted, which keeps a badly outdated table from flooding
    // the log.
    if (joiningType(c) != expected[c] && ++mismatches < 10)
      ADD_FAILURE() << std::hex << "U+" << c << ": " << int(joiningType(c)) << " expected "
                    << int(expected[c]);
  }
  EXPECT_EQ(mismatches, 0);
}

// The layout's tables are of the same Unicode version as the width and grapheme tables (17.0):
// these characters are new in it, and a table of an earlier version leaves them non-joining.
TEST(ArabicShapingTests, JoiningTypesKnowTheCharactersOfTheHouseVersion) {
  EXPECT_EQ(joiningType(0x088F), Joining::dual);
  EXPECT_EQ(joiningType(0x10EC6), Joining::dual);
  EXPECT_EQ(joiningType(0x1ACF), Joining::transparent);
}

TEST(ArabicShapingTests, PresentationFormsAreTheDatabaseDecompositions) {
  // form -> (tag, base) from UnicodeData.
  std::map<std::uint32_t, std::pair<std::string, std::string>> decompositions;
  std::ifstream in = openData("ArabicPresentationForms.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream fields(line);
    std::string form, tag, base;
    std::getline(fields, form, ';');
    std::getline(fields, tag, ';');
    // Without a delimiter this takes the rest of the line, so a ligature's base keeps both code
    // points, as in "0644 0627".
    std::getline(fields, base);
    decompositions[std::stoul(form, nullptr, 16)] = {tag, base};
  }
  auto check = [&](std::uint32_t form, const char* tag, const std::string& base) {
    auto it = decompositions.find(form);
    // This fatal assertion leaves only the lambda, so the loops below go on to the next form. It
    // must precede the lines that dereference the iterator.
    ASSERT_NE(it, decompositions.end()) << std::hex << form;
    EXPECT_EQ(it->second.second, base) << std::hex << form;
    // Hamza has no final form and keeps its isolated one.
    if (std::string(tag) != "final" || it->second.first != "isolated") {
      EXPECT_EQ(it->second.first, tag) << std::hex << form;
    }
  };
  auto hex4 = [](std::uint32_t c) {
    char buffer[16];
    // Pads to four upper-case digits, since bases are compared as text with the file: 0x627
    // becomes "0627".
    std::snprintf(buffer, sizeof buffer, "%04X", c);
    return std::string(buffer);
  };
  ASSERT_EQ(presentationForms.size(), 76u);
  for (const PresentationForms& f : presentationForms) {
    SCOPED_TRACE(hex4(f.base));
    const std::string base = hex4(f.base);
    check(f.isolated, "isolated", base);
    check(f.finalForm, "final", base);
    // Zero means that the letter has no such form, so there is nothing to look up.
    if (f.initial) {
      check(f.initial, "initial", base);
    }
    if (f.medial) {
      check(f.medial, "medial", base);
    }
    // A right-joining letter connects only to the letter before it, so it can have neither an
    // initial nor a medial form.
    if (joiningType(f.base) == Joining::right) {
      EXPECT_EQ(f.initial | f.medial, 0u);
    }
  }
  ASSERT_EQ(lamAlefLigatures.size(), 4u);
  for (const LamAlefLigature& l : lamAlefLigatures) {
    check(l.isolated, "isolated", "0644 " + hex4(l.alef));
    check(l.finalForm, "final", "0644 " + hex4(l.alef));
  }
  const PresentationForms* heh = presentationFormsOf(0x0647);
  ASSERT_NE(heh, nullptr);
  EXPECT_EQ(heh->isolated, 0xFEE9u);
  EXPECT_EQ(heh->medial, 0xFEECu);
}

} // namespace
} // namespace vantrel::TerminalBidi
