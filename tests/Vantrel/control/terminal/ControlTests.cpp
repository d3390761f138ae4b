// C0 controls, cursor movement, tab stops, line feeds that scroll, scroll regions, reverse
// index and the dispatch of unknown sequences, on a 10x5 terminal.
#include "TerminalFixture.hpp"
#include "Vantrel/control/TerminalDispatch.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>
#include <set>

namespace vantrel::testing {
namespace {

// Feeds short control strings to a terminal and compares the resulting screen, cursor, buffer
// counters, flags or log lines with literal values. Text goes in through feed(), and the results
// are read back through the fixture, the active buffer, the recording delegate or, for inner
// state, TerminalTestAccess. State such as tab stops, margins and the scroll region stays in a
// terminal between feeds, so tables of cases build a new fixture for each case, while longer tests
// rely on what their earlier feeds left behind. One test feeds nothing and checks the order and
// uniqueness of the dispatch table rows instead.
struct CursorCase {
  const char* name;
  std::string input;
  // Column first, then row, both counted from 0, while the sequences name the row first and count
  // from 1: "\x1b[3;4H" is row 3, column 4 and is expected as {3, 2}.
  std::pair<std::int64_t, std::int64_t> cursor;
};

TEST(Cursor, MovementTable) {
  // Ten digits fill the row and leave the cursor waiting to wrap; BS then lands on column 8, so it
  // counts from column 9 and not from 10. The only default tab stop past column 0 is column 8,
  // which is why a second HT runs on to column 9. Literals are broken after \x1b where an E or D
  // follows, because the hex escape would otherwise take that letter as another digit.
  const CursorCase cases[] = {
      {"CUP row and column", "\x1b[3;4H", {3, 2}},
      {"CUP with one parameter homes the column", "\x1b[5H", {0, 4}},
      {"CUP 0;0 homes", "\x1b[3;3H\x1b[0;0H", {0, 0}},
      {"CUP beyond the screen clamps", "\x1b[99;99H", {9, 4}},
      {"CUU stops at the top", "\x1b[3;3H\x1b[9A", {2, 0}},
      {"CUU ignores a private prefix", "\x1b[5;1H\x1b[?3A", {0, 1}},
      {"CUD stops at the bottom", "\x1b[9B", {0, 4}},
      {"CUF stops at the last column", "\x1b[20C", {9, 0}},
      {"CUF 0 moves one", "\x1b[0C", {1, 0}},
      {"CUB stops at column 0", "\x1b[5G\x1b[9D", {0, 0}},
      {"CNL moves down to the left margin", "\x1b[4G\x1b[2E", {0, 2}},
      {"CPL moves up to the left margin", "\x1b[4;4H\x1b[2F", {0, 1}},
      {"CHA", "\x1b[7G", {6, 0}},
      {"HPA", "\x1b[4`", {3, 0}},
      {"HPR", "\x1b[2G\x1b[3a", {4, 0}},
      {"HPR clamps to the last column", "\x1b[99a", {9, 0}},
      {"VPA", "\x1b[3G\x1b[4d", {2, 3}},
      {"VPR", "\x1b[2;2H\x1b[2e", {1, 3}},
      {"HVP", "\x1b[2;5f", {4, 1}},
      // In origin mode both count from the region's top and stop at its bottom.
      {"CUP in origin mode", "\x1b[2;4r\x1b[?6h\x1b[5;3H", {2, 3}},
      {"HVP in origin mode", "\x1b[2;4r\x1b[?6h\x1b[5;3f", {2, 3}},
      {"CR", "abc\r", {0, 0}},
      {"LF keeps the column", "abc\n", {3, 1}},
      {"VT and FF are line feeds", "a\x0b\x0c", {1, 2}},
      {"LF from the pending-wrap column", "0123456789\n", {9, 1}},
      {"BS", "abc\b", {2, 0}},
      {"BS at column 0 stays", "\b", {0, 0}},
      {"BS from the pending-wrap column", "0123456789\b", {8, 0}},
      {"HT to the next stop", "\t", {8, 0}},
      {"HT stops at the last column", "\t\t\t", {9, 0}},
      {"CHT", "\x1b[2I", {9, 0}},
      {"CBT", "\x1b[10G\x1b[Z", {8, 0}},
      {"CBT to column 0", "\x1b[5G\x1b[3Z", {0, 0}},
      {"HTS sets a stop", "\x1b[3G\x1bH\r\t", {2, 0}},
      {"TBC 0 clears the stop at the cursor", "\x1b[9G\x1b[g\r\t", {9, 0}},
      {"TBC 3 clears every stop", "\x1b[3g\t", {9, 0}},
      {"TBC 2 is ignored", "\x1b[2g\t", {8, 0}},
      {"NEL",
       "abc\x1b"
       "E",
       {0, 1}},
      {"IND",
       "abc\x1b"
       "D",
       {3, 1}},
      {"RI", "\x1b[3;3H\x1bM", {2, 1}},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new terminal for each case keeps the tab stops, margins and origin mode set by one row of
    // the table from moving the cursor in the next.
    TerminalFixture f;
    f.feed(c.input);
    EXPECT_EQ(f.cursor(), c.cursor);
  }
}

// With convertEol a line feed also goes back to column 0, so "abc\n" ends at {0, 1}, where the
// table above expects {3, 1} without the option.
TEST(Cursor, LineFeedModeReturnsTheCarriage) {
  TerminalOptions options;
  options.cols = 10;
  options.rows = 5;
  options.convertEol = true;
  Terminal terminal({}, options);
  terminal.feed("abc\n");
  EXPECT_EQ(terminal.buffer().x(), 0);
  EXPECT_EQ(terminal.buffer().y(), 1);
}

TEST(Scrolling, LineFeedsScrollIntoScrollback) {
  TerminalFixture f;
  // Six line feeds on five rows: the first four walk down to the last row and the other two
  // scroll, which pushes "1" and "2" into scrollback and makes yBase 2. The "7" has no line feed
  // after it, so the cursor stays on the last row.
  f.feed("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7");
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"3", "4", "5", "6", "7"}));
  EXPECT_EQ(f.allLines(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(f.terminal->buffer().yBase(), 2);
  EXPECT_EQ(f.terminal->buffer().yDisp(), 2);
  EXPECT_EQ(f.cursor(), (std::pair<std::int64_t, std::int64_t>{1, 4}));
}

TEST(Scrolling, FullScrollbackKeepsTheLineCountAndCountsTrimmedLines) {
  // Three lines of scrollback and five rows make room for 8 lines. Of the 20 line feeds, 4 reach
  // the last row and 16 scroll; 3 of those fill the scrollback and the remaining 13 each push out
  // the oldest line, hence 13 trimmed.
  TerminalFixture f(10, 5, 3);
  for (int i = 0; i < 20; ++i) f.feed(std::to_string(i) + "\r\n");
  Buffer& buffer = f.terminal->buffer();
  EXPECT_EQ(buffer.lines().count(), 8);
  EXPECT_EQ(buffer.yBase(), 3);
  EXPECT_EQ(buffer.totalLinesTrimmed(), 13);
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"16", "17", "18", "19", ""}));
}

