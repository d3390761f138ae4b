// Feeding in arbitrary chunks, full reset in the middle of a feed, resize, synchronized output,
// OSC routing and observers, host reports and the option types.
#include "TerminalFixture.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/TerminalTestAccess.hpp"
#include "tests/support/Wait.hpp"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

namespace vantrel::testing {
namespace {

// Checks that a terminal gives the same result however its input is cut, then covers full reset,
// resizing, synchronized output, OSC handling, host reports, colours, options, paste filtering,
// selections and pointer presses. The split tests build one terminal per way of cutting and
// compare the final states, through run() and Outcome or cell by cell. Later tests often call the
// core directly through TerminalTestAccess and read what the recording delegate collected. Where
// observers, timers or a second thread take part, the order matters: events are drained before
// they are read, and the terminal lock is released before anyone waits for work that needs it.
struct Outcome {
  std::vector<std::string> lines;
  std::pair<std::int64_t, std::int64_t> cursor;
  std::string replies;
  std::vector<std::string> titles;
  // Memberwise, so a field added to the struct takes part in every split comparison without
  // further changes.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Each call starts from a new terminal, so outcomes differ only by how the chunks were cut. The
// views are not copied here, and the text behind them must live until the call returns.
Outcome run(const std::vector<std::string_view>& chunks) {
  TerminalFixture f;
  for (std::string_view chunk : chunks) f.feed(chunk);
  return Outcome{f.allLines(), f.cursor(), f.delegate->replies, f.delegate->titles};
}

// Every fixture gives the same screen, cursor, replies and titles fed whole, byte by byte and
// split in two at every position.
TEST(SplitFeed, EveryFixtureIsIndependentOfHowItIsCut) {
  // The samples include malformed input, so cuts also fall inside broken characters: \xE2\x41
  // abandons a three-byte character after its first byte, and \xED\xA0\x80 encodes a surrogate.
  // Literals are broken wherever a hex escape is followed by a letter or digit that it would
  // otherwise take in, as in \x1b before c or \x9b before 5.
  const std::string fixtures[] = {
      "hello\r\nworld\r\n\x1b[2;3Hx\x1b[A\x1b[10Cy",
      "a\xCC\x81\xE2\x82\xAC\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xE4\xBD\xA0\xE2\x9D\xA4\xEF\xB8\x8F\r"
      "\n",
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xF0\x9F\x87\xA9\xF0"
      "\x9F\x87\xAA",
      "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8 "
      "\xE2\x8C\x9A\xEF\xB8\x8E!",
      "\x1b]2;t\xC3\xA9tle\x07\x1b]0;\xE2\x82\xAC\x1b\\after",
      "0123456789abcdefghij\r\n\x1b[1;3r\x1b[3;1H\n\n\x1b[r\x1bM\x1b"
      "D\x1b"
      "E",
      "\x1b(0lqqk\x1b(B\x1b)0\x0ex\x0f|\x1b*A\x1bn#",
      "\xE2\x41\xFF\x85\x9b"
      "5C\x1b\x9b"
      "2D\xED\xA0\x80z",
      "\x1bP1$qm\x1b\\\x1b_Gabc\x1b\\\x1b[?25;1004h\x1b[>1s\x1b[?1;2;3;4;5;6;7;8;9;10;11;12;13;14;"
      "15;16;17;18;"
      "19;20;21;22;23;24;25H",
      "line\tone\t2\x1b[3g\tX\x1b[2I\x1b[Z\b\by\x1b[99;99Hz\r\n\r\n\r\n",
      "abc\x1b"
      "cdef\x1b[2;2H\xE4\xBD\xA0",
      "abc\xE4\xBD\xA0\xE5\xA5\xBD"
      "def\xCC\x81ghijklmnopqrstu\xE4\xBD\xA0\xE4\xBD\xA0\xE4\xBD\xA0\xC3\xA9\xC3\xA9",
      "a\xE2\x80\x8D\xE4\xBD\xA0"
      "bc\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9xy\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7z",
      // Runs over wide characters cut at both ends, narrow and wide.
      "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\r\x1b[C\xCE\xB1\xCE\xB2\n\r"
      "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\r\x1b[C\xE6\x97\xA5\xE6\x9C\xAC",
      // VS15 narrows a wide character squeezed into a one-column margin; a skin tone after it
      // does not join the cell before.
      "\x1b[?69h\x1b[10;10s\x1b[2;8H\xF0\x9F\x91\x8D\x1b[1;10H\xE2\x8C\x9A\xEF\xB8\x8E\xF0"
      "\x9F\x8F\xBD",
      // Clusters that widen, seen again later in the same feed, the last one after a wrap.
      "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xBF\xE2\x9D\xA4\xEF\xB8\x8F"
      "abcd\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xBF\xE2\x9D\xA4\xEF\xB8\x8F",
  };
  for (const std::string& fixture : fixtures) {
    SCOPED_TRACE(fixture);
    const Outcome whole = run({fixture});
    // One view per byte, all pointing into the fixture, which outlives the run.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < fixture.size(); ++i)
      bytes.push_back(std::string_view(fixture).substr(i, 1));
    EXPECT_EQ(run(bytes), whole) << "byte by byte";
    // Starting at 1 and stopping before the size keeps both halves non-empty, so a fixture of n
    // bytes is cut in n - 1 places, including inside characters and escape sequences.
    for (std::size_t split = 1; split < fixture.size(); ++split) {
      std::string_view view(fixture);
      EXPECT_EQ(run({view.substr(0, split), view.substr(split)}), whole) << "split at " << split;
    }
  }
}

// Generated lines of mixed text (clusters the print path remembers and writes in batches,
// cursor moves, colours) print the same fed whole as fed byte by byte, where every character
// arrives on its own, under each of the modes that change how a character is placed.
TEST(SplitFeed, MixedTextIsIndependentOfHowItIsCut) {
  // Some pieces are only part of a cluster, so neighbours drawn at random can join: two lone
  // indicators in a row make a flag, and a lone ZWJ may connect what stands on either side of it.
  const char* const pieces[] = {
      "\xE4\xB8\xAD\xE6\x96\x87", // wide ideographs
      "\xED\x95\x9C\xEA\xB5\xAD", // Hangul syllables
      "\xCE\xB1\xCE\xB2",         // Greek
      "ab",
      "e\xCC\x81", // a letter and a mark
      "a\xCC\x88\xCC\x81",
      "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",                                         // skin tone
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", // ZWJ family
      "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5",                                         // a flag
      "\xF0\x9F\x87\xAF",                                 // a lone indicator
      "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xBF", // conjunct and vowel sign
      "\xE2\x9D\xA4\xEF\xB8\x8F",                         // VS16 widens
      "\xE2\x8C\x9A\xEF\xB8\x8E",                         // VS15 narrows
      "\xE2\x80\x8D",                                     // a ZWJ alone
      "\xE1\x84\x80\xE1\x85\xA1",                         // leading and vowel jamo
      "\r",
      "\x1b[C",
      "\x1b[2D",
      "\x1b[31m",
      "\x1b[m",
      "\r\n",
  };
  // In order: the default state, wrapping off, insert mode, and left and right margins at columns
  // 3 and 8.
  const char* const modes[] = {"", "\x1b[?7l", "\x1b[4h", "\x1b[?69h\x1b[3;8s"};
  // The fixed seed makes the same texts on each run, so a failure can be repeated. The generator
  // is shared by all modes; adding a mode or a piece changes the texts drawn after it.
  std::mt19937 random(12);
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    for (int round = 0; round < 40; ++round) {
      // The mode sequence is part of the text, so the second terminal receives it byte by byte as
      // well.
      std::string text = mode;
      for (int k = 0; k < 60; ++k) text += pieces[random() % std::size(pieces)];
      SCOPED_TRACE(text);
      TerminalFixture whole;
      TerminalFixture split;
      whole.feed(text);
      // The view points at the loop variable and is valid only during this call, so a terminal
      // must keep its own copy of an unfinished character or sequence.
      for (char c : text) split.feed(std::string_view(&c, 1));
      EXPECT_EQ(whole.allLines(), split.allLines());
      EXPECT_EQ(whole.cursor(), split.cursor());
      // Lines of equal text can still be laid out differently, for example with a character held
      // as wide in one terminal and narrow in the other, so the width of each cell on the screen
      // is compared too. The 10 is the fixture's default width.
      for (std::int64_t r = 0; r < whole.terminal->rows(); ++r)
        for (std::int64_t col = 0; col < 10; ++col)
          ASSERT_EQ(whole.cell(col, r).widthCode(), split.cell(col, r).widthCode())
              << "row " << r << " column " << col;
    }
  }
}

// Short random streams on narrow terminals where a mode switch, a cursor movement or the
// right edge comes between a character and what may join it: fed whole and byte by byte,
// every cell and the cursor agree.
TEST(SplitFeed, ModeSwitchesBetweenACharacterAndItsJoinersAreIndependentOfHowItIsCut) {
  // Nearly every piece is a single character or one control, so that a mode switch or a cursor
  // movement can fall between a base character and the mark, selector or skin tone that would join
  // it.
  const char* const pieces[] = {
      "\xE4\xB8\xAD",
      "a",
      "e\xCC\x81",
      "\xCC\x81",
      "\xF0\x9F\x91\x8D",
      "\xF0\x9F\x8F\xBD",
      "\xF0\x9F\x91\xA8",
      "\xE2\x80\x8D",
      "\xF0\x9F\x87\xAF",
      "\xE0\xA4\x95",
      "\xE0\xA5\x8D",
      "\xE2\x9D\xA4",
      "\xEF\xB8\x8F",
      "\xE2\x8C\x9A",
      "\xEF\xB8\x8E",
      "\xE1\x84\x80",
      "\r",
      "\b",
      "\x1b[C",
      "\x1b[99C",
      "\x1b[4h",
      "\x1b[4l",
      "\x1b[?7h",
      "\x1b[?7l",
  };
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    // Widths run from 2 to 6 columns, so wide characters often meet the right edge.
    const std::int64_t cols = 2 + static_cast<std::int64_t>(random() % 5);
    std::string text;
    // Between 1 and 10 pieces: the count is drawn once, before the loop, and then counted down.
    for (int k = 1 + static_cast<int>(random() % 10); k > 0; --k)
      text += pieces[random() % std::size(pieces)];
    TerminalFixture whole(cols, 3);
    TerminalFixture split(cols, 3);
    whole.feed(text);
    for (char c : text) split.feed(std::string_view(&c, 1));
    // Lists text and width of each screen cell, row by row. A cell's text is looked up in the
    // arena of its own terminal, so the two terminals are compared by what the cells say and not
    // by how they are stored.
    auto cells = [cols](TerminalFixture& f) {
      std::vector<std::pair<std::string, int>> out;
      for (std::int64_t r = 0; r < 3; ++r)
        for (std::int64_t col = 0; col < cols; ++col)
          out.emplace_back(TerminalTestAccess(*f.terminal).core().cellArena().text(f.cell(col, r)),
                           f.cell(col, r).widthCode());
      return out;
    };
    // Stops at the first difference, and prints the text in escaped form so that it can be pasted
    // into a fixture above.
    ASSERT_EQ(cells(whole), cells(split)) << cols << " columns: " << ::testing::PrintToString(text);
    ASSERT_EQ(whole.cursor(), split.cursor())
        << cols << " columns: " << ::testing::PrintToString(text);
  }
}

TEST(FullReset, InTheMiddleOfAFeed) {
  TerminalFixture f;
  // The reset comes in the middle of this feed, and the bytes after it are handled by the cleared
  // terminal. The "q" must print as a plain letter, although line-drawing characters were selected
  // before, and it must land in the top left corner. The sequence left open at the end is finished
  // by the next feed: "C" moves from column 1 to 2, which gives "q z".
  f.feed("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n\x1b(0\x1b[2;4r\x1b[3;3Hx\x1b"
         "cq\x1b[");
  f.feed("Cz");
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"q z", "", "", "", ""}));
  EXPECT_EQ(f.allLines().size(), 5u) << "scrollback is emptied";
  EXPECT_EQ(f.terminal->buffer().scrollBottom(), 4);
  EXPECT_EQ(f.delegate->bufferActivations, 1);
}

