#include "Vantrel/control/TerminalDispatch.hpp"

#include "Vantrel/control/Terminal.hpp"

#include <array>

namespace vantrel::TerminalDispatch {

namespace {

using T = Terminal;
using enum CollectTest;

// Control bytes whose parser action is execute. LF, VT and FF are line feeds; C1 bytes only
// arrive from inside a sequence, never from ground, where they are text.
constexpr std::array controlRows = {
    ControlRow{0x07, &T::cmdBell, "BEL"},
    ControlRow{0x08, &T::cmdBackspace, "BS"},
    ControlRow{0x09, &T::cmdTab, "HT"},
    ControlRow{0x0A, &T::cmdLineFeedBasic, "LF"},
    ControlRow{0x0B, &T::cmdLineFeedBasic, "VT"},
    ControlRow{0x0C, &T::cmdLineFeedBasic, "FF"},
    ControlRow{0x0D, &T::cmdCarriageReturn, "CR"},
    ControlRow{0x0E, &T::cmdShiftOut, "SO"},
    ControlRow{0x0F, &T::cmdShiftIn, "SI"},
    ControlRow{0x84, &T::cmdIndex, "IND"},
    ControlRow{0x85, &T::cmdNextLine, "NEL"},
    ControlRow{0x88, &T::cmdTabSet, "HTS"},
};

// Escape sequences. Designations of character sets (ESC ( 0 and kin) are looked up in the
// character-set table by the terminal, since their finals are that table's keys.
constexpr std::array escRows = {
    EscRow{0, '6', &T::cmdBackIndex, "DECBI"},
    EscRow{0, '7', &T::cmdSaveCursor, "DECSC"},
    EscRow{0, '8', &T::cmdRestoreCursor, "DECRC"},
    EscRow{0, '9', &T::escForwardIndex, "DECFI"},
    EscRow{0, '=', &T::escKeypadApplication, "DECKPAM"},
    EscRow{0, '>', &T::escKeypadNumeric, "DECKPNM"},
    EscRow{0, 'D', &T::cmdIndex, "IND"},
    EscRow{0, 'E', &T::cmdNextLine, "NEL"},
    EscRow{0, 'H', &T::cmdTabSet, "HTS"},
    EscRow{0, 'M', &T::reverseIndex, "RI"},
    EscRow{0, 'V', &T::escStartProtectedArea, "SPA"},
    EscRow{0, 'W', &T::escEndProtectedArea, "EPA"},
    EscRow{0, 'Z', &T::escDeviceAttributes, "DECID"},
    EscRow{0, '\\', &T::escStringTerminator, "ST"},
    EscRow{0, 'c', &T::escFullReset, "RIS"},
    EscRow{0, 'n', &T::escInvokeG2, "LS2"},
    EscRow{0, '}', &T::escInvokeG2, "LS2R"},
    EscRow{0, 'o', &T::escInvokeG3, "LS3"},
    EscRow{0, '|', &T::escInvokeG3, "LS3R"},
    EscRow{0, '~', &T::escInvokeG1, "LS1R"},
    EscRow{' ', 'F', &T::escSevenBitControls, "S7C1T"},
    EscRow{' ', 'G', &T::escEightBitControls, "S8C1T"},
    EscRow{'#', '3', &T::escDoubleHeightTop, "DECDHL"},
    EscRow{'#', '4', &T::escDoubleHeightBottom, "DECDHL"},
    EscRow{'#', '5', &T::escSingleWidth, "DECSWL"},
    EscRow{'#', '6', &T::escDoubleWidth, "DECDWL"},
    EscRow{'#', '8', &T::cmdScreenAlignmentPattern, "DECALN"},
    EscRow{'%', '@', &T::cmdSelectDefaultCharset, "select default set"},
    EscRow{'%', 'G', &T::cmdSelectDefaultCharset, "select default set"},
};

// Control sequences, grouped by final byte. A row without an operation is recognised and does
// nothing; a final without a matching row prints the unknown-CSI diagnostic.
constexpr std::array csiRows = {
    CsiRow{'@', any, 0, &T::cmdInsertChars, "ICH"},
    CsiRow{'A', any, 0, &T::cmdCursorUp, "CUU"},
    CsiRow{'B', any, 0, &T::cmdCursorDown, "CUD"},
    CsiRow{'C', any, 0, &T::cmdCursorForward, "CUF"},
    CsiRow{'D', any, 0, &T::cmdCursorBackward, "CUB"},
    CsiRow{'E', any, 0, &T::cmdCursorNextLine, "CNL"},
    CsiRow{'F', any, 0, &T::cmdCursorPrecedingLine, "CPL"},
    CsiRow{'G', any, 0, &T::cmdCursorCharAbsolute, "CHA"},
    CsiRow{'H', any, 0, &T::cmdCursorPosition, "CUP"},
    CsiRow{'I', any, 0, &T::cmdCursorForwardTab, "CHT"},
    CsiRow{'J', any, 0, &T::cmdEraseInDisplay, "ED"},
    CsiRow{'K', any, 0, &T::cmdEraseInLine, "EL"},
    CsiRow{'L', any, 0, &T::cmdInsertLines, "IL"},
    CsiRow{'M', any, 0, &T::cmdDeleteLines, "DL"},
    CsiRow{'P', any, 0, &T::cmdDeleteChars, "DCH"},
    CsiRow{'S', exactly, ' ', &T::cmdSelectPresentationDirection, "SPD"},
    CsiRow{'S', any, 0, &T::cmdScrollUp, "SU"},
    CsiRow{'T', empty, 0, &T::cmdScrollDown, "SD"},
    CsiRow{'T', exactly, '>', &T::cmdXtermTitleModeReset, "XTRMTITLE"},
    CsiRow{'T', any, 0, nullptr, ""},
    CsiRow{'X', any, 0, &T::cmdEraseChars, "ECH"},
    CsiRow{'Z', any, 0, &T::cmdCursorBackwardTab, "CBT"},
    CsiRow{'`', any, 0, &T::cmdCharPosAbsolute, "HPA"},
    CsiRow{'a', any, 0, &T::cmdHPositionRelative, "HPR"},
    CsiRow{'b', any, 0, &T::cmdRepeatPrecedingCharacter, "REP"},
    CsiRow{'c', any, 0, &T::cmdSendDeviceAttributes, "DA"},
    CsiRow{'d', any, 0, &T::cmdLinePosAbsolute, "VPA"},
    CsiRow{'e', any, 0, &T::cmdVPositionRelative, "VPR"},
    CsiRow{'f', any, 0, &T::cmdHVPosition, "HVP"},
    CsiRow{'g', any, 0, &T::cmdTabClear, "TBC"},
    CsiRow{'h', any, 0, &T::cmdSetMode, "SM"},
    CsiRow{'k', exactly, ' ', &T::cmdSelectCharacterPath, "SCP"},
    CsiRow{'k', any, 0, nullptr, ""},
    CsiRow{'l', any, 0, &T::cmdResetMode, "RM"},
    CsiRow{'m', any, 0, &T::cmdSelectGraphicRendition, "SGR"},
    CsiRow{'n', any, 0, &T::cmdDeviceStatus, "DSR"},
    CsiRow{'p', any, 0, &T::cmdResetConformanceOrModeRequest, "DECSTR"},
    CsiRow{'q', exactly, '>', &T::cmdXTVERSION, "XTVERSION"},
    CsiRow{'q', exactly, '"', &T::cmdSelectCharacterProtection, "DECSCA"},
    CsiRow{'q', any, 0, &T::cmdSetCursorStyle, "DECSCUSR"},
    CsiRow{'r', exactly, '?', &T::cmdRestorePrivateModes, "XTRESTORE"},
    CsiRow{'r', any, 0, &T::cmdSetScrollRegion, "DECSTBM"},
    CsiRow{'s', exactly, '>', &T::cmdSetShiftEscape, "XTSHIFTESCAPE"},
    CsiRow{'s', exactly, '?', &T::cmdSavePrivateModes, "XTSAVE"},
    CsiRow{'s', nonEmpty, 0, nullptr, ""},
    CsiRow{'s', emptyMarginModeOn, 0, &T::cmdSetMargins, "DECSLRM"},
    CsiRow{'s', emptyMarginModeOff, 0, &T::cmdSaveCursorCsi, "SCOSC"},
    CsiRow{'t', any, 0, &T::cmdWindowOperations, "XTWINOPS"},
    CsiRow{'u', any, 0, &T::cmdKittyKeyboardOrRestoreCursor, "SCORC"},
    CsiRow{'v', any, 0, &T::cmdCopyRectangularArea, "DECCRA"},
    CsiRow{'x', any, 0, &T::cmdFillRectangularArea, "DECFRA"},
    CsiRow{'y', any, 0, &T::cmdRectangleChecksumRequest, "DECRQCRA"},
    CsiRow{'z', any, 0, &T::cmdEraseRectangularArea, "DECERA"},
    CsiRow{'{', any, 0, &T::cmdSelectiveEraseRectangularAreaOrPushRendition, "DECSERA"},
    CsiRow{'|', exactly, '*', &T::cmdSetLinesPerScreen, "DECSNLS"},
    CsiRow{'|', any, 0, nullptr, ""},
    CsiRow{'}', any, 0, &T::cmdInsertColumnsOrPopRendition, "DECIC"},
    CsiRow{'~', exactly, '\'', &T::cmdDeleteColumns, "DECDC"},
    CsiRow{'~', any, 0, nullptr, ""},
};

// Index of the first CSI row of each final byte 0x40-0x7F, -1 when there is none.
constexpr std::array<std::int16_t, 64> csiFirstRow = [] {
  std::array<std::int16_t, 64> first{};
  first.fill(-1);
  for (std::size_t i = csiRows.size(); i-- > 0;)
    first[csiRows[i].final - 0x40] = static_cast<std::int16_t>(i);
  return first;
}();

constexpr std::array<ControlOperation, 256> controlByByte = [] {
  std::array<ControlOperation, 256> table{};
  for (const ControlRow& row : controlRows) table[row.byte] = row.operation;
  return table;
}();

bool collectMatches(const CsiRow& row, std::span<const std::uint8_t> collect, bool marginMode) {
  switch (row.test) {
  case any:
    return true;
  case empty:
    return collect.empty();
  case exactly:
    return collect.size() == 1 && collect[0] == row.collectByte;
  case nonEmpty:
    return !collect.empty();
  case emptyMarginModeOn:
    return collect.empty() && marginMode;
  case emptyMarginModeOff:
    return collect.empty() && !marginMode;
  }
  return false;
}

} // namespace

std::span<const ControlRow> controlTable() {
  return controlRows;
}
std::span<const EscRow> escTable() {
  return escRows;
}
std::span<const CsiRow> csiTable() {
  return csiRows;
}

ControlOperation findControl(std::uint8_t byte) {
  return controlByByte[byte];
}

EscOperation findEsc(std::span<const std::uint8_t> collect, std::uint8_t final) {
  if (collect.size() > 1) return nullptr;
  const std::uint8_t intermediate = collect.empty() ? 0 : collect[0];
  for (const EscRow& row : escRows)
    if (row.intermediate == intermediate && row.final == final) return row.operation;
  return nullptr;
}

CsiLookup findCsi(std::uint8_t final, std::span<const std::uint8_t> collect, bool marginMode) {
  if (final < 0x40 || final > 0x7F) return {false, nullptr};
  std::int16_t index = csiFirstRow[final - 0x40];
  if (index < 0) return {false, nullptr};
  for (std::size_t i = static_cast<std::size_t>(index);
       i < csiRows.size() && csiRows[i].final == final; ++i)
    if (collectMatches(csiRows[i], collect, marginMode)) return {true, csiRows[i].operation};
  return {false, nullptr};
}

} // namespace vantrel::TerminalDispatch
