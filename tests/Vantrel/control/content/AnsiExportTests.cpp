// The ANSI export of hand-built snapshots against the exact text expected, and the width and
// cluster tests that choose how a piece is placed.
#include "Vantrel/control/content/TerminalExportPiece.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// Builds small snapshots by hand and compares their ANSI export with the exact bytes expected. The
// helpers make cells, pad rows and fill in the snapshot fields that do not matter here. The tests
// then go from the colour set-up through whole rows to the export pieces, and end with the two
// text predicates about cell width and cluster joining. This string needs the counted constructor,
// because a plain "\0" literal would give an empty string.
const std::string nul(1, '\0');

Attribute withStyle(std::uint8_t style) {
  Attribute a;
  a.style.insert(style);
  return a;
}
Attribute withBackground(std::uint8_t index) {
  Attribute a;
  a.bg = Attribute::Color::ansi256(index);
  return a;
}
Attribute withForeground(std::uint8_t index) {
  Attribute a;
  a.fg = Attribute::Color::ansi256(index);
  return a;
}

TerminalCellSnapshot cell(std::string text, std::int64_t width = 1, Attribute attribute = {}) {
  return {std::move(text), width, attribute};
}
// An empty cell holds one NUL and still takes one column, which sets it apart from a cell holding
// a space.
TerminalCellSnapshot empty(Attribute attribute = {}) {
  return cell(nul, 1, attribute);
}
// The second column of a wide character: a NUL of width 0, placed right after the cell of width 2.
TerminalCellSnapshot rightHalf() {
  return cell(nul, 0);
}

// A row of `cols` cells: the given ones, then empty cells.
TerminalContentRowSnapshot row(std::vector<TerminalCellSnapshot> cells, std::int64_t cols,
                               bool isWrapped = false) {
  while (static_cast<std::int64_t>(cells.size()) < cols) cells.push_back(empty());
  // The flag marks the row that continues the one before it, so a soft-wrap case sets it on the
  // second row and not on the first.
  return TerminalContentRowSnapshot(0, std::move(cells), isWrapped);
}

// Only the columns, rows, palette and default colours vary; the height stays 5 however many rows
// are passed. By default there are no colours, so no colour set-up is exported.
TerminalContentSnapshot snapshot(std::int64_t cols, std::vector<TerminalContentRowSnapshot> rows,
                                 std::vector<Color> palette = {},
                                 std::optional<Color> fg = std::nullopt,
                                 std::optional<Color> bg = std::nullopt) {
  TerminalInputStateSnapshot input;
  input.dimensions = {cols, 5};
  return TerminalContentSnapshot(input, Terminal::BufferKind::normal, std::nullopt, {}, 0,
                                 std::move(rows), 0, 0, std::move(palette), fg, bg);
}

// Every expected export begins with this attribute reset and return to column 1, after the colour
// set-up if there is one.
const std::string start = "\x1b[0m\r";
const std::string wideChar = "\xe4\xb8\xad";
// Two regional indicators printed one after the other join into one flag, which the export has to
// prevent when they sit in separate cells.
const std::string regionalA = "\xf0\x9f\x87\xa6";
const std::string regionalB = "\xf0\x9f\x87\xa7";

TEST(AnsiRepresentation, EmptySnapshotIsColourSetUpAndReset) {
  EXPECT_EQ(snapshot(10, {}).ansiRepresentation(), start);
  EXPECT_EQ(
      snapshot(10, {}, {}, Color(0xffff, 0, 0x1234), Color(0, 0, 0xabcd)).ansiRepresentation(),
      "\x1b]10;rgb:ffff/0000/1234\x07\x1b]11;rgb:0000/0000/abcd\x07" + start);
}

TEST(ColorSetupSequences, OnlyAFull256EntryPaletteIsWritten) {
  EXPECT_EQ(snapshot(10, {}, std::vector<Color>(16, Color(1, 2, 3))).colorSetupSequences(), "");
  std::vector<Color> palette(256);
  // The red part equals the index, so a swapped or missing entry can be seen. The 8-bit value is
  // widened to 16 bits, and 255 becomes ffff.
  for (std::size_t i = 0; i < palette.size(); ++i)
    palette[i] = Color::fromRgb8(static_cast<std::uint16_t>(i), 0, 0);
  const std::string text = snapshot(10, {}, palette).colorSetupSequences();
  std::size_t count = 0;
  for (std::size_t at = text.find("\x1b]4;"); at != std::string::npos;
       at = text.find("\x1b]4;", at + 1))
    ++count;
  EXPECT_EQ(count, 256u);
  // Searching backwards from position 0 can only match at the very start, so this checks that
  // entry 0 comes first.
  EXPECT_EQ(text.rfind("\x1b]4;0;rgb:0000/0000/0000\x07", 0), 0u);
  EXPECT_NE(text.find("\x1b]4;255;rgb:ffff/0000/0000\x07"), std::string::npos);
}