TEST(FullReset, KeepsTheSizeTitleAndCursorVisibility) {
  TerminalFixture f;
  // The size to be kept is the one from this resize, 12 by 6, and not the 10 by 5 the fixture
  // started with.
  f.terminal->resize(12, 6);
  f.feed("\x1b]2;kept\x07");
  // Set directly on the core. A reset has to leave this flag alone, although it clears the
  // reporting modes checked in ResetsReportingModes.
  TerminalTestAccess(*f.terminal).core().modes.cursorHidden = true;
  f.feed("\x1b"
         "c");
  EXPECT_EQ(f.terminal->cols(), 12);
  EXPECT_EQ(f.terminal->rows(), 6);
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().titles.terminalTitle, "kept");
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).core().modes.cursorHidden);
}

TEST(FullReset, ReturnsFromTheAlternateBuffer) {
  TerminalFixture f;
  f.feed("normal");
  TerminalTestAccess(*f.terminal).core().activateAltBuffer(std::nullopt);
  f.feed("alt");
  // The reset must both switch back and clear: row 0 is read from the normal buffer, where
  // "normal" stood before.
  f.feed("\x1b"
         "c");
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().isCurrentBufferAlternate());
  EXPECT_EQ(f.row(0), "");
}

TEST(Resize, ReflowsTheNormalBufferAndClampsTheWidth) {
  TerminalFixture f;
  f.feed("0123456789\r\nabc\r\ndef");
  // At 6 columns the ten digits need two lines, which makes four lines for three rows, so "012345"
  // moves into scrollback. The cursor stays behind "def", now on row 2.
  f.terminal->resize(6, 3);
  EXPECT_EQ(f.terminal->cols(), 6);
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"6789", "abc", "def"}));
  EXPECT_EQ(f.allLines(), (std::vector<std::string>{"012345", "6789", "abc", "def"}));
  EXPECT_EQ(f.cursor(), (std::pair<std::int64_t, std::int64_t>{3, 2}));
  // Widening joins the two halves again, which works only if the second was remembered as a
  // continuation and not as a line of its own.
  f.terminal->resize(10, 5);
  EXPECT_EQ(f.allLines().front(), "0123456789");
  // Sizes below the minimum are raised to 2 columns and 1 row, and the stored options follow the
  // size actually used, not the one asked for.
  f.terminal->resize(1, 0);
  EXPECT_EQ(f.terminal->cols(), 2);
  EXPECT_EQ(f.terminal->rows(), 1);
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().options().cols, 2);
  // And to the widest line a buffer keeps, which the far edge can still be written at.
  f.terminal->resize(BufferLine::maximumColumns + 1000, 2);
  EXPECT_EQ(f.terminal->cols(), BufferLine::maximumColumns);
  f.feed("\x1b[70000Gz");
  EXPECT_EQ(f.row(f.cursor().second).back(), 'z');
}

