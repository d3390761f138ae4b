// Content and input-state snapshots: regions, cells, row text, buffers and the lock check.
#include "Vantrel/control/content/ContentCapture.hpp"
#include "tests/Vantrel/control/terminal/TerminalFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using testing::TerminalFixture;

// Captures snapshots of terminals with known contents and checks the rows, cells, colours, cursor
// and input modes stored in them. Rows are numbered absolutely: lines that have left the ring
// still count, so a row keeps its number as the ring moves on. These tests go through
// contentSnapshot and inputStateSnapshot, while the death test calls the capture functions
// directly without the lock. The last tests join cells made by hand and read single ring lines
// through plainRowText.
std::vector<std::string> rowTexts(const TerminalContentSnapshot& snapshot) {
  std::vector<std::string> texts;
  for (const TerminalContentRowSnapshot& row : snapshot.rows) texts.push_back(row.text());
  return texts;
}

std::vector<std::int64_t> absoluteRows(const TerminalContentSnapshot& snapshot) {
  std::vector<std::int64_t> rows;
  for (const TerminalContentRowSnapshot& row : snapshot.rows) rows.push_back(row.absoluteRow);
  return rows;
}

// 3 screen rows, 4 scrollback rows, lines L0 ... L8 written: L0 and L1 have left the ring, so
// the ring holds absolute rows 2 ... 8 and the screen shows 6 ... 8.
struct ScrolledFixture : TerminalFixture {
  ScrolledFixture() : TerminalFixture(10, 3, 4) {
    // The break goes before each line but the first, so nothing follows L8 and the cursor stays
    // behind it in column 2. Nine lines in a ring of 3 + 4 = 7 leave two trimmed.
    for (int i = 0; i < 9; ++i) feed((i ? "\r\nL" : "L") + std::to_string(i));
  }
};

struct RegionCase {
  const char* name;
  TerminalContentRegion region;
  AbsoluteRowRange expected;
};

// History counts scrollback lines above the screen, which starts at row 6: 2 gives a start of 4,
// and 100 stops at row 2, the oldest. A range that misses the ring becomes an empty one at the
// nearer end, so {0, 1} gives {2, 2} and {20, 30} gives {9, 9}. An inverted range keeps its start
// and is empty.
TEST(CaptureContent, RegionsAreClampedToTheRing) {
  const std::array cases{
      RegionCase{"history 0 is the screen", TerminalContentRegion::history(0), {6, 9}},
      RegionCase{"history 2", TerminalContentRegion::history(2), {4, 9}},
      RegionCase{"history beyond the scrollback is everything",
                 TerminalContentRegion::history(100),
                 {2, 9}},
      RegionCase{"negative history is the screen", TerminalContentRegion::history(-3), {6, 9}},
      RegionCase{"rows scrolled out start at the oldest line",
                 TerminalContentRegion::rows({0, 4}),
                 {2, 4}},
      RegionCase{
          "rows past the end stop at the last line", TerminalContentRegion::rows({7, 100}), {7, 9}},
      RegionCase{"rows wholly above the ring", TerminalContentRegion::rows({0, 1}), {2, 2}},
      RegionCase{"rows wholly below the ring", TerminalContentRegion::rows({20, 30}), {9, 9}},
      RegionCase{"an inverted range", TerminalContentRegion::rows({5, 3}), {5, 5}},
      RegionCase{"all", TerminalContentRegion::all(), {2, 9}},
      RegionCase{"viewport", TerminalContentRegion::viewport(), {6, 9}},
  };
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScrolledFixture f;
    ASSERT_EQ(f.terminal->buffer().totalLinesTrimmed(), 2);
    const TerminalContentSnapshot snapshot =
        contentSnapshot(*f.terminal, c.region, Terminal::BufferKind::active);
    EXPECT_EQ(snapshot.capturedRange, c.expected);
    std::vector<std::string> expectedTexts;
    std::vector<std::int64_t> expectedRows;
    // Each line's text carries its absolute row number, so the expected range alone yields both
    // lists. An empty range yields two empty lists.
    for (std::int64_t row = c.expected.lowerBound; row < c.expected.upperBound; ++row) {
      expectedTexts.push_back("L" + std::to_string(row));
      expectedRows.push_back(row);
    }
    EXPECT_EQ(rowTexts(snapshot), expectedTexts);
    EXPECT_EQ(absoluteRows(snapshot), expectedRows);
    // The live top row and the cursor stay the same whatever region was asked for.
    EXPECT_EQ(snapshot.liveTopRow, 6);
    EXPECT_EQ(snapshot.cursorRow, 8);
    EXPECT_EQ(snapshot.cursorColumn, 2);
    EXPECT_EQ(snapshot.dimensions, (TerminalDimensions{10, 3}));
  }
}

