// What the Kitty graphics code needs of the terminal it serves. The terminal's hooks implement
// it over the real terminal; tests implement it over a small fake screen.
#pragma once

#include "Vantrel/core/terminal/TerminalOptions.hpp"
#include "Vantrel/core/terminal/TerminalTypes.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel {

// The displayed buffer and cursor at one moment; rows of placements are absolute lines.
struct KittyScreenGeometry {
  bool alternateShown = false;
  std::int64_t cursorX = 0;
  std::int64_t cursorY = 0; // screen row
  std::int64_t yBase = 0;   // absolute line of screen row 0
  std::int64_t yDisp = 0;   // absolute line of the first displayed row
  std::int64_t columns = 80;
  std::int64_t rows = 24;
  std::int64_t scrollBottom = 23;
};

class KittyGraphicsHost {
public:
  virtual ~KittyGraphicsHost() = default;

  virtual const KittyGraphicsConfiguration& kittyConfiguration() = 0;
  virtual KittyScreenGeometry screenGeometry() = 0;
  // The pixel size of one cell, when the host knows it.
  virtual std::optional<CellPixelSize> cellSizeInPixels() = 0;
  // Whether replies use the 8-bit C1 introducer and terminator.
  virtual bool sendsEightBitControls() = 0;
  // Sends a complete reply to the program.
  virtual void sendReply(std::string_view bytes) = 0;
  // Cursor moves of a placement: one index (scrolling at the bottom margin), then the column
  // and the clamp to the screen.
  virtual void indexCursor() = 0;
  virtual void setCursorColumnAndRestrict(std::int64_t column) = 0;
  virtual void updateFullScreen() = 0;
  virtual void setHasKittyPlacements(bool value) = 0;
  // Widens the dirty rows over the scroll region.
  virtual void updateScrollRegion() {}
  // The monotonic clock of animations, in nanoseconds; it does not run during suspend.
  virtual std::uint64_t monotonicNanoseconds() = 0;
  // Runs the graphics' fireKittyAnimationTimer(serial) at the deadline (monotonic nanoseconds)
  // under the terminal lock, unless the terminal is gone by then.
  virtual void armKittyAnimationTimer(std::uint64_t serial, std::uint64_t deadline) = 0;
};

} // namespace vantrel
