/*
 * Stores text in the grid at the cursor and moves the cursor past it. Single cells, ASCII runs and
 * runs of known width share one path: find the column limit, wrap if the text does not fit, look
 * up the cursor's line, drop its images, heal the wide pairs cut at either end, store, advance. A
 * cursor left one past the limit is a pending wrap, which the next write resolves. The run writers
 * return how much they took, which can be less than they were given. Resizing ends by laying out
 * tab stops for the new width.
 */
#include "Vantrel/core/terminal/TerminalBufferOps.hpp"

#include "Vantrel/core/terminal/TerminalCore.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vantrel::TerminalBufferOps {

namespace {

bool isTrailingHalf(PackedCell cell) {
  return cell.width() == CellWidth::trailingHalf;
}

// Breaks the wide pairs that writing cells [start, end) cuts in two: a lead left of start whose
// trailing half is overwritten, and a trailing half at end whose lead is overwritten. The
// survivor becomes an empty cell that keeps its attribute, atom, protection and semantic code.
void healCutWideCharacters(BufferLine& line, std::int64_t start, std::int64_t end) {
  const std::int64_t width = line.count();
  // Read in place: this runs for every run of text, most of them a letter or two.
  PackedCell* cells = line.cellsForWriting();
  // With a pair in columns 4 and 5 and a write starting at 5, cell 5 is the trailing half, so the
  // lead in cell 4 loses its character.
  if (start > 0 && start < width && isTrailingHalf(cells[start]) &&
      cells[start - 1].width() == CellWidth::leadHalf) {
    cells[start - 1] = cells[start - 1].clearingCharacter();
    line.noteWritten(start - 1, start);
  }
  // With the same pair and a write of [3, 5), the lead in 4 is overwritten and the trailing half
  // in 5 is cleared.
  if (end > 0 && end < width && isTrailingHalf(cells[end])) {
    cells[end] = cells[end].clearingCharacter();
    line.noteWritten(end, end + 1);
  }
}

// The buffer counts lines that hold images, not images, so a line lowers the count by one however
// many it held, and only when dropImages reports a change.
void dropImagesOnWrite(Buffer& buffer, BufferLine& line) {
  if (line.hasImages() && line.dropImages()) buffer.adjustLinesWithImagesCount(-1);
}

// A wrap is a carriage return and an index. The carriage return goes to the left margin from a
// cursor at or right of it (a wrap starts at the writing limit, so in practice always), else to
// column 0; the row then advances as an index from it does: down inside or below the region
// (not past the last row), and at the bottom margin the region scrolls, unless the cursor stands
// outside the left and right margins.
void wrapToNextLine(TerminalCore& terminal, Buffer& buffer) {
  const bool margins = terminal.modes.marginMode;
  const std::int64_t left = buffer.marginLeft();
  const std::int64_t column = margins && buffer.x() >= left ? left : 0;
  buffer.setX(column);
  const std::int64_t y = buffer.y();
  const std::int64_t bottom = buffer.scrollBottom();
  if (y < bottom || (y > bottom && y < buffer.rows() - 1)) {
    // Read before the row moves, so the line wrapped onto continues with the bidi state of the
    // line it came from.
    BidiPresentationState bidi{};
    if (BufferLine* line = cursorLine(buffer)) bidi = line->bidiState();
    buffer.setY(y + 1);
    if (BufferLine* next = cursorLine(buffer)) {
      next->setIsWrapped(true);
      next->setBidiState(bidi);
    }
  } else if (y == bottom && (!margins || (column >= left && column <= buffer.marginRight()))) {
    // The cursor keeps its row here and the content moves up under it; the true asks for a new
    // bottom line marked as wrapped.
    terminal.scroll(buffer, true);
  }
}

std::uint8_t semanticStamp(const Buffer& buffer) {
  // Most text is written outside any shell-integration mark.
  const SemanticContent& content = buffer.semanticContent;
  return content.kind == SemanticContent::Kind::none ? 0 : content.code();
}

} // namespace

TextColumns textColumns(const TerminalCore& terminal, const Buffer& buffer) {
  if (!terminal.modes.marginMode) return {0, buffer.cols() - 1};
  return marginTextColumns(terminal, buffer);
}

TextColumns marginTextColumns(const TerminalCore& terminal, const Buffer& buffer) {
  const std::int64_t x = buffer.x();
  const std::int64_t right = buffer.marginRight();
  // With the right margin at 60, a cursor at 61 that has just printed keeps the limit 60 and so
  // wraps, while one moved to 61, or standing at 62, may write up to the page's edge.
  const bool past = x > right + 1 || (x == right + 1 && terminal.cursorStartsNewGrapheme());
  return {buffer.marginLeft(), past ? buffer.cols() - 1 : right};
}

