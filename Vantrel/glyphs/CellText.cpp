/*
 * Measures the cell fonts, shapes text against them and sets up a segment's grid.
 * CellFonts::update must run before shapeCluster, whose fallback marks depend on the raw fonts it
 * stored. The metrics it gathers also feed SegmentGrid, which derives the baseline that glyphs are
 * placed on.
 */
#include "Vantrel/glyphs/CellText.hpp"

#include "Vantrel/glyphs/QtFontService.hpp"

#include <algorithm>

namespace vantrel::glyphs {

bool CellFonts::update(const QtFontService& fonts, const std::array<FontId, 4>& ids,
                       bool fontSmoothing) {
  if (_ids == ids && _fontSmoothing == fontSmoothing) return false;
  _ids = ids;
  _fontSmoothing = fontSmoothing;
  const QRawFont raw = fonts.rawFont(ids[0]);
  _normal.ascent = raw.ascent();
  _normal.descent = raw.descent();
  _normal.leading = raw.leading();
  _normal.decoration = decorationFontMetrics(fonts.font(ids[0]));
  // Engines are shared through Qt's font cache, so the cell fonts' own runs compare equal.
  for (std::size_t i = 0; i < 4; ++i)
    _raw[i] = layoutRawFont(drawnFont(fonts.font(ids[i]), fontSmoothing));
  return true;
}

bool CellFonts::isCellFont(const QRawFont& raw) const {
  // Entries are invalid until the first update, so an invalid font must not be allowed to match
  // them.
  return raw.isValid() && std::find(_raw.begin(), _raw.end(), raw) != _raw.end();
}

ShapedCluster shapeCluster(const QFont& drawn, std::u16string_view text, const CellFonts& cells) {
  ShapedCluster out;
  out.runs = shapeText(drawn, text);
  out.advance = shapedAdvance(out.runs);
  // Judged against all four cell fonts, not just the one asked for.
  for (ShapedRun& run : out.runs) run.fallback = !cells.isCellFont(run.font);
  return out;
}

SegmentGrid::SegmentGrid(const ViewLineSegment& segment, CellSize cell, double scale,
                         const NormalFontMetrics& normal, double top)
    : cell(cell), scale(scale), column(segment.column), columnWidth(segment.columnWidth),
      baseline(baselineOffset(normal.ascent, normal.descent, normal.leading, cell.height)),
      baselineY(top + cell.height - baseline), normalAscent(normal.ascent) {}

} // namespace vantrel::glyphs
