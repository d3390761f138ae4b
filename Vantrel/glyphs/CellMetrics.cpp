/*
 * Turns font numbers into a cell size and then fits rows, columns and glyphs to that size.
 * measureCell produces the CellSize that the grid and glyph functions take, and roundHalfAway does
 * the device-pixel rounding beneath it. The functions keep no state, so the order of calls matters
 * only through the values passed on. Degenerate input mostly ends in a fallback value: a one-pixel
 * side, an empty grid or an identity fit.
 */
#include "Vantrel/glyphs/CellMetrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantrel::glyphs {

std::int64_t roundHalfAway(double value) {
  constexpr auto largest = std::numeric_limits<std::int64_t>::max();
  if (!std::isfinite(value)) return largest;
  const double rounded = std::round(value); // halves away from zero
  // The bound is 2^63, the first double above the range. -2^63 itself still fits, hence the strict
  // comparison below; casting a value outside the range would be undefined.
  if (rounded >= 9.2233720368547758e18 || rounded < -9.2233720368547758e18) return largest;
  return static_cast<std::int64_t>(rounded);
}

double snapToDevicePixel(double value, double scale) {
  return static_cast<double>(roundHalfAway(value * scale)) / scale;
}

CellSize measureCell(const FontMeasure& font, double lineSpacing, double backingScale) {
  const double s = backingScale > 0 && std::isfinite(backingScale) ? backingScale : 1.0;
  // With ascent 11.2, descent 2.9, spacing 1.2 and scale 1.5, 16.92 becomes 17 here, then 25.5
  // device pixels become 26, a height of 17.33. An advance of 7.8 gives 11.7, so 12 device pixels
  // and a width of 8.
  const double lineHeight = std::ceil((font.ascent + font.descent + font.leading) * lineSpacing);
  const double width = std::max(1.0, static_cast<double>(roundHalfAway(font.advance * s)) / s);
  double height = std::ceil(lineHeight * s) / s;
  if (!std::isfinite(height)) height = maximumCellHeight;
  height = std::max(1.0, std::min(maximumCellHeight, height));
  // A non-finite advance left roundHalfAway as INT64_MAX, so it normally ends at the cap of 8192
  // here.
  return {std::isfinite(width) ? std::min(width, maximumCellHeight) : 1.0, height};
}

PixelSize pixelCellSize(CellSize cell, double backingScale) {
  return {std::max<std::int64_t>(1, roundHalfAway(cell.width * backingScale)),
          std::max<std::int64_t>(1, roundHalfAway(cell.height * backingScale))};
}

namespace {

std::int64_t wholeCells(double extent, double cell) {
  if (cell <= 0) return 0;
  const double q = std::trunc(extent / cell);
  // Also catches a NaN cell size, which passes the test above.
  if (!std::isfinite(q) || q <= 0) return 0;
  if (q >= 1e15) return static_cast<std::int64_t>(1e15);
  return static_cast<std::int64_t>(q);
}

} // namespace

Grid gridForSize(double width, double height, CellSize cell) {
  return {wholeCells(width, cell.width), wholeCells(height, cell.height)};
}

std::pair<std::int64_t, std::int64_t> rowsInBand(double top, double bottom, double cellHeight,
                                                 std::int64_t yDisp) {
  // The last row lies before the first, so a loop over the range does nothing.
  if (cellHeight <= 0) return {yDisp, yDisp - 1};
  // Truncation goes towards zero: with rows 20 high, a top of -5 still gives yDisp. The result is
  // not limited to rows that exist.
  const auto first = static_cast<std::int64_t>(std::trunc(top / cellHeight));
  const auto last = static_cast<std::int64_t>(std::trunc(bottom / cellHeight));
  return {yDisp + first, yDisp + last};
}

double baselineOffset(double ascent, double descent, double leading, double cellHeight) {
  // Ascent 11.2, descent 2.9 and leading 0.5 in a cell of 20 give 4 + floor(5 * 0.5) = 6. A cell
  // shorter than the font adds no spare space.
  return std::ceil(descent + leading) +
         std::floor(std::max(0.0, cellHeight - std::ceil(ascent + descent + leading)) * 0.5);
}

