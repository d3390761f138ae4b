// What link lookup answers: where to look (a buffer row or a row of the visible screen), which
// kinds of link to consider, and the link found with the columns it covers on every row.
#pragma once

#include "Vantrel/screen/Position.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

struct LinkLookupLocation {
  enum class Kind : std::uint8_t { buffer, screen };
  Kind kind = Kind::buffer;
  // For screen, the row counts from the top of the visible area.
  Position position;

  static LinkLookupLocation buffer(Position at) { return {Kind::buffer, at}; }
  static LinkLookupLocation screen(Position at) { return {Kind::screen, at}; }
};

enum class LinkLookupMode : std::uint8_t { explicitOnly, explicitAndImplicit };

struct LinkMatch {
  // Columns start ..< end of one buffer row.
  struct RowRange {
    std::int64_t row = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const RowRange&, const RowRange&) = default;
  };

  std::string text;       // the target of an OSC 8 link, or the matched text
  std::int64_t row = 0;   // the row the lookup was made at
  std::int64_t start = 0; // the covered columns of that row
  std::int64_t end = 0;
  bool isExplicit = false;
  std::vector<RowRange> rowRanges; // every covered row, ascending
  friend bool operator==(const LinkMatch&, const LinkMatch&) = default;
};

// The first and last non-blank cells of a row, with their characters (UTF-8).
struct LinkRowEdgeInfo {
  std::int64_t firstColumn = 0;
  std::string firstCharacter;
  std::int64_t lastColumn = 0;
  std::string lastCharacter;
};

} // namespace vantrel
