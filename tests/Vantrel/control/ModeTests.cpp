// Modes: the DECRQM state of every mode of the mode tables (fresh and after setting), what
// setting and resetting does, XTSAVE/XTRESTORE, the conformance level, and the state left by
// the soft reset (DECSTR) and the full reset (RIS).
#include "tests/Vantrel/control/ControlFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

// Builds the expected reply to a mode query: decrqm(7, 1) is ESC [ ? 7 ; 1 $ y, and with dec false
// the "?" is left out. The states are 0 for not recognized, 1 set, 2 reset, 3 permanently set and
// 4 permanently reset.
std::string decrqm(std::int64_t mode, int state, bool dec = true) {
  return std::string("\x1b[") + (dec ? "?" : "") + std::to_string(mode) + ";" +
         std::to_string(state) + "$y";
}

// Builds the request that decrqm answers; both must get the same dec value, since ANSI mode 4 and
// private mode 4 are different modes. Requests can be joined into one string, and the replies come
// back in the same order.
std::string query(std::int64_t mode, bool dec = true) {
  return std::string("\x1b[") + (dec ? "?" : "") + std::to_string(mode) + "$p";
}

struct ModeState {
  std::int64_t mode;
  int state;
};

// Pins down the starting state of each listed mode. States 3 and 4 mark modes that setting cannot
// change, and an unknown number such as 9999 must still be answered, with state 0. A changed
// default or a newly supported mode has to be updated here.
TEST(ModeTests, PrivateModeReportsOfAFreshTerminal) {
  const ModeState table[] = {
      {1, 2},    {2, 1},    {3, 2},    {4, 2},    {5, 2},    {6, 2},    {7, 1},    {8, 1},
      {9, 2},    {10, 4},   {12, 2},   {13, 2},   {14, 2},   {18, 2},   {19, 2},   {25, 1},
      {30, 2},   {35, 2},   {40, 2},   {41, 2},   {42, 2},   {44, 4},   {45, 2},   {46, 4},
      {47, 2},   {60, 4},   {63, 0},   {66, 2},   {67, 2},   {69, 2},   {80, 4},   {95, 2},
      {117, 4},  {1000, 2}, {1001, 2}, {1002, 2}, {1003, 2}, {1004, 2}, {1005, 2}, {1006, 2},
      {1007, 1}, {1015, 2}, {1016, 2}, {1034, 4}, {1045, 2}, {1047, 0}, {1048, 0}, {1049, 0},
      {1243, 2}, {2004, 2}, {2026, 2}, {2027, 3}, {2031, 2}, {2033, 2}, {2048, 2}, {2500, 2},
      {2501, 1}, {5522, 0}, {9999, 0},
  };
  // One terminal serves the whole table, since a query is not meant to change a mode; if one did,
  // a later row could show it.
  ControlFixture fx;
  for (const ModeState& m : table) {
    SCOPED_TRACE(m.mode);
    EXPECT_EQ(fx.reply(query(m.mode)), decrqm(m.mode, m.state));
  }
}

// These modes must follow both set and reset. Those that start out set are handled after the loop,
// because for them resetting is the change that proves something.
TEST(ModeTests, PrivateModeReportsAfterSetting) {
  const std::int64_t settable[] = {1,    4,    5,    6,    9,    12,   18,   19,   35,
                                   40,   42,   45,   47,   66,   67,   69,   95,   1000,
                                   1002, 1003, 1004, 1005, 1006, 1015, 1016, 1045, 1243,
                                   2004, 2026, 2031, 2033, 2048, 2500};
  for (std::int64_t mode : settable) {
    SCOPED_TRACE(mode);
    // A new terminal for each mode keeps modes that share state apart: 9 and 1003, for instance,
    // both write the one mouse mode.
    ControlFixture fx;
    fx.feed("\x1b[?" + std::to_string(mode) + "h");
    EXPECT_EQ(fx.reply(query(mode)), decrqm(mode, 1));
    fx.feed("\x1b[?" + std::to_string(mode) + "l");
    EXPECT_EQ(fx.reply(query(mode)), decrqm(mode, 2));
  }
  ControlFixture fx;
  fx.feed("\x1b[?25l");
  EXPECT_EQ(fx.reply(query(25)), decrqm(25, 2));
  fx.feed("\x1b[?7l\x1b[?1007l\x1b[?2501l");
  EXPECT_EQ(fx.reply(query(7) + query(1007) + query(2501)),
            decrqm(7, 2) + decrqm(1007, 2) + decrqm(2501, 2));
}

