// The terminal's control functions as the dispatch tables call them, each carried out here on
// the core's buffers, cursor, modes and reports and on the terminal's own state (titles, links,
// program status). The definitions are split by concern: C0, ESC and cursor movement here;
// erasing, editing, modes, reports, rectangular areas, window operations, resets and the OSC
// handlers in the files of those names. Internal to the terminal library.
#pragma once

#include "Vantrel/control/ControlFunctions.hpp"

namespace vantrel {

// Forward declarations are enough because the class holds only references; source files that use
// the members include the full types.
class Terminal;
class TerminalCore;

// The class keeps no terminal state of its own: what it changes lives behind its two references.
// Dispatch sees it only as ControlFunctions, so a new control needs a virtual there, an override
// here and a row or case in the dispatch code.
class TerminalControlFunctions final : public ControlFunctions {
public:
  // Neither object is owned, and both must outlive this one.
  TerminalControlFunctions(Terminal& terminal, TerminalCore& core)
      : _terminal(terminal), _core(core) {}
  // A copy would drive the same terminal and core through a second object, so copying is ruled
  // out.
  TerminalControlFunctions(const TerminalControlFunctions&) = delete;
  TerminalControlFunctions& operator=(const TerminalControlFunctions&) = delete;

  // EL and ED in their DEC selective form (DECSEL, DECSED) keep protected cells.
  enum class EraseForm : std::uint8_t { normal, selective };
  // The argument of setLineRenderMode. The two doubled values are separate because a double-height
  // line is made of a top and a bottom half, each chosen by its own escape sequence.
  enum class LineRenderMode : std::uint8_t { single, doubleWidth, doubledTop, doubledDown };

  // This group is dispatched through pointers to member functions, so these functions must keep
  // taking no arguments. Some, such as index, are also reached by an escape sequence.
  void bell() override;
  void backspace() override;
  void horizontalTab() override;
  void lineFeed() override;
  void carriageReturn() override;
  void shiftOut() override;
  void shiftIn() override;
  void index() override;
  void nextLine() override;
  void horizontalTabSet() override;

  // Called for escape sequences, which carry no parameters; any value passed on in this group is
  // fixed in the table or is a byte of the sequence itself.
  void backIndex() override;
  void saveCursor() override;
  void restoreCursor() override;
  void forwardIndex() override;
  void keypadApplicationMode() override;
  void keypadNumericMode() override;
  void reverseIndex() override;
  void startProtectedArea() override;
  void endProtectedArea() override;
  void identifyDevice() override;
  void fullReset() override;
  // The escape table passes 1, 2 or 3; level 0 is reached through shiftIn.
  void invokeCharacterSet(std::uint8_t level) override;
  void sevenBitControls() override;
  void eightBitControls() override;
  void doubleHeightLineTop() override;
  void doubleHeightLineBottom() override;
  void singleWidthLine() override;
  void doubleWidthLine() override;
  void screenAlignmentPattern() override;
  void selectDefaultCharacterSet() override;
  // Asked only when no escape row matches. The result becomes dispatchEsc's own, so false has to
  // mean that the designation is not known.
  bool designateCharacterSet(std::uint8_t slot, std::uint8_t final) override;

  // The dispatch table raises each count to at least 1, so an absent or zero parameter moves by
  // one.
  void cursorUp(Count count) override;
  void cursorDown(Count count) override;
  void cursorForward(Count count) override;
  void cursorBackward(Count count) override;
  void cursorNextLine(Count count) override;
  void cursorPrecedingLine(Count count) override;
  // Positions arrive zero-based: the table has already turned the sequence's 1-based number into
  // an offset.
  void cursorCharacterAbsolute(ColumnOffset column) override;
  void cursorPosition(LineOffset line, ColumnOffset column) override;
  void characterPositionAbsolute(ColumnOffset column) override;
  void characterPositionRelative(Count count) override;
  void linePositionAbsolute(LineOffset line) override;
  void linePositionRelative(Count count) override;
  void cursorForwardTab(Count count) override;
  void cursorBackwardTab(Count count) override;
  // Selectors arrive as written, with 0 for an absent parameter, so rejecting unknown values is
  // the function's job.
  void tabClear(std::int64_t selector) override;
  // Reached by CSI s only while left/right margin mode is off. Its partner is reached by CSI u in
  // either case.
  void saveCursorPosition() override;
  void restoreCursorPosition() override;

  void insertCharacters(Count count) override;
  void deleteCharacters(Count count) override;
  void eraseCharacters(Count count) override;
  void repeatPrecedingCharacter(Count count) override;
  void insertLines(Count count) override;
  void deleteLines(Count count) override;
  void insertColumns(Count count) override;
  void deleteColumns(Count count) override;
  void scrollUp(Count count) override;
  void scrollDown(Count count) override;
  // Each erase has a plain and a selective entry, told apart in the table by the ? leader.
  void eraseInDisplay(std::int64_t selector) override;
  void selectiveEraseInDisplay(std::int64_t selector) override;
  void eraseInLine(std::int64_t selector) override;
  void selectiveEraseInLine(std::int64_t selector) override;
  // An absent or zero bottom arrives as an empty optional, which the definition takes as the
  // screen's last line.
  void setTopBottomMargins(LineOffset top, std::optional<LineOffset> bottom) override;
  // A query rather than an action: the table needs the answer before it can interpret CSI s.
  bool leftRightMarginMode() override;
  // Called only while left/right margin mode is on; right is empty when the second parameter is
  // absent.
  void setLeftRightMargins(ColumnOffset left, std::optional<ColumnOffset> right) override;

