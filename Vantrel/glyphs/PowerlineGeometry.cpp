/*
 * Turns a powerline code point and a cell rectangle into a list of drawing commands. The code
 * point's shape class gives a kind and a direction; the direction decides which side of the
 * snapped cell is flat and which is pointed, and a switch on the kind emits the commands. Two
 * kinds come from a table of outline steps scaled into the cell. Some outlines run past the
 * bounds, so whoever draws them has to clip.
 */
#include "Vantrel/glyphs/PowerlineGeometry.hpp"

#include "Vantrel/glyphs/CellMetrics.hpp"
#include "Vantrel/text/ProceduralGlyphs.hpp"

#include <cmath>
#include <iterator>

namespace vantrel::glyphs {

namespace {

// The flame outline in its design units: y up, the flat edge at the left. A step is a move, a
// line or a cubic curve (two control points, then the end point).
struct FlameStep {
  char kind; // 'm', 'l', 'c'
  double x, y, c1x, c1y, c2x, c2y;
};

// These four place the table's design box: flameLeft + flameWidth is 2722.16, the rightmost end
// point, and flameBottom + flameHeight is 1845.66, the top of the left edge. They must change
// together with the table, or the shape no longer fits the cell.
constexpr double flameLeft = -200.971;
constexpr double flameWidth = 2923.131;
constexpr double flameBottom = -496.67;
constexpr double flameHeight = 2342.33;

// clang-format off
constexpr FlameStep flameSteps[] = {
    {'m', 2157.17, 445.633, 0, 0, 0, 0},
    {'c', 1616.59, 239.101, 1962.06, 357.672, 1714.88, 239.342},
    {'c', 1392.25, 253.274, 1569.17, 238.987, 1486.07, 221.028},
    {'c', 994.192, 362.44, 1245.91, 303.555, 1063.72, 418.728},
    {'c', 805.399, 247.271, 917.992, 300.784, 905.246, 278.838},
    {'l', 821.927, 233.929, 0, 0, 0, 0},
    {'c', 1054.89, 54.7725, 905.483, 166.467, 922.354, 77.4551},
    {'c', 1319.64, 78.1855, 1136.74, 40.7676, 1238.29, 55.0156},
    {'c', 879.504, -16.3516, 1191.88, 3.97754, 1007.37, -17.9238},
    {'c', 345.399, 94.4902, 715.842, -14.3398, 525.757, 162.711},
    {'c', 167.859, -138.188, 263.871, 63.6289, 161.86, -26.9697},
    {'l', 168.824, -156.082, 0, 0, 0, 0},
    {'c', 450.019, -166.715, 279.217, -97.0234, 345.249, -108.88},
    {'c', 702.477, -230.545, 527.24, -209.336, 617.42, -210.514},
    {'c', 281.979, -294.123, 556.852, -255.031, 423.041, -327.984},
    {'c', -200.971, -496.67, 125.055, -256.453, -49.3613, -525.24},
    {'c', -194.519, 1348.09, -196.96, -279.114, -194.395, 1058.37},
    {'c', -201.389, 1845.66, -194.58, 1490.43, -204.668, 1676.29},
    {'c', -99.2002, 1775.53, -144.492, 1843.4, -150.387, 1833.88},
    {'c', 260.156, 1801.83, 10.9062, 1660.2, 148.43, 1731.66},
    {'c', 579.878, 1828.5, 367.912, 1869.49, 476.387, 1879.91},
    {'c', 323.836, 1658.59, 449.878, 1832.89, 410.693, 1760.81},
    {'c', 145.898, 1557.81, 297.757, 1627.91, 198.798, 1596.31},
    {'c', 122.329, 1477.18, 118.434, 1537.83, 98.5342, 1508.98},
    {'c', 547.34, 1588.14, 225.405, 1339.43, 472.99, 1536.32},
    {'c', 944.408, 1646.55, 688.859, 1686.77, 792.757, 1714.67},
    {'c', 1312.36, 1685.85, 1089.46, 1581.41, 1195.5, 1618.08},
    {'c', 951.386, 1512.45, 1205.44, 1586.31, 1098.31, 1565.83},
    {'c', 816.5, 1386.12, 870.913, 1483.21, 825.922, 1436.71},
    {'c', 988.992, 1214.43, 802.2, 1309.32, 870.771, 1236.25},
    {'c', 1529.92, 1396.21, 1193.33, 1176.71, 1353.72, 1342.82},
    {'c', 2166.16, 1319.97, 1749.13, 1462.64, 1961.54, 1426.49},
    {'c', 2722.16, 1245.58, 2362.82, 1217.6, 2533.46, 1146.58},
    {'c', 1690.26, 1076.74, 2419.64, 979.899, 2025.04, 1300.62},
    {'c', 1407.0, 929.312, 1589.48, 1009.34, 1525.91, 960.363},
    {'l', 1423.18, 915.136, 0, 0, 0, 0},
    {'c', 1704.8, 832.277, 1494.92, 852.272, 1625.93, 848.675},
    {'c', 1861.32, 833.605, 1757.12, 821.396, 1813.92, 824.847},
    {'c', 1564.7, 748.968, 1765.17, 788.387, 1679.65, 755.136},
    {'c', 1151.41, 619.893, 1401.42, 740.213, 1281.46, 759.489},
    {'l', 1128.74, 595.568, 0, 0, 0, 0},
    {'l', 1161.56, 600.862, 0, 0, 0, 0},
    {'c', 1460.6, 444.534, 1224.16, 610.959, 1343.92, 511.806},
    {'c', 1649.74, 379.385, 1534.25, 402.074, 1609.84, 390.877},
    {'c', 2157.17, 445.633, 1727.55, 356.962, 1966.83, 400.936},
};
// clang-format on

constexpr std::size_t flameStepCount = std::size(flameSteps);

// The outline without its straight left edge (steps 17 and 18, counting from 1): from that
// edge's top end round to its bottom end.
const std::vector<FlameStep>& thinFlameSteps() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. It starts at the end point of index 17, runs to the end of the table, then goes on with
  // 1 to 15. Index 0 is skipped because the last curve already ends at its point, and a second
  // move would split the stroke.
  static const std::vector<FlameStep> steps = [] {
    std::vector<FlameStep> out;
    FlameStep start = flameSteps[17];
    start.kind = 'm';
    out.push_back(start);
    for (std::size_t i = 18; i < flameStepCount; ++i) out.push_back(flameSteps[i]);
    for (std::size_t i = 1; i < 16; ++i) out.push_back(flameSteps[i]);
    return out;
  }();
  return steps;
}

} // namespace

