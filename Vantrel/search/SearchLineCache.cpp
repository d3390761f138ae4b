#include "Vantrel/search/SearchLineCache.hpp"

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/BufferLine.hpp"
#include "Vantrel/screen/CellArena.hpp"

#include <algorithm>
#include <span>

namespace vantrel::search {

namespace {

SearchLine::RowStamp stampOf(const BufferLine& line) {
  return {line.renderIdentity(), line.generation(), line.recycleGeneration()};
}

// Appends UTF-8 cell text as UTF-16; U+0000 (an empty cell) becomes a space.
void appendUtf16(std::u16string& out, const std::string& utf8) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t size = utf8.size();
  for (std::size_t i = 0; i < size;) {
    char32_t scalar = bytes[i];
    std::size_t length = 1;
    if (scalar >= 0xF0 && i + 3 < size) {
      scalar = ((scalar & 0x07) << 18) | ((bytes[i + 1] & 0x3F) << 12) |
               ((bytes[i + 2] & 0x3F) << 6) | (bytes[i + 3] & 0x3F);
      length = 4;
    } else if (scalar >= 0xE0 && i + 2 < size) {
      scalar = ((scalar & 0x0F) << 12) | ((bytes[i + 1] & 0x3F) << 6) | (bytes[i + 2] & 0x3F);
      length = 3;
    } else if (scalar >= 0xC0 && i + 1 < size) {
      scalar = ((scalar & 0x1F) << 6) | (bytes[i + 1] & 0x3F);
      length = 2;
    } else if (scalar >= 0x80) {
      scalar = U'\uFFFD';
    }
    i += length;
    if (scalar == 0) scalar = U' ';
    if (scalar >= 0x10000) {
      scalar -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(scalar));
    }
  }
}

} // namespace

void SearchLineCache::refresh() {
  const Buffer& buffer = _terminal.buffer();
  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(buffer.lines().count(), 0));
  if (_buffer == &buffer && _slots.size() == count) return;
  _buffer = &buffer;
  _slots.clear();
  _slots.resize(count);
}

void SearchLineCache::invalidate() {
  _buffer = nullptr;
  _slots.clear();
}

bool SearchLineCache::isCurrent(const SearchLine& line, std::int64_t row) {
  auto& lines = _terminal.buffer().lines();
  const auto rows = static_cast<std::int64_t>(line.stamps.size());
  if (row + rows > lines.count()) return false;
  for (std::int64_t k = 0; k < rows; ++k)
    if (!(stampOf(lines[row + k]) == line.stamps[static_cast<std::size_t>(k)])) return false;
  // A row below that has become a continuation lengthens the line.
  return row + rows >= lines.count() || !lines[row + rows].isWrapped();
}

const SearchLine& SearchLineCache::line(std::int64_t row) {
  const bool hasSlot =
      _buffer == &_terminal.buffer() && row >= 0 && static_cast<std::size_t>(row) < _slots.size();
  if (hasSlot) {
    auto& slot = _slots[static_cast<std::size_t>(row)];
    if (!slot || !isCurrent(*slot, row)) slot = buildLine(_terminal, row);
    return *slot;
  }
  _scratch = buildLine(_terminal, row);
  return _scratch;
}

SearchLine SearchLineCache::buildLine(Terminal& terminal, std::int64_t row) {
  SearchLine result;
  auto& lines = terminal.buffer().lines();
  const std::int64_t count = lines.count();
  for (std::int64_t current = row; current >= 0 && current < count; ++current) {
    BufferLine& line = lines[current];
    const CellArena& arena = *line.arena();
    const bool nextWrapped = current + 1 < count && lines[current + 1].isWrapped();
    // The row's cells read directly: this loop is most of the cost of a first find.
    const std::span<const PackedCell> row = line.cells();
    auto cellAt = [&](std::int64_t col) { return row[static_cast<std::size_t>(col)]; };
    result.stamps.push_back(stampOf(line));
    result.offsets.push_back(static_cast<std::int64_t>(result.text.size()));

    std::int64_t end = static_cast<std::int64_t>(row.size());
    if (!nextWrapped) {
      // Trimmed after the last cell with a character, as the line's own text is.
      std::int64_t last = -1;
      for (std::int64_t col = end - 1; col >= 0; --col)
        if (arena.hasCharacter(cellAt(col))) {
          last = col;
          break;
        }
      end = last < 0 ? 0 : std::min(end, last + std::max(cellAt(last).columns(), 1));
    }

    // Cells are recorded only once the row stops being simple; the simple prefix before that
    // is filled in then (cell k at column k, one code unit each).
    SearchRowCells cells;
    bool simple = true;
    std::int64_t emitted = 0;
    auto becomeComplex = [&] {
      if (!simple) return;
      simple = false;
      for (std::int64_t k = 0; k < emitted; ++k) {
        cells.columns.push_back(static_cast<std::int32_t>(k));
        cells.afters.push_back(static_cast<std::int32_t>(k + 1));
        cells.ends.push_back(static_cast<std::int32_t>(k + 1));
      }
    };
    const std::size_t rowStart = result.text.size();
    bool lastEmitted = false;
    std::string cellText;
    for (std::int64_t col = 0; col < end; ++col) {
      const PackedCell cell = cellAt(col);
      // The empty half after a wide character has no text of its own.
      if (col > 0 && cellAt(col - 1).widthCode() == 1 && !arena.hasCharacter(cell)) {
        becomeComplex();
        lastEmitted = false;
        continue;
      }
      const std::size_t before = result.text.size();
      if (cell.kind() == PackedCell::Kind::scalar) {
        // The common case without the detour through UTF-8; what cellText gives, as UTF-16.
        char32_t scalar = cell.payload();
        if (scalar == 0 || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
          scalar = U' ';
        if (scalar < 0x10000) {
          result.text.push_back(static_cast<char16_t>(scalar));
        } else {
          scalar -= 0x10000;
          result.text.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
          result.text.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
        }
      } else {
        cellText = arena.text(cell);
        appendUtf16(result.text, cellText);
      }
      if (result.text.size() - before != 1 || cell.widthCode() == 1 || col != emitted)
        becomeComplex();
      if (!simple) {
        cells.columns.push_back(static_cast<std::int32_t>(col));
        cells.afters.push_back(static_cast<std::int32_t>(
            std::min<std::int64_t>(col + std::max(cell.columns(), 1), end)));
        cells.ends.push_back(static_cast<std::int32_t>(result.text.size() - rowStart));
      }
      ++emitted;
      lastEmitted = true;
    }
    // A wide character that did not fit in the last column moved to the next row and left an
    // empty filler cell behind; it is not part of the text.
    if (nextWrapped && lastEmitted && end > 0) {
      const PackedCell lastCell = cellAt(end - 1);
      if (!arena.hasCharacter(lastCell) && lastCell.widthCode() != 1 &&
          lines[current + 1].packedCell(0).widthCode() == 1) {
        becomeComplex();
        result.text.pop_back();
        cells.columns.pop_back();
        cells.afters.pop_back();
        cells.ends.pop_back();
      }
    }
    cells.length = static_cast<std::int64_t>(result.text.size() - rowStart);
    cells.cellCount = static_cast<std::int64_t>(row.size());
    result.rows.push_back(std::move(cells));
    if (!nextWrapped) break;
  }
  return result;
}

} // namespace vantrel::search