TEST(CaptureContent, ViewportOfAViewScrolledBack) {
  ScrolledFixture f;
  // The display offset counts from the oldest ring line, so 1 shows absolute rows 2 + 1 = 3 to 5.
  // Scrolling the view does not move the live screen, which still starts at 6.
  f.terminal->buffer().setYDisp(1);
  const TerminalContentSnapshot snapshot =
      contentSnapshot(*f.terminal, TerminalContentRegion::viewport(), Terminal::BufferKind::active);
  EXPECT_EQ(rowTexts(snapshot), (std::vector<std::string>{"L3", "L4", "L5"}));
  EXPECT_EQ(snapshot.capturedRange, (AbsoluteRowRange{3, 6}));
  EXPECT_EQ(snapshot.liveTopRow, 6);
}

TEST(CaptureContent, CellsCarryTextWidthAndAttribute) {
  TerminalFixture f(6, 2, 10);
  // The 6 columns hold R in 0, the wide character in 1 and 2, a typed space in 3, nothing in 4,
  // which ESC[1C skips, and the accented e in 5.
  f.feed("\x1b[1;31mR\x1b[0m\xe4\xb8\xad \x1b[1Ce\xcc\x81");
  const TerminalContentSnapshot snapshot =
      contentSnapshot(*f.terminal, TerminalContentRegion::history(0), Terminal::BufferKind::active);
  ASSERT_EQ(snapshot.rows.size(), 2u);
  const std::vector<TerminalCellSnapshot>& cells = snapshot.rows[0].cells;
  ASSERT_EQ(cells.size(), 6u);
  Attribute boldRed;
  boldRed.style.insert(CharacterStyle::bold);
  boldRed.fg = Attribute::Color::ansi256(1);
  EXPECT_EQ(cells[0], (TerminalCellSnapshot{"R", 1, boldRed}));
  EXPECT_EQ(cells[1].text, "\xe4\xb8\xad");
  EXPECT_EQ(cells[1].width, 2);
  // The right half has a cell of its own with width 0, so a cell's index is its column.
  EXPECT_EQ(cells[2].width, 0);
  EXPECT_EQ(cells[3].text, " ");
  EXPECT_FALSE(cells[3].isBlank());
  // A cell never written holds a single NUL and counts as blank, unlike the typed space before it.
  // The row text shows both as spaces.
  EXPECT_EQ(cells[4].text, std::string(1, '\0'));
  EXPECT_TRUE(cells[4].isBlank());
  EXPECT_EQ(cells[5].text, "e\xcc\x81");
  EXPECT_EQ(snapshot.rows[0].text(), "R\xe4\xb8\xad  e\xcc\x81");
}