PowerlinePath powerlinePath(std::uint32_t codePoint, PowerlineRect cell, double sx, double sy) {
  PowerlinePath path;
  const std::uint16_t shapeClass = powerlineGlyphShape(codePoint);
  // sx and sy are divisors below, so zero or less gives an empty path, as for a code point that is
  // no powerline symbol.
  if (!isPowerlineGlyph(shapeClass) || sx <= 0 || sy <= 0) return path;
  const int direction = shapeClass & 0xFF;
  const int kind = shapeClass >> 8;
  // Left and top round down, right and bottom round up, so the bounds cover the whole cell. With x
  // 10.3, width 8.4 and sx 2, the span 20.6 to 37.4 becomes 20 to 38 device pixels, that is 10 to
  // 19.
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
  switch (kind) {
  // Under the even-odd rule the rectangle and the triangle from the next case cancel where they
  // overlap, so the fill covers the cell except for the triangle.
  case 10:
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
    // The path stays open, since closing it would also stroke the flat side.
    path.stroked = true;
    break;
  case 2: {
    // Both control points share this x, and the curve goes three quarters of the way to them. With
    // base 0 and tip 9 they lie at 12, so the curve peaks at 9, exactly on the tip.
    const double control = base + (tip - base) * 4.0 / 3.0;
    move(base, bottom);
    path.commands.push_back({K::cubic, base, top, control, bottom, control, top});
    close();
    break;
  }
  case 3: {
    // The arc starts and ends outside the cell and bulges to halfway between s and c. With
    // direction 1, x0 0 and w 8, s is -2 and c is 14, so it reaches x 6.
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
  case 8:
  case 9: {
    // Stretched one device pixel past the top and bottom edges, mirrored when pointing left.
    const auto X = [&](double x) {
      const double across = (x - flameLeft) / flameWidth * w;
      return direction == 1 ? x0 + across : x1 - across;
    };
    const auto Y = [&](double y) {
      // Flips the axis, as design units grow upwards: flameBottom lands on bottom + 1 / sy, and
      // the top of the design box on top - 1 / sy.
      return bottom + 1 / sy - (y - flameBottom) / flameHeight * (h + 2 / sy);
    };
    const auto walk = [&](const FlameStep* first, const FlameStep* last) {
      for (const FlameStep* step = first; step != last; ++step) {
        switch (step->kind) {
        case 'm':
          move(X(step->x), Y(step->y));
          break;
        case 'l':
          line(X(step->x), Y(step->y));
          break;
        default:
          path.commands.push_back({K::cubic, X(step->x), Y(step->y), X(step->c1x), Y(step->c1y),
                                   X(step->c2x), Y(step->c2y)});
          break;
        }
      }
    };
    if (kind == 8) {
      walk(std::begin(flameSteps), std::end(flameSteps));
      close();
    } else {
      const auto& thin = thinFlameSteps();
      walk(thin.data(), thin.data() + thin.size());
      path.stroked = true;
    }
    break;
  }
  default:
    // A kind without a case yields no commands, though the bounds stay set.
    path.commands.clear();
    break;
  }
  return path;
}

} // namespace vantrel::glyphs