TEST(Resize, ShrinkingPushesRowsIntoScrollbackAndGrowingBringsThemBack) {
  TerminalFixture f;
  f.feed("1\r\n2\r\n3\r\n4\r\n5");
  // Losing two rows moves the top lines "1" and "2" into scrollback, so yBase becomes 2 and the
  // text at the cursor stays visible. Growing again takes both back, and the cursor returns from
  // row 2 to row 4.
  f.terminal->resize(10, 3);
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(f.terminal->buffer().yBase(), 2);
  f.terminal->resize(10, 5);
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(f.cursor(), (std::pair<std::int64_t, std::int64_t>{1, 4}));
}

// The alternate buffer is resized before it was ever shown; once shown it keeps no history.
TEST(Resize, AlternateBufferShownAfterShrinkingKeepsNoHistory) {
  TerminalFixture f;
  f.terminal->resize(10, 3);
  TerminalTestAccess(*f.terminal).core().activateAltBuffer(std::nullopt);
  // On three rows, two of the eight line feeds reach the last row and the other six scroll. The
  // line count must stay at 3, so the lines pushed out are dropped.
  for (int i = 0; i < 8; ++i) f.feed(std::to_string(i) + "\r\n");
  EXPECT_EQ(f.terminal->buffer().lines().count(), 3);
  EXPECT_EQ(f.terminal->buffer().yBase(), 0);
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"6", "7", ""}));
}

TEST(Resize, TabStopsExtendToNewColumns) {
  TerminalFixture f(10, 5);
  f.terminal->resize(20, 5);
  // The first tab goes to column 8 and the second to 16, a column that did not exist at the old
  // width. Without a stop there the cursor would run on to column 19.
  f.feed("\t\t");
  EXPECT_EQ(f.cursor().first, 16);
}