// Compares with the terminal's own values, so the test does not depend on what the default colours
// are.
TEST(CaptureContent, ColoursAndPaletteAreTheTerminals) {
  TerminalFixture f;
  const TerminalContentSnapshot snapshot =
      contentSnapshot(*f.terminal, TerminalContentRegion::viewport(), Terminal::BufferKind::active);
  EXPECT_EQ(snapshot.palette, TerminalTestAccess(*f.terminal).core().ansiColors());
  EXPECT_EQ(snapshot.foregroundColor, TerminalTestAccess(*f.terminal).core().foregroundColor());
  EXPECT_EQ(snapshot.backgroundColor, TerminalTestAccess(*f.terminal).core().backgroundColor());
}

TEST(CaptureContent, BuffersAreChosenByKind) {
  TerminalFixture f(10, 3, 10);
  f.feed("main\x1b[?1049h\x1b[Halt");
  const auto take = [&](Terminal::BufferKind kind) {
    return contentSnapshot(*f.terminal, TerminalContentRegion::viewport(), kind);
  };
  const TerminalContentSnapshot active = take(Terminal::BufferKind::active);
  // The snapshot names the buffer that was in fact read, here alt, and not the active kind that
  // was asked for.
  EXPECT_EQ(active.bufferKind, Terminal::BufferKind::alt);
  EXPECT_EQ(rowTexts(active)[0], "alt");
  EXPECT_TRUE(active.inputState.isAlternateBuffer);
  const TerminalContentSnapshot normal = take(Terminal::BufferKind::normal);
  EXPECT_EQ(normal.bufferKind, Terminal::BufferKind::normal);
  EXPECT_EQ(rowTexts(normal)[0], "main");
  EXPECT_EQ(take(Terminal::BufferKind::alt).bufferKind, Terminal::BufferKind::alt);
}

