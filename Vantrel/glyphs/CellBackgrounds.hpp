// The background fills of one row as both drawing paths lay them out: which colour a run's
// cells are filled with (the selection's, else a colour of the run's own; none where the cleared
// view shows through), neighbouring cells of one colour joined into one span, and a span's
// edges in pixels taken each from its own cell edge, so spans that meet share their edge.
#pragma once

#include "Vantrel/text/SnapshotTextBuilder.hpp"

#include <vector>

namespace vantrel::glyphs {

// The colour a run's cells are filled with; null where the view's own background shows.
const SrgbColor* backgroundFill(const RunAttributes& attributes);

// The colour under a run's text: its fill, else the view's background.
inline const SrgbColor& backgroundUnder(const RunAttributes& attributes,
                                        const SrgbColor& viewBackground) {
  const SrgbColor* fill = backgroundFill(attributes);
  return fill ? *fill : viewBackground;
}

// A filled span of a row, in cells from the row's start.
struct BackgroundSpan {
  double start = 0;
  double end = 0;
  SrgbColor color;

  // The span's left and right edges for cells `cellWidth` wide.
  double left(double cellWidth) const { return cellWidth * start; }
  double right(double cellWidth) const { return cellWidth * end; }
};

// The row's filled spans in the order its segments hold them; `out` is cleared first.
void backgroundSpans(const AttributedRowText& text, std::vector<BackgroundSpan>& out);

} // namespace vantrel::glyphs