TEST(Resize, InBandSizeReport) {
  TerminalFixture f;
  TerminalTestAccess(*f.terminal).core().reports.inBandSizeReportsEnabled = true;
  // Reports need the cell size in pixels, which the delegate does not supply yet, so the resize
  // stays quiet even with reports enabled.
  f.terminal->resize(10, 5);
  EXPECT_EQ(f.delegate->replies, "") << "no cell size known";
  f.delegate->cellSize = CellPixelSize{9, 18};
  // The size is unchanged, yet the resize still reports. The numbers are 5 rows, 10 columns and 90
  // pixels each way: 5 rows of 18 and 10 columns of 9.
  f.terminal->resize(10, 5);
  EXPECT_EQ(f.delegate->replies, "\x1b[48;5;10;90;90t");
  f.delegate->replies.clear();
  // The 9 by 18 cell was already reported by the resize, so this call must send nothing. Only the
  // change to 8 by 16 below gives a new report, with 80 pixels each way.
  TerminalTestAccess(*f.terminal).core().updatePixelGeometry(9, 18);
  EXPECT_EQ(f.delegate->replies, "") << "same geometry twice sends nothing";
  // Switches replies to 8-bit controls, so the next report starts with the single byte \x9b in
  // place of ESC and "[".
  f.feed("\x1b G");
  TerminalTestAccess(*f.terminal).core().updatePixelGeometry(8, 16);
  EXPECT_EQ(f.delegate->replies, "\x9b"
                                 "48;5;10;80;80t");
}

TEST(SynchronizedOutput, BeginAndEndInOnePassLeaveNoTimerArmed) {
  TerminalFixture f;
  // Stands in for one feed that both opens and closes a batch. The delegate hears both changes,
  // but the watchdog counter stays 0, whereas the batch in WatchdogClosesAForgottenBatch, begun
  // outside a feed, arms it once.
  TerminalTestAccess(*f.terminal).core().beginFeed();
  TerminalTestAccess(*f.terminal).core().beginSynchronizedOutput();
  TerminalTestAccess(*f.terminal).core().endSynchronizedOutput();
  TerminalTestAccess(*f.terminal).core().finishFeed();
  EXPECT_EQ(f.delegate->synchronizedOutput, (std::vector<bool>{true, false}));
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().synchronizedOutputWatchdogCounters().armed, 0u);
  TerminalTestAccess(*f.terminal).core().endSynchronizedOutput();
  EXPECT_EQ(f.delegate->synchronizedOutput.size(), 2u) << "ending without a batch tells nothing";
}

TEST(SynchronizedOutput, WatchdogClosesAForgottenBatch) {
  // Declared before the fixture so that it is destroyed after the terminal, which keeps a pointer
  // to it.
  ManualRunLoop timers;
  TerminalFixture f;
  TerminalTestAccess(*f.terminal).core().setWatchdogTimers(&timers);
  TerminalTestAccess(*f.terminal).core().setSynchronizedOutputTimeoutSeconds(0.05);
  // The batch is opened under the terminal lock, and the lock is free again before the timers
  // advance. The checks afterwards take it once more to read the state.
  f.terminal->terminalLock().with(
      [&] { TerminalTestAccess(*f.terminal).core().beginSynchronizedOutput(); });
  // 50 milliseconds is exactly the timeout of 0.05 seconds set above, so the timer is due at this
  // step, without any real waiting.
  timers.advance(std::chrono::milliseconds(50));
  f.terminal->terminalLock().with([&] {
    EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().synchronizedOutputActive());
    EXPECT_EQ(TerminalTestAccess(*f.terminal).core().synchronizedOutputWatchdogCounters().armed,
              1u);
    EXPECT_EQ(TerminalTestAccess(*f.terminal).core().synchronizedOutputWatchdogCounters().fired,
              1u);
    EXPECT_EQ(f.delegate->synchronizedOutput, (std::vector<bool>{true, false}));
  });
}

TEST(SynchronizedOutput, ResizeClosesTheBatch) {
  TerminalFixture f;
  TerminalTestAccess(*f.terminal).core().beginSynchronizedOutput();
  // The size does not change, and the batch must be closed all the same.
  f.terminal->resize(10, 5);
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().synchronizedOutputActive());
}

TEST(Osc, TitlesAndIconTitles) {
  // The table covers three ways to end the sequence: BEL, ESC with a backslash, and the single
  // byte \x9c. Code 0 sets only the window title here, and a payload that is not valid UTF-8, \xC3
  // followed by \x28, leaves the title empty.
  const struct {
    std::string input;
    std::string title;
    std::string icon;
  } cases[] = {
      {"\x1b]2;plain\x07", "plain", ""},
      {"\x1b]0;both\x1b\\", "both", ""},
      {"\x1b]1;icon\x07", "", "icon"},
      {"\x1b]2;\xC3\x28\x07", "", ""},
      {"\x1b]2;caf\xC3\xA9\x9c", "caf\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TerminalFixture f;
    f.feed(c.input);
    EXPECT_EQ(TerminalTestAccess(*f.terminal).core().titles.terminalTitle, c.title);
    EXPECT_EQ(TerminalTestAccess(*f.terminal).core().titles.iconTitle, c.icon);
  }
}

TEST(Osc, RegisteredHandlerTakesPrecedence) {
  TerminalFixture f;
  std::string seen;
  TerminalTestAccess(*f.terminal)
      .core()
      .registerOscHandler(2, [&](std::span<const std::uint8_t> payload) {
        // The payload starts after the code and its semicolon. It arrives as a span, so the bytes
        // are copied out before the handler returns.
        seen.assign(payload.begin(), payload.end());
      });
  // Code 2 normally sets the title. With a handler registered for it the built-in action must not
  // run as well, so the title stays empty.
  f.feed("\x1b]2;mine\x07");
  EXPECT_EQ(seen, "mine");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().titles.terminalTitle, "");
}

