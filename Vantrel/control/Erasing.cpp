// Erase in line and display (EL, ED and their selective forms DECSEL, DECSED), the row erase
// helpers the editing functions reuse, line size (DECDHL, DECSWL, DECDWL) and the screen
// alignment pattern (DECALN). Erased cells get the erase cell, which carries the current
// background (background colour erase).
#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"

#include <algorithm>

namespace vantrel {

using control::screenLine;

// Turns erase selectors into half-open column ranges on screen rows and fills those ranges with
// the erase cell. The selector entry points funnel into eraseLine and eraseDisplay, which pick
// this plain erase, a whole-row reset, or a path that steps around protected cells. This plain
// erase leaves reporting the changed row through updateRange to its caller, while the other two
// row helpers report their own row. Wide characters cut by either edge are split before the fill,
// so no half is left beside the range.
void Terminal::eraseInBufferLine(LineOffset line, ColumnOffset start, ColumnOffset end,
                                 bool clearWrap, bool clearRenderMode) {
  BufferLine& erased = screenLine(_core.buffer(), line.value);
  control::dropImages(_core.buffer(), erased);
  erased.splitWideCharacter(start.value);
  erased.splitWideCharacter(end.value);
  erased.fillRange(start.value, end.value, _core.eraseBlankCell());
  if (clearWrap) erased.setIsWrapped(false);
  if (clearRenderMode) erased.setRenderMode(BufferLine::RenderLineMode::single);
}

// Erases the unprotected runs one at a time and leaves the wrap flag and line size alone. With
// columns 3 and 4 protected in a row of 10, it fills 0 to 3 and then 5 to 10, ends excluded. The
// row is reported even when nothing was erased.
void Terminal::eraseUnprotectedInBufferLine(LineOffset line, ColumnOffset from, ColumnOffset to) {
  std::int64_t end = std::min(to.value, _core.cols());
  const std::int64_t start = std::max<std::int64_t>(from.value, 0);
  if (start < end) {
    BufferLine& erased = screenLine(_core.buffer(), line.value);
    // The line's own cell count bounds the scan as well, so packedCell is not read past its end.
    end = std::min(end, erased.count());
    std::int64_t col = start;
    while (col < end) {
      if (erased.packedCell(col).isProtected()) {
        ++col;
        continue;
      }
      std::int64_t runEnd = col + 1;
      while (runEnd < end && !erased.packedCell(runEnd).isProtected()) ++runEnd;
      // Dropping images inside the loop means a row whose cells in the range are all protected
      // keeps its images.
      control::dropImages(_core.buffer(), erased);
      erased.splitWideCharacter(col);
      erased.splitWideCharacter(runEnd);
      erased.fillRange(col, runEnd, _core.eraseBlankCell());
      col = runEnd;
    }
  }
  _core.updateRange(line.value);
}

// Clears the whole row along with its wrap flag and line size. An empty bidiState leaves the
// line's bidi state as it was.
void Terminal::resetBufferLine(LineOffset line, std::optional<BidiPresentationState> bidiState) {
  eraseInBufferLine(line, ColumnOffset{0}, ColumnOffset{_core.cols()}, true, true);
  if (bidiState) screenLine(_core.buffer(), line.value).setBidiState(*bidiState);
  _core.updateRange(line.value);
}

namespace {

// EL and ED keep protected cells under ISO protection, or in their DEC selective form.
bool selectiveErase(CharacterProtectionMode mode, TerminalControlFunctions::EraseForm form) {
  return mode == CharacterProtectionMode::iso ||
         form == TerminalControlFunctions::EraseForm::selective;
}

} // namespace

void TerminalControlFunctions::eraseInLine(std::int64_t selector) {
  eraseLine(selector, EraseForm::normal);
}
void TerminalControlFunctions::selectiveEraseInLine(std::int64_t selector) {
  eraseLine(selector, EraseForm::selective);
}
void TerminalControlFunctions::eraseInDisplay(std::int64_t selector) {
  eraseDisplay(selector, EraseForm::normal);
}
void TerminalControlFunctions::selectiveEraseInDisplay(std::int64_t selector) {
  eraseDisplay(selector, EraseForm::selective);
}

// The range includes the cursor cell for both partial forms: with x = 4 in 80 columns, selector 0
// covers 4 to 79 and selector 1 covers 0 to 4.
void TerminalControlFunctions::eraseLine(std::int64_t ps, EraseForm form) {
  const std::int64_t x = _core.buffer().x();
  const std::int64_t y = _core.buffer().y();
  std::int64_t start = 0;
  std::int64_t end = 0;
  switch (ps) {
  case 0:
    start = x;
    end = _core.cols();
    break;
  case 1:
    start = 0;
    end = x + 1;
    break;
  case 2:
    start = 0;
    end = _core.cols();
    break;
  default:
    if (!selectiveErase(_core.modes.characterProtectionMode, form)) _core.updateRange(y);
    return;
  }
  if (selectiveErase(_core.modes.characterProtectionMode, form)) {
    _terminal.eraseUnprotectedInBufferLine(LineOffset{y}, ColumnOffset{start}, ColumnOffset{end});
    return;
  }
  // Wrap flag and line size survive here even for selector 2, unlike the full-row resets in
  // eraseDisplay.
  _terminal.eraseInBufferLine(LineOffset{y}, ColumnOffset{start}, ColumnOffset{end}, false, false);
  _core.updateRange(y);
}

void TerminalControlFunctions::eraseDisplay(std::int64_t ps, EraseForm form) {
  const std::int64_t x = _core.buffer().x();
  const std::int64_t y = _core.buffer().y();
  Buffer& buffer = _core.buffer();

  // Selector 3 passes this test by, so the scrollback is trimmed the same way in either form. The
  // protected path touches cells only: wrap flags, line sizes, bidi state and kitty graphics stay.
  if (ps <= 2 && selectiveErase(_core.modes.characterProtectionMode, form)) {
    switch (ps) {
    case 0:
      _terminal.eraseUnprotectedInBufferLine(LineOffset{y}, ColumnOffset{x},
                                             ColumnOffset{_core.cols()});
      for (std::int64_t row = y + 1; row < _core.rows(); ++row)
        _terminal.eraseUnprotectedInBufferLine(LineOffset{row}, ColumnOffset{0},
                                               ColumnOffset{_core.cols()});
      break;
    case 1:
      for (std::int64_t row = 0; row < y; ++row)
        _terminal.eraseUnprotectedInBufferLine(LineOffset{row}, ColumnOffset{0},
                                               ColumnOffset{_core.cols()});
      _terminal.eraseUnprotectedInBufferLine(LineOffset{y}, ColumnOffset{0}, ColumnOffset{x + 1});
      break;
    default:
      for (std::int64_t row = 0; row < _core.rows(); ++row)
        _terminal.eraseUnprotectedInBufferLine(LineOffset{row}, ColumnOffset{0},
                                               ColumnOffset{_core.cols()});
      break;
    }
    return;
  }

  switch (ps) {
  case 0: {
    _core.updateRange(y);
    // The row stops being a continuation of the one above only when it is erased from column 0.
    _terminal.eraseInBufferLine(LineOffset{y}, ColumnOffset{x}, ColumnOffset{_core.cols()}, x == 0,
                                false);
    std::int64_t last = y;
    for (std::int64_t row = y + 1; row < _core.rows(); ++row) {
      _terminal.resetBufferLine(LineOffset{row}, _core.currentBidiState());
      last = row;
    }
    _core.updateRange(last);
    break;
  }
  case 1: {
    _core.updateRange(y);
    _terminal.eraseInBufferLine(LineOffset{y}, ColumnOffset{0}, ColumnOffset{x + 1}, true, false);
    // The wrap flag sits on the continuation row, so once the cursor row is erased to its last
    // column, the row below has nothing left to continue.
    if (x + 1 >= _core.cols() && y + 1 < _core.rows())
      screenLine(buffer, y + 1).setIsWrapped(false);
    for (std::int64_t row = y - 1; row >= 0; --row)
      _terminal.resetBufferLine(LineOffset{row}, _core.currentBidiState());
    _core.updateRange(0);
    break;
  }
  case 2: {
    _core.updateRange(_core.rows() - 1);
    for (std::int64_t row = _core.rows() - 1; row >= 0; --row)
      _terminal.resetBufferLine(LineOffset{row}, _core.currentBidiState());
    _core.updateRange(0);
    _terminal._graphics->resetKittyGraphics(_terminal);
    break;
  }
  case 3: {
    // Everything beyond one screen of lines is scrollback: 1024 lines with 24 rows gives n = 1000.
    // With no excess, nothing changes.
    const std::int64_t n = buffer.lines().count() - _core.rows();
    if (n > 0) {
      buffer.lines().trimStart(n);
      buffer.setTotalLinesTrimmed(0);
      // Both offsets count from the first stored line, so they move down by the number trimmed.
      // With n = 1000, a view scrolled back to 700 clamps to 0.
      buffer.setYBase(std::max<std::int64_t>(0, buffer.yBase() - n));
      buffer.setYDisp(std::max<std::int64_t>(0, buffer.yDisp() - n));
    }
    break;
  }
  default:
    break;
  }
}

void TerminalControlFunctions::doubleHeightLineTop() {
  setLineRenderMode(LineRenderMode::doubledTop);
}
void TerminalControlFunctions::doubleHeightLineBottom() {
  setLineRenderMode(LineRenderMode::doubledDown);
}
void TerminalControlFunctions::singleWidthLine() {
  setLineRenderMode(LineRenderMode::single);
}
void TerminalControlFunctions::doubleWidthLine() {
  setLineRenderMode(LineRenderMode::doubleWidth);
}

// Changes the cursor's row only and leaves its cells alone. The cast carries the number across, so
// both enums must keep matching values.
void TerminalControlFunctions::setLineRenderMode(LineRenderMode mode) {
  screenLine(_core.buffer(), _core.buffer().y())
      .setRenderMode(static_cast<BufferLine::RenderLineMode>(mode));
  _core.updateRange(_core.buffer().y());
}

// Fills the screen with E in the current colours only; bold, inverse and other styles are not
// copied. Scroll region and side margins go back to the full screen.
void TerminalControlFunctions::screenAlignmentPattern() {
  Attribute attribute;
  attribute.fg = _core.currentAttribute().fg;
  attribute.bg = _core.currentAttribute().bg;
  attribute.underlineColor = _core.currentAttribute().underlineColor;
  // If the attribute cannot be interned, the pattern is still drawn, with attribute id 0.
  const AttributeId id = _core.cellArena().internAttribute(attribute).value_or(0);
  const PackedCell fill = PackedCell::make({.payload = 'E', .attributeId = id});

  Buffer& buffer = _core.buffer();
  buffer.setScrollTop(0);
  buffer.setScrollBottom(_core.rows() - 1);
  buffer.setMarginLeft(0);
  buffer.setMarginRight(_core.cols() - 1);
  _core.setCursor(LineOffset{0}, ColumnOffset{0});
  for (std::int64_t row = 0; row < _core.rows(); ++row) {
    BufferLine& line = screenLine(buffer, row);
    line.fillRange(0, line.count(), fill);
    // Each row now stands alone, so none may still count as a continuation of the row above.
    line.setIsWrapped(false);
  }
  _core.updateFullScreen();
  _core.setCursor(LineOffset{0}, ColumnOffset{0});
}

} // namespace vantrel
