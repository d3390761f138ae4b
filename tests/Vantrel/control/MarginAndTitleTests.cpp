// Cursor and copy positions at the margins, as a VT520 places them, and the bound on titles.
#include "tests/Vantrel/control/ControlFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <functional>
#include <gtest/gtest.h>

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