struct ExportCase {
  const char* name;
  std::int64_t cols;
  std::vector<TerminalContentRowSnapshot> rows;
  // The test puts the common start in front, so cases list only what follows it.
  std::string expected; // after the leading reset
};

// A cluster whose width terminals may disagree on is written in the last column with autowrap off,
// then pulled left by deleting cells. For column 2 of 6 that is 6 - 2 = 4 deletions. If the last
// column also needs pushing, a cluster meant for column 5 is first parked: two deletions bring it
// from 6 to 4, the last cell's text is written at 5, and one insertion at 4 moves both right into
// 5 and 6.
TEST(AnsiRepresentation, RowsAsTextCursorMovementAndErases) {
  // Erasing does not move the cursor, so a coloured run needs both 2X and 2C. For a soft wrap, the
  // row "ab" is followed by a jump to column 4 and a wide ideographic space. That space needs two
  // columns, so it wraps to the next row and leaves a real wrap behind. The return and 2X then
  // remove it before "c" is written. The default attribute is selected before a line break, so the
  // next row starts without the old colours.
  const std::vector<ExportCase> cases{
      {"plain text then empty cells, another row follows",
       6,
       {row({cell("a"), cell("b")}, 6), row({cell("c")}, 6)},
       "ab\r\nc"},
      {"plain empty cells between words",
       6,
       {row({cell("a"), empty(), empty(), cell("b")}, 6)},
       "a\x1b[2Cb"},
      {"coloured empty cells are erased in their background",
       6,
       {row({cell("a"), empty(withBackground(1)), empty(withBackground(1)), cell("b")}, 6)},
       "a\x1b[0;41m\x1b[2X\x1b[2C\x1b[0mb"},
      {"only the background of a coloured blank counts",
       6,
       {row({empty(withBackground(1)), cell(nul, 1,
                                            [] {
                                              // Bold and foreground cannot be seen on a blank, so
                                              // this cell joins the run of the plain coloured one
                                              // before it and a single 2X covers both.
                                              Attribute a = withBackground(1);
                                              a.style.insert(CharacterStyle::bold);
                                              a.fg = Attribute::Color::ansi256(2);
                                              return a;
                                            }())},
            6)},
       "\x1b[0;41m\x1b[2X\x1b[2C\x1b[0m"},
      {"underlined empty cells are spaces and are not trimmed",
       6,
       {row({cell("a"), empty(withStyle(CharacterStyle::underline)),
             empty(withStyle(CharacterStyle::underline))},
            6)},
       "a\x1b[0;4m  \x1b[0m"},
      {"inverse blanks keep their foreground",
       4,
       {row({empty([] {
              // Inverse shows the foreground as the cell's background, so here colour 2 is visible
              // and must be kept. The cell is written as a space.
              Attribute a = withStyle(CharacterStyle::inverse);
              a.fg = Attribute::Color::ansi256(2);
              return a;
            }())},
            4)},
       "\x1b[0;7;32m \x1b[0m"},
      {"a soft-wrapped next row: full width, then a real wrap",
       4,
       {row({cell("a"), cell("b")}, 4), row({cell("c")}, 4, true)},
       "ab\x1b[4G\xe3\x80\x80\r\x1b[2Xc"},
      {"a wide character in the last two columns is written in place",
       4,
       {row({cell("a"), cell("b"), cell(wideChar, 2), rightHalf()}, 4)},
       "ab" + wideChar},
      {"a wide character that would start in the last column is a blank run",
       4,
       {row({cell("a"), cell("b"), cell("c"), cell(wideChar, 2)}, 4)},
       "abc\x1b[1X\x1b[1C"},
      {"a letter with a combining mark is written in place",
       4,
       {row({cell("e\xcc\x81"), cell("x")}, 4)},
       "e\xcc\x81x"},
      {"a spacing-mark cluster is written at the last column and shifted into place",
       6,
       {row({cell("x"), cell("a\xe0\xa4\x83"), empty(), cell("y")}, 6)},
       "\x1b[6G\x1b[?7la\xe0\xa4\x83\x1b[?7h\x1b[2G\x1b[4P\rx\x1b[2Cy"},
      {"an emoji with VS16 in one column, from the last column",
       4,
       {row({cell("\xe2\x9d\xa4\xef\xb8\x8f")}, 4)},
       "\x1b[4G\x1b[?7l\xe2\x9d\xa4\xef\xb8\x8f\x1b[?7h\x1b[1G\x1b[3P"},
      {"a width-sensitive cluster already in the last column is not shifted",
       4,
       {row({empty(), empty(), empty(), cell("a\xe0\xa4\x83")}, 4)},
       "\x1b[4G\x1b[?7la\xe0\xa4\x83\x1b[?7h"},
      {"a narrow cell of a wide character in the last column is pushed from the column before",
       4,
       {row({cell("a"), empty(), empty(), cell("\xe2\x8c\x9a\xef\xb8\x8e")}, 4)},
       "\x1b[3G\xe2\x8c\x9a\xef\xb8\x8e\x1b[3G\x1b[@\ra"},
      {"a shifted cluster in the second-to-last column is parked while the last column is pushed",
       6,
       {row({cell("x"), empty(), empty(), empty(), cell("a\xe0\xa4\x83"),
             cell("\xe2\x8c\x9a\xef\xb8\x8e")},
            6)},
       "\x1b[6G\x1b[?7la\xe0\xa4\x83\x1b[?7h\x1b[4G\x1b[2P"
       "\x1b[5G\xe2\x8c\x9a\xef\xb8\x8e\x1b[4G\x1b[@\rx"},
      {"a cell continuing the cluster before it is positioned explicitly",
       6,
       {row({cell(regionalA, 2), rightHalf(), cell(regionalB, 2), rightHalf()}, 6)},
       regionalA + "\x1b[3G" + regionalB},
      {"an attribute is selected once and reset at the end",
       6,
       {row({cell("r", 1, withForeground(1)), cell("r", 1, withForeground(1))}, 6)},
       "\x1b[0;31mrr\x1b[0m"},
      {"the default attribute is selected before the next row",
       6,
       {row({cell("r", 1, withForeground(1))}, 6), row({cell("b")}, 6)},
       "\x1b[0;31mr\x1b[0m\r\nb"},
      {"an empty row between rows",
       6,
       {row({cell("a")}, 6), row({}, 6), row({cell("b")}, 6)},
       "a\r\n\r\nb"},
  };
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snapshot(c.cols, c.rows).ansiRepresentation(), start + c.expected);
  }
}

