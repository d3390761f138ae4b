// What the terminal core reports upward: replies for the program, notices for the host, the
// inline-graphics bookkeeping its scrolling and screen switches cause, and the few points where
// the layer above adds to the core's own steps. The complete terminal implements it and passes
// each on to its delegate and graphics code, which see the whole terminal; a core on its own
// (tests) ignores them, which is what every default does.
//
// Threading: called synchronously on the thread that holds the terminal's lock, while it holds
// it (usually the parse thread); an implementation must not take that lock again.
#pragma once

#include "Vantrel/core/terminal/TerminalTypes.hpp"
#include "Vantrel/screen/Color.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace vantrel {

class TerminalCoreEvents {
public:
  virtual ~TerminalCoreEvents() = default;

  // Bytes for the program (replies and reports).
  virtual void send(std::span<const std::uint8_t>) {}
  virtual void bell() {}
  // A window manipulation only the host can carry out (the core asks for a new size).
  virtual void windowCommand(const WindowManipulationCommand&) {}
  // The terminal stored a new default colour; the palette was rebuilt.
  virtual void foregroundColorChanged(const Color&) {}
  virtual void backgroundColorChanged(const Color&) {}
  virtual void cursorColorChanged(const std::optional<Color>&) {}
  virtual void paletteChanged() {}
  virtual void selectionChanged() {}
  virtual void synchronizedOutputChanged(bool) {}
  // The host's cell size, for reports of the size in pixels.
  virtual std::optional<CellPixelSize> cellSizeInPixels() { return std::nullopt; }

  // Inline graphics: placements follow the text they sit on.
  virtual void removeAlternateScreenImages() {}
  virtual void scheduleImageAnimation() {}
  // Placements in rows top…bottom (and columns left…right) move by `by` rows.
  virtual void scrollImagePlacements(std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                     std::int64_t) {}
  // The whole screen scrolled up one line into the scrollback.
  virtual void shiftImagePlacementsUp() {}

  // The active buffer is about to switch between the normal and the alternate screen.
  virtual void willSwitchScreenBuffer() {}
  // The payload code stamped on the cells of the next print run (0 when none). Asked once per
  // run of text, never per character.
  virtual std::uint16_t printPayloadCode() { return 0; }
  // At the end of the outermost parse pass in which the screen scrolled.
  virtual void scrollPositionChanged() {}
  // Synchronized output started, was renewed or ended: true when the host arms or cancels its
  // own watchdog, false to leave it to the core's timer.
  virtual bool applySynchronizedOutputWatchdog(bool, std::uint64_t) { return false; }
};

} // namespace vantrel