std::int64_t limitColumn(const TerminalCore& terminal, const Buffer& buffer) {
  return textColumns(terminal, buffer).right;
}

bool writeCell(TerminalCore& terminal, Buffer& buffer, PackedCell cell) {
  cell = cell.withSemanticCode(semanticStamp(buffer));
  if (buffer.characterProtection) cell = cell.withProtected(true);
  const int width = cell.columns();
  TextColumns columns = textColumns(terminal, buffer);
  // A wide cell at column 79 of 80 would end at column 80, past the limit 79, so it wraps whole
  // and is never split over two rows.
  if (buffer.x() + width - 1 > columns.right) {
    if (buffer.wraparound) {
      wrapToNextLine(terminal, buffer);
      // The wrap moved the cursor, and the limit depends on its column: from beyond the right
      // margin it was the page's edge, and now it may be the margin.
      columns = textColumns(terminal, buffer);
    } else {
      // Without wraparound a narrow cell overwrites the limit column, but a wide one has no room
      // there and is refused.
      if (width == 2) return false;
      buffer.setX(columns.right);
    }
  }
  // Looked up after the wrap, which may have changed the row or scrolled another line under it.
  BufferLine* line = cursorLine(buffer);
  if (!line) return false;
  const std::int64_t cols = buffer.cols();
  if (buffer.insertMode)
    line->insertCells(buffer.x(), width, columns.right, cell.clearingCharacter());
  if (buffer.x() >= cols) buffer.setX(cols - 1);
  dropImagesOnWrite(buffer, *line);
  // The line's own length bounds the stores below, separately from the page width that bounds the
  // cursor. A cell of no columns still fills one, hence the minimum of 1 when healing.
  const std::int64_t lineWidth = line->count();
  std::int64_t x = buffer.x();
  if (x >= 0 && x < lineWidth)
    healCutWideCharacters(*line, x, std::min(lineWidth, x + std::max(width, 1)));
  line->setPackedCell(std::min(lineWidth - 1, x), cell);
  ++x;
  if (width == 2 && x < cols) {
    // The trailing half repeats the lead's attribute, atom and semantic code, so both halves of
    // the character carry the same data.
    PackedCell trailing = PackedCell::make({.attributeId = cell.attributeId(),
                                            .width = CellWidth::trailingHalf,
                                            .isProtected = buffer.characterProtection,
                                            .atom = cell.atom(),
                                            .semanticCode = cell.semanticCode()});
    line->setPackedCell(std::min(lineWidth - 1, x), trailing);
    ++x;
  }
  buffer.setX(x);
  return true;
}

std::int64_t writeASCIIRun(TerminalCore& terminal, Buffer& buffer,
                           std::span<const std::uint8_t> bytes, PackedCell cell,
                           std::uint16_t atom) {
  if (buffer.bulkInsertBlocked || bytes.empty()) return 0;
  // The atom and the stamp are or-ed into the raw bits, which gives the right value only because
  // `cell` arrives with both fields zero.
  const PackedCell base(cell.rawValue | std::uint64_t{atom} << PackedCell::atomShift |
                        std::uint64_t{semanticStamp(buffer) & 7u} << PackedCell::semanticShift);
  const std::int64_t total = static_cast<std::int64_t>(bytes.size());
  std::int64_t written = 0;
  // Taken once: past the right margin after the first piece is the pending wrap.
  TextColumns columns = textColumns(terminal, buffer);
  while (written < total) {
    const std::int64_t limit = columns.right;
    if (buffer.x() > limit) {
      if (!buffer.wraparound) return written;
      wrapToNextLine(terminal, buffer);
      columns = textColumns(terminal, buffer);
      continue;
    }
    // With 80 columns, the cursor at 75 and 10 bytes, n is 79 - 75 + 1 = 5. The cursor then stands
    // at 80, the next pass wraps, and the other 5 bytes go to columns 0 to 4.
    const std::int64_t n = std::min(limit - buffer.x() + 1, total - written);
    BufferLine* line = cursorLine(buffer);
    if (!line || n <= 0) return written;
    dropImagesOnWrite(buffer, *line);
    const std::int64_t x = buffer.x();
    // Only the store is clipped to the line's length. The cursor and the count still advance by n,
    // so the loop makes progress on a short line too.
    const std::int64_t end = std::min(x + n, line->count());
    if (mayCutWideCharacter(*line, x, end)) healCutWideCharacters(*line, x, end);
    if (x < end)
      line->setByteCells(
          x, bytes.subspan(static_cast<std::size_t>(written), static_cast<std::size_t>(end - x)),
          base);
    buffer.setX(x + n);
    written += n;
  }
  return written;
}

