/*
 * Turns a code point and a cell size into strokes. Characters made of straight arms are looked up
 * in a table, packed into one byte per arm and laid out by arms() on the shared line positions in
 * Bands; the code points marked "...." go through the switch in boxDrawingShape to dashes, a
 * rounded corner or diagonals. Every rectangle passes through add(), which keeps it inside the
 * cell. Rectangles of one shape may overlap, as at the centre of U+253C.
 */
#include "Vantrel/glyphs/BoxDrawingGeometry.hpp"

#include "Vantrel/glyphs/CellMetrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace vantrel::glyphs {

namespace {

// Up, right, down, left for U+2500...U+257F; "...." marks the code points drawn otherwise.
constexpr std::array<std::string_view, 128> armTable = {
    "0101", "0202", "1010", "2020", "....", "....", "....", "....", // 2500
    "....", "....", "....", "....", "0110", "0210", "0120", "0220", // 2508
    "0011", "0012", "0021", "0022", "1100", "1200", "2100", "2200", // 2510
    "1001", "1002", "2001", "2002", "1110", "1210", "2110", "1120", // 2518
    "2120", "2210", "1220", "2220", "1011", "1012", "2011", "1021", // 2520
    "2021", "2012", "1022", "2022", "0111", "0112", "0211", "0212", // 2528
    "0121", "0122", "0221", "0222", "1101", "1102", "1201", "1202", // 2530
    "2101", "2102", "2201", "2202", "1111", "1112", "1211", "1212", // 2538
    "2111", "1121", "2121", "2112", "2211", "1122", "1221", "2212", // 2540
    "1222", "2122", "2221", "2222", "....", "....", "....", "....", // 2548
    "0303", "3030", "0310", "0130", "0330", "0013", "0031", "0033", // 2550
    "1300", "3100", "3300", "1003", "3001", "3003", "1310", "3130", // 2558
    "3330", "1013", "3031", "3033", "0313", "0131", "0333", "1303", // 2560
    "3101", "3303", "1313", "3131", "3333", "....", "....", "....", // 2568
    "....", "....", "....", "....", "0001", "1000", "0100", "0010", // 2570
    "0002", "2000", "0200", "0020", "0201", "1020", "0102", "2010", // 2578
};

using I = std::int64_t;
I half(I v) {
  return v / 2;
}

// Edges of the centred lines, for light thickness a: N to O and L to M are the light and heavy
// horizontal bands, U to V and R to Y the vertical ones. A cell of 10 by 20 with a = 2 gives N 9,
// O 11, L 8, M 12, U 4, V 6, R 3, Y 7. Halving rounds down, so an odd spare pixel falls below or
// to the right; a line thicker than the cell is cut to the cell.
struct Bands {
  I a, w, h;
  I N, O, L, M, U, V, R, Y;
  Bands(I a_, I w_, I h_) : a(a_), w(w_), h(h_) {
    N = half(std::max<I>(h - a, 0));
    O = std::min(N + a, h);
    L = half(std::max<I>(h - 2 * a, 0));
    M = std::min(L + 2 * a, h);
    U = half(std::max<I>(w - a, 0));
    V = std::min(U + a, w);
    R = half(std::max<I>(w - 2 * a, 0));
    Y = std::min(R + 2 * a, w);
  }
};

// Callers may pass edges outside the cell, such as the outer line of a double stroke in a narrow
// cell; what remains empty after clamping is dropped.
void add(std::vector<PixelRect>& out, I x0, I x1, I y0, I y1, I w, I h) {
  x0 = std::clamp<I>(x0, 0, w);
  x1 = std::clamp<I>(x1, 0, w);
  y0 = std::clamp<I>(y0, 0, h);
  y1 = std::clamp<I>(y1, 0, h);
  if (x1 > x0 && y1 > y0) out.push_back({x0, x1, y0, y1});
}

// First settles where the arms stop near the centre: the up arm ends at u, the down arm starts at
// t, the right arm starts at o and the left arm ends at m. Each arm is then drawn from there to
// its cell edge, which lets neighbouring cells join.
void arms(std::uint32_t set, const Bands& b, std::vector<PixelRect>& out) {
  const int up = static_cast<int>(set & 0xFF);
  const int right = static_cast<int>((set >> 8) & 0xFF);
  const int down = static_cast<int>((set >> 16) & 0xFF);
  const int left = static_cast<int>((set >> 24) & 0xFF);
  const I a = b.a, w = b.w, h = b.h;
  I u, t, o, m;
  // A heavy crossing line is covered in full. Equal left and right arms with unequal vertical ones
  // form an unbroken line, so the vertical arms stop at its near side; without horizontal arms
  // they overlap in the light band instead. At a double line they otherwise reach its far edge,
  // which closes corners such as U+2552.
  if (left == 2 || right == 2) {
    u = b.M, t = b.L;
  } else if (left == right && up != down) {
    if (left == 0)
      u = b.O, t = b.N;
    else
      u = b.N, t = b.O;
  } else if (left == 3 || right == 3) {
    u = std::min(b.O + a, h), t = std::max<I>(b.N - a, 0);
  } else {
    u = b.O, t = b.N;
  }
  // The same choice with the axes swapped, for the inner ends of the right and left arms.
  if (up == 2 || down == 2) {
    o = b.R, m = b.Y;
  } else if (up == down && left != right) {
    if (up == 0)
      o = b.U, m = b.V;
    else
      o = b.V, m = b.U;
  } else if (up == 3 || down == 3) {
    o = std::max<I>(b.U - a, 0), m = std::min(b.V + a, w);
  } else {
    o = b.U, m = b.V;
  }
  switch (up) {
  case 1:
    add(out, b.U, b.V, 0, u, w, h);
    break;
  case 2:
    add(out, b.R, b.Y, 0, u, w, h);
    break;
  // A double arm is two lines with the light band left open between them. A line stops early where
  // the arm on its side is double too, so the gaps connect. For U+2554 in the 10 by 20 cell with a
  // = 2, the outer corner starts at x 2, y 7 and the inner one at x 6, y 11.
  case 3:
    add(out, b.U - a, b.U, 0, left == 3 ? b.N : u, w, h);
    add(out, b.V, b.V + a, 0, right == 3 ? b.N : u, w, h);
    break;
  }
  switch (right) {
  case 1:
    add(out, o, w, b.N, b.O, w, h);
    break;
  case 2:
    add(out, o, w, b.L, b.M, w, h);
    break;
  case 3:
    add(out, up == 3 ? b.V : o, w, b.N - a, b.N, w, h);
    add(out, down == 3 ? b.V : o, w, b.O, b.O + a, w, h);
    break;
  }
  switch (down) {
  case 1:
    add(out, b.U, b.V, t, h, w, h);
    break;
  case 2:
    add(out, b.R, b.Y, t, h, w, h);
    break;
  case 3:
    add(out, b.U - a, b.U, left == 3 ? b.O : t, h, w, h);
    add(out, b.V, b.V + a, right == 3 ? b.O : t, h, w, h);
    break;
  }
  switch (left) {
  case 1:
    add(out, 0, m, b.N, b.O, w, h);
    break;
  case 2:
    add(out, 0, m, b.L, b.M, w, h);
    break;
  case 3:
    add(out, 0, up == 3 ? b.U : m, b.N - a, b.N, w, h);
    add(out, 0, down == 3 ? b.U : m, b.O, b.O + a, w, h);
    break;
  }
}

// Along x when horizontal; the vertical twin swaps the axes.
void dashes(bool horizontal, I n, I thickness, I largestGap, I fallback, I w, I h,
            std::vector<PixelRect>& out) {
  const I along = horizontal ? w : h;
  const I across = horizontal ? h : w;
  auto put = [&](I s0, I s1, I c0, I c1) {
    if (horizontal)
      add(out, s0, s1, c0, c1, w, h);
    else
      add(out, c0, c1, s0, s1, w, h);
  };
  // Too short for n dashes and n gaps of at least one pixel each, so one solid line is drawn, with
  // its thickness taken from fallback.
  if (along < 2 * n) {
    const I t = std::max<I>(fallback, 1);
    const I c = half(std::max<I>(across - t, 0));
    put(0, along, c, c + t);
    return;
  }
  // The gap takes at most half the length, so each dash keeps at least one pixel; leftover pixels
  // go to the first dashes. Length 10 with n = 3 and largestGap 4 gives gap 1 and dashes 0 to 3, 4
  // to 6 and 7 to 9.
  const I gap = std::min(along / (2 * n), largestGap);
  const I total = along - n * gap;
  const I dash = total / n;
  const I extra = total % n;
  const I c = half(std::max<I>(across - thickness, 0));
  // Half the gap leads and the rest trails, so the dashes keep their rhythm across cells.
  I x = gap / 2;
  for (I i = 0; i < n; ++i) {
    const I length = dash + (i < extra ? 1 : 0);
    put(x, x + length, c, c + thickness);
    x += length + gap;
  }
}

} // namespace

