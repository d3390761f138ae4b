/*
 * Turns parsed control bytes, escape sequences, control sequences and OSC commands into calls on a
 * ControlFunctions object. Controls go through a 256-entry table, escapes through a linear scan
 * with character-set designation as the last resort, and OSC numbers through a switch. Control
 * sequences use an index by final byte, then a search within that byte's group of rows for the
 * exact leader and intermediate. The row's lambda applies defaults and converts 1-based positions
 * before calling the function. The tables are built and the CSI rows checked at compile time, and
 * a false result tells the caller that nothing matched.
 */
#include "Vantrel/control/TerminalDispatch.hpp"

#include "Vantrel/control/ProgramStatusStore.hpp"

#include <algorithm>
#include <array>

namespace vantrel::TerminalDispatch {

namespace {

using F = ControlFunctions;
using P = CsiParameters;

// Parameter i, or the fallback when the sequence has fewer.
constexpr std::int64_t at(const P& p, std::int64_t i, std::int64_t fallback = 0) {
  // Presence decides, not value: an explicit 0 is returned as 0 even when the fallback is
  // something else.
  return i < p.size() ? p[i] : fallback;
}
// A count: absent, 0 and 1 all mean 1.
constexpr Count countAt(const P& p, std::int64_t i = 0) {
  // CSI 0 A therefore moves by 1 and CSI 5 A by 5. Functions that take a Count rely on this and do
  // not check for zero themselves.
  return Count{std::max<std::int64_t>(1, at(p, i))};
}
// A 1-based position: absent and 0 mean the first.
constexpr LineOffset lineAt(const P& p, std::int64_t i) {
  return LineOffset{std::max<std::int64_t>(1, at(p, i)) - 1};
}
// The same conversion for columns, with its own type so that a line and a column cannot be swapped
// unnoticed.
constexpr ColumnOffset columnAt(const P& p, std::int64_t i) {
  return ColumnOffset{std::max<std::int64_t>(1, at(p, i)) - 1};
}

// Control bytes whose parser action is execute. LF, VT and FF are line feeds; C1 bytes only
// arrive from inside a sequence, never from ground, where they are text.
constexpr std::array controlRows = {
    ControlRow{0x07, &F::bell, "BEL"},          ControlRow{0x08, &F::backspace, "BS"},
    ControlRow{0x09, &F::horizontalTab, "HT"},  ControlRow{0x0A, &F::lineFeed, "LF"},
    ControlRow{0x0B, &F::lineFeed, "VT"},       ControlRow{0x0C, &F::lineFeed, "FF"},
    ControlRow{0x0D, &F::carriageReturn, "CR"}, ControlRow{0x0E, &F::shiftOut, "SO"},
    ControlRow{0x0F, &F::shiftIn, "SI"},        ControlRow{0x84, &F::index, "IND"},
    ControlRow{0x85, &F::nextLine, "NEL"},      ControlRow{0x88, &F::horizontalTabSet, "HTS"},
};

// Escape sequences. Designations of character sets (ESC ( 0 and kin) are asked of the
// functions when no row matches, since their finals are the character-set table's keys.
constexpr std::array escRows = {
    EscRow{0, '6', [](F& f) { f.backIndex(); }, "DECBI"},
    EscRow{0, '7', [](F& f) { f.saveCursor(); }, "DECSC"},
    EscRow{0, '8', [](F& f) { f.restoreCursor(); }, "DECRC"},
    EscRow{0, '9', [](F& f) { f.forwardIndex(); }, "DECFI"},
    EscRow{0, '=', [](F& f) { f.keypadApplicationMode(); }, "DECKPAM"},
    EscRow{0, '>', [](F& f) { f.keypadNumericMode(); }, "DECKPNM"},
    EscRow{0, 'D', [](F& f) { f.index(); }, "IND"},
    EscRow{0, 'E', [](F& f) { f.nextLine(); }, "NEL"},
    EscRow{0, 'H', [](F& f) { f.horizontalTabSet(); }, "HTS"},
    EscRow{0, 'M', [](F& f) { f.reverseIndex(); }, "RI"},
    EscRow{0, 'V', [](F& f) { f.startProtectedArea(); }, "SPA"},
    EscRow{0, 'W', [](F& f) { f.endProtectedArea(); }, "EPA"},
    EscRow{0, 'Z', [](F& f) { f.identifyDevice(); }, "DECID"},
    EscRow{0, '\\', [](F&) {}, "ST"},
    EscRow{0, 'c', [](F& f) { f.fullReset(); }, "RIS"},
    EscRow{0, 'n', [](F& f) { f.invokeCharacterSet(2); }, "LS2"},
    EscRow{0, '}', [](F& f) { f.invokeCharacterSet(2); }, "LS2R"},
    EscRow{0, 'o', [](F& f) { f.invokeCharacterSet(3); }, "LS3"},
    EscRow{0, '|', [](F& f) { f.invokeCharacterSet(3); }, "LS3R"},
    EscRow{0, '~', [](F& f) { f.invokeCharacterSet(1); }, "LS1R"},
    EscRow{' ', 'F', [](F& f) { f.sevenBitControls(); }, "S7C1T"},
    EscRow{' ', 'G', [](F& f) { f.eightBitControls(); }, "S8C1T"},
    EscRow{'#', '3', [](F& f) { f.doubleHeightLineTop(); }, "DECDHL"},
    EscRow{'#', '4', [](F& f) { f.doubleHeightLineBottom(); }, "DECDHL"},
    EscRow{'#', '5', [](F& f) { f.singleWidthLine(); }, "DECSWL"},
    EscRow{'#', '6', [](F& f) { f.doubleWidthLine(); }, "DECDWL"},
    EscRow{'#', '8', [](F& f) { f.screenAlignmentPattern(); }, "DECALN"},
    EscRow{'%', '@', [](F& f) { f.selectDefaultCharacterSet(); }, "DOCS"},
    EscRow{'%', 'G', [](F& f) { f.selectDefaultCharacterSet(); }, "DOCS"},
};

// A zero leader or intermediate means there is none. It cannot be confused with a collected byte,
// since keyOf accepts only bytes from 0x20 up in those places.
constexpr CsiKey key(std::uint8_t final) {
  return CsiKey{0, 0, final};
}
// The leader must be one of the bytes 0x3C to 0x3F (< = > ?); a row with another value could not
// match a key built by keyOf.
constexpr CsiKey leader(std::uint8_t leader, std::uint8_t final) {
  return CsiKey{leader, 0, final};
}
// The intermediate must lie in 0x20 to 0x2F for the same reason. A sequence with both a leader and
// an intermediate needs its CsiKey written out, as DECRQM's private form does.
constexpr CsiKey intermediate(std::uint8_t intermediate, std::uint8_t final) {
  return CsiKey{0, intermediate, final};
}

// Control sequences, grouped by final byte. A sequence without a row is unknown: the caller
// writes the diagnostic and nothing happens.
constexpr std::array csiRows = {
    CsiRow{key('@'), [](F& f, const P& p) { f.insertCharacters(countAt(p)); }, "ICH"},
    // A private leader on the four cursor motions has always been ignored; programs send it.
    CsiRow{key('A'), [](F& f, const P& p) { f.cursorUp(countAt(p)); }, "CUU"},
    CsiRow{leader('?', 'A'), [](F& f, const P& p) { f.cursorUp(countAt(p)); }, "CUU"},
    CsiRow{key('B'), [](F& f, const P& p) { f.cursorDown(countAt(p)); }, "CUD"},
    CsiRow{leader('?', 'B'), [](F& f, const P& p) { f.cursorDown(countAt(p)); }, "CUD"},
    CsiRow{key('C'), [](F& f, const P& p) { f.cursorForward(countAt(p)); }, "CUF"},
    CsiRow{leader('?', 'C'), [](F& f, const P& p) { f.cursorForward(countAt(p)); }, "CUF"},
    CsiRow{key('D'), [](F& f, const P& p) { f.cursorBackward(countAt(p)); }, "CUB"},
    CsiRow{leader('?', 'D'), [](F& f, const P& p) { f.cursorBackward(countAt(p)); }, "CUB"},
    CsiRow{key('E'), [](F& f, const P& p) { f.cursorNextLine(countAt(p)); }, "CNL"},
    CsiRow{key('F'), [](F& f, const P& p) { f.cursorPrecedingLine(countAt(p)); }, "CPL"},
    CsiRow{key('G'), [](F& f, const P& p) { f.cursorCharacterAbsolute(columnAt(p, 0)); }, "CHA"},
    CsiRow{key('H'), [](F& f, const P& p) { f.cursorPosition(lineAt(p, 0), columnAt(p, 1)); },
           "CUP"},
    CsiRow{key('I'), [](F& f, const P& p) { f.cursorForwardTab(countAt(p)); }, "CHT"},
    CsiRow{key('J'), [](F& f, const P& p) { f.eraseInDisplay(at(p, 0)); }, "ED"},
    CsiRow{leader('?', 'J'), [](F& f, const P& p) { f.selectiveEraseInDisplay(at(p, 0)); },
           "DECSED"},
    CsiRow{key('K'), [](F& f, const P& p) { f.eraseInLine(at(p, 0)); }, "EL"},
    CsiRow{leader('?', 'K'), [](F& f, const P& p) { f.selectiveEraseInLine(at(p, 0)); }, "DECSEL"},
    CsiRow{key('L'), [](F& f, const P& p) { f.insertLines(countAt(p)); }, "IL"},
    CsiRow{key('M'), [](F& f, const P& p) { f.deleteLines(countAt(p)); }, "DL"},
    CsiRow{key('P'), [](F& f, const P& p) { f.deleteCharacters(countAt(p)); }, "DCH"},
    CsiRow{key('S'), [](F& f, const P& p) { f.scrollUp(countAt(p)); }, "SU"},
    CsiRow{intermediate(' ', 'S'),
           [](F& f, const P& p) { f.selectPresentationDirection(at(p, 0)); }, "SPD"},
    CsiRow{key('T'), [](F& f, const P& p) { f.scrollDown(countAt(p)); }, "SD"},
    CsiRow{leader('>', 'T'), [](F& f, const P& p) { f.resetTitleModes(p); }, "XTRMTITLE"},
    CsiRow{key('X'), [](F& f, const P& p) { f.eraseCharacters(countAt(p)); }, "ECH"},
    CsiRow{key('Z'), [](F& f, const P& p) { f.cursorBackwardTab(countAt(p)); }, "CBT"},
    CsiRow{key('`'), [](F& f, const P& p) { f.characterPositionAbsolute(columnAt(p, 0)); },
           "HPA"},
    CsiRow{key('a'), [](F& f, const P& p) { f.characterPositionRelative(countAt(p)); }, "HPR"},
    CsiRow{key('b'), [](F& f, const P& p) { f.repeatPrecedingCharacter(countAt(p)); }, "REP"},
    CsiRow{key('c'), [](F& f, const P& p) { f.primaryDeviceAttributes(at(p, 0)); }, "DA1"},
    CsiRow{leader('>', 'c'), [](F& f, const P& p) { f.secondaryDeviceAttributes(at(p, 0)); },
           "DA2"},
    CsiRow{key('d'), [](F& f, const P& p) { f.linePositionAbsolute(lineAt(p, 0)); }, "VPA"},
    CsiRow{key('e'), [](F& f, const P& p) { f.linePositionRelative(countAt(p)); }, "VPR"},
    CsiRow{key('f'), [](F& f, const P& p) { f.cursorPosition(lineAt(p, 0), columnAt(p, 1)); },
           "HVP"},
    CsiRow{key('g'), [](F& f, const P& p) { f.tabClear(at(p, 0)); }, "TBC"},
    CsiRow{key('h'),
           [](F& f, const P& p) {
             // Each parameter is its own mode, applied from left to right; an empty list sets
             // nothing.
             for (std::int64_t mode : p) f.setMode(ModeFamily::ansi, mode);
           },
           "SM"},
    CsiRow{leader('?', 'h'),
           [](F& f, const P& p) {
             // The ? leader selects the family, so the same number here names a different mode
             // from the one in plain CSI h.
             for (std::int64_t mode : p) f.setMode(ModeFamily::dec, mode);
           },
           "DECSET"},
    CsiRow{intermediate(' ', 'k'), [](F& f, const P& p) { f.selectCharacterPath(at(p, 0)); },
           "SCP"},
    CsiRow{key('l'),
           [](F& f, const P& p) {
             for (std::int64_t mode : p) f.resetMode(ModeFamily::ansi, mode);
           },
           "RM"},
    CsiRow{leader('?', 'l'),
           [](F& f, const P& p) {
             for (std::int64_t mode : p) f.resetMode(ModeFamily::dec, mode);
           },
           "DECRST"},
    CsiRow{key('m'), [](F& f, const P& p) { f.selectGraphicRendition(p); }, "SGR"},
    CsiRow{key('n'), [](F& f, const P& p) { f.deviceStatusReport(at(p, 0)); }, "DSR"},
    CsiRow{leader('?', 'n'), [](F& f, const P& p) { f.privateDeviceStatusReport(at(p, 0), at(p, 1)); },
           "DSR"},
    CsiRow{intermediate('!', 'p'), [](F& f, const P&) { f.softReset(); }, "DECSTR"},
    CsiRow{intermediate('"', 'p'), [](F& f, const P& p) { f.setConformanceLevel(p); }, "DECSCL"},
    CsiRow{intermediate('$', 'p'),
           [](F& f, const P& p) { f.requestMode(ModeFamily::ansi, at(p, 0)); }, "DECRQM"},
    CsiRow{CsiKey{'?', '$', 'p'},
           [](F& f, const P& p) { f.requestMode(ModeFamily::dec, at(p, 0)); }, "DECRQM"},
    // Only the one parameter 0 asks for the version.
    CsiRow{leader('>', 'q'),
           [](F& f, const P& p) {
             // With other parameters the row has still matched, so dispatchCsi returns true and
             // the sequence is not reported as unknown.
             if (p.size() == 1 && p[0] == 0) f.reportVersion();
           },
           "XTVERSION"},
    CsiRow{intermediate(' ', 'q'), [](F& f, const P& p) { f.setCursorStyle(at(p, 0)); },
           "DECSCUSR"},
    CsiRow{intermediate('"', 'q'), [](F& f, const P& p) { f.selectCharacterProtection(at(p, 0)); },
           "DECSCA"},
    CsiRow{key('r'),
           [](F& f, const P& p) {
             // An absent or zero bottom becomes an empty optional, leaving the choice of the last
             // line to the function, which knows the screen's height. CSI 5;20 r gives top 4 and
             // bottom 19; CSI 5;0 r gives top 4 and no bottom.
             const std::optional<LineOffset> bottom =
                 p.size() > 1 && p[1] != 0 ? std::optional(LineOffset{p[1] - 1}) : std::nullopt;
             f.setTopBottomMargins(lineAt(p, 0), bottom);
           },
           "DECSTBM"},
    CsiRow{leader('?', 'r'),
           [](F& f, const P& p) {
             // Restoring handles modes one by one, in the order written, just as saving does.
             for (std::int64_t mode : p) f.restorePrivateMode(mode);
           },
           "XTRESTORE"},
    // DECSLRM while left/right margin mode is on; SCOSC otherwise.
    CsiRow{key('s'),
           [](F& f, const P& p) {
             // Both meanings have the same key and the table allows only one row per key, so the
             // choice is made when the sequence runs. Any parameters are ignored when it saves the
             // cursor.
             if (!f.leftRightMarginMode()) {
               f.saveCursorPosition();
               return;
             }
             // An absent right margin is passed on as empty instead of being given a default,
             // because the table does not know the screen's width.
             const std::optional<ColumnOffset> right =
                 p.size() > 1 ? std::optional(columnAt(p, 1)) : std::nullopt;
             f.setLeftRightMargins(columnAt(p, 0), right);
           },
           "DECSLRM"},
    CsiRow{leader('>', 's'), [](F& f, const P& p) { f.setShiftEscape(at(p, 0)); },
           "XTSHIFTESCAPE"},
    CsiRow{leader('?', 's'),
           [](F& f, const P& p) {
             for (std::int64_t mode : p) f.savePrivateMode(mode);
           },
           "XTSAVE"},
    CsiRow{key('t'), [](F& f, const P& p) { f.windowOperation(p); }, "XTWINOPS"},
    CsiRow{leader('>', 't'), [](F& f, const P& p) { f.setTitleModes(p); }, "XTSMTITLE"},
    CsiRow{key('u'), [](F& f, const P&) { f.restoreCursorPosition(); }, "SCORC"},
    CsiRow{leader('?', 'u'), [](F& f, const P&) { f.queryKeyboardFlags(); }, "query keys"},
    CsiRow{leader('>', 'u'), [](F& f, const P& p) { f.pushKeyboardFlags(at(p, 0)); },
           "push keys"},
    CsiRow{leader('<', 'u'), [](F& f, const P& p) { f.popKeyboardFlags(countAt(p)); },
           "pop keys"},
    CsiRow{leader('=', 'u'), [](F& f, const P& p) { f.setKeyboardFlags(at(p, 0), at(p, 1, 1)); },
           "set keys"},
    CsiRow{intermediate('$', 'v'), [](F& f, const P& p) { f.copyRectangularArea(p); }, "DECCRA"},
    CsiRow{intermediate('$', 'x'), [](F& f, const P& p) { f.fillRectangularArea(p); }, "DECFRA"},
    CsiRow{intermediate('*', 'x'),
           [](F& f, const P& p) { f.selectAttributeChangeExtent(at(p, 0)); }, "DECSACE"},
    CsiRow{intermediate('*', 'y'), [](F& f, const P& p) { f.requestRectangleChecksum(p); },
           "DECRQCRA"},
    // Requests without the intermediate are answered too, as they always were.
    CsiRow{key('y'), [](F& f, const P& p) { f.requestRectangleChecksum(p); }, "DECRQCRA"},
    CsiRow{intermediate('$', 'z'), [](F& f, const P& p) { f.eraseRectangularArea(p); }, "DECERA"},
    CsiRow{intermediate('\'', 'z'), [](F& f, const P& p) { f.enableLocatorReporting(p); },
           "DECELR"},
    CsiRow{intermediate('$', '{'), [](F& f, const P& p) { f.selectiveEraseRectangularArea(p); },
           "DECSERA"},
    CsiRow{intermediate('#', '{'), [](F& f, const P& p) { f.pushGraphicRendition(p); },
           "XTPUSHSGR"},
    CsiRow{key('{'), [](F& f, const P& p) { f.pushGraphicRendition(p); }, "XTPUSHSGR"},
    CsiRow{intermediate('*', '|'), [](F& f, const P& p) { f.setLinesPerScreen(at(p, 0)); },
           "DECSNLS"},
    CsiRow{intermediate('\'', '}'), [](F& f, const P& p) { f.insertColumns(countAt(p)); },
           "DECIC"},
    CsiRow{intermediate('#', '}'), [](F& f, const P& p) { f.popGraphicRendition(p); },
           "XTPOPSGR"},
    CsiRow{intermediate('\'', '~'), [](F& f, const P& p) { f.deleteColumns(countAt(p)); },
           "DECDC"},
};

// Index of the first CSI row of each final byte 0x40-0x7F, -1 when there is none.
constexpr std::array<std::int16_t, 64> csiFirstRow = [] {
  std::array<std::int16_t, 64> first{};
  // Zero is a valid row index, so the zeroed array must be filled with -1 before it can show which
  // final bytes have no row.
  first.fill(-1);
  // Walking from the last row to the first makes the lowest index the one that remains. For A,
  // rows 1 and 2 both write to slot 1, and the 1 written last stays. The test i-- > 0 lets an
  // unsigned index include row 0 without wrapping inside the body.
  for (std::size_t i = csiRows.size(); i-- > 0;)
    first[csiRows[i].key.final - 0x40] = static_cast<std::int16_t>(i);
  return first;
}();

// Rows of one final byte sit together, so csiFirstRow finds them all, and no two rows share a
// key.
constexpr bool csiRowsWellFormed = [] {
  // Every pair of rows is compared. The cost grows with the square of the table's size but is paid
  // only while compiling.
  for (std::size_t i = 0; i < csiRows.size(); ++i)
    for (std::size_t j = i + 1; j < csiRows.size(); ++j) {
      if (csiRows[i].key == csiRows[j].key) return false;
      // Two rows with the same final byte that are not neighbours need the row just before the
      // later one to have that byte too. For finals A, B, A the pair 0 and 2 finds B in between
      // and fails.
      if (csiRows[i].key.final == csiRows[j].key.final && j > i + 1 &&
          csiRows[j - 1].key.final != csiRows[i].key.final)
        return false;
    }
  return true;
}();
// dispatchCsi stops at the first row with a different final byte, so a row added outside its group
// would never be found. This turns that mistake into a build error.
static_assert(csiRowsWellFormed, "CSI rows must be grouped by final byte and keyed uniquely");

constexpr std::array<ControlOperation, 256> controlByByte = [] {
  // The empty initialiser makes every entry a null member pointer, which dispatchControl reads as
  // no action. If two rows had the same byte, the later one would win, since nothing checks these
  // rows for duplicates.
  std::array<ControlOperation, 256> table{};
  for (const ControlRow& row : controlRows) table[row.byte] = row.operation;
  return table;
}();

// The key of what the parser collected: an optional leader first, then at most one
// intermediate. Anything else matches no row.
constexpr bool keyOf(std::span<const std::uint8_t> collect, std::uint8_t final, CsiKey& key) {
  // The key is overwritten even when the result is false, so callers may use it only after a true
  // result.
  key = CsiKey{0, 0, final};
  std::size_t i = 0;
  // The leader counts only in first place. Collected bytes ? $ with final p give the key for
  // DECRQM's private form, whereas $ ? takes $ as the intermediate and leaves ? unread.
  if (i < collect.size() && collect[i] >= 0x3C && collect[i] <= 0x3F) key.leader = collect[i++];
  if (i < collect.size() && collect[i] >= 0x20 && collect[i] <= 0x2F)
    key.intermediate = collect[i++];
  // Bytes left over mean a second intermediate, a misplaced leader or a value outside both ranges,
  // and the sequence is then refused rather than matched in part.
  return i == collect.size();
}

} // namespace

// The spans returned by these three functions view constants with static storage, so they stay
// valid for the whole program and the caller frees nothing.
std::span<const ControlRow> controlTable() {
  return controlRows;
}
std::span<const EscRow> escTable() {
  return escRows;
}
std::span<const CsiRow> csiTable() {
  return csiRows;
}

// A byte can hold no value outside the 256 entries, so the lookup needs no range check.
bool dispatchControl(ControlFunctions& functions, std::uint8_t byte) {
  const ControlOperation operation = controlByByte[byte];
  // A null entry is a byte without a row; false lets the caller tell that from a control carried
  // out.
  if (!operation) return false;
  (functions.*operation)();
  return true;
}

bool dispatchEsc(ControlFunctions& functions, std::span<const std::uint8_t> collect,
                 std::uint8_t final) {
  // The rows hold a single intermediate, so longer collections are refused before the scan and
  // cannot match on their first byte alone.
  if (collect.size() > 1) return false;
  // Zero stands for no intermediate, as it does in the rows.
  const std::uint8_t intermediate = collect.empty() ? 0 : collect[0];
  // The first matching row wins. These rows have no compile-time check, so a duplicate would never
  // be reached.
  for (const EscRow& row : escRows)
    if (row.intermediate == intermediate && row.final == final) {
      row.operation(functions);
      return true;
    }
  // ESC ( 0 has no row, so the functions are asked to designate slot ( with final 0. Rows come
  // first, which is why ESC % G selects the default set and is not treated as a designation.
  // Without an intermediate there is no slot to designate, and the sequence is unknown.
  return intermediate != 0 && functions.designateCharacterSet(intermediate, final);
}

bool dispatchCsi(ControlFunctions& functions, std::uint8_t final, const CsiParameters& parameters,
                 std::span<const std::uint8_t> collect) {
  // This range matches the 64 entries of csiFirstRow, so the subtraction below always gives an
  // index from 0 to 63.
  if (final < 0x40 || final > 0x7F) return false;
  const std::int16_t first = csiFirstRow[final - 0x40];
  CsiKey wanted;
  // A final byte without rows ends the search before the key is built. Past this line, first is a
  // real row index and wanted has been filled in.
  if (first < 0 || !keyOf(collect, final, wanted)) return false;
  // The scan starts at the group's first row and ends with the group, relying on the grouping
  // asserted above. For CSI ? J it passes the plain J row and stops at the one with the leader.
  for (std::size_t i = static_cast<std::size_t>(first);
       i < csiRows.size() && csiRows[i].key.final == final; ++i)
    if (csiRows[i].key == wanted) {
      csiRows[i].operation(functions, parameters);
      return true;
    }
  // The final byte is known but this leader or intermediate is not, as with CSI > A.
  return false;
}

// True means that the number has a handler, not that the payload was accepted. Payloads are passed
// on unparsed, so checking them is left to each handler.
bool dispatchOsc(ControlFunctions& functions, std::int64_t number,
                 std::span<const std::uint8_t> payload, std::uint8_t terminator) {
  switch (number) {
  case 0:
    functions.setWindowAndIconTitle(payload);
    return true;
  case 1:
    functions.setIconTitle(payload);
    return true;
  case 2:
    functions.setWindowTitle(payload);
    return true;
  case 4:
    functions.changeColorIndex(payload);
    return true;
  case 6:
    functions.setCurrentDocument(payload);
    return true;
  case 7:
    functions.setCurrentDirectory(payload);
    return true;
  case 8:
    functions.hyperlink(payload);
    return true;
  case 9:
    functions.progressReport(payload);
    return true;
  // The three numbers share one handler, which receives the distance from 10 and so knows the
  // colour to start with: OSC 11 passes 1.
  case 10:
  case 11:
  case 12:
    functions.setDynamicColors(payload, number - 10);
    return true;
  case 52:
    functions.clipboard(payload);
    return true;
  case 104:
    functions.resetColors(payload);
    return true;
  // The payload is ignored, so the cursor colour is reset whatever follows the number.
  case 112:
    functions.resetCursorColor();
    return true;
  case 133:
    functions.semanticPrompt(payload);
    return true;
  case 777:
    functions.notification(payload);
    return true;
  case 1337:
    functions.keyValueCommand(payload);
    return true;
  case 5522:
    functions.kittyClipboard(payload);
    return true;
  // The code comes from a named constant. As a case label it must differ from every number above,
  // or the switch will not compile.
  case programStatusOscCode:
    functions.programStatus(payload, terminator);
    return true;
  // No function is called for an unknown number; the false result leaves any diagnostic to the
  // caller.
  default:
    return false;
  }
}

} // namespace vantrel::TerminalDispatch