TEST(Scrolling, LineFeedBelowTheRegionOnTheLastRowDoesNothing) {
  TerminalFixture f;
  // The region is rows 1 to 3 and the cursor sits on row 5, outside it. The x overwrites the e,
  // and the line feed then neither scrolls the region nor the whole screen.
  f.feed("a\r\nb\r\nc\r\nd\r\ne\x1b[1;3r\x1b[5;1Hx\n");
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"a", "b", "c", "d", "x"}));
  EXPECT_EQ(f.cursor(), (std::pair<std::int64_t, std::int64_t>{1, 4}));
}

TEST(Scrolling, RegionAtTheTopSendsItsTopLineIntoScrollback) {
  TerminalFixture f;
  // The line feed comes on the region's last row. Because the region starts at the top of the
  // screen, "a" is kept as history and yBase grows, while "d" and "e" below the region must stay
  // on their rows.
  f.feed("a\r\nb\r\nc\r\nd\r\ne\x1b[1;3r\x1b[3;1H\n");
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"b", "c", "", "d", "e"}));
  EXPECT_EQ(f.allLines().front(), "a");
  EXPECT_EQ(f.terminal->buffer().yBase(), 1);
}

TEST(Scrolling, RegionBelowTheTopScrollsInPlace) {
  TerminalFixture f;
  // Here the region starts on row 2, so the line it loses, "b", is dropped and not saved: the line
  // count stays 5 and yBase stays 0. The x shows that the cursor remained on the region's last
  // row.
  f.feed("a\r\nb\r\nc\r\nd\r\ne\x1b[2;4r\x1b[4;1H\nx");
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"a", "c", "d", "x", "e"}));
  EXPECT_EQ(f.terminal->buffer().yBase(), 0);
  EXPECT_EQ(f.terminal->buffer().lines().count(), 5);
}

