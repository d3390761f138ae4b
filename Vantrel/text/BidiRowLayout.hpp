// A row's visual layout in bidirectional text, and the cells the ordering reads. Columns are
// the row's logical columns; a wide character occupies two and is addressed by its first.
#pragma once

#include "Vantrel/screen/BidiPresentationState.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

struct BidiCell {
  std::int32_t logicalCol = 0; // the cell's first column
  std::int32_t width = 1;      // 1 or 2
  // What to draw instead of the cell's own text (a shaped Arabic form, a mirrored character);
  // empty: the cell's own text.
  std::u32string display;
  friend bool operator==(const BidiCell&, const BidiCell&) = default;
};

struct BidiRowLayout {
  // Drawing order from the left edge; every column is covered once, a wide character by one
  // cell of width 2.
  std::vector<BidiCell> visualCells;
  // The visual column of each logical column; a wide character's two columns map to its two
  // visual columns in ascending order.
  std::vector<std::int32_t> logicalToVisualCol;
  // For each visual column, the first logical column of the cell drawn there.
  std::vector<std::int32_t> visualToLogicalCol;
  BidiDirection baseDirection = BidiDirection::leftToRight;
  // The revision of the paragraph it was made from (an explicit row: the line's generation).
  std::uint64_t paragraphRevision = 0;
  friend bool operator==(const BidiRowLayout&, const BidiRowLayout&) = default;
};

namespace TerminalBidi {

// One gathered cell of a paragraph in logical order.
struct Cell {
  std::int64_t row = 0; // absolute line index (relative to the first row in cached form)
  std::int32_t logicalCol = 0;
  std::int32_t width = 1;
  std::u32string text; // the cell's character: a scalar or a whole cluster, never empty
  friend bool operator==(const Cell&, const Cell&) = default;
};

// The first scalar of a cell's text, a space when it has none.
inline std::uint32_t firstScalar(const Cell& cell) {
  return cell.text.empty() ? 0x20 : static_cast<std::uint32_t>(cell.text.front());
}

} // namespace TerminalBidi

} // namespace vantrel
