// Rows of text for the layout tests: every scalar is a cell of its own; CJK and emoji take two
// columns.
#pragma once

#include "Vantrel/screen/BufferLine.hpp"
#include "Vantrel/screen/CharData.hpp"
#include "Vantrel/text/BidiRowLayout.hpp"

#include <gtest/gtest.h>
#include <string_view>
#include <vector>

namespace vantrel::test {

// Looks at one scalar by itself, so a combining mark or a format control also counts as one
// column. U+4E2D lies in the second range and gives 2.
inline int columnsOf(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                 (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                 (c >= 0x1F300 && c <= 0x1FAFF)
             ? 2
             : 1;
}

inline std::vector<TerminalBidi::Cell> rowCells(std::u32string_view text, std::int64_t row = 0) {
  std::vector<TerminalBidi::Cell> cells;
  std::int32_t col = 0;
  for (char32_t c : text) {
    // A cell records its lead column, so the cell after a wide one skips a number: a Hebrew
    // letter, U+4E2D and another letter get columns 0, 1 and 3.
    cells.push_back(TerminalBidi::Cell{row, col, columnsOf(c), std::u32string(1, c)});
    col += columnsOf(c);
  }
  return cells;
}

// Writes text from column 0, a cell per scalar, wide characters with their spacer.
inline void putText(BufferLine& line, std::u32string_view text) {
  std::int64_t col = 0;
  for (char32_t c : text) {
    CharData data;
    const int width = columnsOf(c);
    data.setValue(static_cast<std::int32_t>(c), width);
    line.setCharData(col, data);
    // The second column of a wide character gets a cell of value 0 and width 0, and col then moves
    // past both.
    if (width == 2) {
      CharData spacer;
      spacer.setValue(0, 0);
      line.setCharData(col + 1, spacer);
    }
    col += width;
  }
}

// The layout's drawn text, "." for a blank column.
inline std::u32string visualText(const BidiRowLayout& layout,
                                 const std::vector<TerminalBidi::Cell>& cells) {
  std::u32string out;
  for (const BidiCell& cell : layout.visualCells) {
    // A non-empty display replaces the source text, as for a mirrored bracket or a shaped letter.
    // An empty one means the text is unchanged, so it is found through the cell's logical column.
    if (!cell.display.empty()) {
      out += cell.display;
      continue;
    }
    bool found = false;
    for (const auto& c : cells) {
      if (c.logicalCol == cell.logicalCol) {
        out += c.text;
        found = true;
        break;
      }
    }
    if (!found) out += U'.';
  }
  return out;
}

// Checks that the two maps are inverse permutations with wide cells kept paired.
inline ::testing::AssertionResult mapsAreConsistent(const BidiRowLayout& layout, int cols) {
  // Checked first because the loops below index both maps up to cols.
  if (static_cast<int>(layout.logicalToVisualCol.size()) != cols ||
      static_cast<int>(layout.visualToLogicalCol.size()) != cols)
    return ::testing::AssertionFailure() << "map sizes";
  std::vector<int> seen(static_cast<std::size_t>(cols), 0);
  // Visual column where the current cell starts; it grows by the cell's width.
  int v = 0;
  for (const BidiCell& cell : layout.visualCells) {
    for (int j = 0; j < cell.width; ++j) {
      if (cell.logicalCol + j >= cols || v + j >= cols)
        return ::testing::AssertionFailure() << "cell beyond the row";
      if (layout.logicalToVisualCol[static_cast<std::size_t>(cell.logicalCol + j)] != v + j)
        return ::testing::AssertionFailure()
               << "column " << cell.logicalCol + j << " not at " << v + j;
      // Both halves of a wide cell name the lead column here, while logicalToVisualCol gives each
      // half its own place.
      if (layout.visualToLogicalCol[static_cast<std::size_t>(v + j)] != cell.logicalCol)
        return ::testing::AssertionFailure() << "visual " << v + j << " does not name its lead";
      ++seen[static_cast<std::size_t>(cell.logicalCol + j)];
    }
    v += cell.width;
  }
  if (v != cols) return ::testing::AssertionFailure() << "cells cover " << v << " columns";
  for (int c = 0; c < cols; ++c) {
    // The total width alone would accept one column drawn twice and another left out.
    if (seen[static_cast<std::size_t>(c)] != 1)
      return ::testing::AssertionFailure()
             << "column " << c << " covered " << seen[static_cast<std::size_t>(c)];
  }
  return ::testing::AssertionSuccess();
}

} // namespace vantrel::test
