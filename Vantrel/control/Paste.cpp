// Host pastes. The Kitty clipboard code replaces the graphics hooks and may send a paste as a
// Kitty paste event; without it a paste is filtered text the host sends as typed input.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalGraphicsHooks.hpp"
#include "Vantrel/core/terminal/TerminalOptions.hpp"

namespace vantrel {

TerminalPasteResult TerminalGraphicsHooks::paste(Terminal& terminal, TerminalPasteRequest& request,
                                                 bool allowUnsafe) {
  const std::shared_ptr<TerminalDelegate> delegate = terminal.delegate();
  if (!request.text || !delegate) return TerminalPasteResult::failed;
  const std::vector<std::uint8_t> disallowed = delegate->terminalControlBytesForPaste(terminal);
  if (!TerminalPasteControls::preparePasteInPlace(
          *request.text, terminal.modes().bracketedPasteMode, disallowed, allowUnsafe))
    return TerminalPasteResult::rejected;
  return TerminalPasteResult::textSent;
}

void TerminalGraphicsHooks::refreshKittyClipboardCapabilities(Terminal&) {}

bool TerminalGraphicsHooks::kittyPasteEventPossible(Terminal&, KittyClipboardLocation) {
  return false;
}

TerminalPasteResult Terminal::paste(TerminalPasteRequest& request, bool allowUnsafe) {
  return _graphics->paste(*this, request, allowUnsafe);
}

TerminalPasteResult Terminal::paste(TerminalPasteRequest&& request, bool allowUnsafe) {
  return _graphics->paste(*this, request, allowUnsafe);
}

void Terminal::refreshKittyClipboardCapabilities() {
  _graphics->refreshKittyClipboardCapabilities(*this);
}

bool Terminal::kittyPasteEventPossible(KittyClipboardLocation location) {
  return _graphics->kittyPasteEventPossible(*this, location);
}

} // namespace vantrel
