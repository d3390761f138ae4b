/*
 * Resolves each run to a fill and its UTF-16 range to cell edges, extending the last span when
 * colour and edge match, even across segments.
 */
#include "Vantrel/glyphs/CellBackgrounds.hpp"

namespace vantrel::glyphs {

// The result points into the attributes and lasts no longer than they do.
const SrgbColor* backgroundFill(const RunAttributes& attributes) {
  if (attributes.selectionBackgroundColor) return &*attributes.selectionBackgroundColor;
  if (attributes.explicitBackground) return &attributes.background;
  return nullptr;
}

void backgroundSpans(const AttributedRowText& text, std::vector<BackgroundSpan>& out) {
  out.clear();
  for (const ViewLineSegment& segment : text.segments) {
    for (const AttributedRange& range : segment.ranges) {
      const SrgbColor* fill = backgroundFill(*range.attributes);
      if (!fill) continue;
      const auto [c0, c1] = cellOrdinalRange(range.start, range.length, segment.utf16ToCellOrdinal);
      // Ordinals count the segment's cells, not columns: column 4, width 2 and ordinals 1 to 3
      // give 6 to 10.
      const double start = segment.column + segment.columnWidth * c0;
      const double end = segment.column + segment.columnWidth * c1;
      if (end - start < 1) continue;
      if (!out.empty() && out.back().end == start && out.back().color == *fill) {
        out.back().end = end;
        continue;
      }
      out.push_back({start, end, *fill});
    }
  }
}

} // namespace vantrel::glyphs