// Two permissions are needed, the terminal's own option and the host's clipboard value; with just
// the first, the reply is still 0.
TEST(ModeTests, ClipboardPasteModeIsReportedOnlyWhenAllowed) {
  ControlFixture fx;
  // Sent before anything is allowed. The mode is remembered though reported as 0, which is why the
  // last query yields 1 without setting it again.
  fx.feed("\x1b[?5522h");
  EXPECT_EQ(fx.reply(query(5522)), decrqm(5522, 0));
  // A copy of the current options, so that the policy is the single value that changes.
  TerminalOptions options = TerminalTestAccess(*fx.terminal).core().options();
  options.kittyClipboardPolicy.rawValue = 3;
  TerminalTestAccess(*fx.terminal).core().setOptions(options);
  EXPECT_EQ(fx.reply(query(5522)), decrqm(5522, 0));
  fx.control->clipboard.rawValue = 3;
  EXPECT_EQ(fx.reply(query(5522)), decrqm(5522, 1));
}

// The ANSI numbers are separate from the private ones: mode 7 is permanently reset here, while
// private mode 7 starts out set.
TEST(ModeTests, AnsiModeReports) {
  const ModeState table[] = {
      {1, 4},  {2, 2},  {3, 2},  {4, 2},  {5, 4},  {6, 0},  {7, 4},
      {8, 1},  {9, 0},  {10, 4}, {11, 4}, {12, 1}, {13, 4}, {14, 4},
      {15, 4}, {16, 4}, {17, 4}, {18, 4}, {19, 4}, {20, 2}, {21, 0},
  };
  ControlFixture fx;
  for (const ModeState& m : table) {
    SCOPED_TRACE(m.mode);
    EXPECT_EQ(fx.reply(query(m.mode, false)), decrqm(m.mode, m.state, false));
  }
  // Moves each changeable mode away from its start: 2, 4 and 20 begin reset, 12 and 8 begin set.
  fx.feed("\x1b[2;4;20h\x1b[12l\x1b[8l");
  EXPECT_EQ(fx.reply(query(2, false) + query(4, false) + query(20, false) + query(12, false) +
                     query(8, false)),
            decrqm(2, 1, false) + decrqm(4, 1, false) + decrqm(20, 1, false) +
                decrqm(12, 2, false) + decrqm(8, 2, false));
  // Each buffer has its own insert flag, so the setting must reach both; otherwise switching
  // screens would change how text is inserted.
  EXPECT_TRUE(TerminalTestAccess(*fx.terminal).core().normalBuffer().insertMode);
  EXPECT_TRUE(TerminalTestAccess(*fx.terminal).core().altBuffer().insertMode);
}

// Mode queries are answered from level 3 up and get silence, not state 0, at levels 1 and 2.
TEST(ModeTests, ModeReportsFollowTheConformanceLevel) {
  ControlFixture fx;
  // A query without a number counts as mode 0, which is not recognized.
  EXPECT_EQ(fx.reply("\x1b[$p"), "\x1b[0;0$y");
  fx.feed("\x1b[62\"p");
  EXPECT_EQ(fx.reply(query(7)), "");
  fx.feed("\x1b[61\"p");
  EXPECT_EQ(fx.reply(query(7)), "");
  fx.feed("\x1b[63\"p");
  EXPECT_EQ(fx.reply(query(7)), decrqm(7, 1));
  // Left/right margins need level 4 or 5.
  fx.feed("\x1b[62\"p\x1b[?69h");
  EXPECT_FALSE(TerminalTestAccess(*fx.terminal).core().modes.marginMode);
  // The soft reset brings the level back to 5, so the same request that was ignored at level 2 now
  // takes effect.
  fx.feed("\x1b[!p\x1b[?69h");
  EXPECT_TRUE(TerminalTestAccess(*fx.terminal).core().modes.marginMode);
}