TEST(Scrolling, ReverseIndexAtTheTopMarginInsertsABlankLine) {
  TerminalFixture f;
  // Moving up from the region's first row pushes its lines down by one. "d" falls out at the
  // region's bottom, "e" lies below it and is untouched, and the x lands in the new blank line.
  f.feed("a\r\nb\r\nc\r\nd\r\ne\x1b[2;4r\x1b[2;1H\x1bMx");
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"a", "x", "b", "c", "e"}));
}

TEST(Scrolling, AlternateBufferNeverGrows) {
  TerminalFixture f;
  TerminalTestAccess(*f.terminal).core().activateAltBuffer(std::nullopt);
  // Four of the eight line feeds scroll, so "0" to "3" are lost. They must not show up in
  // totalLinesTrimmed either, which stays 0 in this buffer.
  for (int i = 0; i < 8; ++i) f.feed(std::to_string(i) + "\r\n");
  Buffer& buffer = f.terminal->buffer();
  EXPECT_EQ(buffer.lines().count(), 5);
  EXPECT_EQ(buffer.yBase(), 0);
  EXPECT_EQ(buffer.totalLinesTrimmed(), 0);
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"4", "5", "6", "7", ""}));
}

TEST(Scrolling, WrapAtTheBottomMarksTheNewLineWrapped) {
  TerminalFixture f;
  // The ten digits fill the last row and the "a" forces the wrap, which scrolls the digits up to
  // row 3. The wrapped flag belongs to the line that continues the text, the one holding "ab", and
  // not to the line it continues.
  f.feed("\x1b[5;1H0123456789ab");
  EXPECT_EQ(f.row(3), "0123456789");
  EXPECT_EQ(f.row(4), "ab");
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).core().getLine(LineOffset{4})->isWrapped());
}

TEST(Scrolling, ScrollNotificationIsDeliveredOncePerPass) {
  struct CountingTerminal : Terminal {
    using Terminal::Terminal;
    void scrollPositionChanged() override { ++notifications; }
    int notifications = 0;
  };
  TerminalOptions options;
  options.cols = 10;
  options.rows = 2;
  CountingTerminal terminal({}, options);
  // On two rows the first line feed only moves down and the other three scroll, yet all of them
  // belong to one feed, so the hook is called once and not three times.
  terminal.feed("1\n2\n3\n4\n");
  EXPECT_EQ(terminal.notifications, 1);
}

