// The defaults of the host interface: every notice is ignored and every question answered
// with "nothing known".
#include "Vantrel/core/terminal/TerminalDelegate.hpp"

namespace vantrel {

void TerminalDelegate::showCursor(Terminal&) {}
void TerminalDelegate::hideCursor(Terminal&) {}
void TerminalDelegate::setTerminalTitle(Terminal&, const std::string&) {}
void TerminalDelegate::setTerminalIconTitle(Terminal&, const std::string&) {}
// An absent value means no reply bytes, so a host that leaves this alone has nothing sent on its
// behalf.
std::optional<std::vector<std::uint8_t>>
TerminalDelegate::windowCommand(Terminal&, const WindowManipulationCommand&) {
  return std::nullopt;
}
void TerminalDelegate::sizeChanged(Terminal&) {}
void TerminalDelegate::bufferActivated(Terminal&) {}
void TerminalDelegate::synchronizedOutputChanged(Terminal&, bool) {}
// No timer is started here, so a host that wants the timeout to fire has to override this.
void TerminalDelegate::scheduleSynchronizedOutputTimeout(Terminal&, std::uint32_t) {}
void TerminalDelegate::bell(Terminal&) {}
void TerminalDelegate::selectionChanged(Terminal&) {}
// Answers yes, so without an override OSC 6 and OSC 7 reports pass this check; a host that wants
// to filter them must override it.
bool TerminalDelegate::isProcessTrusted(Terminal&) {
  return true;
}
std::optional<CellPixelSize> TerminalDelegate::cellSizeInPixels(Terminal&) {
  return std::nullopt;
}
void TerminalDelegate::mouseModeChanged(Terminal&) {}
void TerminalDelegate::cursorStyleChanged(Terminal&, CursorStyle) {}
void TerminalDelegate::hostCurrentDirectoryUpdated(Terminal&) {}
void TerminalDelegate::hostCurrentDocumentUpdated(Terminal&) {}
void TerminalDelegate::colorChanged(Terminal&, std::optional<std::int64_t>) {}
// The terminal has stored the colour before it tells the host.
void TerminalDelegate::setForegroundColor(Terminal&, const Color&) {}
void TerminalDelegate::setBackgroundColor(Terminal&, const Color&) {}
void TerminalDelegate::setCursorColor(Terminal&, const std::optional<Color>&) {}
// Both colours travel in one optional, so an override that knows only one of them still has to
// supply the other.
std::optional<TerminalDelegate::Colors> TerminalDelegate::getColors(Terminal&) {
  return std::nullopt;
}
void TerminalDelegate::iTermContent(Terminal&, std::span<const std::uint8_t>) {}
void TerminalDelegate::clipboardCopy(Terminal&, std::vector<std::uint8_t>) {}
std::optional<std::vector<std::uint8_t>> TerminalDelegate::clipboardRead(Terminal&) {
  return std::nullopt;
}
// An override that returns true takes on the duty to reply through send.
bool TerminalDelegate::clipboardReadRequest(Terminal&, const std::string&) {
  return false;
}
// Copies the constant table into a vector the caller owns. An override need not repeat
// fixedDisallowedBytes, because preparePasteInPlace applies that set itself.
std::vector<std::uint8_t> TerminalDelegate::terminalControlBytesForPaste(Terminal&) {
  return {TerminalPasteControls::approximateTerminalControlBytes.begin(),
          TerminalPasteControls::approximateTerminalControlBytes.end()};
}
KittyClipboardCapabilities TerminalDelegate::kittyClipboardCapabilities(Terminal&) {
  return {};
}
bool TerminalDelegate::kittyClipboardSendPasteEvent(Terminal& source,
                                                    std::span<const std::uint8_t> data) {
  // send is pure virtual, so this reaches the host's own implementation. It returns nothing, so
  // the true below means handed over, not delivered.
  send(source, data);
  return true;
}
// On false the completion is dropped without being called, so the caller must finish the request
// itself. An override that returns true has to keep the completion until it calls it.
bool TerminalDelegate::kittyClipboardAvailableMimeTypes(
    Terminal&, KittyClipboardLocation,
    std::function<void(std::optional<std::vector<std::string>>)>) {
  return false;
}
bool TerminalDelegate::kittyClipboardRead(Terminal&, KittyClipboardLocation, const std::string&,
                                          std::function<void(KittyClipboardReadResult)>) {
  return false;
}
// The content is passed by reference, so an override that finishes after returning must copy what
// it needs first.
bool TerminalDelegate::kittyClipboardWrite(Terminal&, KittyClipboardLocation,
                                           const KittyClipboardWriteContent&,
                                           std::function<void(KittyClipboardWriteResult)>) {
  return false;
}
bool TerminalDelegate::kittyClipboardRequestPermission(
    Terminal&, const KittyClipboardPermissionRequest&,
    std::function<void(KittyClipboardPermissionResult)>) {
  return false;
}
void TerminalDelegate::notify(Terminal&, const std::string&, const std::string&) {}
void TerminalDelegate::progressReport(Terminal&, const ProgressReport&) {}
void TerminalDelegate::programStatusChanged(Terminal&, const std::vector<TerminalProgramStatus>&) {}
// The bytes are a mutable reference so that an override can move them out instead of copying; this
// default leaves them as they were.
void TerminalDelegate::createImageFromBitmap(Terminal&, std::vector<std::uint8_t>&, std::int64_t,
                                             std::int64_t) {}
void TerminalDelegate::createImage(Terminal&, const std::vector<std::uint8_t>&, ImageSizeRequest,
                                   ImageSizeRequest, bool) {}

} // namespace vantrel