std::uint32_t boxDrawingArms(std::uint32_t codePoint) {
  if (codePoint < 0x2500 || codePoint > 0x257F) return 0;
  const std::string_view row = armTable[codePoint - 0x2500];
  if (row[0] == '.') return 0;
  std::uint32_t set = 0;
  // The first arm lands in the lowest byte: "0110" for U+250C becomes 0x00010100.
  for (int i = 0; i < 4; ++i)
    set |= static_cast<std::uint32_t>(row[static_cast<std::size_t>(i)] - '0') << (8 * i);
  return set;
}

BoxDrawingShape boxDrawingShape(std::uint32_t codePoint, std::int64_t width, std::int64_t height,
                                std::int64_t baseThickness, double scale) {
  BoxDrawingShape shape;
  if (codePoint < 0x2500 || codePoint > 0x257F) return shape;
  const I w = std::max<I>(width, 1);
  const I h = std::max<I>(height, 1);
  const I minimum = std::max<I>(roundHalfAway(scale), 1);
  const I a = std::max(baseThickness, minimum);
  const Bands b(a, w, h);
  if (const std::uint32_t set = boxDrawingArms(codePoint)) {
    arms(set, b, shape.rects);
    return shape;
  }
  // Only the dashed cases use this; among them the odd code points are the heavy ones.
  const bool heavy = codePoint % 2 == 1;
  const I t = heavy ? 2 * a : a;
  switch (codePoint) {
  case 0x2504:
  case 0x2505:
    dashes(true, 3, t, std::max<I>(a, 4), baseThickness, w, h, shape.rects);
    break;
  case 0x2506:
  case 0x2507:
    dashes(false, 3, t, std::max<I>(a, 4), baseThickness, w, h, shape.rects);
    break;
  case 0x2508:
  case 0x2509:
    dashes(true, 4, t, std::max<I>(a, 4), baseThickness, w, h, shape.rects);
    break;
  case 0x250A:
  case 0x250B:
    dashes(false, 4, t, std::max<I>(a, 4), baseThickness, w, h, shape.rects);
    break;
  case 0x254C:
    dashes(true, 2, a, a, baseThickness, w, h, shape.rects);
    break;
  case 0x254D:
    dashes(true, 2, 2 * a, 2 * a, baseThickness, w, h, shape.rects);
    break;
  case 0x254E:
    dashes(false, 2, a, 2 * a, baseThickness, w, h, shape.rects);
    break;
  case 0x254F:
    dashes(false, 2, 2 * a, 2 * a, baseThickness, w, h, shape.rects);
    break;
  case 0x256D:
  case 0x256E:
  case 0x256F:
  case 0x2570: {
    // The arc's centre line must meet the middle of both light bands. In the 10 by 20 cell with a
    // = 2, cx is 5, cy is 10 and r is 3; U+256D then has its centre at (8, 13) and radii 4 and 2,
    // so the ring reaches x 4 to 6, exactly U to V.
    const double cy = static_cast<double>(b.N) + static_cast<double>(a) / 2;
    const double cx = static_cast<double>(b.U) + static_cast<double>(a) / 2;
    const double small = static_cast<double>(std::min(w, h));
    const double r = std::min(0.3 * small, std::max(0.5 * small - static_cast<double>(a) / 2, 0.0));
    const bool up = codePoint == 0x256F || codePoint == 0x2570;
    const bool leftArm = codePoint == 0x256E || codePoint == 0x256F;
    // Rounding towards the arc makes the straight parts meet it without a gap when the tangent
    // point falls inside a pixel.
    if (up)
      add(shape.rects, b.U, b.V, 0, static_cast<I>(std::ceil(cy - r)), w, h);
    else
      add(shape.rects, b.U, b.V, static_cast<I>(std::floor(cy + r)), h, w, h);
    if (leftArm)
      add(shape.rects, 0, static_cast<I>(std::ceil(cx - r)), b.N, b.O, w, h);
    else
      add(shape.rects, static_cast<I>(std::floor(cx + r)), w, b.N, b.O, w, h);
    BoxRoundedCorner corner;
    corner.centreX = leftArm ? cx - r : cx + r;
    corner.centreY = up ? cy - r : cy + r;
    corner.outerRadius = r + static_cast<double>(a) / 2;
    corner.innerRadius = std::max(r - static_cast<double>(a) / 2, 0.0);
    // The quadrant on the far side of the centre from the two arms.
    const I qx0 = leftArm ? static_cast<I>(std::floor(corner.centreX)) : 0;
    const I qx1 = leftArm ? w : static_cast<I>(std::ceil(corner.centreX));
    const I qy0 = up ? static_cast<I>(std::floor(corner.centreY)) : 0;
    const I qy1 = up ? h : static_cast<I>(std::ceil(corner.centreY));
    corner.clip = {qx0, qx1, qy0, qy1};
    shape.corner = corner;
    break;
  }
  case 0x2571:
  case 0x2572:
  case 0x2573: {
    BoxDiagonals d;
    d.rising = codePoint != 0x2572;
    d.falling = codePoint != 0x2571;
    d.lineWidth = static_cast<double>(a > 1 ? a + 1 : a);
    shape.diagonals = d;
    break;
  }
  default:
    break;
  }
  return shape;
}

} // namespace vantrel::glyphs
