// A cell position: column and row (usually a ring index), ordered by row, then column.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

struct Position {
  int64_t col = 0;
  int64_t row = 0;

  enum class CompareResult : uint8_t { before, after, equal };

  static constexpr CompareResult compare(const Position& a, const Position& b) {
    if (a.row < b.row) return CompareResult::before;
    if (a.row > b.row) return CompareResult::after;
    if (a.col < b.col) return CompareResult::before;
    if (a.col > b.col) return CompareResult::after;
    return CompareResult::equal;
  }

  // "col=" col " row=" row.
  std::string debugDescription() const {
    return "col=" + std::to_string(col) + " row=" + std::to_string(row);
  }

  friend constexpr bool operator==(const Position&, const Position&) = default;
};

} // namespace vantrel
