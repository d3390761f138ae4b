// The values of find-in-terminal: what to look for, where a match lies and the span a find
// selects.
#pragma once

#include "Vantrel/screen/Position.hpp"

#include <cstdint>
#include <string>

namespace vantrel::search {

struct SearchOptions {
  bool caseSensitive = false;
  bool regex = false;
  bool wholeWord = false;

  friend bool operator==(const SearchOptions&, const SearchOptions&) = default;
};

struct SearchResult {
  // The matched text for a regular expression, the search term otherwise (UTF-8).
  std::string term;
  // Column and buffer row of the match's first cell.
  std::int64_t col = 0;
  std::int64_t row = 0;
  // Length in cells along the logical line: columns plus whole rows crossed.
  std::int64_t size = 0;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// A find selection, end exclusive.
struct SearchSelection {
  Position start;
  Position end;
};

// The cell after a match, for a terminal of `cols` columns; a match ending in the last column
// ends at column 0 of the next row.
inline Position searchResultEnd(const SearchResult& result, std::int64_t cols) {
  if (result.size < 1) return {result.col, result.row};
  const std::int64_t width = cols < 1 ? 1 : cols;
  const std::int64_t linear = result.row * width + result.col + result.size;
  return {linear % width, linear / width};
}

} // namespace vantrel::search
