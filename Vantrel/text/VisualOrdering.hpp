// Visual ordering of bidirectional paragraphs over ICU's implementation of the Unicode
// Bidirectional Algorithm. A paragraph's cells become a string of one UTF-16 unit per cell (an
// ordering proxy), so ICU's logical indices are cell indices; each row is ordered as one line
// of that paragraph. Arabic letters get their presentation forms and characters inside
// right-to-left runs their mirror images.
#pragma once

#include "Vantrel/text/BidiRowLayout.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::TerminalBidi {

// Right-to-left scalar ranges of the base direction rule and the right-to-left scan.
bool isRightToLeftScalar(std::uint32_t scalar);

// The first strong scalar decides: U+200E and U+200F, then Alphabetic scalars by the
// right-to-left ranges; the fallback when nothing decides.
BidiDirection detectBaseDirection(std::span<const Cell> cells, BidiDirection fallback);

// The one UTF-16 unit that stands for a cell's text while ordering.
char16_t orderingProxy(std::u32string_view text);

// The mirrored character of a single scalar, or 0.
std::uint32_t mirroredScalar(std::uint32_t scalar);
// The horizontally mirrored box-drawing character, or 0.
std::uint32_t mirroredBoxCharacter(std::uint32_t scalar);

// ICU's ordering of a code point sequence. Levels and the visual order are per code point;
// visualOrder[v] is the logical index shown at visual position v.
enum class ParagraphDirection : std::uint8_t { leftToRight, rightToLeft, autoLeftToRight };
struct OrderedText {
  int paragraphLevel = 0;
  std::vector<std::uint8_t> levels;
  std::vector<std::int32_t> visualOrder;
};
// Nothing when ICU refuses the text.
std::optional<OrderedText> orderScalars(std::span<const std::uint32_t> scalars,
                                        ParagraphDirection direction);

// One row of a paragraph: its cells' index range and the column after its last gathered cell.
struct RowRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::int32_t usedColumns = 0;
};

struct ParagraphInput {
  std::int64_t firstRow = 0;
  std::span<const Cell> cells;    // all rows in logical order
  std::span<const RowRange> rows; // one per row from firstRow
  std::int32_t cols = 0;
  bool autodetectDirection = true;
  BidiDirection fallbackDirection = BidiDirection::leftToRight;
  bool boxMirroring = false;
  bool hasPotentialRightToLeft = false;
  std::uint64_t revision = 0;
};

struct ParagraphLayout {
  // One slot per row of the paragraph; empty: the row is drawn left to right.
  std::vector<std::optional<BidiRowLayout>> rowsByOffset;
  BidiDirection baseDirection = BidiDirection::leftToRight;
};

ParagraphLayout layoutParagraph(const ParagraphInput& input);

// The row's visual order and right-to-left flags from ICU's levels for one line of the
// paragraph; offsets ICU leaves out are placed next to their neighbours. Nothing when the
// offsets cannot all be placed. Exposed for tests.
struct LineOrder {
  std::vector<std::int32_t> order;
  std::vector<bool> rtl;
};
std::optional<LineOrder> orderLine(std::span<const std::int32_t> visualMap,
                                   std::span<const std::int8_t> levels, BidiDirection base);

// The mirror image of one row's gathered cells: blanks from the right edge down to the used
// columns, then the cells last to first, mirrored characters swapped.
BidiRowLayout mirroredRowLayout(std::span<const Cell> cells, std::int32_t usedColumns,
                                std::int32_t cols, bool boxMirroring, std::uint64_t revision);

} // namespace vantrel::TerminalBidi
