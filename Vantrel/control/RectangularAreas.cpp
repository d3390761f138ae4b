// VT400 rectangular area functions on the active screen: copy (DECCRA), fill (DECFRA), erase
// (DECERA), selective erase (DECSERA), the checksum report (DECRQCRA) and the attribute
// change extent (DECSACE, stored for reports only). Cells are written word by word; wide
// pairs at the edges are not repaired and the dirty range is left to the line generations.
#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/RectangleChecksum.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"

#include <array>
#include <cstdio>
#include <vector>

namespace vantrel {

// Turns one-based coordinates, read from index start on, into a zero-based rectangle whose four
// edges are all inclusive. On a 24 by 80 screen without origin mode, 3;5;10;20 gives rows 2 to 9
// and columns 4 to 19.
std::optional<Terminal::CellRectangle>
Terminal::parseRectangle(std::span<const std::int64_t> values, std::int64_t start) {
  auto value = [&](std::int64_t i) -> std::optional<std::int64_t> {
    const std::int64_t at = start + i;
    if (at < 0 || at >= static_cast<std::int64_t>(values.size())) return std::nullopt;
    return values[static_cast<std::size_t>(at)];
  };
  // A missing, zero or one value means the first row or column; a missing or zero bottom or right
  // means the last.
  std::int64_t top = value(0).value_or(0) >= 2 ? *value(0) : 1;
  std::int64_t left = value(1).value_or(0) >= 2 ? *value(1) : 1;
  std::int64_t bottom = value(2).value_or(0) != 0 ? *value(2) : _core.rows();
  std::int64_t right = value(3).value_or(0) != 0 ? *value(3) : _core.cols();
  bottom = std::min(bottom, _core.rows());
  right = std::min(right, _core.cols());
  // In origin mode the coordinates count from the margins' corner. With scrollTop 4, rows 3 to 10
  // become 7 to 14 before the change to zero-based.
  if (_core.modes.originMode) {
    top += _core.buffer().scrollTop();
    bottom += _core.buffer().scrollTop();
    left += _core.buffer().marginLeft();
    right += _core.buffer().marginLeft();
  }
  // An inverted rectangle gives none, and callers then leave the screen as it was.
  if (bottom < top || right < left) return std::nullopt;
  return CellRectangle{std::min(top - 1, _core.rows() - 1), std::min(left - 1, _core.cols() - 1),
                       std::min(bottom - 1, _core.rows() - 1),
                       std::min(right - 1, _core.cols() - 1)};
}

// The eight parameters are the source's top, left, bottom, right and page, then the destination's
// top, left and page.
void TerminalControlFunctions::copyRectangularArea(const CsiParameters& pars) {
  std::array<std::int64_t, 8> v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::int64_t given = control::parameter(pars, static_cast<std::int64_t>(i));
    // Zero counts as not given: the source's bottom and right default to the screen size, the rest
    // to 1.
    if (given != 0)
      v[i] = given;
    else if (i == 2)
      v[i] = _core.rows();
    else if (i == 3)
      v[i] = _core.cols();
    else
      v[i] = 1;
  }
  // There is a single page, so a copy naming another one is ignored.
  if (v[4] != 1 || v[7] != 1) return;
  const std::optional<Terminal::CellRectangle> source =
      _terminal.parseRectangle(std::span<const std::int64_t>(v.data(), 4), 0);
  if (!source) return;
  // In origin mode the destination, like the source, counts from the margins' corner.
  const std::int64_t destinationTop =
      v[5] + (_core.modes.originMode ? _core.buffer().scrollTop() : 0);
  const std::int64_t destinationLeft =
      v[6] + (_core.modes.originMode ? _core.buffer().marginLeft() : 0);
  const std::int64_t d = std::min(destinationLeft, _core.cols()) - 1;
  // The copy is cut at the right screen edge: with 80 columns and destination column 71, d is 70
  // and at most 10 columns are copied.
  const std::int64_t width = std::min(_core.cols() - d, source->right - source->left + 1);
  if (width <= 0) return;
  // Read everything first so an overlapping copy sees the old contents.
  std::vector<std::vector<PackedCell>> rows;
  for (std::int64_t row = source->top; row <= source->bottom; ++row) {
    BufferLine& line = control::screenLine(_core.buffer(), row);
    std::vector<PackedCell> cells;
    for (std::int64_t j = 0; j < width; ++j) {
      const std::int64_t col = source->left + j;
      // A column past the end of a short line is read as a default cell, so every saved row has
      // exactly width cells and can be indexed by j below.
      cells.push_back(col < line.count() ? line.packedCell(col) : PackedCell{});
    }
    rows.push_back(std::move(cells));
  }
  const std::int64_t r0 = std::min(destinationTop, _core.rows()) - 1;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::int64_t row = r0 + static_cast<std::int64_t>(k);
    // Rows that would land below the screen are dropped; nothing scrolls.
    if (row >= _core.rows()) break;
    BufferLine& line = control::screenLine(_core.buffer(), row);
    // The line's own length is a bound too, since a line may hold fewer cells than the screen has
    // columns and is not extended here.
    for (std::int64_t j = 0; j < width && d + j < _core.cols() && d + j < line.count(); ++j)
      line.setPackedCell(d + j, rows[k][static_cast<std::size_t>(j)]);
  }
}

