// The arithmetic of pointer input, without widgets: which mouse modes report what, the
// button-flags value of a press, release or motion, the cell and pixel under a point, and how
// wheel distances become whole lines under a report budget.
#pragma once

#include "Vantrel/core/terminal/TerminalState.hpp"

#include <cstdint>
#include <optional>

namespace vantrel::view {

inline bool sendButtonPress(MouseMode mode) {
  return mode != MouseMode::off;
}
inline bool sendButtonRelease(MouseMode mode) {
  return mode == MouseMode::vt200 || mode == MouseMode::buttonEventTracking ||
         mode == MouseMode::anyEvent;
}
inline bool sendsModifiers(MouseMode mode) {
  return sendButtonRelease(mode);
}
inline bool sendsButtonMotion(MouseMode mode) {
  return mode == MouseMode::buttonEventTracking || mode == MouseMode::anyEvent;
}

struct PointerModifiers {
  bool shift = false;
  bool meta = false; // Alt
  bool control = false;
};

// The desktop's button numbers: left 0, right 1, middle 2, back 3, forward 4, then extras.
// Release: 3, with the released left, middle or right button in bits 8-9 for the encodings
// that report it. Press: left 0, middle 1, right 2, 4…7 as 64…67, others 0. Modifier bits only
// in the modes that send them.
std::int64_t pointerButtonFlags(int buttonNumber, bool release, PointerModifiers modifiers,
                                MouseMode mode);

// A button-flags value is a release when its low bits are 3 and neither motion nor wheel is set.
inline bool isReleaseFlags(std::int64_t value) {
  return (value & 0x63) == 3;
}

struct PointerHit {
  std::int64_t col = 0;
  std::int64_t row = 0; // buffer row: includes the viewport top
  std::int64_t pixelX = 0;
  std::int64_t pixelY = 0;
};

struct PointerGrid {
  double cellWidth = 0;
  double cellHeight = 0;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  std::int64_t yDisp = 0;
  std::int64_t lineCount = 0;
  double scale = 1;
};

// The cell and pixel under a point (x right, y down from the top-left corner). Columns and
// rows truncate toward zero and clamp, so a point just above the top row is on it.
PointerHit pointerHit(double x, double y, const PointerGrid& grid);

// Lines per auto-scroll tick while a selection drag is `distance` rows past an edge of a view
// of `rows` rows: gentle near the edge, a screenful far away.
std::int64_t selectionAutoScrollSpeed(std::int64_t distance, std::int64_t rows);

enum class WheelRoute { mouse, cursorKeys, localScrollback, none };

// Carries the distance below one line over to the next event of the same route.
struct WheelDistanceAccumulator {
  double remainder = 0;
  std::optional<WheelRoute> route;
  std::int64_t take(WheelRoute forRoute, double distance, double unit);
  void reset() {
    remainder = 0;
    route.reset();
  }
};

// At most 6 wheel reports or keys at once, refilled at 100 a second; the rest is dropped.
struct WheelReportBudget {
  double allowance = 6;
  std::uint64_t stampNanoseconds = 0;
  std::int64_t take(std::int64_t requested, std::uint64_t nowNanoseconds);
};

} // namespace vantrel::view
