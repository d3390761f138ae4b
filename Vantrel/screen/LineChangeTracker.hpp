// Finds the screen rows whose line was replaced or edited since the last capture, by comparing
// each row's line identity and change counter. This catches edits that forgot to widen the
// terminal's refresh ranges; comparing touches no cells.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vantrel {

class Buffer;

// First and last row of a change, inclusive.
struct RowRange {
  int64_t first = 0;
  int64_t last = 0;
  friend constexpr bool operator==(const RowRange&, const RowRange&) = default;
};

class LineChangeTracker {
public:
  // What sat on one screen row: the line's render identity (absent for a row past the ring's
  // lines) and its generation then.
  struct Row {
    std::optional<uint64_t> identity;
    uint64_t generation = 0;
    friend constexpr bool operator==(const Row&, const Row&) = default;
  };

  // Records screen rows 0...rowCount-1 of the buffer (ring indices from its yBase).
  void capture(Buffer& buffer, int64_t rowCount);
  // The first and last screen row whose line differs from the capture; everything when the
  // row count changed.
  std::optional<RowRange> changedRange(Buffer& buffer, int64_t rowCount) const;
  // The same in ring indices, matching rows by ring index across a change of yBase: plain
  // scrolling reports only the newly exposed rows.
  std::optional<RowRange> scrollInvariantChangedRange(Buffer& buffer, int64_t rowCount) const;

  const std::vector<Row>& rows() const { return _rows; }
  int64_t yBase() const { return _yBase; }

private:
  std::vector<Row> _rows;
  int64_t _yBase = 0;
};

} // namespace vantrel
