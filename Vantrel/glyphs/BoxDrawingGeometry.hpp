// Where the strokes of a box-drawing character (U+2500...U+257F) go inside one cell, in whole
// device pixels from the cell's top-left corner, so that lines join across cells whatever the
// font. Straight arms and dashes are rectangles; rounded corners and diagonals are described
// for the painter, which antialiases only those.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vantrel::glyphs {

struct PixelRect {
  std::int64_t x0 = 0;
  std::int64_t x1 = 0;
  std::int64_t y0 = 0;
  std::int64_t y1 = 0;
  bool operator==(const PixelRect&) const = default;
};

struct BoxRoundedCorner {
  double centreX = 0;
  double centreY = 0;
  double outerRadius = 0;
  double innerRadius = 0;
  PixelRect clip; // the quadrant the arc is drawn in
};

struct BoxDiagonals {
  bool rising = false;
  bool falling = false;
  double lineWidth = 0; // pixels
};

struct BoxDrawingShape {
  std::vector<PixelRect> rects;
  std::optional<BoxRoundedCorner> corner;
  std::optional<BoxDiagonals> diagonals;
};

// Arms packed one byte each: up, right, down, left; 0 none, 1 light, 2 heavy, 3 double. Zero
// for the code points drawn otherwise, and outside the block.
std::uint32_t boxDrawingArms(std::uint32_t codePoint);

// The strokes for a cell of w × h pixels; baseThickness is the light line in pixels before
// the minimum of max(1, round(scale)) is applied. Empty outside U+2500...U+257F.
BoxDrawingShape boxDrawingShape(std::uint32_t codePoint, std::int64_t w, std::int64_t h,
                                std::int64_t baseThickness, double scale);

} // namespace vantrel::glyphs
