// Erase in line and display (EL, ED and their selective forms DECSEL, DECSED), the row erase
// helpers the editing functions reuse, line size (DECDHL, DECSWL, DECDWL) and the screen
// alignment pattern (DECALN). Erased cells get the erase cell, which carries the current
// background (background colour erase).
#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"

#include <algorithm>

namespace vantrel {

using control::screenLine;

void Terminal::eraseInBufferLine(std::int64_t y, std::int64_t start, std::int64_t end,
                                 bool clearWrap, bool clearRenderMode) {
  BufferLine& line = screenLine(_core.buffer(), y);
  control::dropImages(_core.buffer(), line);
  line.splitWideCharacter(start);
  line.splitWideCharacter(end);
  line.fillRange(start, end, _core.eraseBlankCell());
  if (clearWrap) line.setIsWrapped(false);
  if (clearRenderMode) line.setRenderMode(BufferLine::RenderLineMode::single);
}

void Terminal::eraseUnprotectedInBufferLine(std::int64_t y, std::int64_t start, std::int64_t end) {
  end = std::min(end, _core.cols());
  start = std::max<std::int64_t>(start, 0);
  if (start < end) {
    BufferLine& line = screenLine(_core.buffer(), y);
    end = std::min(end, line.count());
    std::int64_t col = start;
    while (col < end) {
      if (line.packedCell(col).isProtected()) {
        ++col;
        continue;
      }
      std::int64_t runEnd = col + 1;
      while (runEnd < end && !line.packedCell(runEnd).isProtected()) ++runEnd;
      control::dropImages(_core.buffer(), line);
      line.splitWideCharacter(col);
      line.splitWideCharacter(runEnd);
      line.fillRange(col, runEnd, _core.eraseBlankCell());
      col = runEnd;
    }
  }
  _core.updateRange(y);
}

void Terminal::resetBufferLine(std::int64_t y, std::optional<BidiPresentationState> bidiState) {
  eraseInBufferLine(y, 0, _core.cols(), true, true);
  if (bidiState) screenLine(_core.buffer(), y).setBidiState(*bidiState);
  _core.updateRange(y);
}

namespace {

// EL and ED keep protected cells under ISO protection, or in their DEC selective form.
bool selectiveErase(Terminal::CharacterProtectionMode mode, Terminal::EraseForm form) {
  return mode == Terminal::CharacterProtectionMode::iso || form == Terminal::EraseForm::selective;
}

} // namespace

void Terminal::cmdEraseInLine(std::int64_t ps, EraseForm form) {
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
    eraseUnprotectedInBufferLine(y, start, end);
    return;
  }
  eraseInBufferLine(y, start, end, false, false);
  _core.updateRange(y);
}

void Terminal::cmdEraseInDisplay(std::int64_t ps, EraseForm form) {
  const std::int64_t x = _core.buffer().x();
  const std::int64_t y = _core.buffer().y();
  Buffer& buffer = _core.buffer();

  if (ps <= 2 && selectiveErase(_core.modes.characterProtectionMode, form)) {
    switch (ps) {
    case 0:
      eraseUnprotectedInBufferLine(y, x, _core.cols());
      for (std::int64_t row = y + 1; row < _core.rows(); ++row)
        eraseUnprotectedInBufferLine(row, 0, _core.cols());
      break;
    case 1:
      for (std::int64_t row = 0; row < y; ++row) eraseUnprotectedInBufferLine(row, 0, _core.cols());
      eraseUnprotectedInBufferLine(y, 0, x + 1);
      break;
    default:
      for (std::int64_t row = 0; row < _core.rows(); ++row)
        eraseUnprotectedInBufferLine(row, 0, _core.cols());
      break;
    }
    return;
  }

  switch (ps) {
  case 0: {
    _core.updateRange(y);
    eraseInBufferLine(y, x, _core.cols(), x == 0, false);
    std::int64_t last = y;
    for (std::int64_t row = y + 1; row < _core.rows(); ++row) {
      resetBufferLine(row, _core.currentBidiState());
      last = row;
    }
    _core.updateRange(last);
    break;
  }
  case 1: {
    _core.updateRange(y);
    eraseInBufferLine(y, 0, x + 1, true, false);
    if (x + 1 >= _core.cols() && y + 1 < _core.rows())
      screenLine(buffer, y + 1).setIsWrapped(false);
    for (std::int64_t row = y - 1; row >= 0; --row) resetBufferLine(row, _core.currentBidiState());
    _core.updateRange(0);
    break;
  }
  case 2: {
    _core.updateRange(_core.rows() - 1);
    for (std::int64_t row = _core.rows() - 1; row >= 0; --row)
      resetBufferLine(row, _core.currentBidiState());
    _core.updateRange(0);
    _graphics->resetKittyGraphics(*this);
    break;
  }
  case 3: {
    const std::int64_t n = buffer.lines().count() - _core.rows();
    if (n > 0) {
      buffer.lines().trimStart(n);
      buffer.setTotalLinesTrimmed(0);
      buffer.setYBase(std::max<std::int64_t>(0, buffer.yBase() - n));
      buffer.setYDisp(std::max<std::int64_t>(0, buffer.yDisp() - n));
    }
    break;
  }
  default:
    break;
  }
}

void Terminal::setLineRenderMode(LineRenderMode mode) {
  screenLine(_core.buffer(), _core.buffer().y())
      .setRenderMode(static_cast<BufferLine::RenderLineMode>(mode));
  _core.updateRange(_core.buffer().y());
}

void Terminal::cmdScreenAlignmentPattern() {
  Attribute attribute;
  attribute.fg = _core.curAttr.fg;
  attribute.bg = _core.curAttr.bg;
  attribute.underlineColor = _core.curAttr.underlineColor;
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
    line.setIsWrapped(false);
  }
  _core.updateFullScreen();
  _core.setCursor(LineOffset{0}, ColumnOffset{0});
}

} // namespace vantrel
