// Mouse reports: button codes, the five encodings with their coordinate limits, which events
// each tracking mode reports, and 7-bit and 8-bit framing.
#include "Vantrel/control/MouseEncoding.hpp"
#include "tests/Vantrel/control/ControlFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

using Action = Terminal::MouseAction;
using Button = Terminal::MouseButton;

// Runs mouse events through a terminal and compares the bytes it sends back with exact strings. A
// table row names the mode sequences to feed, the event to raise and the expected reply, and gets
// a fixture of its own. Most rows go through sendHostMouse, which checks an event against the
// modes and the grid. Others call sendEvent or sendMotion directly to reach codes and columns the
// host path would refuse. Later tests cover refused events, the packed mode words given to the
// host, and clipboard replies, which use the same 7-bit or 8-bit framing.
struct MouseCase {
  const char* name;
  std::string modes;
  std::function<void(Terminal&)> event;
  std::string expected;
};

TEST(MouseReportTests, ReportsInEveryEncoding) {
  // Cells are zero-based on input and one-based in the report. The UTF-8 rows add 33 to the column
  // and write the result as one character: 200 gives 233, the two bytes c3 a9. Column 2014 gives
  // exactly 2047, which is written as a zero byte, while 3000 is cut to 2047 and written as df bf.
  // The zero byte is why expected is a std::string and that row is built in pieces, since a plain
  // literal would end there.
  const MouseCase cases[] = {
      {"SGR press", "\x1b[?1000h\x1b[?1006h",
       [](Terminal& t) {
         TerminalTestAccess(t).sendHostMouse(Action::press, Button::left, 0, 0, 0, 0, 0);
       },
       "\x1b[<0;1;1M"},
      {"SGR release", "\x1b[?1000h\x1b[?1006h",
       [](Terminal& t) {
         TerminalTestAccess(t).sendHostMouse(Action::release, Button::left, 0, 0, 0, 0, 0);
       },
       "\x1b[<0;1;1m"},
      {"SGR release keeps its button", "\x1b[?1000h\x1b[?1006h",
       [](Terminal& t) {
         // The final m marks the release, so the button field can still say which button it was: 2
         // for right, at column 3 + 1 and row 2 + 1.
         TerminalTestAccess(t).sendHostMouse(Action::release, Button::right, 0, 3, 2, 0, 0);
       },
       "\x1b[<2;4;3m"},
      {"SGR shifted left release", "\x1b[?1000h\x1b[?1006h",
       [](Terminal& t) {
         // encodeButton takes the button, the release flag, then shift, alt and control. Shift
         // adds 4 to button 0, and the release shows in the final m, not in the number.
         TerminalTestAccess(t).sendEvent(
             TerminalTestAccess(t).encodeButton(0, true, true, false, false), 0, 0);
       },
       "\x1b[<4;1;1m"},
      {"SGR pixels", "\x1b[?1000h\x1b[?1016h",
       [](Terminal& t) {
         // In pixel mode the last two arguments are reported and the cell is not: 17 and 33 become
         // 18 and 34.
         TerminalTestAccess(t).sendHostMouse(Action::press, Button::left, 0, 1, 1, 17, 33);
       },
       "\x1b[<0;18;34M"},
      {"urxvt middle press", "\x1b[?1000h\x1b[?1015h",
       [](Terminal& t) {
         // This encoding writes decimal numbers but keeps the offset of 32 on the button, so
         // middle is 1 + 32 = 33.
         TerminalTestAccess(t).sendHostMouse(Action::press, Button::middle, 0, 4, 2, 0, 0);
       },
       "\x1b[33;5;3M"},
      {"x10 press", "\x1b[?1000h",
       [](Terminal& t) {
         // Each value is one byte: button 0 + 32 is a space, column 2 + 33 is '#' and row 3 + 33
         // is '$'.
         TerminalTestAccess(t).sendHostMouse(Action::press, Button::left, 0, 2, 3, 0, 0);
       },
       "\x1b[M #$"},
      {"x10 column limit", "\x1b[?1000h",
       [](Terminal& t) {
         // Column 300 would need 333, which does not fit a byte, so it is held at 255. It goes
         // through sendEvent because sendHostMouse refuses columns outside the grid.
         TerminalTestAccess(t).sendEvent(
             TerminalTestAccess(t).encodeButton(2, false, false, false, false), 300, 0);
       },
       "\x1b[M\"\xff!"},
      {"utf8 two-byte column", "\x1b[?1000h\x1b[?1005h",
       [](Terminal& t) { TerminalTestAccess(t).sendEvent(0, 200, 0); }, "\x1b[M \xc3\xa9!"},
      {"utf8 2047 is written as 0", "\x1b[?1000h\x1b[?1005h",
       [](Terminal& t) { TerminalTestAccess(t).sendEvent(0, 2014, 0); },
       std::string("\x1b[M ", 4) + std::string(1, '\0') + "!"},
      {"utf8 beyond 2047 is limited", "\x1b[?1000h\x1b[?1005h",
       [](Terminal& t) { TerminalTestAccess(t).sendEvent(0, 3000, 0); }, "\x1b[M \xdf\xbf!"},
      {"wheel up with control", "\x1b[?1000h\x1b[?1006h",
       [](Terminal& t) {
         // Host modifier bits differ from report bits: control is 4 here and 16 in the code, so
         // wheel up gives 64 + 16 = 80.
         TerminalTestAccess(t).sendHostMouse(Action::wheel, Button::wheelUp, 4, 0, 0, 0, 0);
       },
       "\x1b[<80;1;1M"},
      {"motion without button in any-event mode", "\x1b[?1003h\x1b[?1006h",
       [](Terminal& t) {
         // Motion adds 32 and no button counts as 3, which makes 35.
         TerminalTestAccess(t).sendHostMouse(Action::move, Button::none, 0, 0, 0, 0, 0);
       },
       "\x1b[<35;1;1M"},
      {"drag with shift", "\x1b[?1002h\x1b[?1006h",
       [](Terminal& t) {
         // Left is 0, motion adds 32 and shift, host bit 1, adds 4, which makes 36.
         TerminalTestAccess(t).sendHostMouse(Action::move, Button::left, 1, 1, 0, 0, 0);
       },
       "\x1b[<36;2;1M"},
      {"motion helper", "\x1b[?1003h\x1b[?1006h",
       [](Terminal& t) { TerminalTestAccess(t).sendMotion(0, 1, 1, 1, 1); }, "\x1b[<32;2;2M"},
      {"x10 tracking drops modifiers", "\x1b[?9h\x1b[?1006h",
       [](Terminal& t) {
         TerminalTestAccess(t).sendHostMouse(Action::press, Button::left, 1, 0, 0, 0, 0);
       },
       "\x1b[<0;1;1M"},
      {"8-bit framing", "\x1b G\x1b[?1000h\x1b[?1006h",
       [](Terminal& t) {
         TerminalTestAccess(t).sendHostMouse(Action::press, Button::left, 0, 0, 0, 0, 0);
       },
       "\x9b<0;1;1M"},
      {"8-bit framing in x10", "\x1b G\x1b[?1000h",
       [](Terminal& t) {
         TerminalTestAccess(t).sendHostMouse(Action::press, Button::left, 0, 0, 0, 0, 0);
       },
       "\x9bM !!"},
  };
  for (const MouseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ControlFixture fx;
    fx.feed(c.modes);
    // Drops whatever the mode sequences themselves made the terminal send, so that the comparison
    // sees the event's bytes alone.
    fx.control->replies.clear();
    c.event(*fx.terminal);
    EXPECT_EQ(fx.control->replies, c.expected);
  }
}

