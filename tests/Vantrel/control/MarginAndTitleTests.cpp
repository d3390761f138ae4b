// Cursor and copy positions at the margins, as a VT520 places them, and the bound on titles.
#include "tests/Vantrel/control/ControlFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing {
namespace {

// Bytes fed after the filled 10 x 5 screen, the rows they leave and the cursor report then.
struct MarginCase {
  const char* name;
  std::string input;
  Rows expected;
  std::string cursorReport;
};

TEST(MarginTests, CopyColumnIndexAndPrintingAtTheMargins) {
  const std::vector<MarginCase> cases = {
      // DECCRA in origin mode: source and destination both count from the margins' corner
      // (here row 2, column 3), so "cd" goes to row 3, columns 4-5.
      {"DECCRA with origin mode and margins",
       "\x1b[?69h\x1b[3;8s\x1b[2;4r\x1b[?6h\x1b[1;1;1;2;1;2;2;1$v",
       {filledRows[0], filledRows[1], "ABCcdFGHIJ", filledRows[3], filledRows[4]},
       "\x1b[1;1R"},
      {"DECCRA without origin mode is unchanged",
       "\x1b[?69h\x1b[3;8s\x1b[2;4r\x1b[1;3;1;4;1;3;4;1$v",
       {filledRows[0], filledRows[1], "ABC23FGHIJ", filledRows[3], filledRows[4]},
       "\x1b[1;1R"},
      // DECFI right after printing at the right margin (the wrap is pending): the cursor is at
      // the margin, so the region scrolls left and the cursor stays.
      {"DECFI with a pending wrap at the right margin",
       "\x1b[?69h\x1b[3;7s\x1b[2;7HX\x1b"
       "9",
       {"013456 789", "abdefX hij", "ABDEFG HIJ", "klnopq rst", "KLNOPQ RST"},
       "\x1b[2;7R"},
      {"DECFI with a pending wrap at the last column",
       "\x1b[1;10HX\x1b"
       "9",
       {"12345678X", "bcdefghij", "BCDEFGHIJ", "lmnopqrst", "LMNOPQRST"},
       "\x1b[1;10R"},
      {"DECFI after moving past the right margin moves right",
       "\x1b[?69h\x1b[3;7s\x1b[2;8H\x1b"
       "9",
       filledRows, "\x1b[2;9R"},
      // Without autowrap the cursor stays on the right margin and the last character there
      // overwrites it.
      {"no autowrap, margins, ASCII",
       "\x1b[?7l\x1b[?69h\x1b[3;7s\x1b[2;5HXYZW",
       {filledRows[0], "abcdXYWhij", filledRows[2], filledRows[3], filledRows[4]},
       "\x1b[2;7R"},
      {"no autowrap, margins, other characters",
       "\x1b[?7l\x1b[?69h\x1b[3;7s\x1b[2;5H\xc3\xa9\xc3\xa9\xc3\xa9\xe2\x82\xac",
       {filledRows[0], "abcd\xc3\xa9\xc3\xa9\xe2\x82\xachij", filledRows[2], filledRows[3],
        filledRows[4]},
       "\x1b[2;7R"},
      {"no autowrap, no margins",
       "\x1b[?7l\x1b[1;9HXYZ",
       {"01234567XZ", filledRows[1], filledRows[2], filledRows[3], filledRows[4]},
       "\x1b[1;10R"},
      {"autowrap, margins, wrap pending",
       "\x1b[?69h\x1b[3;7s\x1b[2;5HXYZ",
       {filledRows[0], "abcdXYZhij", filledRows[2], filledRows[3], filledRows[4]},
       "\x1b[2;7R"},
      {"moved past the right margin reports where it is", "\x1b[?7l\x1b[?69h\x1b[3;7s\x1b[2;8H",
       filledRows, "\x1b[2;8R"},
  };
  for (const MarginCase& c : cases) {
    SCOPED_TRACE(c.name);
    ControlFixture fx;
    fx.feed(filledScreen + c.input);
    EXPECT_EQ(fx.screen(), c.expected);
    EXPECT_EQ(fx.reply("\x1b[6n"), c.cursorReport);
  }
}

// Where each character of the screen is, as "row;column text" from 1;1; a wide character is
// at its first column.
std::vector<std::string> placedCharacters(ControlFixture& fx) {
  std::vector<std::string> placed;
  for (std::int64_t row = 0; row < fx.terminal->rows(); ++row) {
    for (std::int64_t column = 0; column < fx.terminal->cols(); ++column) {
      const PackedCell cell = fx.cell(column, row);
      if (cell.width() == CellWidth::trailingHalf) continue;
      const std::string text = TerminalTestAccess(*fx.terminal).core().cellArena().text(cell);
      if (!text.empty() && text != " " && text != std::string(1, '\0'))
        placed.push_back(std::to_string(row + 1) + ";" + std::to_string(column + 1) + " " + text);
    }
  }
  return placed;
}

// "row;column letter" for each letter of `letters`, from `column` on along one row.
std::vector<std::string> placedAlong(int row, int column, std::string_view letters) {
  std::vector<std::string> placed;
  for (char letter : letters)
    placed.push_back(std::to_string(row) + ";" + std::to_string(column++) + " " + letter);
  return placed;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const std::vector<std::string>& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Text at a cursor right of the right margin writes up to the page's edge; a wrap is a carriage
// return and an index, so it goes on at the left margin of the next row (scrolling the region
// inside the margins at its bottom), and from there wraps at the margins. Inside the margins,
// or reaching them from the left, text wraps at them; in origin mode a position is kept inside
// them. Below the scroll region a wrap moves down, to the last row and no further.
TEST(MarginTests, TextOutsideTheMarginsAndPositionsInOriginMode) {
  const std::string margins = "\x1b[?69h\x1b[10;30s";
  const std::string han = "\xe6\xbc\xa2"; // two columns wide
  std::string hans;
  for (int i = 0; i < 11; ++i) hans += han;
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> placed;
  };
  const std::vector<Case> cases = {
      {"right of the right margin", margins + "\x1b[6;50HX", {"6;50 X"}},
      {"right of the right margin without autowrap",
       "\x1b[?7l" + margins + "\x1b[6;50HX",
       {"6;50 X"}},
      {"origin mode keeps the column inside the margins",
       margins + "\x1b[?6h\x1b[2;50HX",
       {"2;30 X"}},
      {"origin mode with a region and margins",
       "\x1b[5;10r" + margins + "\x1b[?6h\x1b[2;22HX",
       {"6;30 X"}},
      {"right of the right margin wraps at the page's edge to the left margin",
       margins + "\x1b[6;75HABCDEFGHIJ X",
       joined({placedAlong(6, 75, "ABCDEF"), placedAlong(7, 10, "GHIJ"), {"7;15 X"}})},
      {"the wrapped text then wraps at the right margin",
       margins + "\x1b[6;75HABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij",
       joined({placedAlong(6, 75, "ABCDEF"), placedAlong(7, 10, "GHIJKLMNOPQRSTUVWXYZa"),
               placedAlong(8, 10, "bcdefghij")})},
      {"a carriage return after the wrap goes to the left margin",
       margins + "\x1b[6;75HABCDEFGH\r\nX",
       joined({placedAlong(6, 75, "ABCDEF"), {"7;10 G", "7;11 H", "8;10 X"}})},
      {"the wrap at the bottom of a region scrolls it inside the margins",
       "\x1b[5;10r" + margins + "\x1b[10;5HN\x1b[10;12HM\x1b[10;75HABCDEFGHIJ",
       joined({{"9;12 M", "10;5 N"}, placedAlong(10, 10, "GHIJ"), placedAlong(10, 75, "ABCDEF")})},
      {"a wrap pending at the page's edge is saved and restored with margins",
       margins + "\x1b[6;71HABCDEFGHIJ\x1b"
                 "7\x1b[1;1H\x1b"
                 "8X",
       joined({placedAlong(6, 71, "ABCDEFGHIJ"), {"7;10 X"}})},
      {"a wide character at the page's edge wraps to the left margin",
       margins + "\x1b[6;80H" + han + "X",
       {"7;10 " + han, "7;12 X"}},
      {"wide characters from the page's edge then wrap at the right margin",
       margins + "\x1b[6;80H" + hans,
       {"7;10 " + han, "7;12 " + han, "7;14 " + han, "7;16 " + han, "7;18 " + han, "7;20 " + han,
        "7;22 " + han, "7;24 " + han, "7;26 " + han, "7;28 " + han, "8;10 " + han}},
      {"origin mode set right of the right margin wraps to the left margin",
       margins + "\x1b[6;75H\x1b[?6hABCDEFGHIJ",
       joined({placedAlong(6, 75, "ABCDEF"), placedAlong(7, 10, "GHIJ")})},
      {"a carriage return left of the left margin goes to the first column",
       margins + "\x1b[6;5HAB\r\nX",
       {"6;5 A", "6;6 B", "7;1 X"}},
      {"below the region a wrap moves down without scrolling it",
       "\x1b[5;10r\x1b[10;1HM\x1b[20;79HABCD",
       {"10;1 M", "20;79 A", "20;80 B", "21;1 C", "21;2 D"}},
      {"on the last row below the region a wrap stays on the row",
       "\x1b[5;10r\x1b[10;1HM\x1b[24;79HABCD",
       {"10;1 M", "24;1 C", "24;2 D", "24;79 A", "24;80 B"}},
      {"left of the left margin wraps at the right margin once inside",
       margins + "\x1b[6;1H" + std::string(29, '.') + "ABC",
       {"6;30 A", "7;10 B", "7;11 C"}},
      {"wrapped from right of the right margin, then at the margins",
       margins + "\x1b[6;80HA" + std::string(29, '.') + "BC",
       {"6;80 A", "8;18 B", "8;19 C"}},
      {"inside the margins wraps at them",
       margins + "\x1b[6;29HABC",
       {"6;29 A", "6;30 B", "7;10 C"}},
      {"a wrap pending at the right margin survives a rendition change",
       margins + "\x1b[6;30HA\x1b[1mB",
       {"6;30 A", "7;10 B"}},
      {"just past the right margin by a cursor move", margins + "\x1b[6;31HX", {"6;31 X"}},
      {"other characters right of the right margin",
       margins + "\x1b[6;79H\xc3\xa9\xc3\xa9\xc3\xa9",
       {"6;79 \xc3\xa9", "6;80 \xc3\xa9", "7;10 \xc3\xa9"}},
      {"other characters inside the margins",
       margins + "\x1b[6;29H\xc3\xa9\xc3\xa9\xc3\xa9",
       {"6;29 \xc3\xa9", "6;30 \xc3\xa9", "7;10 \xc3\xa9"}},
      // A wrap pending past the right margin is at the margin for everything but printing.
      {"line feed with a wrap pending scrolls the region",
       margins + "\x1b[1;6r\x1b[6;29HAB\nC",
       {"5;29 A", "5;30 B", "6;30 C"}},
      {"index with a wrap pending scrolls the region",
       margins + "\x1b[1;6r\x1b[6;29HAB\x1b"
                 "DC",
       {"5;29 A", "5;30 B", "6;30 C"}},
      {"next line with a wrap pending scrolls the region",
       margins + "\x1b[1;6r\x1b[6;29HAB\x1b"
                 "EC",
       {"5;29 A", "5;30 B", "6;10 C"}},
      {"reverse index with a wrap pending scrolls the region",
       margins + "\x1b[5;20r\x1b[5;29HAB\x1bMC",
       {"5;30 C", "6;29 A", "6;30 B"}},
      {"cursor forward with a wrap pending stays at the margin",
       margins + "\x1b[6;29HAB\x1b[CZ",
       {"6;29 A", "6;30 Z"}},
      {"cursor backward with a wrap pending starts at the margin",
       margins + "\x1b[6;29HAB\x1b[DZ",
       {"6;29 Z", "6;30 B"}},
      {"cursor up with a wrap pending keeps the margin's column",
       margins + "\x1b[6;29HAB\x1b[AZ",
       {"5;30 Z", "6;29 A", "6;30 B"}},
      {"cursor up with a wrap pending at the page's edge keeps the last column",
       "\x1b[3;79HAB\x1b[AZ",
       {"2;80 Z", "3;79 A", "3;80 B"}},
      {"a wrap pending at the right margin is saved and restored",
       margins + "\x1b[3;28HABC\x1b"
                 "7\x1b[1;1H\x1b"
                 "8Z",
       {"3;28 A", "3;29 B", "3;30 C", "4;10 Z"}},
      {"a wrap pending at the page's edge is saved and restored",
       "\x1b[3;79HAB\x1b"
       "7\x1b[1;1H\x1b"
       "8Z",
       {"3;79 A", "3;80 B", "4;1 Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlFixture fx(80, 24);
    fx.feed(c.input);
    std::vector<std::string> placed = placedCharacters(fx);
    std::erase_if(placed, [](const std::string& entry) { return entry.ends_with(" ."); });
    EXPECT_EQ(placed, c.placed);
  }
}

// Every way a title arrives keeps at most 4,096 bytes, cut where a character starts.
TEST(TitleTests, StoredAndReportedTitlesAreBounded) {
  std::string euros; // 3-byte characters: 4,096 is not a boundary, 4,095 is
  for (int i = 0; i < 2000; ++i) euros += "\xe2\x82\xac";
  const std::string ascii(70'000, 't');
  struct Case {
    const char* name;
    std::function<void(ControlFixture&)> set;
    bool icon;
    std::size_t expectedSize;
  };
  const std::vector<Case> cases = {
      {"OSC 0", [&](ControlFixture& fx) { fx.feed("\x1b]0;" + euros + "\x07"); }, false, 4095},
      {"OSC 1", [&](ControlFixture& fx) { fx.feed("\x1b]1;" + euros + "\x07"); }, true, 4095},
      {"OSC 2", [&](ControlFixture& fx) { fx.feed("\x1b]2;" + ascii + "\x1b\\"); }, false, 4096},
      {"host title", [&](ControlFixture& fx) { TerminalTestAccess(*fx.terminal).setTitle(euros); },
       false, 4095},
      {"host icon title",
       [&](ControlFixture& fx) { TerminalTestAccess(*fx.terminal).setIconTitle(ascii); }, true,
       4096},
      {"short title whole", [&](ControlFixture& fx) { fx.feed("\x1b]2;short\x07"); }, false, 5},
      {"pushed and popped",
       [&](ControlFixture& fx) {
         fx.feed("\x1b]2;" + euros + "\x07\x1b[22;2t\x1b]2;x\x07\x1b[23;2t");
       },
       false, 4095},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlFixture fx;
    c.set(fx);
    const std::string& stored = c.icon
                                    ? TerminalTestAccess(*fx.terminal).core().titles.iconTitle
                                    : TerminalTestAccess(*fx.terminal).core().titles.terminalTitle;
    const std::vector<std::string>& told = c.icon ? fx.delegate->iconTitles : fx.delegate->titles;
    EXPECT_EQ(stored.size(), c.expectedSize);
    ASSERT_FALSE(told.empty());
    for (const std::string& title : told) EXPECT_LE(title.size(), 4096u);
    EXPECT_EQ(told.back(), stored);
    const std::string& source = stored.front() == 't'   ? ascii
                                : stored.front() == 's' ? std::string("short")
                                                        : euros;
    EXPECT_EQ(stored, source.substr(0, stored.size()));
  }
}

} // namespace
} // namespace vantrel::testing
