// The arithmetic of the view's cell grid, free of any toolkit: the cell size from font
// metrics, device-pixel rounding, the grid a view size holds, the rows a dirty rectangle
// meets, the baseline inside a row and the fits that squeeze an oversized glyph into its
// cells. Coordinates are logical pixels with y growing downwards (the widget's); the one
// helper `YUpFrame` converts the bottom-anchored bands the drawing rules are stated in.
#pragma once

#include "Vantrel/text/GlyphFallback.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace vantrel::glyphs {

// Rounds half away from zero; a value that is not finite or does not fit gives INT64_MAX.
std::int64_t roundHalfAway(double value);
// A logical coordinate moved onto the nearest device pixel.
double snapToDevicePixel(double value, double scale);

struct CellSize {
  double width = 0;
  double height = 0;
  bool operator==(const CellSize&) const = default;
};

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

struct FontMeasure {
  double ascent = 0;
  double descent = 0;
  double leading = 0;
  double advance = 0; // of "W"
};

inline constexpr double maximumCellHeight = 8192;

// Width snapped to the nearest device pixel, height rounded up to whole device pixels; both
// at least 1, the height at most 8192.
CellSize measureCell(const FontMeasure& font, double lineSpacing, double backingScale);
// Each side at least one device pixel.
PixelSize pixelCellSize(CellSize cell, double backingScale);

struct Grid {
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  bool operator==(const Grid&) const = default;
};
// Whole cells of a view size; 0 for a negative or non-finite quotient.
Grid gridForSize(double width, double height, CellSize cell);

// The absolute rows [first, last] that a dirty band [top, bottom) meets, from the top of the
// viewport at yDisp. A band ending exactly on a row boundary includes the row below it.
std::pair<std::int64_t, std::int64_t> rowsInBand(double top, double bottom, double cellHeight,
                                                 std::int64_t yDisp);

// Bottom-anchored rectangles (y up from the lower edge of a view of this height) turned into
// the widget's top-anchored ones and back.
struct YUpFrame {
  double height = 0;
  double toDown(double yUp, double extent) const { return height - yUp - extent; }
  double toUp(double yDown, double extent) const { return height - yDown - extent; }
  // The band of screen row j: bottom edge y-up is height - h * (j + 1).
  double rowBandUp(std::int64_t j, double cellHeight) const {
    return height - cellHeight * static_cast<double>(j + 1);
  }
};

// Distance of the baseline above the lower edge of a row band.
double baselineOffset(double ascent, double descent, double leading, double cellHeight);

// Offset and scale of one glyph, applied about its drawing position.
struct GlyphSlotFit {
  double dx = 0;
  double dy = 0;
  double scaleX = 1;
  double scaleY = 1;
  bool isIdentityScale() const { return scaleX == 1 && scaleY == 1; }
  bool operator==(const GlyphSlotFit&) const = default;
};

// The glyph's bounding box in y-up font units (as font outlines are stated).
struct GlyphBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A glyph spanning n >= 2 cells: centred, and shrunk when it does not fit. dy is y-up.
GlyphSlotFit wideGlyphAdjustment(std::optional<CellSize> cell, std::int64_t span, double advance,
                                 GlyphBox box, double baseline);
// A fallback glyph alone in one cell, shrunk to the cell width when wider.
GlyphSlotFit fallbackGlyphScale(std::optional<CellSize> cell, double advance);
// A glyph placed by the host's placement policy. dy is y-up.
GlyphSlotFit policyGlyphAdjustment(std::optional<CellSize> cell, std::int64_t cellCount,
                                   const TerminalGlyphPlacementPolicy& policy, GlyphBox box,
                                   double baseline, double normalAscent);

} // namespace vantrel::glyphs
