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
  BufferLine& line = screenLine(*_buffer, y);
  control::dropImages(*_buffer, line);
  line.splitWideCharacter(start);
  line.splitWideCharacter(end);
  line.fillRange(start, end, eraseBlankCell());
  if (clearWrap) line.setIsWrapped(false);
  if (clearRenderMode) line.setRenderMode(BufferLine::RenderLineMode::single);
}

void Terminal::eraseUnprotectedInBufferLine(std::int64_t y, std::int64_t start, std::int64_t end) {
  end = std::min(end, _cols);
  start = std::max<std::int64_t>(start, 0);
  if (start < end) {
    BufferLine& line = screenLine(*_buffer, y);
    end = std::min(end, line.count());
    std::int64_t col = start;
    while (col < end) {
      if (line.packedCell(col).isProtected()) {
        ++col;
        continue;
      }
      std::int64_t runEnd = col + 1;
      while (runEnd < end && !line.packedCell(runEnd).isProtected()) ++runEnd;
      control::dropImages(*_buffer, line);
      line.splitWideCharacter(col);
      line.splitWideCharacter(runEnd);
      line.fillRange(col, runEnd, eraseBlankCell());
      col = runEnd;
    }
  }
  updateRange(y);
}

void Terminal::resetBufferLine(std::int64_t y, std::optional<BidiPresentationState> bidiState) {
  eraseInBufferLine(y, 0, _cols, true, true);
  if (bidiState) screenLine(*_buffer, y).setBidiState(*bidiState);
  updateRange(y);
}

namespace {

// EL and ED keep protected cells under ISO protection, or in their DEC selective form.
bool selectiveErase(Terminal::CharacterProtectionMode mode, Terminal::EraseForm form) {
  return mode == Terminal::CharacterProtectionMode::iso || form == Terminal::EraseForm::selective;
}

} // namespace

void Terminal::cmdEraseInLine(std::int64_t ps, EraseForm form) {
  const std::int64_t x = _buffer->x();
  const std::int64_t y = _buffer->y();
  std::int64_t start = 0;
  std::int64_t end = 0;
  switch (ps) {
  case 0:
    start = x;
    end = _cols;
    break;
  case 1:
    start = 0;
    end = x + 1;
    break;
  case 2:
    start = 0;
    end = _cols;
    break;
  default:
    if (!selectiveErase(modes.characterProtectionMode, form)) updateRange(y);
    return;
  }
  if (selectiveErase(modes.characterProtectionMode, form)) {
    eraseUnprotectedInBufferLine(y, start, end);
    return;
  }
  eraseInBufferLine(y, start, end, false, false);
  updateRange(y);
}

void Terminal::cmdEraseInDisplay(std::int64_t ps, EraseForm form) {
  const std::int64_t x = _buffer->x();
  const std::int64_t y = _buffer->y();
  Buffer& buffer = *_buffer;

  if (ps <= 2 && selectiveErase(modes.characterProtectionMode, form)) {
    switch (ps) {
    case 0:
      eraseUnprotectedInBufferLine(y, x, _cols);
      for (std::int64_t row = y + 1; row < _rows; ++row)
        eraseUnprotectedInBufferLine(row, 0, _cols);
      break;
    case 1:
      for (std::int64_t row = 0; row < y; ++row) eraseUnprotectedInBufferLine(row, 0, _cols);
      eraseUnprotectedInBufferLine(y, 0, x + 1);
      break;
    default:
      for (std::int64_t row = 0; row < _rows; ++row) eraseUnprotectedInBufferLine(row, 0, _cols);
      break;
    }
    return;
  }

  switch (ps) {
  case 0: {
    updateRange(y);
    eraseInBufferLine(y, x, _cols, x == 0, false);
    std::int64_t last = y;
    for (std::int64_t row = y + 1; row < _rows; ++row) {
      resetBufferLine(row, _currentBidiState);
      last = row;
    }
    updateRange(last);
    break;
  }
  case 1: {
    updateRange(y);
    eraseInBufferLine(y, 0, x + 1, true, false);
    if (x + 1 >= _cols && y + 1 < _rows) screenLine(buffer, y + 1).setIsWrapped(false);
    for (std::int64_t row = y - 1; row >= 0; --row) resetBufferLine(row, _currentBidiState);
    updateRange(0);
    break;
  }
  case 2: {
    updateRange(_rows - 1);
    for (std::int64_t row = _rows - 1; row >= 0; --row) resetBufferLine(row, _currentBidiState);
    updateRange(0);
    _graphics->resetKittyGraphics(*this);
    break;
  }
  case 3: {
    const std::int64_t n = buffer.lines().count() - _rows;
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
  screenLine(*_buffer, _buffer->y()).setRenderMode(static_cast<BufferLine::RenderLineMode>(mode));
  updateRange(_buffer->y());
}

void Terminal::cmdScreenAlignmentPattern() {
  Attribute attribute;
  attribute.fg = curAttr.fg;
  attribute.bg = curAttr.bg;
  attribute.underlineColor = curAttr.underlineColor;
  const AttributeId id = _cellArena->internAttribute(attribute).value_or(0);
  const PackedCell fill = PackedCell::make({.payload = 'E', .attributeId = id});

  Buffer& buffer = *_buffer;
  buffer.setScrollTop(0);
  buffer.setScrollBottom(_rows - 1);
  buffer.setMarginLeft(0);
  buffer.setMarginRight(_cols - 1);
  setCursor(0, 0);
  for (std::int64_t row = 0; row < _rows; ++row) {
    BufferLine& line = screenLine(buffer, row);
    line.fillRange(0, line.count(), fill);
    line.setIsWrapped(false);
  }
  updateFullScreen();
  setCursor(0, 0);
}

} // namespace vantrel