// The s form stores a mode's present value and the r form puts it back; a mode that was not saved
// goes back to its default.
TEST(ModeTests, SaveAndRestorePrivateModes) {
  ControlFixture fx;
  fx.feed("\x1b[?7s\x1b[?7l");
  EXPECT_FALSE(TerminalTestAccess(*fx.terminal).core().modes.wraparound);
  fx.feed("\x1b[?7r");
  EXPECT_TRUE(TerminalTestAccess(*fx.terminal).core().modes.wraparound);
  // Wraparound is kept in the buffer as well as in the modes, so a restore has to update both.
  EXPECT_TRUE(TerminalTestAccess(*fx.terminal).core().normalBuffer().wraparound);

  // Here the saved value differs from the default, so a restore that simply applied defaults would
  // fail.
  fx.feed("\x1b[?2004h\x1b[?2004s\x1b[?2004l\x1b[?2004r");
  EXPECT_TRUE(TerminalTestAccess(*fx.terminal).core().modes.bracketedPasteMode);

  // Nothing is saved on this terminal. Both modes are first moved off their defaults, and the
  // restore must bring 7 back to set and 2004 back to reset.
  ControlFixture fresh;
  fresh.feed("\x1b[?7l\x1b[?2004h\x1b[?7;2004r");
  EXPECT_TRUE(TerminalTestAccess(*fresh.terminal).core().modes.wraparound);
  EXPECT_FALSE(TerminalTestAccess(*fresh.terminal).core().modes.bracketedPasteMode);
  // Mode 25 is not among those that can be saved, so the store stays empty; this also shows that
  // the restore above left no entries behind.
  fresh.feed("\x1b[?25s");
  EXPECT_TRUE(TerminalTestAccess(*fresh.terminal).core().modes.savedPrivateModes.empty());
}

// Mode 1049 saves the cursor and its attributes on the way in and restores them on the way out.
// What is done on the alternate screen, here moving, resetting colors and typing, must leave no
// trace in the normal one.
TEST(ModeTests, AlternateScreenSavesAndRestoresTheCursor) {
  ControlFixture fx;
  fx.feed("ab\x1b[2;3H\x1b[31m\x1b[?25l\x1b[?1049h");
  EXPECT_TRUE(TerminalTestAccess(*fx.terminal).core().isCurrentBufferAlternate());
  // The cursor was hidden just before the switch; entering the alternate screen shows it again,
  // and so does leaving it.
  EXPECT_FALSE(TerminalTestAccess(*fx.terminal).core().modes.cursorHidden);
  EXPECT_EQ(fx.control->bufferActivations, 1);
  fx.feed("\x1b[H\x1b[0mzz\x1b[?25l\x1b[?1049l");
  EXPECT_FALSE(TerminalTestAccess(*fx.terminal).core().isCurrentBufferAlternate());
  EXPECT_FALSE(TerminalTestAccess(*fx.terminal).core().modes.cursorHidden);
  // Row 2, column 3 as the pair column, row counted from 0.
  EXPECT_EQ(fx.cursor(), (std::pair<std::int64_t, std::int64_t>{2, 1}));
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().currentAttribute().fg,
            Attribute::Color::ansi256(1));
  EXPECT_EQ(fx.row(0), "ab");
  // The alternate screen was cleared on the way out.
  fx.feed("\x1b[?47h");
  EXPECT_EQ(fx.row(0), "");
}

TEST(ModeTests, ModeDiagnosticsAndRefusals) {
  ControlFixture fx;
  // With the ">" prefix this is not ANSI mode 4, so insert mode must stay off.
  fx.feed("\x1b[>4h");
  EXPECT_FALSE(TerminalTestAccess(*fx.terminal).core().modes.insertMode);
  fx.feed("\x1b[?2h"); // all four sets to ASCII, no diagnostic needed
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().charsets.charset, nullptr);
  fx.feed("\x1b[?9h");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().mouse.mouseMode, Terminal::MouseMode::x10);
  // 1006 chooses how mouse reports are written and 1003 which events are reported. Just the second
  // counts as a mouse mode change, so the total below is 2, not 3.
  fx.feed("\x1b[?1006h\x1b[?1003h");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().mouse.mouseProtocol,
            Terminal::MouseProtocolEncoding::sgr);
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().mouse.mouseMode, Terminal::MouseMode::anyEvent);
  EXPECT_EQ(fx.control->mouseModeChanges, 2); // 9, 1003
  // Turning focus reporting on is answered at once with a focus report, without waiting for the
  // focus to change.
  fx.feed("\x1b[?1004h");
  EXPECT_EQ(fx.control->replies, "\x1b[I");
}

