/*
 * Gives every graphics and clipboard hook defined here an inert body, so terminal code can call a
 * hook without first asking whether an implementation is installed. The bodies neither read nor
 * change the terminal they receive. A derived class may override just the hooks it needs and
 * inherit the rest as no-ops.
 */
#include "Vantrel/control/TerminalGraphicsHooks.hpp"

#include "Vantrel/core/parser/DcsHandler.hpp"
#include "Vantrel/core/terminal/TerminalCore.hpp"

namespace vantrel {

void TerminalGraphicsHooks::handleKittyGraphicsApc(Terminal&, std::span<const std::uint8_t>) {}
KittyGraphicsRenderSnapshot TerminalGraphicsHooks::kittyGraphicsRenderSnapshot(Terminal&) {
  // A value-initialized snapshot, so a renderer takes the same path as with images.
  return {};
}
void TerminalGraphicsHooks::removeKittyPlacementsForBuffer(Terminal&, bool) {}
void TerminalGraphicsHooks::removeKittyPlacementsInRows(Terminal&, std::int64_t, std::int64_t) {}
void TerminalGraphicsHooks::removeOrphanedKittyPlacements(Terminal&) {}
void TerminalGraphicsHooks::deleteUnplacedKittyImages(Terminal&) {}
void TerminalGraphicsHooks::scrollKittyPlacements(Terminal&, std::int64_t, std::int64_t,
                                                  std::int64_t, std::int64_t, std::int64_t) {}
void TerminalGraphicsHooks::shiftKittyPlacementsUp(Terminal&) {}
void TerminalGraphicsHooks::resetKittyGraphics(Terminal&) {}
void TerminalGraphicsHooks::scheduleKittyAnimationTimer(Terminal&) {}
std::unique_ptr<DcsHandler> TerminalGraphicsHooks::makeSixelHandler(Terminal&) {
  // Null is a normal answer here, so test the pointer before using the handler.
  return nullptr;
}
void TerminalGraphicsHooks::handleKittyClipboardOsc(Terminal&, std::span<const std::uint8_t>) {}
void TerminalGraphicsHooks::resetKittyClipboard(Terminal&) {}
void TerminalGraphicsHooks::detach(Terminal&) {}

} // namespace vantrel
