// Buffer operations of the terminal: writing cells at the cursor with auto-wrap, insert mode,
// protection and semantic stamping; resize; small line helpers.
#pragma once

#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/BufferLine.hpp"
#include "Vantrel/screen/PackedCell.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace vantrel {

class TerminalCore;

namespace TerminalBufferOps {

// The cursor's line (ring index yBase + y), made blank first when its slot is empty; nullptr
// when the index lies outside the ring.
[[gnu::always_inline]] inline BufferLine* cursorLine(Buffer& buffer) {
  const std::int64_t index = buffer.yBase() + buffer.y();
  if (index < 0 || index >= buffer.lines().count()) return nullptr;
  return buffer.lines().lineAt(index).get();
}

// Whether writing cells [start, end) may cut a wide pair: only a trailing half at either end
// can be cut. Most lines hold no wide characters, and a run of text then skips the healing.
[[gnu::always_inline]] inline bool mayCutWideCharacter(const BufferLine& line, std::int64_t start,
                                                       std::int64_t end) {
  if (!line.mayHoldTrailingHalf()) return false;
  const std::int64_t width = line.count();
  const PackedCell* cells = line.cells().data();
  return (start > 0 && start < width && cells[start].width() == CellWidth::trailingHalf) ||
         (end > 0 && end < width && cells[end].width() == CellWidth::trailingHalf);
}

// The columns text written at the cursor runs between: where a wrap puts the cursor and the
// rightmost column cells may be written to.
struct TextColumns {
  std::int64_t left = 0;
  std::int64_t right = 0;
};
// In margin mode the left and right margins, except that a cursor right of the right margin
// writes up to the page's edge; its wrap, a carriage return, still goes to the left margin.
// Text left of the left margin reaches the margins before it can wrap, so they hold it. Just
// past the right margin after printing is the pending wrap, inside them; placed there by a
// cursor motion it is outside. Writers take it once per run: after their first cells the
// cursor has printed whatever the flag still says.
TextColumns textColumns(const TerminalCore& terminal, const Buffer& buffer);
// textColumns in margin mode.
TextColumns marginTextColumns(const TerminalCore& terminal, const Buffer& buffer);
// Rightmost column cells may be written to: textColumns(...).right.
std::int64_t limitColumn(const TerminalCore& terminal, const Buffer& buffer);

// Stores one prepared cell at the cursor and advances it, wrapping first when the cell does
// not fit and wraparound is on. False when nothing was stored (a wide cell that does not fit
// with wraparound off).
bool writeCell(TerminalCore& terminal, Buffer& buffer, PackedCell cell);
// Writes printable ASCII bytes on cells made from `cell` (of an attribute id, or a background
// cell, with no atom or semantic code); returns how many were written (0 while bulk insert is
// blocked).
std::int64_t writeASCIIRun(TerminalCore& terminal, Buffer& buffer,
                           std::span<const std::uint8_t> bytes, PackedCell cell,
                           std::uint16_t atom);
// The usual run of text, stored without writeASCIIRun's set-up: it ends at or before `limit`
// (the result of limitColumn) on the cursor's line, outside any semantic mark, on a line with
// no images, and cuts no wide pair. The cursor moves past it. False, with nothing changed, for
// any other run, which writeASCIIRun then takes.
inline bool writeASCIIRunInLine(Buffer& buffer, std::span<const std::uint8_t> bytes,
                                PackedCell cell, std::uint16_t atom, std::int64_t limit) {
  const std::int64_t x = buffer.x();
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (buffer.bulkInsertBlocked || buffer.semanticContent.kind != SemanticContent::Kind::none ||
      n == 0 || x < 0 || x + n - 1 > limit)
    return false;
  BufferLine* line = cursorLine(buffer);
  if (!line || x + n > line->count() || line->hasImages() || mayCutWideCharacter(*line, x, x + n))
    return false;
  line->setByteCells(x, bytes,
                     PackedCell(cell.rawValue | std::uint64_t{atom} << PackedCell::atomShift));
  buffer.setX(x + n);
  return true;
}
// Writes scalars of known width (1 or 2 each); returns how many cells were written.
std::int64_t writeCellRun(TerminalCore& terminal, Buffer& buffer,
                          std::span<const std::uint32_t> scalars,
                          std::span<const std::uint8_t> widths, AttributeId attribute,
                          std::uint16_t atom);

// Resizes the buffer (with reflow when it keeps scrollback).
void resize(TerminalCore& terminal, std::unique_ptr<Buffer>& buffer, std::int64_t newCols,
            std::int64_t newRows);
// Lays out default stops from column oldCols on, keeping the program's stops before it.
void extendTabStops(Buffer& buffer, std::int64_t oldCols, std::int64_t tabWidth);

} // namespace TerminalBufferOps

} // namespace vantrel
