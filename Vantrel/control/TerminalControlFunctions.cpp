// C0 and C1 controls, the escape sequences without a concern of their own, cursor movement, tab
// stops and the scroll region. Movement that printing and the core's own scrolling also use
// (line feed, carriage return, index, the cursor's clamped moves) is the core's; the rest is here.
#include "Vantrel/control/TerminalControlFunctions.hpp"

#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"

#include <algorithm>
#include <array>

namespace vantrel {

// ----- C0 and C1 controls -------------------------------------------------------------------

void TerminalControlFunctions::bell() {
  _core.bell();
}
void TerminalControlFunctions::backspace() {
  _core.backspace();
}
void TerminalControlFunctions::horizontalTab() {
  _core.tab();
}
void TerminalControlFunctions::lineFeed() {
  _core.lineFeed();
}
void TerminalControlFunctions::carriageReturn() {
  _core.carriageReturn();
}
void TerminalControlFunctions::shiftOut() {
  // Shift out selects level 1 and shift in selects level 0. The locking-shift escapes reach the
  // same setgLevel through invokeCharacterSet, so whichever of them came last holds.
  _core.setgLevel(1);
}
void TerminalControlFunctions::shiftIn() {
  _core.setgLevel(0);
}
void TerminalControlFunctions::index() {
  _core.index();
}

// The index comes first and the carriage return second, so the return acts on the line the cursor
// ends up on. Both steps belong to the core, so any scrolling at the edge of the region follows
// the same path as a plain index.
void TerminalControlFunctions::nextLine() {
  _core.index();
  _core.carriageReturn();
}

void TerminalControlFunctions::horizontalTabSet() {
  Buffer& buffer = _core.buffer();
  buffer.setTabStop(buffer.x());
}

// ----- Escape sequences ---------------------------------------------------------------------

void TerminalControlFunctions::keypadApplicationMode() {
  _core.modes.applicationKeypad = true;
}
void TerminalControlFunctions::keypadNumericMode() {
  _core.modes.applicationKeypad = false;
}
void TerminalControlFunctions::reverseIndex() {
  _core.reverseIndex();
}

// Protection has two parts: the flag set through setCharacterProtection and the mode recording
// which family of sequence set it. Starting an area writes both, replacing a dec mode left by
// selectCharacterProtection.
void TerminalControlFunctions::startProtectedArea() {
  _core.modes.characterProtectionMode = CharacterProtectionMode::iso;
  _core.setCharacterProtection(true);
}

// Ending an area also writes the iso mode. After a dec-style protection this turns the flag off
// and changes the mode too, so the two families do not keep separate states.
void TerminalControlFunctions::endProtectedArea() {
  _core.modes.characterProtectionMode = CharacterProtectionMode::iso;
  _core.setCharacterProtection(false);
}

void TerminalControlFunctions::invokeCharacterSet(std::uint8_t level) {
  _core.setgLevel(level);
}
// Only the flag on the core's reports changes here. The two controls are a pair, and the last one
// received stays in force.
void TerminalControlFunctions::sevenBitControls() {
  _core.reports.send8bit = false;
}
void TerminalControlFunctions::eightBitControls() {
  _core.reports.send8bit = true;
}
void TerminalControlFunctions::selectDefaultCharacterSet() {
  _core.selectDefaultCharset();
}
// The core takes the collected bytes as a span, so the single slot byte is wrapped in a
// one-element array. The result goes back through dispatchEsc, where false marks the whole escape
// sequence as unknown.
bool TerminalControlFunctions::designateCharacterSet(std::uint8_t slot, std::uint8_t final) {
  const std::array<std::uint8_t, 1> collect{slot};
  return _core.designateCharset(collect, final);
}

// ----- Cursor -------------------------------------------------------------------------------

void TerminalControlFunctions::cursorUp(Count count) {
  Buffer& buffer = _core.buffer();
  _core.settlePendingWrap();
  const std::int64_t floor = buffer.y() >= buffer.scrollTop() ? buffer.scrollTop() : 0;
  buffer.setY(std::max(buffer.y() - count.value, floor));
}

void TerminalControlFunctions::cursorDown(Count count) {
  Buffer& buffer = _core.buffer();
  _core.settlePendingWrap();
  const std::int64_t limit =
      buffer.y() <= buffer.scrollBottom() ? buffer.scrollBottom() : _core.rows() - 1;
  buffer.setY(std::min(buffer.y() + count.value, limit));
  // A column at or past cols is pulled back to the last one, so the cursor ends on a real cell.
  if (buffer.x() >= buffer.cols()) buffer.setX(buffer.cols() - 1);
}

void TerminalControlFunctions::cursorForward(Count count) {
  _core.cursorForward(count.value);
}

// Moving back across a line start needs wraparound together with at least one of the two reverse
// modes. With wraparound off, the reverse modes have no effect here and the core's plain move is
// used.
void TerminalControlFunctions::cursorBackward(Count count) {
  if (_core.modes.wraparound &&
      (_core.modes.reverseWraparound || _core.modes.reverseWraparoundExtended))
    _core.reverseWrapBackward(count.value);
  else
    _core.cursorBackward(count.value);
}

// The vertical part is cursorDown, so it stops at the region's bottom instead of scrolling. The
// column then goes to the left margin; a negative margin leaves the column as it was.
void TerminalControlFunctions::cursorNextLine(Count count) {
  cursorDown(count);
  Buffer& buffer = _core.buffer();
  if (buffer.marginLeft() >= 0) buffer.setX(buffer.marginLeft());
}

// Uses cursorUp's limits for the line and cursorNextLine's rule for the column.
void TerminalControlFunctions::cursorPrecedingLine(Count count) {
  cursorUp(count);
  Buffer& buffer = _core.buffer();
  if (buffer.marginLeft() >= 0) buffer.setX(buffer.marginLeft());
}

// The column is zero-based and counts from the left margin only when origin mode and margin mode
// are both on. With margins 10 and 39 on 80 columns, column 5 lands on 15, and column 50 gives 60,
// cut to 39. Clamping to cols - 1 before adding the origin keeps the sum small for huge
// parameters.
void TerminalControlFunctions::cursorCharacterAbsolute(ColumnOffset column) {
  Buffer& buffer = _core.buffer();
  _core.startNewGrapheme();
  const bool offset = _core.modes.originMode && _core.modes.marginMode;
  const std::int64_t origin = offset ? buffer.marginLeft() : 0;
  const std::int64_t right = offset ? buffer.marginRight() : buffer.cols() - 1;
  buffer.setX(std::min(origin + std::min(column.value, buffer.cols() - 1), right));
}

void TerminalControlFunctions::cursorPosition(LineOffset line, ColumnOffset column) {
  _core.setCursor(line, column);
}

// Follows the same origin rule as cursorCharacterAbsolute, with a single clamp of the sum to the
// right edge.
void TerminalControlFunctions::characterPositionAbsolute(ColumnOffset column) {
  Buffer& buffer = _core.buffer();
  _core.startNewGrapheme();
  const bool offset = _core.modes.originMode && _core.modes.marginMode;
  const std::int64_t origin = offset ? buffer.marginLeft() : 0;
  const std::int64_t right = offset ? buffer.marginRight() : buffer.cols() - 1;
  buffer.setX(std::min(column.value + origin, right));
}

// The margins are not consulted; the last column is the only limit. On 80 columns, moving 10 from
// column 75 gives 85, which is set back to 79.
void TerminalControlFunctions::characterPositionRelative(Count count) {
  Buffer& buffer = _core.buffer();
  _core.settlePendingWrap();
  buffer.setX(buffer.x() + count.value);
  if (buffer.x() >= buffer.cols()) buffer.setX(buffer.cols() - 1);
}

void TerminalControlFunctions::linePositionAbsolute(LineOffset line) {
  Buffer& buffer = _core.buffer();
  _core.settlePendingWrap();
  if (_core.modes.originMode)
    buffer.setY(std::min(buffer.scrollTop() + line.value, buffer.scrollBottom()));
  else
    buffer.setY(std::min(line.value, _core.rows() - 1));
}

// Unlike cursorDown, this ignores the scroll region and stops only at the screen's last line.
void TerminalControlFunctions::linePositionRelative(Count count) {
  Buffer& buffer = _core.buffer();
  _core.settlePendingWrap();
  buffer.setY(std::min(buffer.y() + count.value, _core.rows() - 1));
  if (buffer.x() >= buffer.cols()) buffer.setX(buffer.cols() - 1);
}

void TerminalControlFunctions::cursorForwardTab(Count count) {
  Buffer& buffer = _core.buffer();
  _core.startNewGrapheme();
  // A screen of cols columns allows at most cols - 1 steps to the right, so the cap loses no
  // movement and keeps a huge count from looping for long.
  const std::int64_t n = std::min(count.value, _core.cols() - 1);
  for (std::int64_t i = 0; i < n; ++i) {
    // The lookup takes no column, so each setX is what lets the next round find a further stop. A
    // negative result means there is none, and the cursor stays.
    const std::int64_t stop = buffer.nextTabStop(_core.modes.marginMode);
    if (stop >= 0) buffer.setX(stop);
  }
}

void TerminalControlFunctions::cursorBackwardTab(Count count) {
  Buffer& buffer = _core.buffer();
  _core.startNewGrapheme();
  // A cursor beyond cols is left alone; one exactly at cols still goes on to the search.
  if (_core.cols() < buffer.x()) return;
  const std::int64_t n = std::min(count.value, buffer.cols());
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t stop = buffer.previousTabStop();
    if (stop >= 0) buffer.setX(stop);
  }
}