// A refused event must both return false and send nothing. The last rows pair an action with a
// button of the wrong kind, or set a modifier bit the host interface does not define, with
// tracking on, so the mode is not what stops them.
TEST(MouseReportTests, EventsTheModeDoesNotReport) {
  struct Case {
    const char* name;
    std::string modes;
    Action action;
    Button button;
    std::int64_t col;
    std::uint64_t modifiers;
  } cases[] = {
      {"tracking off", "", Action::press, Button::left, 0, 0},
      {"x10 reports no release", "\x1b[?9h", Action::release, Button::left, 0, 0},
      {"motion without button needs any-event", "\x1b[?1002h", Action::move, Button::none, 0, 0},
      {"drag needs button tracking", "\x1b[?1000h", Action::move, Button::left, 0, 0},
      {"column past the edge", "\x1b[?1000h", Action::press, Button::left, 10, 0},
      {"unknown modifier bits", "\x1b[?1000h", Action::press, Button::left, 0, 16},
      {"press with a wheel button", "\x1b[?1000h", Action::press, Button::wheelUp, 0, 0},
      {"wheel with a press button", "\x1b[?1000h", Action::wheel, Button::left, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlFixture fx;
    fx.feed(c.modes);
    fx.control->replies.clear();
    EXPECT_FALSE(TerminalTestAccess(*fx.terminal)
                     .sendHostMouse(c.action, c.button, c.modifiers, c.col, 0, 0, 0));
    EXPECT_EQ(fx.control->replies, "");
  }
}

TEST(MouseReportTests, ButtonCodesAndHostModes) {
  ControlFixture fx;
  Terminal& t = *fx.terminal;
  // A release puts 3 in the low bits, as the older encodings expect, and keeps the real button
  // from bit 8 up: 1 * 256 + 3 = 259. SGR reports take the button from there.
  EXPECT_EQ(TerminalTestAccess(t).encodeButton(1, true, false, false, false), 259);
  EXPECT_EQ(TerminalTestAccess(t).encodeButton(2, true, false, false, false), 515);
  EXPECT_EQ(TerminalTestAccess(t).encodeButton(5, false, true, true, true),
            65); // modifiers only while tracking
  fx.feed("\x1b[?1000h");
  EXPECT_EQ(TerminalTestAccess(t).encodeButton(5, false, true, true, true), 65 + 4 + 8 + 16);
  // A button number outside the known ones gives 0, the same code as a plain left press.
  EXPECT_EQ(TerminalTestAccess(t).encodeButton(9, false, false, false, false), 0);
  // The pointer modes are packed into one number: 2 in the low bits, 2 from bit 3, and single
  // flags at bits 6, 7 and 8, 466 in all. A host that unpacks it depends on these positions.
  fx.feed("\x1b[?1006h\x1b[?1049h\x1b[>1s");
  EXPECT_EQ(TerminalTestAccess(t).hostPointerModes(),
            2u | (2u << 3) | (1u << 6) | (1u << 7) | (1u << 8));
  // The two private modes give bits 0 and 2, and the keyboard flags pushed by the last sequence,
  // 5, sit from bit 8 up.
  fx.feed("\x1b[?1h\x1b[?2004h\x1b[>5u");
  EXPECT_EQ(TerminalTestAccess(t).hostInputModes(), 1u | 4u | (5u << 8));
}

TEST(MouseReportTests, ClipboardReadReply) {
  ControlFixture fx;
  const std::uint8_t content[] = {'h', 'i', '!', '?'};
  fx.terminal->completeClipboardRead("c", content);
  EXPECT_EQ(fx.control->replies, "\x1b]52;c;aGkhPw==\x1b\\");
  fx.control->replies.clear();
  fx.feed("\x1b G");
  // Three bytes fill one base64 group, so this reply has no padding, unlike the four bytes above
  // that end in ==.
  fx.terminal->completeClipboardRead("p", std::span<const std::uint8_t>(content, 3));
  // The literal is split because a hex escape takes in every hex digit after it, and 5 and 2 would
  // become part of \x9d.
  EXPECT_EQ(fx.control->replies, "\x9d"
                                 "52;p;aGkh\x9c");
}

} // namespace
} // namespace vantrel::testing