// A handler may feed the terminal again: the inner text and cursor move land at once, and a
// sequence the outer feed had begun when it was cut goes on in the next feed.
TEST(Osc, RegisteredHandlerMayFeedTheTerminalAgain) {
  TerminalFixture f;
  TerminalCore& core = TerminalTestAccess(*f.terminal).core();
  core.registerOscHandler(9, [&](std::span<const std::uint8_t>) { core.feed("in\x1b[2;1H"); });
  // The inner feed writes "in" and moves to the start of row 2, so the rest of the outer feed
  // prints "out" there. The unfinished "\x1b[2;" is completed by "3H" in the next feed, which puts
  // the z on column 3, over the "t".
  f.feed("\x1b]9;x\x07out\x1b[2;");
  f.feed("3Hz");
  EXPECT_EQ(f.screen(), (std::vector<std::string>{"in", "ouz", "", "", ""}));
  // Nested parsing raises this depth, so it must be back at 0 once both feeds have returned.
  EXPECT_EQ(core.parser().parseDepth(), 0);
}

TEST(Osc, ObserversHearEverySequenceWithTheCursor) {
  TerminalFixture f;
  std::vector<TerminalOscEvent> events;
  // The observer is not called on the feeding thread, so the list it fills is shared and guarded.
  std::mutex mutex;
  auto observation =
      TerminalTestAccess(*f.terminal).core().observeOscEvents([&](const TerminalOscEvent& event) {
        std::lock_guard guard(mutex);
        events.push_back(event);
      });
  f.feed("ab\x1b]7;file://host/tmp\x07\x1b]110\x07");
  // Waits until the queued events have been delivered; reading the list earlier could find it
  // incomplete. The lock is taken only afterwards, because the observer needs it to finish.
  TerminalTestAccess(*f.terminal).core().oscEventDispatcher().drain();
  std::lock_guard guard(mutex);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].code, 7);
  EXPECT_EQ(std::string(events[0].payload.begin(), events[0].payload.end()), "file://host/tmp");
  // The cursor as it was when the sequence arrived, two columns in after "ab".
  EXPECT_EQ(events[0].cursor, (Position{2, 0}));
  // An observer also hears codes the terminal itself does not know, here with no payload at all.
  EXPECT_EQ(events[1].code, 110);
  EXPECT_TRUE(events[1].payload.empty());
}

TEST(Osc, CancelledObserverHearsNothing) {
  TerminalFixture f;
  int heard = 0;
  auto observation =
      TerminalTestAccess(*f.terminal).core().observeOscEvents([&](const TerminalOscEvent&) {
        ++heard;
      });
  observation->cancel();
  f.feed("\x1b]7;x\x07");
  // Draining before the check gives an event that was wrongly queued the time to arrive and be
  // counted.
  TerminalTestAccess(*f.terminal).core().oscEventDispatcher().drain();
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().oscEventDispatcher().registrationCount(), 0);
}

// While an observer is busy, a flood of sequences waits in a bounded list: what is heard is
// the newest, in order, and the rest is counted as dropped.
TEST(Osc, FloodWhileTheObserverIsBusyKeepsTheNewestInOrder) {
  TerminalFixture f;
  std::vector<std::string> heard;
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  auto observation =
      TerminalTestAccess(*f.terminal).core().observeOscEvents([&](const TerminalOscEvent& event) {
        std::unique_lock lock(mutex);
        // Holds the observer inside its first event until the test opens the gate, so that
        // everything fed meanwhile has to queue up. The feeds can go on only because they run on a
        // different thread.
        released.wait(lock, [&] { return go; });
        heard.emplace_back(event.payload.begin(), event.payload.end());
      });
  // Three times the bound, while at most two bounds' worth can be heard, so at least one full
  // bound of events has to be dropped.
  const std::size_t sequences = 3 * TerminalOscEventDispatcher::maximumWaitingEvents;
  for (std::size_t n = 0; n < sequences; ++n) f.feed("\x1b]7;" + std::to_string(n) + "\x07");
  {
    // The flag changes under the mutex so that the observer cannot check it, miss the notification
    // and then sleep on. The block ends before drain(), which would otherwise wait for an observer
    // that is itself waiting for this mutex.
    std::lock_guard guard(mutex);
    go = true;
  }
  released.notify_all();
  auto& dispatcher = TerminalTestAccess(*f.terminal).core().oscEventDispatcher();
  dispatcher.drain();
  std::lock_guard guard(mutex);
  // The batch the observer was busy with, and the bounded list that waited behind it.
  ASSERT_LE(heard.size(), 2 * TerminalOscEventDispatcher::maximumWaitingEvents);
  // Nothing may vanish unnoticed: each sequence was either heard or counted as dropped.
  EXPECT_EQ(heard.size() + dispatcher.droppedEventCount(), sequences);
  // Compared as numbers, since "10" sorts before "9" as text. Strictly rising values rule out
  // duplicates as well as a wrong order.
  for (std::size_t i = 1; i < heard.size(); ++i)
    ASSERT_LT(std::stoul(heard[i - 1]), std::stoul(heard[i]));
  // The last sequence fed must be among those heard, which shows that older events give way to
  // newer ones.
  EXPECT_EQ(heard.back(), std::to_string(sequences - 1));
}

