/*
 * Computes button values, hit positions, drag scrolling speed and wheel amounts for pointer input.
 * The free functions depend on their arguments alone, while the two wheel structs keep state
 * between events: one the distance left below a whole line, the other an allowance that refills
 * with time.
 */
#include "Vantrel/view/PointerInput.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantrel::view {

std::int64_t pointerButtonFlags(int buttonNumber, bool release, PointerModifiers modifiers,
                                MouseMode mode) {
  // xterm counts middle before right.
  const int index = buttonNumber == 1 ? 2 : buttonNumber == 2 ? 1 : buttonNumber;
  std::int64_t value = 0;
  if (release) {
    value = index == 1 ? 3 + 256 : index == 2 ? 3 + 512 : 3;
  } else if (index >= 0 && index <= 2) {
    value = index;
  } else if (index >= 4 && index <= 7) {
    value = 64 + (index - 4);
  }
  // Control with the right button (number 1, index 2) gives 2 | 16 = 18 on press and 515 | 16 =
  // 531 on release.
  if (sendsModifiers(mode)) {
    if (modifiers.shift) value |= 4;
    if (modifiers.meta) value |= 8;
    if (modifiers.control) value |= 16;
  }
  return value;
}

std::int64_t selectionAutoScrollSpeed(std::int64_t distance, std::int64_t rows) {
  if (distance < 2) return 1;
  if (distance < 6) return 3;
  if (distance < 10) return 10;
  return std::max<std::int64_t>(rows, 20);
}

PointerHit pointerHit(double x, double y, const PointerGrid& grid) {
  PointerHit hit;
  auto truncate = [](double v) -> std::int64_t {
    // Limits the value before the cast, because converting an out-of-range double to an integer is
    // undefined; infinities and NaN become 0.
    if (!std::isfinite(v)) return 0;
    v = std::trunc(v);
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
      return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
      return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int64_t>(v);
  };
  if (grid.cellWidth > 0)
    hit.col = std::clamp<std::int64_t>(truncate(x / grid.cellWidth), 0,
                                       std::max<std::int64_t>(grid.cols - 1, 0));
  const std::int64_t r = grid.cellHeight > 0 ? truncate(y / grid.cellHeight) : 0;
  hit.row =
      grid.lineCount <= 0 ? 0 : std::clamp<std::int64_t>(r + grid.yDisp, 0, grid.lineCount - 1);
  const double scale = grid.scale > 0 && std::isfinite(grid.scale) ? grid.scale : 1;
  const auto cellPixels = [&](double size) {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::round(size * scale)));
  };
  // Cells are rounded to whole pixels before multiplying: 8.5 at scale 1.5 becomes 13, so 80
  // columns span 1040 pixels and pixelX ends at 1039.
  const std::int64_t width = grid.cols * cellPixels(grid.cellWidth);
  const std::int64_t height = grid.rows * cellPixels(grid.cellHeight);
  const auto pixel = [&](double v, std::int64_t size) -> std::int64_t {
    const double p = std::floor(v * scale);
    if (!std::isfinite(p) || size <= 1) return 0;
    return std::clamp<std::int64_t>(truncate(p), 0, size - 1);
  };
  hit.pixelX = pixel(x, width);
  hit.pixelY = pixel(y, height);
  return hit;
}

std::int64_t WheelDistanceAccumulator::take(WheelRoute forRoute, double distance, double unit) {
  if (!(unit > 0)) return 0;
  // A remainder from another route is discarded, so it cannot add to this one's first line.
  if (!route || *route != forRoute) {
    remainder = 0;
    route = forRoute;
  }
  const double total = distance + remainder;
  const double lines = std::trunc(total / unit);
  // With a unit of 20, a distance of 50 yields 2 lines and keeps 10. Truncation works toward zero,
  // so -30 yields -1 and keeps -10.
  remainder = total - lines * unit;
  return static_cast<std::int64_t>(lines);
}

std::int64_t WheelReportBudget::take(std::int64_t requested, std::uint64_t now) {
  if (requested <= 0) return 0;
  double elapsed = 0;
  // A timestamp earlier than the stored one adds no allowance and leaves the stamp alone.
  if (now >= stampNanoseconds) {
    elapsed = static_cast<double>(now - stampNanoseconds);
    stampNanoseconds = now;
  }
  allowance = std::min(allowance + elapsed / 1e9 * 100, 6.0);
  // Only whole reports are granted and the fraction stays: from an empty allowance, 25 ms refills
  // 2.5, so a request for 4 gets 2 and leaves 0.5.
  const std::int64_t granted = std::min(requested, static_cast<std::int64_t>(allowance));
  allowance -= static_cast<double>(granted);
  return granted;
}

} // namespace vantrel::view
