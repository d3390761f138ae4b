// The outlines of the powerline symbols (U+E0B0...U+E0D7) for one cell rectangle, aligned to
// device pixels, y growing downwards. The painter fills or strokes them as the path says.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel::glyphs {

struct PowerlineRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct PowerlineCommand {
  enum class Kind : std::uint8_t { move, line, quad, cubic, close, rect };
  Kind kind = Kind::move;
  double x = 0;
  double y = 0;
  double c1x = 0; // rect: width
  double c1y = 0; // rect: height
  double c2x = 0;
  double c2y = 0;
};

struct PowerlinePath {
  struct Bounds {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  } bounds; // the cell snapped outwards to device pixels
  std::vector<PowerlineCommand> commands;
  bool stroked = false;
  bool evenOdd = false;
};

// Empty commands for code points that are not powerline symbols. sx and sy are device pixels
// per point across and down.
PowerlinePath powerlinePath(std::uint32_t codePoint, PowerlineRect cell, double sx, double sy);

} // namespace vantrel::glyphs