// Unknown and unhandled sequences never change the screen or the cursor.
TEST(Dispatch, UnknownSequencesChangeNothing) {
  // The NUL needs an explicit length, since a string built from the literal alone would end before
  // it. The long CSI carries 25 parameters, one more than the 24 that
  // TwentyFourParametersAreDispatched shows being accepted, so its cursor movement must not
  // happen.
  const std::string sequences[] = {
      "\x1b[5N",
      "\x1b[?1;2;3o",
      "\x1b(1",
      "\x1b#9",
      "\x1bP1p hello\x1b\\",
      "\x1b_Xfoo\x1b\\",
      "\x1b]999;x\x07",
      "\x1b]abc;x\x07",
      "\x1b]9;x\x07",
      std::string("\x00", 1),
      "\x18",
      "\x1a",
      "\x1b[>5T",
      "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25C",
      "\x1bX sos \x1b\\",
      "\x1b^ pm \x1b\\",
  };
  TerminalFixture reference;
  reference.feed("ab\r\ncd");
  for (const std::string& sequence : sequences) {
    SCOPED_TRACE(sequence);
    TerminalFixture f;
    // The sequence stands between two letters of one word, so a stray printed byte, a cursor move
    // or a parser left in the middle of a sequence would all displace the "d".
    f.feed("ab\r\nc" + sequence + "d");
    EXPECT_EQ(f.screen(), reference.screen());
    EXPECT_EQ(f.cursor(), reference.cursor());
    EXPECT_EQ(f.delegate->replies, "");
  }
}

TEST(Dispatch, TwentyFourParametersAreDispatched) {
  TerminalFixture f;
  // Exactly 24 parameters, of which the leading 3 sets the distance, so the cursor goes to column
  // 3. The next sequence shows that an oversized count stops at the last column.
  f.feed("\x1b[3;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23C");
  EXPECT_EQ(f.cursor().first, 3);
  f.feed("\x1b[99999C");
  EXPECT_EQ(f.cursor().first, 9);
}

TEST(Dispatch, DiagnosticsAreWrittenOnlyWhenNotSilent) {
  const struct {
    std::string input;
    std::string line;
  } cases[] = {
      {std::string("\x00", 1), "Vantrel: Unknown EXECUTE code"},
      {"\x1b(1", "Vantrel: Unknown ESC Code: ESC + 1 txt=[40]"},
      {"\x1b!!z", "Vantrel: Unknown ESC Code: ESC + z txt=[33, 33]"},
      {"\x1b_Xab\x1b\\", "Vantrel: Unknown APC code: X"},
      {"\x1b]110\x07", "Vantrel: Unknown OSC code: 110"},
      {"\x19", "Vantrel: Parsing error, state: Vantrel.ParsingState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TerminalFixture f;
    pellmoor::testing::LogRecorder recorder;
    // The same input goes in twice: a new terminal is silent and must log nothing, and once
    // silence is off the input must give exactly one line. Collected bytes appear in decimal, so
    // "(" is 40 and "!" is 33.
    f.feed(c.input);
    EXPECT_TRUE(recorder.messages("terminal").empty());
    TerminalTestAccess(*f.terminal).core().setSilentLog(false);
    f.feed(c.input);
    EXPECT_EQ(recorder.messages("terminal"), std::vector<std::string>{c.line});
  }
}

TEST(Dispatch, UnknownCsiDiagnosticNamesCollectFinalAndParameters) {
  TerminalFixture f;
  TerminalTestAccess(*f.terminal).core().setSilentLog(false);
  pellmoor::testing::LogRecorder recorder;
  f.feed("\x1b[?5;6N");
  const std::vector<std::string> messages = recorder.messages("terminal");
  ASSERT_EQ(messages.size(), 1u);
  const std::string& line = messages[0];
  // The text includes a memory address that differs between runs, so only the start and the end
  // are compared. Searching backwards from position 0 can match only at the very beginning; 63 is
  // the "?" prefix in decimal.
  EXPECT_EQ(
      line.rfind("Vantrel: Unknown CSI Code (collect=[63] code=N pars=CsiParameters(base: 0x", 0),
      0u)
      << line;
  EXPECT_NE(line.find(", count: 2))"), std::string::npos) << line;
}

TEST(Dispatch, BellReachesTheDelegate) {
  TerminalFixture f;
  f.feed("a\x07"
         "b");
  EXPECT_EQ(f.delegate->bells, 1);
  EXPECT_EQ(f.row(0), "ab");
}

TEST(Dispatch, ProtectionAndShiftEscapeSequences) {
  TerminalFixture f;
  // The steps share one terminal and build on each other: protection has to be on before ESC W can
  // show that it turns it off, and ESC W also changes the recorded mode from dec to iso.
  f.feed("\x1b[3\"q");
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().modes.characterProtection);
  f.feed("\x1b[1\"q");
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).core().modes.characterProtection);
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().modes.characterProtectionMode,
            Terminal::CharacterProtectionMode::dec);
  f.feed("\x1bW");
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().modes.characterProtection);
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().modes.characterProtectionMode,
            Terminal::CharacterProtectionMode::iso);
  f.feed("\x1b[>1s");
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).core().mouse.mouseShiftCapture);
  f.feed("\x1b[>s");
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().mouse.mouseShiftCapture);
  f.feed("\x1b=");
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).core().modes.applicationKeypad);
  f.feed("\x1b>");
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().modes.applicationKeypad);
  f.feed("\x1b G");
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).core().reports.send8bit);
  f.feed("\x1b F");
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().reports.send8bit);
}