// Mode 3 switches between 132 and 80 columns, but mode 40 must be on first; until then the 10
// columns stay.
TEST(ModeTests, ColumnModeNeedsPermission) {
  ControlFixture fx;
  fx.feed("abc\x1b[?3h");
  EXPECT_EQ(fx.terminal->cols(), 10);
  // The scroll region is narrowed so that its return to rows 0 to 4 can be seen; the column change
  // also clears the screen and homes the cursor.
  fx.feed("\x1b[?40h\x1b[2;4r\x1b[?3h");
  EXPECT_EQ(fx.terminal->cols(), 132);
  EXPECT_EQ(fx.row(0), "");
  EXPECT_EQ(fx.cursor(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(fx.terminal->buffer().scrollTop(), 0);
  EXPECT_EQ(fx.terminal->buffer().scrollBottom(), 4);
  // The refused first request must not be announced to the host, so one size change is counted,
  // not two.
  EXPECT_EQ(fx.control->sizeChanges, 1);
  fx.feed("\x1b[?95h\x1b[?3l");
  // Resetting gives 80 columns, not the 10 the terminal had before.
  EXPECT_EQ(fx.terminal->cols(), 80);
}

TEST(ModeTests, SoftResetLeavesTheDocumentedState) {
  ControlFixture fx;
  // Moves each value that the reset must bring back away from its default, along with bracketed
  // paste, which must survive it.
  fx.feed(
      "text\x1b[4h\x1b[?6h\x1b[?7l\x1b[?1h\x1b=\x1b[2;4r\x1b[41;1m\x1b[1\"q\x1b[?25l\x1b[?2004h");
  fx.feed("\x1b[62\"p\x1b]4;1;#123456\x07\x1b G\x1b[20h");
  // Taken right before the reset, since the sequences above may have moved the cursor.
  const auto cursorBefore = fx.cursor();
  fx.feed("\x1b[!p");
  Terminal& t = *fx.terminal;
  EXPECT_FALSE(TerminalTestAccess(t).core().modes.insertMode);
  EXPECT_FALSE(TerminalTestAccess(t).core().normalBuffer().insertMode);
  EXPECT_FALSE(TerminalTestAccess(t).core().modes.originMode);
  EXPECT_TRUE(TerminalTestAccess(t).core().modes.wraparound);
  EXPECT_FALSE(TerminalTestAccess(t).core().modes.applicationCursor);
  EXPECT_FALSE(TerminalTestAccess(t).core().modes.applicationKeypad);
  EXPECT_EQ(t.buffer().scrollTop(), 0);
  EXPECT_EQ(t.buffer().scrollBottom(), 4);
  EXPECT_EQ(TerminalTestAccess(t).core().currentAttribute(), Attribute{});
  // The blank cell used for erasing must follow the attributes back to the default; if it kept its
  // old style, later erasing would still paint the red background.
  EXPECT_EQ(TerminalTestAccess(t).core().eraseBlankCell().attributeId(),
            TerminalTestAccess(t).core().currentStyleId());
  EXPECT_FALSE(TerminalTestAccess(t).core().modes.characterProtection);
  EXPECT_EQ(TerminalTestAccess(t).core().modes.characterProtectionMode,
            Terminal::CharacterProtectionMode::off);
  EXPECT_FALSE(TerminalTestAccess(t).core().modes.cursorHidden);
  EXPECT_EQ(TerminalTestAccess(t).core().reports.conformance, Terminal::TerminalConformance::vt500);
  EXPECT_FALSE(TerminalTestAccess(t).core().modes.lineFeedMode);
  // Color 1 was set to #123456 above. Components are 16 bits wide, so 0x12 is stored as 0x1212;
  // the reset must drop this color.
  EXPECT_NE(TerminalTestAccess(t).core().ansiColors()[1], Color(0x1212, 0x3434, 0x5656));
  // Left alone: screen, cursor, bracketed paste, 8-bit replies.
  EXPECT_EQ(fx.row(0), "text");
  EXPECT_EQ(fx.cursor(), cursorBefore);
  EXPECT_TRUE(TerminalTestAccess(t).core().modes.bracketedPasteMode);
  EXPECT_TRUE(TerminalTestAccess(t).core().reports.send8bit);
}

TEST(ModeTests, FullResetLeavesTheDocumentedState) {
  ControlFixture fx;
  fx.feed(
      "text\x1b[4h\x1b[?6h\x1b[?18h\x1b[?7s\x1b[>5u\x1b[41m\x1b[?1049h\x1b[?2004h\x1b G\x1b[*x");
  // The string is split because "c" is a hex digit: written together, "\x1bc" would be read as one
  // oversized escape instead of ESC followed by c.
  fx.feed("\x1b[2*x\x1b"
          "c");
  Terminal& t = *fx.terminal;
  // The reset arrives while the alternate screen is active and must return to the normal one.
  EXPECT_FALSE(TerminalTestAccess(t).core().isCurrentBufferAlternate());
  EXPECT_EQ(fx.row(0), "");
  EXPECT_FALSE(TerminalTestAccess(t).core().modes.insertMode);
  EXPECT_FALSE(TerminalTestAccess(t).core().modes.originMode);
  EXPECT_FALSE(TerminalTestAccess(t).core().modes.bracketedPasteMode);
  EXPECT_FALSE(TerminalTestAccess(t).core().reports.send8bit);
  EXPECT_TRUE(TerminalTestAccess(t).core().modes.savedPrivateModes.empty());
  // Flags 5 were pushed on the normal screen before the switch, so 0 here shows that the reset
  // also clears the keyboard state of the screen that was not active.
  EXPECT_EQ(TerminalTestAccess(t).core().keyboardEnhancementFlags(), 0u);
  EXPECT_EQ(TerminalTestAccess(t).core().currentAttribute(), Attribute{});
  // Modes kept only for reports, and DECSACE, are forgotten too.
  EXPECT_EQ(fx.reply(query(18)), decrqm(18, 2));
  EXPECT_EQ(TerminalTestAccess(t).reportedOnly().attributeChangeExtent, 0);
}

// A push stores the flags in force and then sets new ones. Pushing 1 to 17 stores 0 to 16, which
// is 17 entries for a stack of 16, so the oldest, 0, is dropped: the front is 1 and the current
// flags are 17.
TEST(ModeTests, KittyKeyboardFlags) {
  ControlFixture fx;
  for (int i = 1; i <= 17; ++i) fx.feed("\x1b[>" + std::to_string(i) + "u");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().keyboardMode(false).stack.size(), 16u);
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().keyboardMode(false).stack.front(), 1u);
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().keyboardEnhancementFlags(), 17u);

  ControlFixture pop;
  // The stack holds 0, 3, 7 with 9 in force; popping two brings back 3 and leaves the 0.
  pop.feed("\x1b[>3u\x1b[>7u\x1b[>9u\x1b[<2u");
  EXPECT_EQ(TerminalTestAccess(*pop.terminal).core().keyboardEnhancementFlags(), 3u);
  // Popping more entries than exist empties the stack and ends at 0 instead of failing.
  pop.feed("\x1b[<5u");
  EXPECT_EQ(TerminalTestAccess(*pop.terminal).core().keyboardEnhancementFlags(), 0u);
  EXPECT_TRUE(TerminalTestAccess(*pop.terminal).core().keyboardMode(false).stack.empty());

  ControlFixture set;
  // Just five flag bits are known, so 255 is cut to 31.
  set.feed("\x1b[>255u");
  EXPECT_EQ(TerminalTestAccess(*set.terminal).core().keyboardEnhancementFlags(), 31u);
  // Without a second number the flags are replaced, giving 4; with 2 the bits are added, so 4 and
  // 3 make 7.
  set.feed("\x1b[=4u\x1b[=3;2u");
  EXPECT_EQ(TerminalTestAccess(*set.terminal).core().keyboardEnhancementFlags(), 7u);
  // With 3 the given bits are removed: 7 without 2 is 5. The 4 sent next is no known operation and
  // changes nothing.
  set.feed("\x1b[=2;3u");
  EXPECT_EQ(TerminalTestAccess(*set.terminal).core().keyboardEnhancementFlags(), 5u);
  set.feed("\x1b[=3;4u");
  EXPECT_EQ(TerminalTestAccess(*set.terminal).core().keyboardEnhancementFlags(), 5u);
  // Each screen has its own flags: setting 1 on the alternate screen leaves the 5 of the normal
  // one in place.
  set.feed("\x1b[?1049h\x1b[=1u");
  EXPECT_EQ(TerminalTestAccess(*set.terminal).core().keyboardEnhancementFlags(), 1u);
  set.feed("\x1b[?1049l");
  EXPECT_EQ(TerminalTestAccess(*set.terminal).core().keyboardEnhancementFlags(), 5u);
  set.feed("\x1b[=u");
  EXPECT_EQ(TerminalTestAccess(*set.terminal).core().keyboardEnhancementFlags(), 0u);
}