TEST(TerminalContentSnapshot, ConstructorStoresActiveAsNormalAndDefaultsDimensions) {
  TerminalInputStateSnapshot input;
  input.dimensions = {80, 24};
  // Without dimensions of its own the snapshot takes 80 by 24 from the input state. Dimensions
  // passed in, such as 10 by 5 below, win over it.
  const TerminalContentSnapshot fromActive(input, Terminal::BufferKind::active, std::nullopt, {}, 0,
                                           {}, 0, 0, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(fromActive.bufferKind, Terminal::BufferKind::normal);
  EXPECT_EQ(fromActive.dimensions, (TerminalDimensions{80, 24}));
  const TerminalContentSnapshot fromAlt(input, Terminal::BufferKind::alt, TerminalDimensions{10, 5},
                                        {}, 0, {}, 0, 0, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(fromAlt.bufferKind, Terminal::BufferKind::alt);
  EXPECT_EQ(fromAlt.dimensions, (TerminalDimensions{10, 5}));
}

TEST(CaptureInputState, ReadsTheModesOfTheShownScreen) {
  TerminalFixture f;
  Terminal& t = *f.terminal;
  TerminalTestAccess(t).core().modes.applicationCursor = true;
  TerminalTestAccess(t).core().modes.applicationKeypad = true;
  TerminalTestAccess(t).core().modes.bracketedPasteMode = true;
  TerminalTestAccess(t).core().mouse.mouseMode = Terminal::MouseMode::buttonEventTracking;
  TerminalTestAccess(t).core().modes.sendFocus = true;
  // Each screen has its own keyboard flags, false for normal and true for alternate. The values 5
  // and 9 differ so that reading the wrong screen's flags fails.
  TerminalTestAccess(t).core().keyboardMode(false).flags = 5;
  TerminalTestAccess(t).core().keyboardMode(true).flags = 9;
  TerminalInputStateSnapshot expected{
      {10, 5}, false, true, true, true, Terminal::MouseMode::buttonEventTracking, 5, true};
  EXPECT_EQ(inputStateSnapshot(t), expected);
  // Switching screens changes just two of the expected fields; the other modes set above hold on
  // both screens.
  f.feed("\x1b[?1049h");
  expected.isAlternateBuffer = true;
  expected.keyboardEnhancementFlags = 9;
  EXPECT_EQ(inputStateSnapshot(t), expected);
}

TEST(CaptureDeathTest, CapturingWithoutTheLockStopsTheProcess) {
  // The threadsafe style starts the test program anew in the child process instead of running on
  // from a bare fork, where locks held by other threads could stay locked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TerminalFixture f;
  EXPECT_DEATH(captureInputState(*f.terminal), "");
  EXPECT_DEATH(
      captureContent(*f.terminal, TerminalContentRegion::all(), Terminal::BufferKind::active), "");
}

struct RowSnapshotTextCase {
  const char* name;
  std::vector<TerminalCellSnapshot> cells;
  std::string expected;
};

TerminalCellSnapshot cell(std::string text, std::int64_t width = 1) {
  return {std::move(text), width, {}};
}
// Built by count, since a std::string made from a plain "\0" literal would stop at the NUL and be
// empty.
const std::string nul(1, '\0');

// A right half of width 0 adds nothing, while an empty cell before other text adds a space. A lead
// of width 2 counts even when the row ends before its right half, so text() must not rely on a
// next cell.
TEST(TerminalContentRowSnapshot, TextTrimsAndSkipsRightHalves) {
  const std::vector<RowSnapshotTextCase> cases{
      {"two letters then empty cells", {cell("a"), cell("b"), cell(nul), cell(nul)}, "ab"},
      {"an empty cell between letters", {cell("a"), cell(nul), cell("b")}, "a b"},
      {"an empty text counts as an empty cell", {cell(""), cell("a")}, " a"},
      {"a wide character and its right half",
       {cell("\xe4\xb8\xad", 2), cell(nul, 0), cell("x")},
       "\xe4\xb8\xad"
       "x"},
      {"a wide character at the end",
       {cell("a"), cell("\xe4\xb8\xad", 2), cell(nul, 0)},
       "a\xe4\xb8\xad"},
      {"a wide lead cut off by the row end", {cell("a"), cell("\xe4\xb8\xad", 2)}, "a\xe4\xb8\xad"},
      {"only empty cells", {cell(nul), cell(nul)}, ""},
      {"no cells", {}, ""},
  };
  for (const RowSnapshotTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalContentRowSnapshot(0, c.cells, false).text(), c.expected);
  }
}

struct PlainRowCase {
  const char* name;
  std::string_view input;
  std::int64_t index;
  // Exclusive end column. A negative limit gives no text, unlike the -1 end column of rowText,
  // which reads the whole row.
  std::int64_t limit;
  std::string_view expected;
};

// A limit of 1 falls between the halves of the character in columns 0 and 1. Its text sits in the
// left cell, so it is kept whole.
TEST(PlainRowText, TextOfOneRingLineUpToALimit) {
  static constexpr std::array cases{
      PlainRowCase{"trailing empty cells dropped", "ab", 0, 10, "ab"},
      PlainRowCase{"the limit cuts the text", "abcdef", 0, 3, "abc"},
      PlainRowCase{"an empty cell inside is a space", "a\x1b[2Cb", 0, 10, "a  b"},
      PlainRowCase{"a wide character",
                   "\xe4\xb8\xad"
                   "x",
                   0, 10,
                   "\xe4\xb8\xad"
                   "x"},
      PlainRowCase{"a limit on the right half keeps the character",
                   "\xe4\xb8\xad"
                   "x",
                   0, 1, "\xe4\xb8\xad"},
      PlainRowCase{"a negative limit", "abc", 0, -4, ""},
      PlainRowCase{"a coloured blank row", "\x1b[42m\x1b[2K", 0, 10, ""},
      PlainRowCase{"another line of the ring", "abc\r\nxyz", 1, 10, "xyz"},
      PlainRowCase{"an index past the ring", "abc", 99, 10, ""},
  };
  for (const PlainRowCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalFixture f;
    f.feed(c.input);
    EXPECT_EQ(plainRowText(f.terminal->buffer(), c.index, c.limit), c.expected);
  }
}

} // namespace
} // namespace vantrel