// Selector 0 clears the stop at the cursor's column and 3 clears them all; other values change
// nothing.
void TerminalControlFunctions::tabClear(std::int64_t selector) {
  Buffer& buffer = _core.buffer();
  if (selector == 0) {
    buffer.clearTabStop(buffer.x());
  } else if (selector == 3) {
    std::vector<bool>& stops = buffer.mutableTabStops();
    std::fill(stops.begin(), stops.end(), false);
  }
}

// ----- Scroll region ------------------------------------------------------------------------

void TerminalControlFunctions::setTopBottomMargins(LineOffset top,
                                                   std::optional<LineOffset> bottom) {
  // A bottom past the screen means the screen's last line.
  const std::int64_t rows = _core.rows();
  // This end is one past the bottom line. On 24 rows, a zero-based bottom of 19 gives 20 and so a
  // scrollBottom of 19; with no bottom, end is 24 and scrollBottom 23.
  const std::int64_t end = bottom && bottom->value < rows ? bottom->value + 1 : rows;
  // The region must span at least two lines. With top and bottom both 4, end is 5 and 4 < 4 fails,
  // so the previous margins stay.
  if (top.value < end - 1) {
    _core.buffer().setScrollTop(top.value);
    _core.buffer().setScrollBottom(end - 1);
  }
  // The cursor goes home even when the margins were refused, and after they are stored, so the
  // move sees the new region.
  _core.setCursor(LineOffset{0}, ColumnOffset{0});
}

