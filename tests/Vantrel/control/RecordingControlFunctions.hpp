// A ControlFunctions that writes every call as one readable line, name and typed arguments
// ("cursorPosition(line 4, column 9)"), for table tests of the road from bytes to calls.
#pragma once

#include "Vantrel/control/ControlFunctions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

// Stands in for the terminal behind the control-sequence parser and keeps a log instead of acting.
// An override turns its arguments into text with the show overload for their type and hands the
// finished line to record, which appends it to calls. A test feeds bytes to the parser and
// compares calls with the expected lines, so the spelling and order of the arguments here are part
// of the tests' expectations. Only two functions answer the caller: leftRightMarginMode returns
// the public marginMode flag, and designateCharacterSet returns true.
class RecordingControlFunctions final : public ControlFunctions {
public:
  // In the order the calls came in. Nothing in the class empties it, so a test that reuses the
  // object has to clear it between inputs.
  std::vector<std::string> calls;
  // What leftRightMarginMode answers (DECLRMM), which decides what CSI s means.
  bool marginMode = false;

  // Functions without arguments keep the empty brackets, so every line in the log has the same
  // form.
  void bell() override { record("bell()"); }
  void backspace() override { record("backspace()"); }
  void horizontalTab() override { record("horizontalTab()"); }
  void lineFeed() override { record("lineFeed()"); }
  void carriageReturn() override { record("carriageReturn()"); }
  void shiftOut() override { record("shiftOut()"); }
  void shiftIn() override { record("shiftIn()"); }
  void index() override { record("index()"); }
  void nextLine() override { record("nextLine()"); }
  void horizontalTabSet() override { record("horizontalTabSet()"); }
  void backIndex() override { record("backIndex()"); }
  // Logged under another name than saveCursorPosition below, so a table can tell which of the two
  // a sequence reached. The restoring pair is kept apart in the same way.
  void saveCursor() override { record("saveCursor()"); }
  void restoreCursor() override { record("restoreCursor()"); }
  void forwardIndex() override { record("forwardIndex()"); }
  void keypadApplicationMode() override { record("keypadApplicationMode()"); }
  void keypadNumericMode() override { record("keypadNumericMode()"); }
  void reverseIndex() override { record("reverseIndex()"); }
  void startProtectedArea() override { record("startProtectedArea()"); }
  void endProtectedArea() override { record("endProtectedArea()"); }
  void identifyDevice() override { record("identifyDevice()"); }
  void fullReset() override { record("fullReset()"); }
  void invokeCharacterSet(std::uint8_t level) override {
    // Uses to_string and not show, because show treats a byte as a character: level 2 would come
    // out as <02> instead of 2.
    record("invokeCharacterSet(" + std::to_string(level) + ")");
  }
  void sevenBitControls() override { record("sevenBitControls()"); }
  void eightBitControls() override { record("eightBitControls()"); }
  void doubleHeightLineTop() override { record("doubleHeightLineTop()"); }
  void doubleHeightLineBottom() override { record("doubleHeightLineBottom()"); }
  void singleWidthLine() override { record("singleWidthLine()"); }
  void doubleWidthLine() override { record("doubleWidthLine()"); }
  void screenAlignmentPattern() override { record("screenAlignmentPattern()"); }
  void selectDefaultCharacterSet() override { record("selectDefaultCharacterSet()"); }
  // Both arguments are bytes and are logged as characters where printable: a final of 0x42 reads
  // B, while a slot of 0 would read <00>.
  bool designateCharacterSet(std::uint8_t slot, std::uint8_t final) override {
    record("designateCharacterSet(" + show(slot) + ", " + show(final) + ")");
    // Accepts every slot and final, so a caller always sees the designation succeed.
    return true;
  }
  // A Count is logged as a bare number, cursorUp(3), while line and column offsets carry their
  // unit in words.
  void cursorUp(Count count) override { record("cursorUp(" + show(count) + ")"); }
  void cursorDown(Count count) override { record("cursorDown(" + show(count) + ")"); }
  void cursorForward(Count count) override { record("cursorForward(" + show(count) + ")"); }
  void cursorBackward(Count count) override { record("cursorBackward(" + show(count) + ")"); }
  void cursorNextLine(Count count) override { record("cursorNextLine(" + show(count) + ")"); }
  void cursorPrecedingLine(Count count) override {
    record("cursorPrecedingLine(" + show(count) + ")");
  }
  // The offset is logged just as it arrives. Any step from the number in the sequence to an offset
  // has been done by the caller, so expected lines must hold the converted value.
  void cursorCharacterAbsolute(ColumnOffset column) override {
    record("cursorCharacterAbsolute(" + show(column) + ")");
  }
  void cursorPosition(LineOffset line, ColumnOffset column) override {
    record("cursorPosition(" + show(line) + ", " + show(column) + ")");
  }
  // Takes the same argument as cursorCharacterAbsolute, so only the name in the log shows which of
  // the two was called. The relative form below takes a Count and therefore logs no unit.
  void characterPositionAbsolute(ColumnOffset column) override {
    record("characterPositionAbsolute(" + show(column) + ")");
  }
  void characterPositionRelative(Count count) override {
    record("characterPositionRelative(" + show(count) + ")");
  }
  void linePositionAbsolute(LineOffset line) override {
    record("linePositionAbsolute(" + show(line) + ")");
  }
  void linePositionRelative(Count count) override {
    record("linePositionRelative(" + show(count) + ")");
  }
  void cursorForwardTab(Count count) override { record("cursorForwardTab(" + show(count) + ")"); }
  void cursorBackwardTab(Count count) override { record("cursorBackwardTab(" + show(count) + ")"); }
  // Selectors are logged without a range check, so a value that a real terminal would ignore still
  // appears in the log.
  void tabClear(std::int64_t selector) override { record("tabClear(" + show(selector) + ")"); }
  void saveCursorPosition() override { record("saveCursorPosition()"); }
  void restoreCursorPosition() override { record("restoreCursorPosition()"); }
  void insertCharacters(Count count) override { record("insertCharacters(" + show(count) + ")"); }
  void deleteCharacters(Count count) override { record("deleteCharacters(" + show(count) + ")"); }
  void eraseCharacters(Count count) override { record("eraseCharacters(" + show(count) + ")"); }
  void repeatPrecedingCharacter(Count count) override {
    record("repeatPrecedingCharacter(" + show(count) + ")");
  }
  void insertLines(Count count) override { record("insertLines(" + show(count) + ")"); }
  void deleteLines(Count count) override { record("deleteLines(" + show(count) + ")"); }
  void insertColumns(Count count) override { record("insertColumns(" + show(count) + ")"); }
  void deleteColumns(Count count) override { record("deleteColumns(" + show(count) + ")"); }
  void scrollUp(Count count) override { record("scrollUp(" + show(count) + ")"); }
  void scrollDown(Count count) override { record("scrollDown(" + show(count) + ")"); }
  // The plain and the selective erase take the same selector and differ only in name. The same
  // holds for the two line erases below.
  void eraseInDisplay(std::int64_t selector) override {
    record("eraseInDisplay(" + show(selector) + ")");
  }
  void selectiveEraseInDisplay(std::int64_t selector) override {
    record("selectiveEraseInDisplay(" + show(selector) + ")");
  }
  void eraseInLine(std::int64_t selector) override {
    record("eraseInLine(" + show(selector) + ")");
  }
  void selectiveEraseInLine(std::int64_t selector) override {
    record("selectiveEraseInLine(" + show(selector) + ")");
  }
  void setTopBottomMargins(LineOffset top, std::optional<LineOffset> bottom) override {
    record("setTopBottomMargins(" + show(top) + ", " + show(bottom) + ")");
  }
  // Answers without logging, so asking for the mode leaves no line in calls. Set marginMode before
  // feeding the bytes whose meaning depends on it.
  bool leftRightMarginMode() override { return marginMode; }
  // Same form as the top and bottom margins but with column offsets, for example
  // setLeftRightMargins(column 4, column 9).
  void setLeftRightMargins(ColumnOffset left, std::optional<ColumnOffset> right) override {
    record("setLeftRightMargins(" + show(left) + ", " + show(right) + ")");
  }
  // The parameters are turned into text during the call, so the log keeps no reference to the
  // caller's list. The values 1 and 31 read selectGraphicRendition(1;31), and an empty list leaves
  // the brackets empty.
  void selectGraphicRendition(const CsiParameters& parameters) override {
    record("selectGraphicRendition(" + show(parameters) + ")");
  }
  void pushGraphicRendition(const CsiParameters& parameters) override {
    record("pushGraphicRendition(" + show(parameters) + ")");
  }
  void popGraphicRendition(const CsiParameters& parameters) override {
    record("popGraphicRendition(" + show(parameters) + ")");
  }
  // The family is part of the line because the same number names different modes in the two
  // families: setMode(dec, 4) and setMode(ansi, 4) must not look alike.
  void setMode(ModeFamily family, std::int64_t mode) override {
    record("setMode(" + show(family) + ", " + show(mode) + ")");
  }
  void resetMode(ModeFamily family, std::int64_t mode) override {
    record("resetMode(" + show(family) + ", " + show(mode) + ")");
  }
  void requestMode(ModeFamily family, std::int64_t mode) override {
    record("requestMode(" + show(family) + ", " + show(mode) + ")");
  }
  // Takes no family, since the function covers private modes only.
  void savePrivateMode(std::int64_t mode) override {
    record("savePrivateMode(" + show(mode) + ")");
  }
  void restorePrivateMode(std::int64_t mode) override {
    record("restorePrivateMode(" + show(mode) + ")");
  }
  void softReset() override { record("softReset()"); }
  void setConformanceLevel(const CsiParameters& parameters) override {
    record("setConformanceLevel(" + show(parameters) + ")");
  }
  void selectCharacterProtection(std::int64_t selector) override {
    record("selectCharacterProtection(" + show(selector) + ")");
  }
  void selectAttributeChangeExtent(std::int64_t selector) override {
    record("selectAttributeChangeExtent(" + show(selector) + ")");
  }
  void setCursorStyle(std::int64_t selector) override {
    record("setCursorStyle(" + show(selector) + ")");
  }
  void selectPresentationDirection(std::int64_t selector) override {
    record("selectPresentationDirection(" + show(selector) + ")");
  }
  void selectCharacterPath(std::int64_t selector) override {
    record("selectCharacterPath(" + show(selector) + ")");
  }
  void setShiftEscape(std::int64_t selector) override {
    record("setShiftEscape(" + show(selector) + ")");
  }
  void primaryDeviceAttributes(std::int64_t selector) override {
    record("primaryDeviceAttributes(" + show(selector) + ")");
  }
  void secondaryDeviceAttributes(std::int64_t selector) override {
    record("secondaryDeviceAttributes(" + show(selector) + ")");
  }
  void deviceStatusReport(std::int64_t selector) override {
    record("deviceStatusReport(" + show(selector) + ")");
  }
  // Two separate arguments are joined by a comma and a space, unlike the semicolons inside a
  // parameter list, so the log shows whether the caller split the values.
  void privateDeviceStatusReport(std::int64_t selector, std::int64_t identifier) override {
    record("privateDeviceStatusReport(" + show(selector) + ", " + show(identifier) + ")");
  }
  void reportVersion() override { record("reportVersion()"); }
  void windowOperation(const CsiParameters& parameters) override {
    record("windowOperation(" + show(parameters) + ")");
  }
  void setTitleModes(const CsiParameters& parameters) override {
    record("setTitleModes(" + show(parameters) + ")");
  }
  void resetTitleModes(const CsiParameters& parameters) override {
    record("resetTitleModes(" + show(parameters) + ")");
  }
  void setLinesPerScreen(std::int64_t lines) override {
    record("setLinesPerScreen(" + show(lines) + ")");
  }
  void queryKeyboardFlags() override { record("queryKeyboardFlags()"); }
  void pushKeyboardFlags(std::int64_t flags) override {
    record("pushKeyboardFlags(" + show(flags) + ")");
  }
  // Takes a Count while the push above takes plain flags. Both are logged as bare numbers, so only
  // the name tells them apart.
  void popKeyboardFlags(Count count) override { record("popKeyboardFlags(" + show(count) + ")"); }
  // The flags come first and the way to apply them second: setKeyboardFlags(5, 1) means flags 5
  // and how 1.
  void setKeyboardFlags(std::int64_t flags, std::int64_t how) override {
    record("setKeyboardFlags(" + show(flags) + ", " + show(how) + ")");
  }
  // The rectangle functions get the list as a whole, so the log shows how many values arrived and
  // in which order, with no defaults filled in here.
  void copyRectangularArea(const CsiParameters& parameters) override {
    record("copyRectangularArea(" + show(parameters) + ")");
  }
  void fillRectangularArea(const CsiParameters& parameters) override {
    record("fillRectangularArea(" + show(parameters) + ")");
  }
  void eraseRectangularArea(const CsiParameters& parameters) override {
    record("eraseRectangularArea(" + show(parameters) + ")");
  }
  void selectiveEraseRectangularArea(const CsiParameters& parameters) override {
    record("selectiveEraseRectangularArea(" + show(parameters) + ")");
  }
  void requestRectangleChecksum(const CsiParameters& parameters) override {
    record("requestRectangleChecksum(" + show(parameters) + ")");
  }
  void enableLocatorReporting(const CsiParameters& parameters) override {
    record("enableLocatorReporting(" + show(parameters) + ")");
  }
  // Payloads are logged in quotes, which makes an empty one visible as "" and shows leading or
  // trailing spaces.
  void setWindowAndIconTitle(Payload payload) override {
    record("setWindowAndIconTitle(" + show(payload) + ")");
  }
  void setIconTitle(Payload payload) override { record("setIconTitle(" + show(payload) + ")"); }
  void setWindowTitle(Payload payload) override { record("setWindowTitle(" + show(payload) + ")"); }
  void changeColorIndex(Payload payload) override {
    record("changeColorIndex(" + show(payload) + ")");
  }
  void setCurrentDocument(Payload payload) override {
    record("setCurrentDocument(" + show(payload) + ")");
  }
  void setCurrentDirectory(Payload payload) override {
    record("setCurrentDirectory(" + show(payload) + ")");
  }
  void hyperlink(Payload payload) override { record("hyperlink(" + show(payload) + ")"); }
  void progressReport(Payload payload) override { record("progressReport(" + show(payload) + ")"); }
  // The number after the payload is a separate argument from the caller, not something read out of
  // the payload here.
  void setDynamicColors(Payload payload, std::int64_t first) override {
    record("setDynamicColors(" + show(payload) + ", " + show(first) + ")");
  }
  void clipboard(Payload payload) override { record("clipboard(" + show(payload) + ")"); }
  void resetColors(Payload payload) override { record("resetColors(" + show(payload) + ")"); }
  void resetCursorColor() override { record("resetCursorColor()"); }
  void semanticPrompt(Payload payload) override { record("semanticPrompt(" + show(payload) + ")"); }
  void notification(Payload payload) override { record("notification(" + show(payload) + ")"); }
  void keyValueCommand(Payload payload) override {
    record("keyValueCommand(" + show(payload) + ")");
  }
  void kittyClipboard(Payload payload) override { record("kittyClipboard(" + show(payload) + ")"); }
  // The terminator is logged as a byte: BEL reads <07>, and a backslash, being printable, reads as
  // itself.
  void programStatus(Payload payload, std::uint8_t terminator) override {
    record("programStatus(" + show(payload) + ", " + show(terminator) + ")");
  }

private:
  // Takes the string by value and moves it into the log, so the temporary built by an override is
  // not copied again. It is the only place in the class that adds to calls.
  void record(std::string call) { calls.push_back(std::move(call)); }

