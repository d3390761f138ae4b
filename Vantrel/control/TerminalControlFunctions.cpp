#include "Vantrel/control/TerminalControlFunctions.hpp"

#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"

#include <array>

namespace vantrel {

using EraseForm = Terminal::EraseForm;

void TerminalControlFunctions::bell() {
  _terminal.core().cmdBell();
}
void TerminalControlFunctions::backspace() {
  _terminal.core().cmdBackspace();
}
void TerminalControlFunctions::horizontalTab() {
  _terminal.core().cmdTab();
}
void TerminalControlFunctions::lineFeed() {
  _terminal.core().cmdLineFeedBasic();
}
void TerminalControlFunctions::carriageReturn() {
  _terminal.core().cmdCarriageReturn();
}
void TerminalControlFunctions::shiftOut() {
  _terminal.core().cmdShiftOut();
}
void TerminalControlFunctions::shiftIn() {
  _terminal.core().cmdShiftIn();
}
void TerminalControlFunctions::index() {
  _terminal.core().cmdIndex();
}
void TerminalControlFunctions::nextLine() {
  _terminal.core().cmdNextLine();
}
void TerminalControlFunctions::horizontalTabSet() {
  _terminal.core().cmdTabSet();
}

void TerminalControlFunctions::backIndex() {
  _terminal.cmdBackIndex();
}
void TerminalControlFunctions::saveCursor() {
  _terminal.cmdSaveCursor();
}
void TerminalControlFunctions::restoreCursor() {
  _terminal.cmdRestoreCursor();
}
void TerminalControlFunctions::forwardIndex() {
  _terminal.escForwardIndex();
}
void TerminalControlFunctions::keypadApplicationMode() {
  _terminal.core().escKeypadApplication();
}
void TerminalControlFunctions::keypadNumericMode() {
  _terminal.core().escKeypadNumeric();
}
void TerminalControlFunctions::reverseIndex() {
  _terminal.core().reverseIndex();
}
void TerminalControlFunctions::startProtectedArea() {
  _terminal.core().escStartProtectedArea();
}
void TerminalControlFunctions::endProtectedArea() {
  _terminal.core().escEndProtectedArea();
}
void TerminalControlFunctions::identifyDevice() {
  _terminal.escDeviceAttributes();
}
void TerminalControlFunctions::fullReset() {
  _terminal.escFullReset();
}
void TerminalControlFunctions::invokeCharacterSet(std::uint8_t level) {
  _terminal.core().setgLevel(level);
}
void TerminalControlFunctions::sevenBitControls() {
  _terminal.core().escSevenBitControls();
}
void TerminalControlFunctions::eightBitControls() {
  _terminal.core().escEightBitControls();
}
void TerminalControlFunctions::doubleHeightLineTop() {
  _terminal.escDoubleHeightTop();
}
void TerminalControlFunctions::doubleHeightLineBottom() {
  _terminal.escDoubleHeightBottom();
}
void TerminalControlFunctions::singleWidthLine() {
  _terminal.escSingleWidth();
}
void TerminalControlFunctions::doubleWidthLine() {
  _terminal.escDoubleWidth();
}
void TerminalControlFunctions::screenAlignmentPattern() {
  _terminal.cmdScreenAlignmentPattern();
}
void TerminalControlFunctions::selectDefaultCharacterSet() {
  _terminal.core().cmdSelectDefaultCharset();
}
bool TerminalControlFunctions::designateCharacterSet(std::uint8_t slot, std::uint8_t final) {
  const std::array<std::uint8_t, 1> collect{slot};
  return _terminal.core().designateCharset(collect, final);
}

void TerminalControlFunctions::cursorUp(Count count) {
  _terminal.core().cmdCursorUp(count);
}
void TerminalControlFunctions::cursorDown(Count count) {
  _terminal.core().cmdCursorDown(count);
}
void TerminalControlFunctions::cursorForward(Count count) {
  _terminal.core().cmdCursorForward(count);
}
void TerminalControlFunctions::cursorBackward(Count count) {
  _terminal.core().cmdCursorBackward(count);
}
void TerminalControlFunctions::cursorNextLine(Count count) {
  _terminal.core().cmdCursorNextLine(count);
}
void TerminalControlFunctions::cursorPrecedingLine(Count count) {
  _terminal.core().cmdCursorPrecedingLine(count);
}
void TerminalControlFunctions::cursorCharacterAbsolute(ColumnOffset column) {
  _terminal.core().cmdCursorCharAbsolute(column);
}
void TerminalControlFunctions::cursorPosition(LineOffset line, ColumnOffset column) {
  _terminal.core().cmdCursorPosition(line, column);
}
void TerminalControlFunctions::characterPositionAbsolute(ColumnOffset column) {
  _terminal.core().cmdCharPosAbsolute(column);
}
void TerminalControlFunctions::characterPositionRelative(Count count) {
  _terminal.core().cmdHPositionRelative(count);
}
void TerminalControlFunctions::linePositionAbsolute(LineOffset line) {
  _terminal.core().cmdLinePosAbsolute(line);
}
void TerminalControlFunctions::linePositionRelative(Count count) {
  _terminal.core().cmdVPositionRelative(count);
}
void TerminalControlFunctions::horizontalVerticalPosition(LineOffset line, ColumnOffset column) {
  _terminal.core().cmdHVPosition(line, column);
}
void TerminalControlFunctions::cursorForwardTab(Count count) {
  _terminal.core().cmdCursorForwardTab(count);
}
void TerminalControlFunctions::cursorBackwardTab(Count count) {
  _terminal.core().cmdCursorBackwardTab(count);
}
void TerminalControlFunctions::tabClear(std::int64_t selector) {
  _terminal.core().cmdTabClear(selector);
}
void TerminalControlFunctions::saveCursorPosition() {
  _terminal.cmdSaveCursor();
}
void TerminalControlFunctions::restoreCursorPosition() {
  _terminal.cmdRestoreCursor();
}

void TerminalControlFunctions::insertCharacters(Count count) {
  _terminal.cmdInsertChars(count);
}
void TerminalControlFunctions::deleteCharacters(Count count) {
  _terminal.cmdDeleteChars(count);
}
void TerminalControlFunctions::eraseCharacters(Count count) {
  _terminal.cmdEraseChars(count);
}
void TerminalControlFunctions::repeatPrecedingCharacter(Count count) {
  _terminal.cmdRepeatPrecedingCharacter(count);
}
void TerminalControlFunctions::insertLines(Count count) {
  _terminal.cmdInsertLines(count);
}
void TerminalControlFunctions::deleteLines(Count count) {
  _terminal.cmdDeleteLines(count);
}
void TerminalControlFunctions::insertColumns(Count count) {
  _terminal.cmdInsertColumns(count);
}
void TerminalControlFunctions::deleteColumns(Count count) {
  _terminal.cmdDeleteColumns(count);
}
void TerminalControlFunctions::scrollUp(Count count) {
  _terminal.cmdScrollUp(count);
}
void TerminalControlFunctions::scrollDown(Count count) {
  _terminal.cmdScrollDown(count);
}
void TerminalControlFunctions::eraseInDisplay(std::int64_t selector) {
  _terminal.cmdEraseInDisplay(selector, EraseForm::normal);
}
void TerminalControlFunctions::selectiveEraseInDisplay(std::int64_t selector) {
  _terminal.cmdEraseInDisplay(selector, EraseForm::selective);
}
void TerminalControlFunctions::eraseInLine(std::int64_t selector) {
  _terminal.cmdEraseInLine(selector, EraseForm::normal);
}
void TerminalControlFunctions::selectiveEraseInLine(std::int64_t selector) {
  _terminal.cmdEraseInLine(selector, EraseForm::selective);
}
void TerminalControlFunctions::setTopBottomMargins(LineOffset top,
                                                   std::optional<LineOffset> bottom) {
  _terminal.core().cmdSetScrollRegion(top, bottom);
}
bool TerminalControlFunctions::leftRightMarginMode() {
  return _terminal.core().modes.marginMode;
}
void TerminalControlFunctions::setLeftRightMargins(ColumnOffset left,
                                                   std::optional<ColumnOffset> right) {
  _terminal.cmdSetMargins(left, right);
}

void TerminalControlFunctions::selectGraphicRendition(const CsiParameters& parameters) {
  _terminal.cmdSelectGraphicRendition(parameters);
}
void TerminalControlFunctions::pushGraphicRendition(const CsiParameters& parameters) {
  _terminal.core().logInfo("CSI # { not implemented - XTPUSHSGR with " +
                           control::printedList(parameters));
}
void TerminalControlFunctions::popGraphicRendition(const CsiParameters& parameters) {
  _terminal.core().logInfo("CSI # } not implemented- XTPOPSGR with " +
                           control::printedList(parameters));
}
void TerminalControlFunctions::setMode(ModeFamily family, std::int64_t mode) {
  _terminal.changeMode(mode, family, true);
}
void TerminalControlFunctions::resetMode(ModeFamily family, std::int64_t mode) {
  _terminal.changeMode(mode, family, false);
}
void TerminalControlFunctions::requestMode(ModeFamily family, std::int64_t mode) {
  _terminal.cmdDecRqm(mode, family);
}
void TerminalControlFunctions::savePrivateMode(std::int64_t mode) {
  _terminal.cmdSavePrivateMode(mode);
}
void TerminalControlFunctions::restorePrivateMode(std::int64_t mode) {
  _terminal.cmdRestorePrivateMode(mode);
}
void TerminalControlFunctions::softReset() {
  _terminal.cmdSoftReset();
}
void TerminalControlFunctions::setConformanceLevel(const CsiParameters& parameters) {
  _terminal.cmdSetConformanceLevel(parameters);
}
void TerminalControlFunctions::selectCharacterProtection(std::int64_t selector) {
  _terminal.core().cmdSelectCharacterProtection(selector);
}
void TerminalControlFunctions::selectAttributeChangeExtent(std::int64_t selector) {
  _terminal.cmdSelectAttributeChangeExtent(selector);
}
void TerminalControlFunctions::setCursorStyle(std::int64_t selector) {
  _terminal.cmdSetCursorStyle(selector);
}
void TerminalControlFunctions::selectPresentationDirection(std::int64_t selector) {
  _terminal.cmdSelectPresentationDirection(selector);
}
void TerminalControlFunctions::selectCharacterPath(std::int64_t selector) {
  _terminal.cmdSelectCharacterPath(selector);
}
void TerminalControlFunctions::setShiftEscape(std::int64_t selector) {
  _terminal.core().cmdSetShiftEscape(selector);
}

void TerminalControlFunctions::primaryDeviceAttributes(std::int64_t selector) {
  _terminal.cmdPrimaryDeviceAttributes(selector);
}
void TerminalControlFunctions::secondaryDeviceAttributes(std::int64_t selector) {
  _terminal.cmdSecondaryDeviceAttributes(selector);
}
void TerminalControlFunctions::deviceStatusReport(std::int64_t selector) {
  _terminal.cmdDeviceStatus(selector, ModeFamily::ansi);
}
void TerminalControlFunctions::privateDeviceStatusReport(std::int64_t selector,
                                                         std::int64_t identifier) {
  _terminal.cmdDeviceStatus(selector, ModeFamily::dec, identifier);
}
void TerminalControlFunctions::reportVersion() {
  _terminal.cmdXTVERSION();
}

void TerminalControlFunctions::windowOperation(const CsiParameters& parameters) {
  _terminal.cmdWindowOptions(parameters);
}
void TerminalControlFunctions::setTitleModes(const CsiParameters& parameters) {
  _terminal.cmdXtermTitleModeSet(parameters);
}
void TerminalControlFunctions::resetTitleModes(const CsiParameters& parameters) {
  _terminal.cmdXtermTitleModeReset(parameters);
}
void TerminalControlFunctions::setLinesPerScreen(std::int64_t lines) {
  _terminal.core().cmdSetLinesPerScreen(lines);
}
void TerminalControlFunctions::queryKeyboardFlags() {
  _terminal.cmdKittyKeyboardQuery();
}
void TerminalControlFunctions::pushKeyboardFlags(std::int64_t flags) {
  _terminal.cmdKittyKeyboardPush(flags);
}
void TerminalControlFunctions::popKeyboardFlags(Count count) {
  _terminal.cmdKittyKeyboardPop(count);
}
void TerminalControlFunctions::setKeyboardFlags(std::int64_t flags, std::int64_t how) {
  _terminal.cmdKittyKeyboardSet(flags, how);
}

void TerminalControlFunctions::copyRectangularArea(const CsiParameters& parameters) {
  _terminal.cmdCopyRectangularArea(parameters);
}
void TerminalControlFunctions::fillRectangularArea(const CsiParameters& parameters) {
  _terminal.cmdFillRectangularArea(parameters);
}
void TerminalControlFunctions::eraseRectangularArea(const CsiParameters& parameters) {
  _terminal.eraseRectangularArea(parameters);
}
void TerminalControlFunctions::selectiveEraseRectangularArea(const CsiParameters& parameters) {
  _terminal.cmdSelectiveEraseRectangularArea(parameters);
}
void TerminalControlFunctions::requestRectangleChecksum(const CsiParameters& parameters) {
  _terminal.cmdRectangleChecksumRequest(parameters);
}
void TerminalControlFunctions::enableLocatorReporting(const CsiParameters&) {
  _terminal.core().logNote("TODO: Enable Locator Reporting (DECELR)");
}

void TerminalControlFunctions::setWindowAndIconTitle(Payload payload) {
  _terminal.oscTitle(0, payload);
}
void TerminalControlFunctions::setIconTitle(Payload payload) {
  _terminal.oscTitle(1, payload);
}
void TerminalControlFunctions::setWindowTitle(Payload payload) {
  _terminal.oscTitle(2, payload);
}
void TerminalControlFunctions::changeColorIndex(Payload payload) {
  _terminal.oscChangeOrQueryColorIndex(payload);
}
void TerminalControlFunctions::setCurrentDocument(Payload payload) {
  _terminal.oscSetCurrentDocument(payload);
}
void TerminalControlFunctions::setCurrentDirectory(Payload payload) {
  _terminal.oscSetCurrentDirectory(payload);
}
void TerminalControlFunctions::hyperlink(Payload payload) {
  _terminal.oscHyperlink(payload);
}
void TerminalControlFunctions::progressReport(Payload payload) {
  if (std::optional<ProgressReport> report = _terminal.oscProgressReport(payload))
    _terminal.callDelegate([&](TerminalDelegate& d) { d.progressReport(_terminal, *report); });
  else
    _terminal.core().logInfo("Vantrel: Unknown OSC code: 9");
}
void TerminalControlFunctions::setDynamicColors(Payload payload, std::int64_t first) {
  _terminal.oscSetColors(payload, first);
}
void TerminalControlFunctions::clipboard(Payload payload) {
  _terminal.oscClipboard(payload);
}
void TerminalControlFunctions::resetColors(Payload payload) {
  _terminal.oscResetColor(payload);
}
void TerminalControlFunctions::resetCursorColor() {
  _terminal.core().setCursorColor(std::nullopt);
}
void TerminalControlFunctions::semanticPrompt(Payload payload) {
  _terminal.oscSemanticPrompt(payload);
}
void TerminalControlFunctions::notification(Payload payload) {
  _terminal.oscNotification(payload);
}
void TerminalControlFunctions::keyValueCommand(Payload payload) {
  _terminal.oscKeyValueCommand(payload);
}
void TerminalControlFunctions::kittyClipboard(Payload payload) {
  _terminal.graphics().handleKittyClipboardOsc(_terminal, payload);
}
void TerminalControlFunctions::programStatus(Payload payload, std::uint8_t terminator) {
  _terminal.handleProgramStatusOsc(payload, terminator);
}

} // namespace vantrel
