// The road from bytes to control functions without a terminal: the parser reads each sequence,
// the dispatch tables pick the function by leader, intermediates and final byte, and a recorder
// shows the calls with their converted arguments.
#include "RecordingControlFunctions.hpp"
#include "Vantrel/control/TerminalDispatch.hpp"
#include "Vantrel/core/parser/EscapeSequenceParser.hpp"
#include "Vantrel/core/parser/IgnoringParserHandler.hpp"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing {
namespace {

// The parser's sink: every sequence goes through the dispatch tables; what no row takes is
// recorded as unknown.
class DispatchingSink final : public IgnoringParserHandler {
public:
  // Keeps a reference to the recorder, so the recorder must outlive the sink. In callsFor both are
  // locals and the recorder is declared first, so it is destroyed last.
  explicit DispatchingSink(RecordingControlFunctions& functions) : _functions(functions) {}

  // Text skips the dispatch tables and goes straight into the list of calls, between the functions
  // recorded around it. That makes the order of text and controls checkable: "a\r\n" gives
  // print(a), carriageReturn(), lineFeed().
  void print(std::span<const std::uint8_t> bytes) override {
    _functions.calls.push_back("print(" + std::string(bytes.begin(), bytes.end()) + ")");
  }
  // The tables call the function on the recorder themselves and return whether they took the byte.
  // An entry is added here only on false, so a control is not recorded twice.
  void execute(std::uint8_t control) override {
    if (!TerminalDispatch::dispatchControl(_functions, control)) unknown("control");
  }
  // The collected bytes are part of the key together with the final byte: ESC 8 restores the
  // cursor, while ESC # 8 is the alignment pattern.
  void escDispatch(std::span<const std::uint8_t> collect, std::uint8_t final) override {
    if (!TerminalDispatch::dispatchEsc(_functions, collect, final)) unknown("ESC");
  }
  void csiDispatch(std::uint8_t final, CsiParameters parameters,
                   std::span<const std::uint8_t> collect) override {
    // False means that no row took the sequence. A row may also take a sequence and call nothing:
    // CSI > 1 q adds neither a function nor "unknown CSI", which is why the XTVERSION case expects
    // one entry for its two sequences.
    if (!TerminalDispatch::dispatchCsi(_functions, final, parameters, collect)) unknown("CSI");
  }
  void oscDispatch(std::int64_t code, std::span<const std::uint8_t> payload,
                   std::uint8_t terminator) override {
    // The terminator is handed on because a function may need it: programStatus is recorded with
    // <07> when the string ended in BEL.
    if (!TerminalDispatch::dispatchOsc(_functions, code, payload, terminator)) unknown("OSC");
  }
  // A parse error becomes an entry of its own, so a case whose bytes the parser rejects fails its
  // comparison instead of passing with a shorter list. The parser's state is not recorded.
  void error(const ParsingState&) override { unknown("error"); }

private:
  // Records only the kind of sequence, without its bytes. In a case with several sequences, the
  // entry's position in the list tells which one was not taken.
  void unknown(std::string_view what) {
    _functions.calls.push_back("unknown " + std::string(what));
  }
  // A reference rather than a copy, so that the entries land in the recorder whose list callsFor
  // returns.
  RecordingControlFunctions& _functions;
};

// Runs one input through a new recorder, sink and parser and returns the calls in the order they
// were made. Since nothing is shared between calls, a mode or an unfinished sequence cannot leak
// from one case into the next.
std::vector<std::string> callsFor(std::string_view bytes, bool marginMode = false) {
  RecordingControlFunctions functions;
  // Must be set before parsing, because it decides during dispatch what CSI s means: with it the
  // sequence sets the left and right margins, without it the cursor is saved.
  functions.marginMode = marginMode;
  DispatchingSink sink(functions);
  EscapeSequenceParser parser(1 << 20);
  // Views the characters as unsigned bytes without copying them. The whole input arrives in one
  // parse call, so sequences split over several calls are not covered here.
  parser.parse({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, sink);
  // Returns a copy of the list, which stays valid after the local recorder is gone.
  return functions.calls;
}

// One row of the table. The views point at string literals, which live as long as the program. The
// margin mode comes last and has a default, so only the row that needs it names it.
struct DispatchCase {
  std::string_view name;
  std::string_view bytes;
  std::vector<std::string> calls;
  bool marginMode = false;
};

TEST(Dispatch, SequencesReachTheirFunctionsWithConvertedArguments) {
  // Some inputs are split into adjacent literals after \x1b. A hex escape takes in every hex digit
  // that follows, so "\x1b7" or "\x1bD" written in one piece would not be ESC and a character. The
  // compiler reads the escapes before it joins the pieces.
  const std::vector<DispatchCase> cases = {
      // Positions arrive 0-based; absent and 0 mean the first line or column.
      {"CUP", "\x1b[5;10H", {"cursorPosition(line 4, column 9)"}},
      {"CUP defaults",
       "\x1b[H\x1b[0;0H",
       {"cursorPosition(line 0, column 0)", "cursorPosition(line 0, column 0)"}},
      {"HVP is CUP", "\x1b[3;7f", {"cursorPosition(line 2, column 6)"}},
      {"CHA, HPA, VPA",
       "\x1b[3G\x1b[4`\x1b[5d",
       {"cursorCharacterAbsolute(column 2)", "characterPositionAbsolute(column 3)",
        "linePositionAbsolute(line 4)"}},
      // Counts arrive at least one.
      {"CUU, CUD, CUF, CUB",
       "\x1b[A\x1b[0B\x1b[7C\x1b[2D",
       {"cursorUp(1)", "cursorDown(1)", "cursorForward(7)", "cursorBackward(2)"}},
      {"editing counts",
       "\x1b[@\x1b[3P\x1b[0X\x1b[2L\x1b[M\x1b[4b",
       {"insertCharacters(1)", "deleteCharacters(3)", "eraseCharacters(1)", "insertLines(2)",
        "deleteLines(1)", "repeatPrecedingCharacter(4)"}},
      {"scrolling", "\x1b[2S\x1b[T", {"scrollUp(2)", "scrollDown(1)"}},
      {"column editing", "\x1b[2'}\x1b['~", {"insertColumns(2)", "deleteColumns(1)"}},
      // The leader selects the function; a leader no row names is unknown.
      {"ED and DECSED",
       "\x1b[J\x1b[?2J\x1b[>J",
       {"eraseInDisplay(0)", "selectiveEraseInDisplay(2)", "unknown CSI"}},
      {"EL and DECSEL", "\x1b[1K\x1b[?K", {"eraseInLine(1)", "selectiveEraseInLine(0)"}},
      {"SM and DECSET, one call per mode",
       "\x1b[4;20h\x1b[?25;1049l",
       {"setMode(ansi, 4)", "setMode(ansi, 20)", "resetMode(dec, 25)", "resetMode(dec, 1049)"}},
      {"DECRQM", "\x1b[?2026$p\x1b[4$p", {"requestMode(dec, 2026)", "requestMode(ansi, 4)"}},
      {"XTSAVE and XTRESTORE",
       "\x1b[?1;7s\x1b[?7r",
       {"savePrivateMode(1)", "savePrivateMode(7)", "restorePrivateMode(7)"}},
      {"DECSTR and DECSCL", "\x1b[!p\x1b[62;1\"p", {"softReset()", "setConformanceLevel(62;1)"}},
      {"an unknown intermediate", "\x1b[1%p", {"unknown CSI"}},
      // Margins: an absent or zero bottom means the screen's last line.
      {"DECSTBM",
       "\x1b[2;5r\x1b[r\x1b[3;0r",
       {"setTopBottomMargins(line 1, line 4)", "setTopBottomMargins(line 0, none)",
        "setTopBottomMargins(line 2, none)"}},
      {"CSI s saves the cursor without DECLRMM",
       "\x1b[s\x1b[u",
       {"saveCursorPosition()", "restoreCursorPosition()"}},
      {"CSI s sets the margins with DECLRMM",
       "\x1b[3;6s\x1b[s",
       {"setLeftRightMargins(column 2, column 5)", "setLeftRightMargins(column 0, none)"},
       true},
      {"SGR keeps its list",
       "\x1b[38;5;1m\x1b[m",
       {"selectGraphicRendition(38;5;1)", "selectGraphicRendition(0)"}},
      {"SGR with an intermediate is unknown", "\x1b[1$m", {"unknown CSI"}},
      {"device attributes",
       "\x1b[c\x1b[>c\x1b[=c",
       {"primaryDeviceAttributes(0)", "secondaryDeviceAttributes(0)", "unknown CSI"}},
      {"status reports",
       "\x1b[6n\x1b[?6n\x1b[?63;7n",
       {"deviceStatusReport(6)", "privateDeviceStatusReport(6, 0)",
        "privateDeviceStatusReport(63, 7)"}},
      {"XTVERSION takes only 0", "\x1b[>q\x1b[>1q", {"reportVersion()"}},
      {"DECSCUSR and DECSCA",
       "\x1b[2 q\x1b[1\"q",
       {"setCursorStyle(2)", "selectCharacterProtection(1)"}},
      {"Kitty keyboard flags",
       "\x1b[?u\x1b[>5u\x1b[<u\x1b[=3;2u",
       {"queryKeyboardFlags()", "pushKeyboardFlags(5)", "popKeyboardFlags(1)",
        "setKeyboardFlags(3, 2)"}},
      {"window operations and title modes",
       "\x1b[8;24;80t\x1b[>2t\x1b[>T",
       {"windowOperation(8;24;80)", "setTitleModes(2)", "resetTitleModes(0)"}},
      {"rectangular areas",
       "\x1b[1;2;3;4;5;6;7;8$v\x1b[88;1;1;2;2$x\x1b[2*x\x1b[1;1;1;1;2;2*y",
       {"copyRectangularArea(1;2;3;4;5;6;7;8)", "fillRectangularArea(88;1;1;2;2)",
        "selectAttributeChangeExtent(2)", "requestRectangleChecksum(1;1;1;1;2;2)"}},
      {"erasing rectangles",
       "\x1b[1;1;2;2$z\x1b[1;1;2;2${",
       {"eraseRectangularArea(1;1;2;2)", "selectiveEraseRectangularArea(1;1;2;2)"}},
      {"tabs",
       "\x1b[2I\x1b[Z\x1b[3g",
       {"cursorForwardTab(2)", "cursorBackwardTab(1)", "tabClear(3)"}},
      {"presentation",
       "\x1b[3 S\x1b[1 k\x1b[>1s\x1b[30*|",
       {"selectPresentationDirection(3)", "selectCharacterPath(1)", "setShiftEscape(1)",
        "setLinesPerScreen(30)"}},
      // Escape sequences, keyed by their intermediate and final.
      {"ESC",
       "\x1b"
       "7\x1b"
       "8\x1b"
       "D\x1b"
       "M\x1b"
       "c",
       {"saveCursor()", "restoreCursor()", "index()", "reverseIndex()", "fullReset()"}},
      {"ESC with intermediates",
       "\x1b#8\x1b G\x1b%G",
       {"screenAlignmentPattern()", "eightBitControls()", "selectDefaultCharacterSet()"}},
      {"character sets",
       "\x1b(0\x1bn\x1b~",
       {"designateCharacterSet((, 0)", "invokeCharacterSet(2)", "invokeCharacterSet(1)"}},
      // C0 controls.
      {"controls",
       "a\r\n\x07\x08\t",
       {"print(a)", "carriageReturn()", "lineFeed()", "bell()", "backspace()", "horizontalTab()"}},
      // OSC strings by number, with the payload after it.
      {"titles",
       "\x1b]0;both\x07\x1b]1;icon\x07\x1b]2;window\x1b\\",
       {"setWindowAndIconTitle(\"both\")", "setIconTitle(\"icon\")", "setWindowTitle(\"window\")"}},
      {"hyperlink", "\x1b]8;;http://x\x1b\\", {"hyperlink(\";http://x\")"}},
      {"dynamic colours",
       "\x1b]10;?\x07\x1b]11;?\x07\x1b]12;red\x07\x1b]112\x07",
       {"setDynamicColors(\"?\", 0)", "setDynamicColors(\"?\", 1)", "setDynamicColors(\"red\", 2)",
        "resetCursorColor()"}},
      {"shell integration",
       "\x1b]133;A\x07\x1b]7;file:///tmp\x07",
       {"semanticPrompt(\"A\")", "setCurrentDirectory(\"file:///tmp\")"}},
      {"program status keeps its terminator", "\x1b]7501;x\x07", {"programStatus(\"x\", <07>)"}},
      {"unknown OSC", "\x1b]99;x\x07", {"unknown OSC"}},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing row, and the trace adds the
  // row's name to the failure.
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(callsFor(c.bytes, c.marginMode), c.calls);
  }
}

} // namespace
} // namespace vantrel::testing
