// Editing inside the scroll region and the margins: insert and delete characters (ICH, DCH),
// erase characters (ECH), repeat (REP), insert and delete columns (DECIC, DECDC), insert and
// delete lines (IL, DL), scroll up and down (SU, SD), presentation direction (SPD), and the
// column index and column scroll of DECBI/DECFI. Also the clean-up every in-place move needs:
// selections follow or drop, and wrap flags at the edges of a moved block are cleared so a
// bidi paragraph never joins foreign lines.
#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"
#include "Vantrel/core/terminal/TerminalBufferOps.hpp"

#include <algorithm>
#include <array>

namespace vantrel {

using control::countParameter;
using control::screenLine;

namespace {

// Rightmost column an edit may touch: the right margin in margin mode, else the last column.
std::int64_t rightLimit(const Terminal& terminal, const Buffer& buffer) {
  return terminal.modes().marginMode ? buffer.marginRight() : terminal.cols() - 1;
}

// Before cells move sideways between rows, a wide character cut by a margin loses both halves.
void repairWideCellsForColumnRestrictedShift(Buffer& buffer, std::int64_t top,
                                             std::int64_t bottom) {
  // Rows are absolute indices into the buffer's lines, not screen rows.
  for (std::int64_t row = top; row <= bottom; ++row) {
    BufferLine& line = *buffer.lines().lineAt(row);
    // The cuts lie just before the left margin and just after the right one: margins 10 and 20
    // split at columns 10 and 21. This must precede the copying, or half a character could be
    // moved while its other half stays behind.
    line.splitWideCharacter(buffer.marginLeft());
    line.splitWideCharacter(buffer.marginRight() + 1);
  }
}

// Moves the margin columns of absolute rows top…bottom one row up (content moves up) and
// fills the freed row with `fill`.
void shiftMarginColumnsUp(Buffer& buffer, std::int64_t top, std::int64_t bottom, PackedCell fill) {
  const std::int64_t left = buffer.marginLeft();
  const std::int64_t width = buffer.marginRight() - left + 1;
  // Going from top to bottom, each row is read before it is overwritten. With top equal to bottom
  // nothing is copied and the row is only filled.
  for (std::int64_t row = top; row < bottom; ++row)
    buffer.lines().lineAt(row)->copyFrom(*buffer.lines().lineAt(row + 1), left, left, width);
  buffer.lines().lineAt(bottom)->fillCells(fill, left, width);
}

// The mirror of shiftMarginColumnsUp. It must run from the bottom upwards: the other way round,
// the top row would be copied into all the rows below it.
void shiftMarginColumnsDown(Buffer& buffer, std::int64_t top, std::int64_t bottom,
                            PackedCell fill) {
  const std::int64_t left = buffer.marginLeft();
  const std::int64_t width = buffer.marginRight() - left + 1;
  for (std::int64_t row = bottom; row > top; --row)
    buffer.lines().lineAt(row)->copyFrom(*buffer.lines().lineAt(row - 1), left, left, width);
  buffer.lines().lineAt(top)->fillCells(fill, left, width);
}

} // namespace

// Cells from the cursor to the right limit shift right within the cursor's row. Nothing happens
// when the cursor is outside the margins in margin mode, or past the last column while a wrap is
// pending.
void TerminalControlFunctions::insertCharacters(Count count) {
  Buffer& buffer = _core.buffer();
  const std::int64_t x = buffer.x();
  if (_core.modes.marginMode && (x < buffer.marginLeft() || x > buffer.marginRight())) return;
  if (x >= _core.cols()) return;
  screenLine(buffer, buffer.y())
      .insertCells(x, count.value, rightLimit(_terminal, buffer), _core.eraseBlankCell());
  _core.updateRange(buffer.y());
}

void TerminalControlFunctions::deleteCharacters(Count count) {
  Buffer& buffer = _core.buffer();
  const std::int64_t x = buffer.x();
  std::int64_t n = count.value;
  if (_core.modes.marginMode) {
    if (x < buffer.marginLeft() || x > buffer.marginRight()) return;
    // No more cells can go than lie between the cursor and the right margin: at column 15 with the
    // margin at 20, at most 6.
    n = std::min(n, buffer.marginRight() - x + 1);
  }
  if (x >= _core.cols()) return;
  screenLine(buffer, buffer.y())
      .deleteCells(x, n, rightLimit(_terminal, buffer), _core.eraseBlankCell());
  _core.updateRange(buffer.y());
}

// Overwrites cells in place without shifting the rest of the row. The count is capped at the
// screen width, which also keeps x + n small however large the requested count is.
void TerminalControlFunctions::eraseCharacters(Count count) {
  Buffer& buffer = _core.buffer();
  const std::int64_t x = buffer.x();
  const std::int64_t n = std::min(count.value, _core.cols());
  // In ISO protection mode protected cells have to survive, so the work goes to the routine that
  // tests for protection instead of a plain fill.
  if (_core.modes.characterProtectionMode == CharacterProtectionMode::iso) {
    _terminal.eraseUnprotectedInBufferLine(LineOffset{buffer.y()}, ColumnOffset{x},
                                           ColumnOffset{x + n});
    return;
  }
  BufferLine& line = screenLine(buffer, buffer.y());
  control::dropImages(buffer, line);
  // Both ends are split before the fill, so no half of a wide character is left beside the erased
  // cells. Erasing 3 cells at column 5 covers 5 to 7 and splits at 5 and 8; the second split is
  // held to the line's length.
  line.splitWideCharacter(x);
  line.splitWideCharacter(std::min(x + n, line.count()));
  line.fillRange(x, x + n, _core.eraseBlankCell());
}

void TerminalControlFunctions::repeatPrecedingCharacter(Count count) {
  Buffer& buffer = _core.buffer();
  // Two screenfuls are the limit, so a huge count cannot hold up the parser: 80 by 24 allows 3840
  // repeats.
  const std::int64_t n = std::min(count.value, _core.cols() * _core.rows() * 2);
  PackedCell cell{};
  const std::int64_t x = buffer.x();
  if (x > 0) {
    BufferLine& line = screenLine(buffer, buffer.y());
    if (line.count() > 0) {
      // With a wrap pending the cursor stands one past the last column, so in 80 columns x is 80
      // and column 79 is read. The minimum also covers a line shorter than the cursor's position.
      const std::int64_t col = std::min(x - 1, line.count() - 1);
      cell = line.packedCell(col);
      // After a wide character the stored cell is its right half; repeating that alone would
      // leave orphaned halves, so the whole character is repeated.
      if (cell.widthCode() == 2 && col > 0 && line.packedCell(col - 1).widthCode() == 1)
        cell = line.packedCell(col - 1);
    }
  }
  // The cell was copied beforehand because writing moves the cursor and may overwrite or scroll
  // the row it came from.
  for (std::int64_t i = 0; i < n; ++i) TerminalBufferOps::writeCell(_core, buffer, cell);
}

// Works on all rows of the scroll region, not just the cursor's, inserting at the cursor's column.
// The left margin is tested only in margin mode, the right one in either mode.
void TerminalControlFunctions::insertColumns(Count count) {
  Buffer& buffer = _core.buffer();
  const std::int64_t x = buffer.x();
  if (_core.modes.marginMode && x < buffer.marginLeft()) return;
  if (x > buffer.marginRight()) return;
  const std::int64_t right = rightLimit(_terminal, buffer);
  // The new cells are spaces with the empty attribute rather than the current rendition. If the
  // arena cannot intern that attribute, id 0 is used.
  const AttributeId id = _core.cellArena().internAttribute(Attribute::empty()).value_or(0);
  const PackedCell fill = PackedCell::make({.payload = 0x20, .attributeId = id});
  const std::int64_t n = count.value;
  for (std::int64_t row = buffer.scrollTop(); row <= buffer.scrollBottom(); ++row) {
    BufferLine& line = screenLine(buffer, row);
    line.insertCells(x, n, right, fill);
    // Once its cells have shifted, the row no longer continues the text of the row above, so the
    // wrap flag goes.
    line.setIsWrapped(false);
  }
}

// Unlike insertColumns, this also requires the cursor's row to lie in the scroll region. The cells
// freed at the right limit are filled with the core's erase-space cell.
void TerminalControlFunctions::deleteColumns(Count count) {
  Buffer& buffer = _core.buffer();
  const std::int64_t x = buffer.x();
  const std::int64_t y = buffer.y();
  if (y < buffer.scrollTop() || y > buffer.scrollBottom()) return;
  if (x >= _core.cols()) return;
  if (_core.modes.marginMode && (x < buffer.marginLeft() || x > buffer.marginRight())) return;
  const std::int64_t right = rightLimit(_terminal, buffer);
  const std::int64_t n = count.value;
  for (std::int64_t row = buffer.scrollTop(); row <= buffer.scrollBottom(); ++row) {
    BufferLine& line = screenLine(buffer, row);
    line.deleteCells(x, n, right, _core.eraseSpaceCell());
    line.setIsWrapped(false);
  }
  _core.updateRange(buffer.scrollTop());
  _core.updateRange(buffer.scrollBottom());
}

namespace {

// Marks the cursor's row and the region's bottom, and for a region smaller than the screen its top
// as well.
void markEditedRows(Terminal& terminal, const Buffer& buffer) {
  terminal.markRowDirty(buffer.y());
  terminal.markRowDirty(buffer.scrollBottom());
  if (buffer.scrollTop() != 0 || buffer.scrollBottom() != terminal.rows() - 1) {
    terminal.markRowDirty(buffer.scrollTop());
    terminal.markRowDirty(buffer.scrollBottom());
  }
}

} // namespace

// Opens blank rows at the cursor and pushes the rows below it down, losing those that pass the
// region's bottom. In margin mode only the columns between the margins move; otherwise whole lines
// do.
void TerminalControlFunctions::insertLines(Count count) {
  Buffer& buffer = _core.buffer();
  const std::int64_t y = buffer.y();
  if (y < buffer.scrollTop() || y > buffer.scrollBottom()) return;
  // Limits the count to the rows from the cursor to the region's bottom: at row 20 with the bottom
  // at 23, at most 4.
  const std::int64_t n = std::min(count.value, buffer.scrollBottom() - y + 1);
  const std::int64_t a = buffer.yBase() + y;
  const std::int64_t b = buffer.yBase() + buffer.scrollBottom();
  if (_core.modes.marginMode) {
    const std::int64_t x = buffer.x();
    if (x < buffer.marginLeft() || x > buffer.marginRight()) return;
    repairWideCellsForColumnRestrictedShift(buffer, a, b);
    for (std::int64_t i = 0; i < n; ++i)
      shiftMarginColumnsDown(buffer, a, b, _core.eraseBlankCell());
    _core.selectionsInvalidateForColumnRestrictedScroll(a, b, buffer.marginLeft(),
                                                        buffer.marginRight());
  } else {
    for (std::int64_t i = 0; i < n; ++i) {
      // Removing the bottom row before inserting keeps the line count and the rows below b in
      // place. With a = 10 and b = 14, row 14 goes, then the insertion at 10 pushes 10 to 13 down
      // to 11 to 14. Inserting first would shift the doomed row to 15, and row 13's content would
      // be removed instead.
      buffer.lines().splice(b, 1, {}, &_core);
      const std::array line{buffer.makeBlankLine(_core.eraseBlankCell(), false)};
      buffer.lines().splice(a, 0, line, &_core);
    }
    // The sign gives the direction: negative for content moving down, positive in deleteLines and
    // scrollUp, where it moves up.
    _core.selectionsAdjustForInPlaceScroll(a, b, -n);
    // The first old row now stands at a + n: with a = 10, b = 14 and n = 2 that is row 12. With n
    // = 5 no old row is left in the block, so none is passed.
    _terminal.hardenBidiLineShiftBoundaries(
        a, a + n <= b ? std::optional<std::int64_t>(a + n) : std::nullopt, b);
  }
  markEditedRows(_terminal, buffer);
}

void TerminalControlFunctions::deleteLines(Count count) {
  Buffer& buffer = _core.buffer();
  // This may move the cursor, so it must run before y is read and tested against the region.
  _core.restrictCursor(true);
  const std::int64_t y = buffer.y();
  // This cap is looser than the one in insertLines. Passes beyond the remaining rows just remove a
  // blank row and add another at the bottom.
  const std::int64_t n = std::min(count.value, buffer.rows() + 1);
  const std::int64_t a = buffer.yBase() + y;
  const std::int64_t b = buffer.yBase() + buffer.scrollBottom();
  if (y < buffer.scrollTop() || y > buffer.scrollBottom()) return;
  if (_core.modes.marginMode) {
    const std::int64_t x = buffer.x();
    if (x < buffer.marginLeft() || x > buffer.marginRight()) return;
    repairWideCellsForColumnRestrictedShift(buffer, a, b);
    for (std::int64_t i = 0; i < n; ++i) shiftMarginColumnsUp(buffer, a, b, _core.eraseBlankCell());
    _core.selectionsInvalidateForColumnRestrictedScroll(a, b, buffer.marginLeft(),
                                                        buffer.marginRight());
  } else {
    for (std::int64_t i = 0; i < n; ++i) {
      // After the removal the old row b stands at b - 1, so inserting at b puts the blank row back
      // at the region's bottom and leaves the rows below where they were.
      buffer.lines().splice(a, 1, {}, &_core);
      const std::array line{buffer.makeBlankLine(_core.eraseBlankCell(), false)};
      buffer.lines().splice(b, 0, line, &_core);
    }
    _core.selectionsAdjustForInPlaceScroll(a, b, n);
    // The rows that move up begin at a itself, which is already the first argument, so there is no
    // separate first moved row.
    _terminal.hardenBidiLineShiftBoundaries(a, std::nullopt, b);
  }
  markEditedRows(_terminal, buffer);
}

// Moves the whole scroll region up, wherever the cursor is. New rows are filled with the default
// cell, not with the erase cell that insertLines and deleteLines use.
void TerminalControlFunctions::scrollUp(Count count) {
  Buffer& buffer = _core.buffer();
  const std::int64_t n = std::min(count.value, 2 * _core.rows());
  const std::int64_t t = buffer.yBase() + buffer.scrollTop();
  const std::int64_t b = buffer.yBase() + buffer.scrollBottom();
  if (_core.modes.marginMode) {
    // In margin mode, cells outside the margins stay in their rows, so characters straddling a
    // margin are broken up first, and selections are invalidated by column range instead of being
    // shifted.
    repairWideCellsForColumnRestrictedShift(buffer, t, b);
    for (std::int64_t i = 0; i < n; ++i) shiftMarginColumnsUp(buffer, t, b, PackedCell{});
    _core.selectionsInvalidateForColumnRestrictedScroll(t, b, buffer.marginLeft(),
                                                        buffer.marginRight());
  } else {
    for (std::int64_t i = 0; i < n; ++i) {
      buffer.lines().splice(t, 1, {}, &_core);
      const std::array line{buffer.makeBlankLine(PackedCell{}, false)};
      buffer.lines().splice(b, 0, line, &_core);
    }
    _core.selectionsAdjustForInPlaceScroll(t, b, n);
  }
  // Image placements are kept apart from the lines and have to be moved separately. Without margin
  // mode the range is the full width. The sign is the reverse of the one for selections: here
  // negative means up.
  if (_core.hasKittyPlacements())
    _terminal._graphics->scrollKittyPlacements(
        _terminal, t, b, _core.modes.marginMode ? buffer.marginLeft() : 0,
        _core.modes.marginMode ? buffer.marginRight() : _core.cols() - 1, -n);
  _terminal.hardenBidiScrollBoundaries(false, n);
  _core.updateRange(buffer.scrollTop());
  _core.updateRange(buffer.scrollBottom());
}

// The counterpart of scrollUp: rows leave at the region's bottom and blank ones enter at its top.
// The bottom row is removed first for the same reason as in insertLines.
void TerminalControlFunctions::scrollDown(Count count) {
  Buffer& buffer = _core.buffer();
  const std::int64_t n = std::min(count.value, _core.rows());
  const std::int64_t t = buffer.yBase() + buffer.scrollTop();
  const std::int64_t b = buffer.yBase() + buffer.scrollBottom();
  if (_core.modes.marginMode) {
    repairWideCellsForColumnRestrictedShift(buffer, t, b);
    for (std::int64_t i = 0; i < n; ++i) shiftMarginColumnsDown(buffer, t, b, PackedCell{});
    _core.selectionsInvalidateForColumnRestrictedScroll(t, b, buffer.marginLeft(),
                                                        buffer.marginRight());
  } else {
    for (std::int64_t i = 0; i < n; ++i) {
      buffer.lines().splice(b, 1, {}, &_core);
      const std::array line{buffer.makeBlankLine(PackedCell{}, false)};
      buffer.lines().splice(t, 0, line, &_core);
    }
    _core.selectionsAdjustForInPlaceScroll(t, b, -n);
  }
  if (_core.hasKittyPlacements())
    _terminal._graphics->scrollKittyPlacements(
        _terminal, t, b, _core.modes.marginMode ? buffer.marginLeft() : 0,
        _core.modes.marginMode ? buffer.marginRight() : _core.cols() - 1, n);
  // True says the blank rows came in at the top, which leaves one more boundary to clear, between
  // them and the old content.
  _terminal.hardenBidiScrollBoundaries(true, n);
  _core.updateRange(buffer.scrollTop());
  _core.updateRange(buffer.scrollBottom());
}

// Selector 0 means left to right and 3 right to left; other values are ignored. The defaults of
// both buffers change too, so the choice is not tied to the screen showing now.
void TerminalControlFunctions::selectPresentationDirection(std::int64_t selector) {
  if (selector != 0 && selector != 3) return;
  const BidiDirection direction =
      selector == 3 ? BidiDirection::rightToLeft : BidiDirection::leftToRight;
  _core.currentBidiState().fallbackDirection = direction;
  _core.normalBuffer().defaultBidiState.fallbackDirection = direction;
  _core.altBuffer().defaultBidiState.fallbackDirection = direction;
  _terminal.applyCurrentBidiStateAtParagraphStart(Terminal::bidiFallbackDirection);
  _core.updateFullScreen();
}

// Expects the region to have been moved already. A row's wrap flag ties it to the row above, so
// clearing it at the region's top and just below its bottom cuts the ties to rows that did not
// move.
void Terminal::hardenBidiScrollBoundaries(bool insertedAtTop, std::int64_t count) {
  Buffer& buffer = _core.buffer();
  const std::int64_t t = buffer.yBase() + buffer.scrollTop();
  const std::int64_t b = buffer.yBase() + buffer.scrollBottom();
  if (t < 0 || t >= buffer.lines().count()) return;
  control::clearWrapIfPresent(buffer, t);
  // For rows 100 to 123 and a count of 3, this clears row 103, the first old row below the new
  // blanks. When the count fills the region, no old row remains and there is nothing to clear.
  if (insertedAtTop && count < b - t + 1) control::clearWrapIfPresent(buffer, t + count);
  control::clearWrapIfPresent(buffer, b + 1);
}

// Does for insertLines and deleteLines what hardenBidiScrollBoundaries does for scrolling, but
// takes absolute rows, because the block starts at the cursor and not at the region's top.
void Terminal::hardenBidiLineShiftBoundaries(std::int64_t firstChangedRow,
                                             std::optional<std::int64_t> firstMovedRow,
                                             std::int64_t lastChangedRow) {
  Buffer& buffer = _core.buffer();
  control::clearWrapIfPresent(buffer, firstChangedRow);
  if (firstMovedRow) control::clearWrapIfPresent(buffer, *firstMovedRow);
  control::clearWrapIfPresent(buffer, lastChangedRow + 1);
}

// ----- Column index and column scroll (DECBI, DECFI) -------------------------------------------

void TerminalControlFunctions::backIndex() {
  _core.startNewGrapheme();
  // At the left margin the cursor stays and the content moves right by one column; elsewhere the
  // cursor just steps back.
  if (_core.buffer().x() == _core.buffer().marginLeft())
    columnScroll(true, _core.buffer().x());
  else
    _core.cursorBackward(1);
}

void TerminalControlFunctions::forwardIndex() {
  Buffer& buffer = _core.buffer();
  // Just past the right margin after printing is the pending wrap: the cursor is at the margin.
  const bool wrapPending =
      !_core.cursorStartsNewGrapheme() && buffer.x() == buffer.marginRight() + 1;
  // Starting a new grapheme ends the pending state, so wrapPending has to be worked out before
  // this call.
  _core.startNewGrapheme();
  // With the margin at 79 and a pending wrap, x is 80 and becomes 79. Without this step the margin
  // test below would miss, and columnScroll would reject the position.
  if (wrapPending) buffer.setX(buffer.marginRight());
  const std::int64_t x = buffer.x();
  if (x == buffer.marginRight())
    columnScroll(false, buffer.marginLeft());
  else if (x != buffer.cols())
    _core.cursorForward(1);
}

// Shifts the region's rows by one column and leaves the cursor alone. Back inserts a blank column
// at `at`; forward deletes the column there, and the blank appears at the right end. Nothing
// happens when the cursor is outside the region or the margins.
void TerminalControlFunctions::columnScroll(bool back, std::int64_t at) {
  Buffer& buffer = _core.buffer();
  const std::int64_t x = buffer.x();
  const std::int64_t y = buffer.y();
  if (y < buffer.scrollTop() || y > buffer.scrollBottom()) return;
  if (x < buffer.marginLeft() || x > buffer.marginRight()) return;
  const std::int64_t end = _core.modes.marginMode ? buffer.marginRight() : _core.cols() - 1;
  // One past the last column that may change; taking `at` modulo this keeps the insertion column
  // within 0 to end.
  const std::int64_t limit = end + 1;
  PackedCell blank = _core.eraseSpaceCell();
  // The column inserted by back carries the empty attribute, as in insertColumns; forward keeps
  // the erase-space cell, as in deleteColumns.
  if (back) {
    const AttributeId id = buffer.cellArena()->internAttribute(Attribute::empty()).value_or(0);
    blank = PackedCell::make({.payload = 0x20, .attributeId = id});
  }
  for (std::int64_t row = buffer.scrollTop(); row <= buffer.scrollBottom(); ++row) {
    BufferLine& line = screenLine(buffer, row);
    // One-column insert or delete inside [start, end]: the cells shift, the wide characters cut
    // by the region's edges are broken and the semantic marks move with the cells.
    if (back)
      line.insertCells(at % limit, 1, end, blank);
    else
      line.deleteCells(at, 1, end, blank);
  }
  _core.updateRange(buffer.scrollTop());
  _core.updateRange(buffer.scrollBottom());
}

} // namespace vantrel