TEST(ModeTests, CursorStyleAndTitleStack) {
  ControlFixture fx;
  // The host hears of a style just when it changes, so the repeated 3 adds nothing; 7 is no valid
  // style and is ignored.
  fx.feed("\x1b[3 q\x1b[3 q\x1b[7 q");
  EXPECT_EQ(fx.control->cursorStyles, (std::vector<CursorStyle>{CursorStyle::blinkUnderline}));
  fx.feed("\x1b[0 q");
  EXPECT_EQ(fx.control->cursorStyles.back(), CursorStyle::blinkBlock);

  // The final request lacks its second number and does not pop, so the title stays "two" until
  // 23;0 is sent.
  fx.feed("\x1b]2;one\x07\x1b[22;0t\x1b]2;two\x07\x1b[23t");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().titles.terminalTitle, "two");
  fx.feed("\x1b[23;0t");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().titles.terminalTitle, "one");
  EXPECT_EQ(fx.control->titles.back(), "one");

  // The stack keeps the ten newest titles; a long title is cut on a character boundary.
  for (int i = 0; i < 12; ++i) fx.feed("\x1b]2;t" + std::to_string(i) + "\x07\x1b[22;2t");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().titles.terminalTitleStack.size(),
            Terminal::titleStackLimit);
  // The twelve pushed titles are t0 to t11; keeping ten drops t0 and t1.
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().titles.terminalTitleStack.front(), "t2");
  // 4095 letters and two characters of two bytes make 4099 bytes. The limit of 4096 falls inside
  // the first "é", so the cut moves back to 4095.
  std::string longTitle(4095, 'a');
  longTitle += "\xc3\xa9\xc3\xa9";
  // Stored directly, because a title sent as a sequence would already be shortened and the push
  // itself would have nothing to cut.
  TerminalTestAccess(*fx.terminal).core().titles.terminalTitle = longTitle;
  fx.feed("\x1b[22;2t");
  EXPECT_EQ(TerminalTestAccess(*fx.terminal).core().titles.terminalTitleStack.back(),
            std::string(4095, 'a'));
}