std::int64_t writeCellRun(TerminalCore& terminal, Buffer& buffer,
                          std::span<const std::uint32_t> scalars,
                          std::span<const std::uint8_t> widths, AttributeId attribute,
                          std::uint16_t atom) {
  // Both spans are read with the same index, so unequal lengths would read past the end of one.
  if (scalars.size() != widths.size()) std::abort();
  if (buffer.bulkInsertBlocked) return 0;
  const std::uint8_t stamp = semanticStamp(buffer);
  const std::int64_t count = static_cast<std::int64_t>(scalars.size());
  std::int64_t i = 0;
  // Taken once, as writeASCIIRun does.
  TextColumns columns = textColumns(terminal, buffer);
  while (i < count) {
    const std::int64_t w = widths[static_cast<std::size_t>(i)];
    const std::int64_t limit = columns.right;
    // A cell wider than the whole text area can never fit: with both margins on one column the
    // area is 1 wide, and a wide cell would wrap forever. The value returned counts scalars, so a
    // wide pair counts once.
    if ((w != 1 && w != 2) || w > limit - columns.left + 1) return i;
    if (buffer.x() + w - 1 > limit) {
      if (!buffer.wraparound) return i;
      wrapToNextLine(terminal, buffer);
      columns = textColumns(terminal, buffer);
      continue;
    }
    BufferLine* line = cursorLine(buffer);
    if (!line) return i;
    // Take the cells that end at or before the limit.
    std::int64_t x = buffer.x();
    std::int64_t end = x;
    std::int64_t k = i;
    while (k < count) {
      const std::int64_t wk = widths[static_cast<std::size_t>(k)];
      // With 80 columns, the cursor at 77 and widths 1, 2, 2, the first two end at column 79 and
      // are taken. The third would end at 81, so it is left for the next pass, which wraps first.
      if ((wk != 1 && wk != 2) || end + wk - 1 > limit) break;
      end += wk;
      ++k;
    }
    if (k == i) return i;
    dropImagesOnWrite(buffer, *line);
    const std::int64_t lineWidth = line->count();
    // One call covers the piece: pairs inside the range are overwritten whole, so only its two
    // ends can cut one.
    healCutWideCharacters(*line, x, std::min(end, lineWidth));
    for (std::int64_t j = i; j < k; ++j) {
      const std::uint32_t scalar = scalars[static_cast<std::size_t>(j)];
      if (widths[static_cast<std::size_t>(j)] == 2) {
        if (x < lineWidth)
          line->setPackedCell(x, PackedCell::make({.payload = scalar,
                                                   .attributeId = attribute,
                                                   .width = CellWidth::leadHalf,
                                                   .atom = atom,
                                                   .semanticCode = stamp}));
        if (x + 1 < lineWidth)
          line->setPackedCell(x + 1, PackedCell::make({.attributeId = attribute,
                                                       .width = CellWidth::trailingHalf,
                                                       .atom = atom,
                                                       .semanticCode = stamp}));
        x += 2;
      } else {
        if (x < lineWidth)
          line->setPackedCell(x, PackedCell::make({.payload = scalar,
                                                   .attributeId = attribute,
                                                   .atom = atom,
                                                   .semanticCode = stamp}));
        x += 1;
      }
    }
    buffer.setX(end);
    i = k;
  }
  return i;
}

void resize(TerminalCore& terminal, std::unique_ptr<Buffer>& buffer, std::int64_t newCols,
            std::int64_t newRows) {
  if (buffer->cols() == newCols && buffer->rows() == newRows) return;
  // Taken before the buffer changes, because it decides from which column default stops are laid
  // out.
  const std::int64_t oldCols = buffer->cols();
  buffer->resize(newCols, newRows);
  extendTabStops(*buffer, oldCols, terminal.tabStopWidth());
}

void extendTabStops(Buffer& buffer, std::int64_t oldCols, std::int64_t tabWidth) {
  std::vector<bool>& stops = buffer.mutableTabStops();
  // The vector only grows here, and the added columns start without stops.
  if (static_cast<std::int64_t>(stops.size()) < buffer.cols())
    stops.resize(static_cast<std::size_t>(buffer.cols()), false);
  // When the page got no wider, layout starts at the new width, so existing stops are left alone.
  // Going from 80 to 100 columns instead starts at column 80.
  if (oldCols >= buffer.cols()) {
    buffer.setupTabStops(buffer.cols(), tabWidth);
    return;
  }
  buffer.setupTabStops(std::max<std::int64_t>(oldCols, 0), tabWidth);
}

} // namespace vantrel::TerminalBufferOps
