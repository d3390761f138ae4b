// The units the ANSI export writes for one row, and the width and cluster tests that choose how
// each is placed. The export is careful where terminals disagree: a cluster another terminal
// may draw wider than one column is written at the last column with autowrap off and shifted
// into place, and a cell that would otherwise merge with the cluster before it is positioned
// explicitly. The tests use the print path's own width table and cluster rules.
#pragma once

#include "Vantrel/control/content/TerminalContentSnapshot.hpp"
#include "Vantrel/screen/Attribute.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

struct TerminalExportPiece {
  enum class Placement : std::uint8_t {
    inPlace,            // written at the cursor in column order
    fromLastColumn,     // written at the last column with autowrap off, shifted left into place
    fromPreviousColumn, // written at the second-to-last column, pushed right into the last
  };

  std::int64_t column = 0; // first column covered
  std::int64_t width = 0;  // columns covered
  Attribute attribute;     // selected before writing
  std::string text;        // what is written
  // The cell's text (a single space for a run of spaces) for the cluster-merge test; none for
  // an erase run.
  std::optional<std::string> lastCell;
  Placement placement = Placement::inPlace;

  friend bool operator==(const TerminalExportPiece&, const TerminalExportPiece&) = default;

  // The pieces of one row. Without a soft-wrapped next row, trailing blank cells with a plain
  // look are dropped; with one, the row keeps its full width so that writing it wraps.
  static std::vector<TerminalExportPiece> pieces(std::span<const TerminalCellSnapshot> cells,
                                                 std::int64_t columns, bool nextRowIsWrapped);
};

// True when a cell's text continues after its first scalar with something that may widen it in
// another terminal: VS16 after an emoji base, a character of one or two columns, or a spacing
// mark that is not an Indic conjunct linker.
bool hasWidthSensitiveTail(std::string_view text);

// True when `scalar`, printed right after a cell holding `lastCell`, would join that cell's
// cluster under the print path's rules.
bool joinsPreviousCluster(std::string_view lastCell, char32_t scalar);

} // namespace vantrel