namespace {

// Overwrites every cell in the rectangle, protected ones included, stopping at the end of a
// shorter line.
void fillRectangle(Buffer& buffer, const Terminal::CellRectangle& rect, PackedCell cell) {
  for (std::int64_t row = rect.top; row <= rect.bottom; ++row) {
    BufferLine& line = control::screenLine(buffer, row);
    for (std::int64_t col = rect.left; col <= rect.right && col < line.count(); ++col)
      line.setPackedCell(col, cell);
  }
}

} // namespace

void TerminalControlFunctions::fillRectangularArea(const CsiParameters& pars) {
  const std::int64_t ch = control::parameter(pars, 0);
  // Surrogates and values above U+10FFFF are not characters, so a space is written in their place.
  const bool scalar = ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF);
  const auto code = static_cast<std::uint32_t>(scalar ? ch : 0x20);
  // The fill character is parameter 0, so the rectangle starts at index 1.
  if (std::optional<Terminal::CellRectangle> rect = _terminal.parseRectangle(pars.values(), 1))
    fillRectangle(_core.buffer(), *rect,
                  PackedCell::make({.payload = code, .attributeId = _core.currentStyleId()}));
}

void TerminalControlFunctions::selectAttributeChangeExtent(std::int64_t selector) {
  // A selector above 2 leaves the stored value unchanged.
  if (selector <= 2) _terminal.reportedOnly.attributeChangeExtent = selector;
}

// Erasing is a fill with spaces that take the current style, so the area shows the current
// background.
void TerminalControlFunctions::eraseRectangularArea(const CsiParameters& pars) {
  if (std::optional<Terminal::CellRectangle> rect = _terminal.parseRectangle(pars.values(), 0))
    fillRectangle(_core.buffer(), *rect,
                  PackedCell::make({.payload = 0x20, .attributeId = _core.currentStyleId()}));
}

void TerminalControlFunctions::selectiveEraseRectangularArea(const CsiParameters& pars) {
  const std::optional<Terminal::CellRectangle> rect = _terminal.parseRectangle(pars.values(), 0);
  if (!rect) return;
  // Protected cells are skipped here unless the protection mode is iso, in which case they are
  // erased like the others.
  const bool eraseProtected = _core.modes.characterProtectionMode == CharacterProtectionMode::iso;
  for (std::int64_t row = rect->top; row <= rect->bottom; ++row) {
    BufferLine& line = control::screenLine(_core.buffer(), row);
    for (std::int64_t col = rect->left; col <= rect->right && col < line.count(); ++col) {
      const PackedCell cell = line.packedCell(col);
      if (cell.isProtected() && !eraseProtected) continue;
      // The blank is derived from the old cell and not from the current style, unlike the plain
      // erase. If no replacement can be made, the cell stays as it is.
      if (std::optional<PackedCell> erased = _core.cellArena().replacingCharacter(cell, " ", 0))
        line.setPackedCell(col, *erased);
    }
  }
}

// A reply is sent in every case, so a program waiting for it is not left hanging; "0000" stands in
// when the checksum is withheld.
void TerminalControlFunctions::requestRectangleChecksum(const CsiParameters& pars) {
  const std::int64_t pi = control::parameter(pars, 0);
  std::string checksum = "0000";
  bool trusted = false;
  // The checksum reveals screen contents, so it is computed only if the delegate vouches for the
  // process; the flag starts false.
  _terminal.callDelegate([&](TerminalDelegate& d) { trusted = d.isProcessTrusted(_terminal); });
  if (trusted && pars.size() >= 3) {
    std::uint32_t sum = 0;
    // Parameter 0 is the request id, echoed in the reply, and the rectangle starts at index 2. An
    // invalid rectangle leaves the sum at 0, also written "0000".
    if (std::optional<Terminal::CellRectangle> rect = _terminal.parseRectangle(pars.values(), 2)) {
      for (std::int64_t row = rect->top; row <= rect->bottom; ++row) {
        BufferLine& line = control::screenLine(_core.buffer(), row);
        for (std::int64_t col = rect->left; col <= rect->right; ++col) {
          // Columns past the end of a line count as empty cells, which add a space each. A
          // rectangle holding "AB" and one empty cell sums to 0x41 + 0x42 + 0x20 = 0xA3, sent as
          // "00A3".
          const PackedCell cell = col < line.count() ? line.packedCell(col) : PackedCell{};
          sum += control::cellChecksumValue(
              cell, [&](PackedCell c) { return _core.cellArena().text(c); });
        }
      }
    }
    checksum = control::formatChecksum(sum);
  }
  _core.sendResponse(_terminal.dcsIntroducer() + std::to_string(pi) + "!~" + checksum +
                     _terminal.stringTerminator());
}

} // namespace vantrel
