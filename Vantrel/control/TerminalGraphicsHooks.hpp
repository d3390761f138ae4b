// The calls the terminal makes into the inline-graphics and clipboard-protocol code (Kitty
// graphics, sixel, OSC 5522). That code is built separately and installs its implementation
// with Terminal::setGraphicsHooks; until then this base does nothing, so graphics sequences are
// consumed without effect and editing operations have no placements to move.
//
// Every call is made with the terminal lock held, on the thread that holds it.
#pragma once

#include "Vantrel/core/terminal/KittyGraphicsRenderSnapshot.hpp"
#include "Vantrel/core/terminal/TerminalTypes.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace vantrel {

class Terminal;
class DcsHandler;

class TerminalGraphicsHooks {
public:
  virtual ~TerminalGraphicsHooks() = default;

  // One Kitty graphics command: the APC payload after the code byte "G".
  virtual void handleKittyGraphicsApc(Terminal& terminal, std::span<const std::uint8_t> payload);
  // What renderers draw of the displayed screen's Kitty images; the base has none.
  virtual KittyGraphicsRenderSnapshot kittyGraphicsRenderSnapshot(Terminal& terminal);
  // Removes every placement recorded for the alternate (or normal) buffer.
  virtual void removeKittyPlacementsForBuffer(Terminal& terminal, bool alternate);
  // Removes the non-virtual, parentless placements overlapping absolute rows first…last.
  virtual void removeKittyPlacementsInRows(Terminal& terminal, std::int64_t first,
                                           std::int64_t last);
  virtual void removeOrphanedKittyPlacements(Terminal& terminal);
  virtual void deleteUnplacedKittyImages(Terminal& terminal);
  // Moves placements inside rows top…bottom and columns left…right by delta rows (negative: up).
  virtual void scrollKittyPlacements(Terminal& terminal, std::int64_t top, std::int64_t bottom,
                                     std::int64_t left, std::int64_t right, std::int64_t delta);
  // The whole screen scrolled one line into scrollback.
  virtual void shiftKittyPlacementsUp(Terminal& terminal);
  virtual void resetKittyGraphics(Terminal& terminal);
  virtual void scheduleKittyAnimationTimer(Terminal& terminal);
  // The handler for DCS q with an empty collect; none drops the image silently.
  virtual std::unique_ptr<DcsHandler> makeSixelHandler(Terminal& terminal);

  // OSC 5522: the payload after "5522;".
  virtual void handleKittyClipboardOsc(Terminal& terminal, std::span<const std::uint8_t> payload);
  virtual void resetKittyClipboard(Terminal& terminal);
  // A host paste: a Kitty paste event when the program asked for them, otherwise filtered text.
  // The base sends filtered text only.
  virtual TerminalPasteResult paste(Terminal& terminal, TerminalPasteRequest& request,
                                    bool allowUnsafe);
  virtual void refreshKittyClipboardCapabilities(Terminal& terminal);
  virtual bool kittyPasteEventPossible(Terminal& terminal, KittyClipboardLocation location);
  // The terminal is going away.
  virtual void detach(Terminal& terminal);
};

} // namespace vantrel
