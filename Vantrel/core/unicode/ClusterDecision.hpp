// The print path's cluster rules as pure functions: whether a scalar starts a new cell or joins
// the cell left of the cursor, whether a join is accepted, and what a join does to the cell's
// width. The print path supplies the terminal state (previous scalar, cursor flag, cell width).
#pragma once

#include "Vantrel/core/unicode/GraphemeBreak.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel::UnicodeUtil {

enum class ClusterDecision : std::uint8_t {
  newCell = 0, // the scalar starts a cell of its own (or is dropped when zero width)
  extend = 1,  // the scalar extends the previous cell without further checks
  join = 2,    // the scalar joins the previous cell when joinCheck accepts it
};

// Decision for `scalar` of `width` columns (after any narrow regional-indicator setting).
// `previous` is the last scalar of the cell left of the cursor, 0 when there is none;
// `cursorStartsNewGrapheme` is set after a cursor movement and keeps scalars of positive width
// from joining.
[[nodiscard]] ClusterDecision clusterDecision(char32_t scalar, int width, char32_t previous,
                                              bool cursorStartsNewGrapheme) noexcept;

// Whether `scalar` may join a cell holding `previous` (its scalars, not empty) after a join
// decision: the text with the scalar appended must be one extended grapheme cluster, except
// that Indic linkers and extenders still join a cell that already holds several clusters and an
// Indic consonant joins a cell that ends in a linker (optionally followed by extenders).
[[nodiscard]] bool joinCheck(std::u32string_view previous, char32_t scalar) noexcept;

// A text read one scalar at a time, as far as joinCheck needs it: a text that keeps growing
// (the joiners after a full cell) is then checked at a constant cost per scalar.
struct GraphemeRun {
  GraphemeBreakState state; // the text before `last`
  char32_t last = 0;
  std::size_t clusters = 0; // 0 for the empty text
  void append(char32_t scalar) noexcept;
};
// joinCheck for the text the run has read.
[[nodiscard]] bool joinCheck(const GraphemeRun& previous, char32_t scalar) noexcept;
// joinCheck for the run, which takes the scalar in when it may join.
[[nodiscard]] bool joinAppending(GraphemeRun& previous, char32_t scalar) noexcept;

// What joining a scalar does to the previous cell's width.
enum class JoinedWidth : std::uint8_t {
  discard,    // a variation selector without an emoji variation base: the cell is unchanged
  keepWide,   // stored as a wide cell
  keepNarrow, // stored as a one-column cell
  widen,      // the cell becomes wide (one column when there is no room for it)
  narrowWide, // VS15 on a wide cell: stored as one column, its spacer emptied, cursor back one
};

// `width` is the joining scalar's width as for clusterDecision; `previousIsWide` tells whether the
// previous cell is a wide lead; `base` is that cell's last scalar before the join (0 when it has
// none).
[[nodiscard]] JoinedWidth joinedWidth(char32_t scalar, int width, bool previousIsWide,
                                      char32_t base) noexcept;

} // namespace vantrel::UnicodeUtil