TEST(HostReports, FocusAndVisibility) {
  TerminalFixture f;
  TerminalTestAccess(*f.terminal).core().setTerminalFocus(false);
  EXPECT_EQ(f.delegate->replies, "");
  TerminalTestAccess(*f.terminal).core().modes.sendFocus = true;
  // Focus is reported on each call, even when it repeats the previous state, so two losses and one
  // gain make three replies. Visibility below differs: the second identical call adds nothing.
  TerminalTestAccess(*f.terminal).core().setTerminalFocus(false);
  TerminalTestAccess(*f.terminal).core().setTerminalFocus(false);
  TerminalTestAccess(*f.terminal).core().setTerminalFocus(true);
  EXPECT_EQ(f.delegate->replies, "\x1b[O\x1b[O\x1b[I");
  f.delegate->replies.clear();
  TerminalTestAccess(*f.terminal).core().reports.visibilityReportsEnabled = true;
  TerminalTestAccess(*f.terminal)
      .core()
      .setTerminalVisibility(Terminal::TerminalVisibility::notVisible);
  TerminalTestAccess(*f.terminal)
      .core()
      .setTerminalVisibility(Terminal::TerminalVisibility::notVisible);
  EXPECT_EQ(f.delegate->replies, "\x1b[?999;2n");
}

TEST(HostReports, ReleasedDelegateIsSkipped) {
  TerminalFixture f;
  TerminalTestAccess(*f.terminal).core().modes.sendFocus = true;
  // From here on the fixture no longer holds the delegate. The focus report and the bell would
  // both go to it, and the terminal has to get through them without it.
  f.delegate.reset();
  TerminalTestAccess(*f.terminal).core().setTerminalFocus(true);
  f.feed("still works\x07");
  // The row is 10 columns wide, so the last letter of the 11 has wrapped to the next row.
  EXPECT_EQ(f.row(0), "still work");
}

TEST(Setup, NewTerminalState) {
  TerminalOptions options;
  // The constructor applies the same minimum of 2 columns and 1 row as resize().
  options.cols = 1;
  options.rows = 0;
  Terminal small({}, options);
  EXPECT_EQ(small.cols(), 2);
  EXPECT_EQ(small.rows(), 1);
  Terminal terminal;
  EXPECT_EQ(terminal.cols(), 80);
  EXPECT_EQ(terminal.rows(), 25);
  EXPECT_TRUE(TerminalTestAccess(terminal).core().modes.wraparound);
  EXPECT_TRUE(TerminalTestAccess(terminal).core().modes.sendReceiveMode);
  EXPECT_FALSE(TerminalTestAccess(terminal).core().isCurrentBufferAlternate());
  EXPECT_EQ(TerminalTestAccess(terminal).core().foregroundColor(), Color(0x8A3D, 0x8A3D, 0x8A3D));
  EXPECT_EQ(TerminalTestAccess(terminal).core().backgroundColor(), Color(0, 0, 0));
  EXPECT_FALSE(TerminalTestAccess(terminal).core().cursorColor().has_value());
  EXPECT_EQ(TerminalTestAccess(terminal).core().ansiColors().size(), 256u);
  EXPECT_EQ(terminal.buffer().nextTabStop(false, 0), 8);
}

TEST(Colors, SettersCallTheDelegateOnceAndRebuildThePalette) {
  struct ReentrantDelegate : RecordingDelegate {
    void setForegroundColor(Terminal& source, const Color& color) override {
      ++calls;
      // Calls the setter again from inside its own callback. The inner call must not reach the
      // delegate, or the two would call each other without end; calls staying at 1 shows this.
      TerminalTestAccess(source).core().setForegroundColor(color);
    }
    int calls = 0;
  };
  auto delegate = std::make_shared<ReentrantDelegate>();
  Terminal terminal(delegate);
  TerminalTestAccess(terminal).core().setForegroundColor(Color(1, 2, 3));
  EXPECT_EQ(delegate->calls, 1);
  EXPECT_EQ(delegate->colorChanges.size(), 1u) << "base16Lab rebuilds the palette";
  TerminalTestAccess(terminal).core().setAnsi256PaletteStrategy(Ansi256PaletteStrategy::xterm);
  // Cleared after the change of strategy, so that only the effect of the next setter is counted.
  delegate->colorChanges.clear();
  TerminalTestAccess(terminal).core().setForegroundColor(Color(4, 5, 6));
  EXPECT_TRUE(delegate->colorChanges.empty()) << "xterm palette does not depend on the colours";
  // A palette needs 16 colours. With 15 the call must change nothing, which is checked against a
  // copy taken before; with 16 the colours are taken over.
  std::vector<Color> fifteen(15, Color(1, 1, 1));
  const std::vector<Color> before = TerminalTestAccess(terminal).core().installedColors();
  TerminalTestAccess(terminal).core().installPalette(fifteen);
  EXPECT_EQ(TerminalTestAccess(terminal).core().installedColors(), before);
  std::vector<Color> sixteen(16, Color(7, 7, 7));
  TerminalTestAccess(terminal).core().installPalette(sixteen);
  EXPECT_EQ(TerminalTestAccess(terminal).core().ansiColors()[3], Color(7, 7, 7));
}