  void selectGraphicRendition(const CsiParameters& parameters) override;
  void pushGraphicRendition(const CsiParameters& parameters) override;
  void popGraphicRendition(const CsiParameters& parameters) override;
  // Called once for each parameter, in the order written, so CSI 4;20h arrives as two calls. The
  // family is needed because the two kinds of mode number overlap.
  void setMode(ModeFamily family, std::int64_t mode) override;
  void resetMode(ModeFamily family, std::int64_t mode) override;
  // Unlike setting and resetting, a request passes on only the first parameter.
  void requestMode(ModeFamily family, std::int64_t mode) override;
  void savePrivateMode(std::int64_t mode) override;
  void restorePrivateMode(std::int64_t mode) override;
  void softReset() override;
  void setConformanceLevel(const CsiParameters& parameters) override;
  void selectCharacterProtection(std::int64_t selector) override;
  void selectAttributeChangeExtent(std::int64_t selector) override;
  void setCursorStyle(std::int64_t selector) override;
  void selectPresentationDirection(std::int64_t selector) override;
  void selectCharacterPath(std::int64_t selector) override;
  void setShiftEscape(std::int64_t selector) override;

  void primaryDeviceAttributes(std::int64_t selector) override;
  void secondaryDeviceAttributes(std::int64_t selector) override;
  void deviceStatusReport(std::int64_t selector) override;
  void privateDeviceStatusReport(std::int64_t selector, std::int64_t identifier) override;
  // Called only when the sequence's sole parameter is 0.
  void reportVersion() override;

  // Functions that take the whole list read their own parameters, so no defaults have been applied
  // to them.
  void windowOperation(const CsiParameters& parameters) override;
  void setTitleModes(const CsiParameters& parameters) override;
  void resetTitleModes(const CsiParameters& parameters) override;
  void setLinesPerScreen(std::int64_t lines) override;
  void queryKeyboardFlags() override;
  void pushKeyboardFlags(std::int64_t flags) override;
  void popKeyboardFlags(Count count) override;
  // When absent, flags is 0 but how is 1.
  void setKeyboardFlags(std::int64_t flags, std::int64_t how) override;

  void copyRectangularArea(const CsiParameters& parameters) override;
  void fillRectangularArea(const CsiParameters& parameters) override;
  void eraseRectangularArea(const CsiParameters& parameters) override;
  void selectiveEraseRectangularArea(const CsiParameters& parameters) override;
  // Two rows lead here, with and without the * intermediate.
  void requestRectangleChecksum(const CsiParameters& parameters) override;
  void enableLocatorReporting(const CsiParameters& parameters) override;

  // The payload is a view of the sequence's bytes, so a handler that keeps any of it must copy.
  void setWindowAndIconTitle(Payload payload) override;
  void setIconTitle(Payload payload) override;
  void setWindowTitle(Payload payload) override;
  void changeColorIndex(Payload payload) override;
  void setCurrentDocument(Payload payload) override;
  void setCurrentDirectory(Payload payload) override;
  void hyperlink(Payload payload) override;
  void progressReport(Payload payload) override;
  // first is the OSC number less 10: 0 for OSC 10, 1 for OSC 11 and 2 for OSC 12.
  void setDynamicColors(Payload payload, std::int64_t first) override;
  void clipboard(Payload payload) override;
  void resetColors(Payload payload) override;
  // The one OSC handler that gets no payload; the dispatcher drops it.
  void resetCursorColor() override;
  void semanticPrompt(Payload payload) override;
  void notification(Payload payload) override;
  void keyValueCommand(Payload payload) override;
  void kittyClipboard(Payload payload) override;
  // The only OSC handler that is also told which byte ended the sequence.
  void programStatus(Payload payload, std::uint8_t terminator) override;

private:
  void eraseDisplay(std::int64_t selector, EraseForm form); // ED, DECSED
  void eraseLine(std::int64_t selector, EraseForm form);    // EL, DECSEL
  void setLineRenderMode(LineRenderMode mode);              // DECDHL, DECSWL, DECDWL
  // One column inserted (back) or deleted at `at` across the scroll region (DECBI, DECFI).
  void columnScroll(bool back, std::int64_t at);
  // One path for both families and both directions, with on telling set from reset.
  void changeMode(std::int64_t mode, ModeFamily family, bool on); // SM, RM, DECSET, DECRST
  // The identifier is DECCKSR's (DSR 63).
  void deviceStatus(std::int64_t selector, ModeFamily family, std::int64_t identifier); // DSR
  void setTitleFromPayload(std::int64_t number, Payload payload);                       // OSC 0-2

  // Non-owning references fixed at construction; they cannot be pointed at another terminal later.
  Terminal& _terminal;
  TerminalCore& _core;
};

} // namespace vantrel
