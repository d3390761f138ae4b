/*
 * Keeps a snapshot of identity and generation per screen row and compares it with the buffer's
 * present rows. A capture must come first; without one, or with another row count, the whole
 * screen is reported.
 */
#include "Vantrel/screen/LineChangeTracker.hpp"

#include "Vantrel/screen/Buffer.hpp"

namespace vantrel {

namespace {

// Rows outside the ring yield an empty identity, so two of them compare equal. Reading through
// lineAt may fill an empty slot, which is why the buffer isn't const.
LineChangeTracker::Row rowAt(Buffer& buffer, int64_t index) {
  if (index < 0 || index >= buffer.lines().count()) return {};
  const BufferLine& line = *buffer.lines().lineAt(index);
  return LineChangeTracker::Row{line.renderIdentity(), line.generation()};
}

void widen(std::optional<RowRange>& range, int64_t row) {
  if (!range) {
    range = RowRange{row, row};
  } else {
    // Only the end moves, so callers must pass rows in ascending order.
    range->last = row;
  }
}

} // namespace

void LineChangeTracker::capture(Buffer& buffer, int64_t rowCount) {
  _rows.clear();
  if (rowCount > 0) _rows.reserve(static_cast<size_t>(rowCount));
  for (int64_t i = 0; i < rowCount; ++i) _rows.push_back(rowAt(buffer, buffer.yBase() + i));
  _yBase = buffer.yBase();
}

std::optional<RowRange> LineChangeTracker::changedRange(Buffer& buffer, int64_t rowCount) const {
  if (rowCount <= 0) return std::nullopt;
  if (rowCount != static_cast<int64_t>(_rows.size())) return RowRange{0, rowCount - 1};
  std::optional<RowRange> range;
  for (int64_t i = 0; i < rowCount; ++i) {
    if (_rows[static_cast<size_t>(i)] != rowAt(buffer, buffer.yBase() + i)) widen(range, i);
  }
  return range;
}

std::optional<RowRange> LineChangeTracker::scrollInvariantChangedRange(Buffer& buffer,
                                                                       int64_t rowCount) const {
  if (rowCount <= 0) return std::nullopt;
  const int64_t yBase = buffer.yBase();
  if (rowCount != static_cast<int64_t>(_rows.size())) return RowRange{yBase, yBase + rowCount - 1};
  std::optional<RowRange> range;
  for (int64_t i = 0; i < rowCount; ++i) {
    const int64_t index = yBase + i;
    // Captured at yBase 100 and compared at 103 with 24 rows, index 103 matches captured row 3,
    // while 124 to 126 fall outside and count as changed.
    const int64_t captured = index - _yBase;
    // A row that was not on the screen at capture time is new to the renderer.
    if (captured < 0 || captured >= rowCount ||
        _rows[static_cast<size_t>(captured)] != rowAt(buffer, index)) {
      widen(range, index);
    }
  }
  return range;
}

} // namespace vantrel