TEST(TerminalExportPiece, RowsWithoutVisibleCellsGiveNoPieces) {
  // Bold alone does not make a blank visible, so the middle cell counts as plain and the whole row
  // can be dropped.
  const std::vector<TerminalCellSnapshot> blanks{empty(), empty(withStyle(CharacterStyle::bold)),
                                                 empty()};
  EXPECT_TRUE(TerminalExportPiece::pieces(blanks, 3, false).empty());
  EXPECT_TRUE(TerminalExportPiece::pieces({}, 3, false).empty());
  // With a soft-wrapped next row nothing is trimmed, but plain blanks still need no piece.
  EXPECT_TRUE(TerminalExportPiece::pieces(blanks, 3, true).empty());
}

struct TailCase {
  const char* name;
  std::string text;
  bool expected;
};

TEST(HasWidthSensitiveTail, ScalarsAfterTheFirstThatMayWidenACell) {
  // The first scalar is not judged, so a single letter gives false. VS16 counts only after a base
  // that has an emoji form: the digit 1 qualifies and the letter a does not. A joiner alone adds
  // nothing, but the second emoji of a joined sequence does.
  const std::vector<TailCase> cases{
      {"a single letter", "a", false},
      {"a combining mark", "e\xcc\x81", false},
      {"a spacing mark", "a\xe0\xa4\x83", true},
      {"VS16 after an emoji base", "\xe2\x9d\xa4\xef\xb8\x8f", true},
      {"VS16 after a keycap digit base", "1\xef\xb8\x8f", true},
      {"VS16 after a letter", "a\xef\xb8\x8f", false},
      {"VS15", "\xe2\x9d\xa4\xef\xb8\x8e", false},
      {"printable ASCII", "ab", true},
      {"a wide character", "a" + wideChar, true},
      {"an Indic linker (virama)", "\xe0\xa4\x95\xe0\xa5\x8d", false},
      {"a zero-width joiner alone", "a\xe2\x80\x8d", false},
      {"an emoji ZWJ sequence", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", true},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasWidthSensitiveTail(c.text), c.expected);
  }
}

// One step of printing: the text already in the cell and the scalar that arrives next.
struct JoinCase {
  const char* name;
  std::string lastCell;
  char32_t scalar;
  bool expected;
};

TEST(JoinsPreviousCluster, PairwiseRulesOfThePrintPath) {
  // Regional indicators join by parity. After one of them the next completes a pair, but after two
  // the third starts a new cluster. The skin tone depends on its base in the same way: it joins
  // the thumb, not the letter.
  const std::vector<JoinCase> cases{
      {"a combining mark", "a", 0x0301, true},
      {"two letters", "a", U'b', false},
      {"the second regional indicator of a pair", regionalA, 0x1F1E7, true},
      {"a third regional indicator", regionalA + regionalB, 0x1F1E8, false},
      {"anything after a zero-width joiner", "\xf0\x9f\x91\xa8\xe2\x80\x8d", 0x1F469, true},
      {"a skin tone after a modifier base", "\xf0\x9f\x91\x8d", 0x1F3FD, true},
      {"a skin tone after a letter", "a", 0x1F3FD, false},
      {"a Hangul vowel after a leading consonant", "\xe1\x84\x80", 0x1161, true},
      {"a spacing mark", "\xe0\xa4\x95", 0x0903, true},
      {"a mark after a space", " ", 0x0301, true},
      {"a letter after a space", " ", U'x', false},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joinsPreviousCluster(c.lastCell, c.scalar), c.expected);
  }
}

} // namespace
} // namespace vantrel