  static std::string show(Count count) { return std::to_string(count.value); }
  static std::string show(LineOffset line) { return "line " + std::to_string(line.value); }
  static std::string show(ColumnOffset column) { return "column " + std::to_string(column.value); }
  // Passes a present value on to the line or column overload, so the unit is kept. An empty
  // optional has no value to name and becomes none for either type.
  template <typename Offset> static std::string show(std::optional<Offset> offset) {
    return offset ? show(*offset) : std::string("none");
  }
  // Callers need exactly typed arguments: a plain int converts equally well to this overload and
  // to the byte one, and the call would not compile.
  static std::string show(std::int64_t value) { return std::to_string(value); }
  // A byte as its character when printable, else as <XX>.
  static std::string show(std::uint8_t byte) {
    // The range ends at 0x7E, because 0x7F is the DEL control and has to be written as a code.
    if (byte >= 0x20 && byte < 0x7F) return std::string(1, static_cast<char>(byte));
    static constexpr char digits[] = "0123456789ABCDEF";
    // The high half of the byte picks the first digit and the low half the second: 0x9C gives 9
    // and 12, so <9C>. Starting from a std::string makes each + append text. Between two plain
    // chars it would add numbers.
    return std::string("<") + digits[byte >> 4] + digits[byte & 15] + ">";
  }
  // Every family other than dec reads ansi.
  static std::string show(ModeFamily family) { return family == ModeFamily::dec ? "dec" : "ansi"; }
  static std::string show(const CsiParameters& parameters) {
    std::string out;
    for (std::int64_t value : parameters) {
      // A number never prints as empty text, so an empty string here means the first value and
      // needs no separator. The values 1, 0 and 31 give 1;0;31.
      if (!out.empty()) out += ';';
      out += std::to_string(value);
    }
    return out;
  }
  static std::string show(Payload payload) {
    // Copies by range and not as a C string, so a zero byte inside the payload does not cut it
    // short. The bytes stay as they are, with no escaping.
    return "\"" + std::string(payload.begin(), payload.end()) + "\"";
  }
};

} // namespace vantrel::testing