// The CSI lookup walks the rows of one final byte in order, so they must be contiguous.
TEST(DispatchTables, RowsOfOneFinalAreContiguousAndFinalsAreValid) {
  // Holds the finals whose run of rows has ended. For rows A, A, B, A the change to B closes A, so
  // the last A is found here and fails the test.
  std::set<std::uint8_t> closed;
  std::uint8_t current = 0;
  for (const TerminalDispatch::CsiRow& row : TerminalDispatch::csiTable()) {
    EXPECT_GE(row.key.final, 0x40);
    EXPECT_LE(row.key.final, 0x7E);
    if (row.key.final != current) {
      EXPECT_EQ(closed.count(row.key.final), 0u)
          << "final " << row.key.final << " appears in two groups";
      // 0 means that no row has been read yet and is no valid final, so it is never recorded as a
      // closed group.
      if (current != 0) closed.insert(current);
      current = row.key.final;
    }
  }
  std::set<std::pair<std::uint8_t, std::uint8_t>> escKeys;
  for (const TerminalDispatch::EscRow& row : TerminalDispatch::escTable())
    EXPECT_TRUE(escKeys.insert({row.intermediate, row.final}).second)
        << "duplicate ESC row " << row.final;
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// Left and right margins (DECLRMM on, DECSLRM columns 3-6) restrict line feeds and scrolling.
TEST(Margins, LineFeedAndScrollRespectLeftAndRightMargins) {
  TerminalFixture f;
  f.feed("0123456789\r\nabcdefghij\r\nABCDEFGHIJ\r\nklmnopqrst\r\nKLMNOPQRST");
  // The cursor is on the last row but in column 0, left of the margins, so the line feed may
  // neither move it nor scroll the columns inside.
  f.feed("\x1b[?69h\x1b[3;6s\x1b[5;1H\n");
  EXPECT_EQ(f.cursor(), (std::pair<std::int64_t, std::int64_t>{0, 4}))
      << "outside the margins nothing moves";
  EXPECT_EQ(f.row(0), "0123456789");
  // Column 4 lies inside the margins, so this line feed scrolls, but only columns 3 to 6: the
  // first row keeps "01" and "6789" and takes "cdef" from the row below. The reverse index further
  // down shifts the same columns back, with blanks where the lost "2345" had been.
  f.feed("\x1b[5;4H\n");
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"01cdef6789", "abCDEFghij", "ABmnopGHIJ",
                                                  "klMNOPqrst", "KL    QRST"}));
  EXPECT_EQ(f.terminal->buffer().yBase(), 0)
      << "a column-restricted scroll never feeds the scrollback";
  f.feed("\x1b[1;4H\x1bM");
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"01    6789", "abcdefghij", "ABCDEFGHIJ",
                                                  "klmnopqrst", "KLMNOPQRST"}));
}

TEST(Margins, ReverseIndexLeftOfTheMarginDoesNothingAtTheTop) {
  TerminalFixture f;
  // The cursor stands in column 1 of the top row, left of the margin at column 3, so there is no
  // scroll to make room and no row above to move to.
  f.feed("top\x1b[?69h\x1b[3;6s\x1b[1;1H\x1bM");
  EXPECT_EQ(f.row(0), "top");
  EXPECT_EQ(f.cursor(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

} // namespace
} // namespace vantrel::testing