TEST(ModeTests, WindowCommandsGoToTheHost) {
  ControlFixture fx;
  // The first request, 30 alone, sets the number of rows and keeps the 10 columns. In 8;20;40 the
  // rows come first, but the command carries columns before rows, hence 40, 20.
  fx.feed("\x1b[30t\x1b[8;20;40t\x1b[3;5;6t\x1b[9;1t\x1b[2t");
  using Kind = WindowManipulationCommand::Kind;
  ASSERT_EQ(fx.control->commands.size(), 5u);
  EXPECT_EQ(fx.control->commands[0], (WindowManipulationCommand{Kind::resizeTerminal, 10, 30}));
  EXPECT_EQ(fx.control->commands[1], (WindowManipulationCommand{Kind::resizeTerminal, 40, 20}));
  EXPECT_EQ(fx.control->commands[2], (WindowManipulationCommand{Kind::moveWindowTo, 5, 6}));
  EXPECT_EQ(fx.control->commands[3], (WindowManipulationCommand{Kind::maximizeWindow}));
  EXPECT_EQ(fx.control->commands[4], (WindowManipulationCommand{Kind::iconifyWindow}));
  fx.feed("\x1b[>0;2t");
  EXPECT_TRUE(TerminalTestAccess(*fx.terminal).core().titles.xtermTitleSetHex);
  EXPECT_TRUE(TerminalTestAccess(*fx.terminal).core().titles.xtermTitleSetUtf);
  fx.feed("\x1b[>0T");
  EXPECT_FALSE(TerminalTestAccess(*fx.terminal).core().titles.xtermTitleSetHex);
}

} // namespace
} // namespace vantrel::testing
