/*
 * Builds the outline of a separator glyph as a list of drawing commands, from its code point and
 * its cell. The cell is first widened to whole device pixels, then the shape is laid between a
 * base edge and a tip edge that swap with the direction, so most cases serve both. No commands
 * means nothing to draw.
 */
#include "Vantrel/view/PowerlineGeometry.hpp"

#include "Vantrel/text/ProceduralGlyphs.hpp"
#include "Vantrel/view/CellMetrics.hpp"

#include <cmath>

namespace vantrel::view {

PowerlinePath powerlinePath(std::uint32_t codePoint, PowerlineRect cell, double sx, double sy) {
  PowerlinePath path;
  const std::uint16_t shapeClass = powerlineGlyphShape(codePoint);
  if (!isPowerlineGlyph(shapeClass) || sx <= 0 || sy <= 0) return path;
  const int direction = shapeClass & 0xFF;
  int kind = shapeClass >> 8;
  // The edges move outward only: at sx 2, a cell from 10.3 to 18.3 becomes 10 to 18.5.
  const double x0 = std::floor(cell.x * sx) / sx;
  const double x1 = std::ceil((cell.x + cell.width) * sx) / sx;
  const double top = std::floor(cell.y * sy) / sy;
  const double bottom = std::ceil((cell.y + cell.height) * sy) / sy;
  path.bounds = {x0, top, x1, bottom};
  const double tip = direction == 1 ? x1 : x0;
  const double base = direction == 1 ? x0 : x1;
  const double middle = static_cast<double>(roundHalfAway((top + bottom) * sy / 2)) / sy;
  const double w = x1 - x0;
  const double h = bottom - top;
  using K = PowerlineCommand::Kind;
  auto move = [&](double x, double y) { path.commands.push_back({K::move, x, y}); };
  auto line = [&](double x, double y) { path.commands.push_back({K::line, x, y}); };
  auto close = [&] { path.commands.push_back({K::close}); };
  // The flames are drawn as their nearest round shapes.
  if (kind == 8) kind = 2;
  if (kind == 9) kind = 3;
  switch (kind) {
  case 10:
    // The triangle added by the fall-through overlaps this rectangle, and the even-odd rule leaves
    // the overlap unfilled.
    path.commands.push_back({K::rect, x0, top, w, h});
    path.evenOdd = true;
    [[fallthrough]];
  case 0:
    move(base, bottom);
    line(tip, middle);
    line(base, top);
    close();
    break;
  case 1:
    move(base, bottom);
    line(tip, middle);
    line(base, top);
    path.stroked = true;
    break;
  case 2: {
    // At its midpoint the curve has gone 3/4 of the way to its controls: base 0 and tip 12 put
    // them at 16, so it just touches 12.
    const double control = base + (tip - base) * 4.0 / 3.0;
    move(base, bottom);
    path.commands.push_back({K::cubic, base, top, control, bottom, control, top});
    close();
    break;
  }
  case 3: {
    const double s = direction == 1 ? x0 - w / 4 : x1 + w / 4;
    const double c = direction == 1 ? x0 + 1.75 * w : x1 - 1.75 * w;
    move(s, bottom + h / 3);
    path.commands.push_back({K::quad, s, top - h / 3, c, top + h / 2});
    path.stroked = true;
    break;
  }
  case 4:
    move(base, bottom);
    line(tip, bottom);
    line(base, top);
    close();
    break;
  case 5:
    move(base, top);
    line(tip, top);
    line(base, bottom);
    close();
    break;
  case 6:
    move(x0, top);
    line(x1, bottom);
    path.stroked = true;
    break;
  case 7:
    move(x0, bottom);
    line(x1, top);
    path.stroked = true;
    break;
  default:
    path.commands.clear();
    break;
  }
  return path;
}

} // namespace vantrel::view
