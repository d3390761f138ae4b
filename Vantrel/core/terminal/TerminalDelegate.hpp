// The one interface through which a Terminal reports to its host and asks it for what only the
// host knows. Every operation except send has a default, so a host overrides only what it needs.
//
// Threading: every call is made synchronously on the thread that holds the terminal's lock
// (usually the parse thread), while it holds it. An implementation must not take the same
// terminal's lock again (it is not recursive), must not block on the main thread, and hands
// anything slow or user-interface related to its own thread.
#pragma once

#include "Vantrel/core/terminal/TerminalOptions.hpp"
#include "Vantrel/core/terminal/TerminalTypes.hpp"
#include "Vantrel/screen/Color.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

class Terminal;

class TerminalDelegate {
public:
  virtual ~TerminalDelegate() = default;

  // The cursor became visible (DECTCEM set while hidden) or hidden.
  virtual void showCursor(Terminal& source);
  virtual void hideCursor(Terminal& source);
  // Window and icon titles (OSC 0, 1, 2 and the title stack).
  virtual void setTerminalTitle(Terminal& source, const std::string& title);
  virtual void setTerminalIconTitle(Terminal& source, const std::string& title);
  // A window manipulation only the host can carry out; returned bytes are sent as the reply.
  virtual std::optional<std::vector<std::uint8_t>>
  windowCommand(Terminal& source, const WindowManipulationCommand& command);
  // The terminal changed its own column count (DECCOLM).
  virtual void sizeChanged(Terminal& source);
  // Every reply and report to the application. Called with the terminal lock held, also from the
  // clipboard protocol's completion queue: it must only queue the bytes, never block on the child.
  virtual void send(Terminal& source, std::span<const std::uint8_t> data) = 0;
  // The active buffer switched between normal and alternate, and after a full reset.
  virtual void bufferActivated(Terminal& source);
  virtual void synchronizedOutputChanged(Terminal& source, bool active);
  virtual void scheduleSynchronizedOutputTimeout(Terminal& source, std::uint32_t afterMilliseconds);
  virtual void bell(Terminal& source);
  virtual void selectionChanged(Terminal& source);
  // Asked before OSC 6 and OSC 7 accept a reported document or directory.
  virtual bool isProcessTrusted(Terminal& source);
  virtual std::optional<CellPixelSize> cellSizeInPixels(Terminal& source);
  virtual void mouseModeChanged(Terminal& source);
  virtual void cursorStyleChanged(Terminal& source, CursorStyle newStyle);
  virtual void hostCurrentDirectoryUpdated(Terminal& source);
  virtual void hostCurrentDocumentUpdated(Terminal& source);
  // One palette entry changed, or (idx absent) the whole palette.
  virtual void colorChanged(Terminal& source, std::optional<std::int64_t> idx);
  // The terminal stored a new default colour (OSC 10-12, 112 and the host's own settings).
  virtual void setForegroundColor(Terminal& source, const Color& color);
  virtual void setBackgroundColor(Terminal& source, const Color& color);
  virtual void setCursorColor(Terminal& source, const std::optional<Color>& color);
  struct Colors {
    Color foreground;
    Color background;
  };
  // The colours OSC 10 and 11 queries report when the host knows better than the terminal's
  // own; absent (the default) reports the terminal's.
  virtual std::optional<Colors> getColors(Terminal& source);
  virtual void iTermContent(Terminal& source, std::span<const std::uint8_t> content);
  virtual void clipboardCopy(Terminal& source, std::vector<std::uint8_t> content);
  virtual std::optional<std::vector<std::uint8_t>> clipboardRead(Terminal& source);
  // True means the host answers the OSC 52 query by itself (later, through send).
  virtual bool clipboardReadRequest(Terminal& source, const std::string& selection);
  virtual std::vector<std::uint8_t> terminalControlBytesForPaste(Terminal& source);
  virtual KittyClipboardCapabilities kittyClipboardCapabilities(Terminal& source);
  // The default sends the bytes through send and reports success.
  virtual bool kittyClipboardSendPasteEvent(Terminal& source, std::span<const std::uint8_t> data);
  // The asynchronous clipboard operations return true when the completion will be called.
  virtual bool kittyClipboardAvailableMimeTypes(
      Terminal& source, KittyClipboardLocation location,
      std::function<void(std::optional<std::vector<std::string>>)> completion);
  virtual bool kittyClipboardRead(Terminal& source, KittyClipboardLocation location,
                                  const std::string& mimeType,
                                  std::function<void(KittyClipboardReadResult)> completion);
  virtual bool kittyClipboardWrite(Terminal& source, KittyClipboardLocation location,
                                   const KittyClipboardWriteContent& content,
                                   std::function<void(KittyClipboardWriteResult)> completion);
  virtual bool
  kittyClipboardRequestPermission(Terminal& source, const KittyClipboardPermissionRequest& request,
                                  std::function<void(KittyClipboardPermissionResult)> completion);
  virtual void notify(Terminal& source, const std::string& title, const std::string& body);
  virtual void progressReport(Terminal& source, const ProgressReport& report);
  virtual void programStatusChanged(Terminal& source,
                                    const std::vector<TerminalProgramStatus>& records);
  // A decoded sixel image; the host may take the RGBA bytes over.
  virtual void createImageFromBitmap(Terminal& source, std::vector<std::uint8_t>& bytes,
                                     std::int64_t width, std::int64_t height);
  virtual void createImage(Terminal& source, const std::vector<std::uint8_t>& data,
                           ImageSizeRequest width, ImageSizeRequest height,
                           bool preserveAspectRatio);
};

} // namespace vantrel
