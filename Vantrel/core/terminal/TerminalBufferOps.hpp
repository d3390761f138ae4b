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
BufferLine* cursorLine(Buffer& buffer);

// Rightmost column cells may be written to: the right margin in margin mode, else cols - 1.
std::int64_t limitColumn(const TerminalCore& terminal, const Buffer& buffer);
// Where a wrap puts the cursor: the left margin in margin mode, else 0.
std::int64_t wrapColumn(const TerminalCore& terminal, const Buffer& buffer);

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