// The dispatch table asks this to decide whether CSI s sets margins or saves the cursor.
bool TerminalControlFunctions::leftRightMarginMode() {
  return _core.modes.marginMode;
}

// ----- Character protection and shift-escape --------------------------------------------------

void TerminalControlFunctions::selectCharacterProtection(std::int64_t selector) {
  // Selectors above 2 leave both the mode and the flag untouched. Of the accepted ones, 1
  // protects, while 0 and 2 turn protection off.
  if (selector > 2) return;
  _core.modes.characterProtectionMode = CharacterProtectionMode::dec;
  _core.setCharacterProtection(selector == 1);
}

// Values other than 0 and 1 keep the current setting.
void TerminalControlFunctions::setShiftEscape(std::int64_t selector) {
  if (selector == 0)
    _core.mouse.mouseShiftCapture = false;
  else if (selector == 1)
    _core.mouse.mouseShiftCapture = true;
}

// ----- Rendition sequences not carried out ----------------------------------------------------

void TerminalControlFunctions::selectGraphicRendition(const CsiParameters& parameters) {
  _terminal.cmdSelectGraphicRendition(parameters);
}
void TerminalControlFunctions::pushGraphicRendition(const CsiParameters& parameters) {
  _core.logInfo("CSI # { not implemented - XTPUSHSGR with " + control::printedList(parameters));
}
void TerminalControlFunctions::popGraphicRendition(const CsiParameters& parameters) {
  _core.logInfo("CSI # } not implemented- XTPOPSGR with " + control::printedList(parameters));
}
void TerminalControlFunctions::enableLocatorReporting(const CsiParameters&) {
  _core.logNote("TODO: Enable Locator Reporting (DECELR)");
}

// ----- Window size, colours and the clipboard protocol ---------------------------------------

void TerminalControlFunctions::setLinesPerScreen(std::int64_t lines) {
  _core.setLinesPerScreen(lines);
}
void TerminalControlFunctions::resetCursorColor() {
  _core.setCursorColor(std::nullopt);
}
void TerminalControlFunctions::kittyClipboard(Payload payload) {
  _terminal.graphics().handleKittyClipboardOsc(_terminal, payload);
}

} // namespace vantrel