GlyphSlotFit wideGlyphAdjustment(std::optional<CellSize> cell, std::int64_t span, double advance,
                                 GlyphBox box, double baseline) {
  if (!cell || span < 2 || advance <= 0) return {};
  const double w = static_cast<double>(span) * cell->width;
  if ((box.width > w || box.height > cell->height) && box.width > 0 && box.height > 0) {
    // In a 16 by 16 slot a box of 20 by 18 gives min(1, 0.89, 0.8) = 0.8. The advance shrinks by
    // the same factor before centring, and dy brings the scaled box's middle to half the cell
    // height.
    double k = std::min({1.0, cell->height / box.height, w / box.width});
    if (k < 0.1) k = 0.1;
    const double dx = (w - advance * k) * 0.5;
    const double dy = k < 1 ? cell->height * 0.5 - baseline - k * (box.y + box.height * 0.5) : 0;
    return {dx, dy, k, k};
  }
  return {(w - advance) * 0.5, 0, 1, 1};
}

GlyphSlotFit fallbackGlyphScale(std::optional<CellSize> cell, double advance) {
  if (!cell) return {};
  const double k = cell->width > 0 && cell->width < advance ? cell->width / advance : 1.0;
  return {0, 0, k, k};
}

GlyphSlotFit policyGlyphAdjustment(std::optional<CellSize> cell, std::int64_t cellCount,
                                   const TerminalGlyphPlacementPolicy& policy, GlyphBox box,
                                   double baseline, double normalAscent) {
  using Placement = TerminalGlyphPlacementPolicy::Placement;
  // An empty box leaves nothing to fit, and its sides are divisors below.
  if (!cell || box.width == 0 || box.height == 0) return {};
  std::int64_t unbounded = cellCount;
  if (policy.maximumCellWidth)
    unbounded = std::min<std::int64_t>(unbounded, *policy.maximumCellWidth);
  const std::int64_t n = std::max<std::int64_t>(1, unbounded);
  const double cw = cell->width;
  const double ch = cell->height;
  const auto& pad = policy.padding;
  // Padding is a fraction of one cell, even across several: two cells of 8 with 0.1 on each side
  // leave 14.4.
  const double availableWidth =
      std::max(1.0, static_cast<double>(n) * cw - pad.left * cw - pad.right * cw);
  const double availableHeight = std::max(1.0, ch - pad.top * ch - pad.bottom * ch);

  GlyphBox used = box;
  double sx = 1;
  double sy = 1;
  // Reads `used` by reference, so the grouped case must replace the box before calling this. It
  // never enlarges, and a glyph limited to one cell is also held to the normal font's ascent.
  auto iconScale = [&] {
    double capped = availableHeight;
    if (normalAscent > 0 && unbounded < 2) capped = std::min(capped, normalAscent);
    const double k =
        std::max(0.1, std::min({1.0, availableWidth / used.width, capped / used.height}));
    sx = sy = k;
  };
  switch (policy.placement) {
  case Placement::cover:
    // The smaller ratio keeps the whole box inside; with no upper limit, a small glyph grows.
    sx = sy = std::max(0.1, std::min(availableWidth / used.width, availableHeight / used.height));
    break;
  case Placement::stretch:
    sx = availableWidth / used.width;
    sy = availableHeight / used.height;
    break;
  case Placement::icon:
  case Placement::explicitWidth:
    iconScale();
    break;
  case Placement::grouped:
    if (policy.relativeBounds && policy.relativeBounds->width > 0 &&
        policy.relativeBounds->height > 0) {
      const auto& r = *policy.relativeBounds;
      // Rebuilds the group's box from the glyph's share of it: a glyph 6 wide with a relative
      // width of 0.5 belongs to a group 12 wide. Scaling and centring then apply to the group,
      // which keeps the glyph's place within it.
      const double w = box.width / r.width;
      const double h = box.height / r.height;
      used = GlyphBox{box.x - w * r.x, box.y - h * r.y, w, h};
    }
    iconScale();
    break;
  }
  // The box's own offset is taken off because the fit moves the drawing position, not the box's
  // edge.
  const double dx = pad.left * cw + (availableWidth - sx * used.width) * 0.5 - sx * used.x;
  const double dy =
      pad.bottom * ch + availableHeight * 0.5 - baseline - sy * (used.height * 0.5 + used.y);
  return {dx, dy, sx, sy};
}

} // namespace vantrel::glyphs