TEST(Options, DerivedValuesAndCursorStyleNames) {
  TerminalOptions options;
  EXPECT_EQ(options.kittyClipboardWriteLimitBytes(), 67'108'864);
  // 67,108,864 bytes, or 64 MiB, is both the default and the lowest limit: asking for 1000 leaves
  // it there, while 100,000,000 is accepted.
  options.setKittyClipboardWriteLimitBytes(1000);
  EXPECT_EQ(options.kittyClipboardWriteLimitBytes(), 67'108'864);
  options.setKittyClipboardWriteLimitBytes(100'000'000);
  EXPECT_EQ(options.kittyClipboardWriteLimitBytes(), 100'000'000);
  // The remaining limits are clamped as well: at least 1 representation, at least 0 aliases, and
  // an image cache between 0 and 4,294,967,295 bytes, the largest 32-bit value.
  options.setKittyClipboardMaximumRepresentations(0);
  EXPECT_EQ(options.kittyClipboardMaximumRepresentations(), 1);
  options.setKittyClipboardMaximumAliases(-5);
  EXPECT_EQ(options.kittyClipboardMaximumAliases(), 0);
  options.setKittyImageCacheLimitBytes(-1);
  EXPECT_EQ(options.kittyImageCacheLimitBytes(), 0);
  options.setKittyImageCacheLimitBytes(5'000'000'000);
  EXPECT_EQ(options.kittyImageCacheLimitBytes(), 4'294'967'295);
  EXPECT_EQ(cursorStyleFromString("steadyBar"), CursorStyle::steadyBar);
  // Names must match exactly, including case; an unknown name or raw number gives no value rather
  // than a default.
  EXPECT_EQ(cursorStyleFromString("SteadyBar"), std::nullopt);
  EXPECT_EQ(cursorStyleFromString(""), std::nullopt);
  EXPECT_EQ(terminalMouseButtonFromRaw(8), std::nullopt);
  EXPECT_EQ(terminalMouseActionFromRaw(3), TerminalMouseAction::wheel);
}

TEST(Options, PasteFiltering) {
  auto bytes = [](std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  const auto& controls = TerminalPasteControls::approximateTerminalControlBytes;
  // The second argument asks for bracketed paste and the last says that the user has confirmed.
  // Without brackets a line break could run a command, so the paste is refused until confirmed,
  // and then the line feed is sent as a carriage return.
  EXPECT_EQ(TerminalPasteControls::preparePaste(bytes("a\nb"), false, controls, false),
            std::nullopt);
  EXPECT_EQ(TerminalPasteControls::preparePaste(bytes("a\nb"), false, controls, true),
            bytes("a\rb"));
  // Inside the markers a line break needs no confirmation and stays a line feed.
  EXPECT_EQ(TerminalPasteControls::preparePaste(bytes("a\nb"), true, controls, false),
            bytes("\x1b[200~a\nb\x1b[201~"));
  // The text contains the closing marker itself, which would end the bracket early, so it needs
  // confirmation. Once confirmed, its ESC becomes a space and the rest remains as harmless-looking
  // text between the real markers.
  EXPECT_EQ(TerminalPasteControls::preparePaste(bytes("x\x1b[201~"), true, controls, false),
            std::nullopt);
  EXPECT_EQ(TerminalPasteControls::preparePaste(bytes("x\x1b[201~"), true, controls, true),
            bytes("\x1b[200~x [201~\x1b[201~"));
  // Each control byte is replaced by one space, so the length does not change. The explicit 3 is
  // needed because the string begins with a NUL.
  EXPECT_EQ(TerminalPasteControls::preparePaste(bytes(std::string("\x00\x03\x7f", 3)), false,
                                                controls, false),
            bytes("   "));

  // A paste of many megabytes is filtered where it lies: with room for the markers it is never
  // copied, and a paste the user must confirm first is left as it was.
  std::vector<std::uint8_t> paste = bytes("x\x1b[201~\n");
  // Reserves room for both markers up front, so that adding them does not make the vector move its
  // storage. The address noted below is compared at the end to prove it.
  paste.reserve(paste.size() + TerminalPasteControls::bracketedPasteMarkerBytes);
  const std::uint8_t* where = paste.data();
  EXPECT_FALSE(TerminalPasteControls::preparePasteInPlace(paste, true, controls, false));
  EXPECT_EQ(paste, bytes("x\x1b[201~\n"));
  ASSERT_TRUE(TerminalPasteControls::preparePasteInPlace(paste, true, controls, true));
  EXPECT_EQ(paste, bytes("\x1b[200~x [201~\n\x1b[201~"));
  EXPECT_EQ(paste.data(), where);
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

TEST(Selections, ColumnRestrictedScrollInvalidatesOnlyOverlappingSelections) {
  struct Changes : RecordingDelegate {
    void selectionChanged(Terminal&) override { ++changes; }
    int changes = 0;
  };
  auto delegate = std::make_shared<Changes>();
  TerminalOptions options;
  options.cols = 50;
  options.rows = 5;
  Terminal terminal(delegate, options);
  // Covers columns 10 to 20 of one row, which does not touch the scrolled columns 30 to 40.
  SelectionService oneRow;
  oneRow.start = Position{10, 2};
  oneRow.end = Position{20, 2};
  SelectionService twoRows;
  // The start lies after the end, as when dragging upwards. In reading order the selection runs
  // from column 10 of row 2 to the right edge and on into row 3, so it crosses columns 30 to 40
  // and has to be invalidated.
  twoRows.start = Position{20, 3};
  twoRows.end = Position{10, 2};
  TerminalTestAccess(terminal).core().registerSelection(oneRow);
  TerminalTestAccess(terminal).core().registerSelection(twoRows);
  // Registering the same selection twice must not count it twice; the total below is 2, not 3.
  TerminalTestAccess(terminal).core().registerSelection(twoRows);
  TerminalTestAccess(terminal).core().setSelectionActive(oneRow, true);
  TerminalTestAccess(terminal).core().setSelectionActive(twoRows, true);
  EXPECT_EQ(TerminalTestAccess(terminal).core().activeSelectionCount(), 2);
  // Forgets the notifications caused by the setup, so that the count afterwards belongs to the
  // scroll alone.
  delegate->changes = 0;
  TerminalTestAccess(terminal).core().selectionsInvalidateForColumnRestrictedScroll(0, 4, 30, 40);
  EXPECT_TRUE(oneRow.isActive());
  EXPECT_FALSE(twoRows.isActive());
  EXPECT_EQ(TerminalTestAccess(terminal).core().activeSelectionCount(), 1);
  EXPECT_EQ(delegate->changes, 1);
  // The selection is still active when it is unregistered, so the count must drop with it.
  TerminalTestAccess(terminal).core().unregisterSelection(oneRow);
  EXPECT_EQ(TerminalTestAccess(terminal).core().activeSelectionCount(), 0);
}

// Registration takes the lock unless the calling thread holds it already: from another thread it
// waits for the holder, and inside the lock it neither waits nor trips the re-entry check.
TEST(Selections, RegistrationTakesTheLockOnlyWhenNotHeld) {
  struct ActiveSelection : SelectionService {
    // Makes the selection active before it is registered, so registration alone is enough to
    // change the active count.
    ActiveSelection() { _active = true; }
  };
  Terminal terminal;
  ActiveSelection selection;
  // Held by the test thread so that the registration in the other thread has to wait.
  terminal.terminalLock().lock();
  std::thread other([&] { TerminalTestAccess(terminal).core().registerSelection(selection); });
  // Waits until the other thread is really queued at the lock; checking the count sooner would
  // prove nothing, as the thread might not have started.
  pellmoor::testing::waitUntil([&] { return terminal.terminalLock().waiters() != 0; });
  EXPECT_EQ(terminal.terminalLock().waiters(), 1);
  EXPECT_EQ(TerminalTestAccess(terminal).core().activeSelectionCount(), 0);
  // Must come before the join, because the other thread cannot finish while the lock is held.
  terminal.terminalLock().unlock();
  other.join();
  EXPECT_EQ(TerminalTestAccess(terminal).core().activeSelectionCount(), 1);
  // This thread now holds the lock, so both calls have to notice that and go ahead without taking
  // it a second time.
  terminal.terminalLock().with([&] {
    TerminalTestAccess(terminal).core().unregisterSelection(selection);
    EXPECT_EQ(TerminalTestAccess(terminal).core().activeSelectionCount(), 0);
    TerminalTestAccess(terminal).core().registerSelection(selection);
  });
  EXPECT_EQ(TerminalTestAccess(terminal).core().activeSelectionCount(), 1);
}

TEST(Pointer, ForceClickReturnsThePressPosition) {
  Terminal terminal;
  // The press and pressure calls run under the terminal lock; PressWithoutTheLockStopsTheProcess
  // shows what a press without it does.
  terminal.terminalLock().with([&] {
    TerminalTestAccess(terminal).core().beginPrimaryPointerPress(Position{3, 4});
    // Stage 1 is an ordinary press and returns nothing. Stage 2 returns the position remembered
    // from the press, and after the release there is no position left to return.
    EXPECT_EQ(TerminalTestAccess(terminal).core().updatePressure(1, 0.5f), std::nullopt);
    EXPECT_EQ(TerminalTestAccess(terminal).core().updatePressure(2, 1.0f), (Position{3, 4}));
    TerminalTestAccess(terminal).core().endPrimaryPointerPress();
    EXPECT_EQ(TerminalTestAccess(terminal).core().updatePressure(2, 1.0f), std::nullopt);
  });
}

TEST(PointerDeathTest, PressWithoutTheLockStopsTheProcess) {
  // The threadsafe style runs the statement in a freshly started copy of the test program, which
  // matters here because other tests in the program start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Terminal terminal;
        TerminalTestAccess(terminal).core().beginPrimaryPointerPress(Position{0, 0});
      },
      "");
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

TEST(FullReset, ResetsReportingModes) {
  TerminalFixture f;
  // Turns the modes on first, so that finding them off afterwards can only be the work of the
  // reset.
  f.feed("\x1b[?2004h\x1b[?2031h\x1b[?2033h\x1b[?2048h\x1b[?5522h\x1b[?1004h");
  f.feed("\x1b"
         "c");
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().modes.bracketedPasteMode);
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().reports.colorSchemeUpdatesEnabled);
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().reports.visibilityReportsEnabled);
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().reports.inBandSizeReportsEnabled);
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().reports.kittyPasteEventsEnabled);
  // Checked the other way round: this mode is on after a reset, not off.
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).core().modes.alternateScrollMode);
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// Narrowing a buffer with no history rows to spare re-wraps more lines than the ring holds;
// the screen must still lie inside the ring so line feeds keep scrolling.
TEST(Resize, NarrowingWithoutScrollbackKeepsTheScreenInsideTheRing) {
  // With no scrollback the ring has room only for the rows of the screen. At 2 columns the two
  // ten-letter lines need 5 lines each and "uv" one more, 11 in all for 5 rows.
  TerminalFixture f(11, 3, 0);
  f.feed("abcdefghij\r\nklmnopqrst\r\nuv");
  f.terminal->resize(2, 5);
  Buffer& buffer = f.terminal->buffer();
  // The invariant at stake: the last screen row, yBase plus the number of rows, must not lie
  // beyond the lines the buffer holds.
  EXPECT_GE(buffer.lines().count(), buffer.yBase() + buffer.rows());
  ::testing::internal::CaptureStdout();
  // Six line feeds are more than the five rows, so the screen has to scroll whatever row the
  // cursor was on, and the z must end up on the last row with nothing printed to standard output
  // meanwhile.
  f.feed("\r\n\r\n\r\n\r\n\r\n\r\nz");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(f.row(4), "z");
}

} // namespace
} // namespace vantrel::testing
