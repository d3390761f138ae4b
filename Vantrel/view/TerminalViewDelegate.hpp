// What a terminal view reports to its host. Every call arrives on the main thread, never
// while the terminal lock is held. The view holds its host weakly.
#pragma once

#include "Vantrel/core/terminal/TerminalTypes.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

class TerminalView;
class TerminalLinkRequest;

class TerminalViewDelegate {
public:
  virtual ~TerminalViewDelegate() = default;

  virtual void sizeChanged(TerminalView& source, std::int64_t newCols, std::int64_t newRows) = 0;
  virtual void setTerminalTitle(TerminalView& source, const std::string& title) = 0;
  virtual void hostCurrentDirectoryUpdate(TerminalView& source,
                                          const std::optional<std::string>& directory) = 0;
  // Bytes for the child: typed input, and the terminal's replies unless sendReply is overridden.
  virtual void send(TerminalView& source, std::span<const std::uint8_t> data) = 0;
  // The same bytes, handed over: a host that queues input keeps the buffer instead of a copy.
  virtual void take(TerminalView& source, std::vector<std::uint8_t> data) { send(source, data); }
  // The terminal's replies to the program; a host may drop them while its child does not read.
  virtual void sendReply(TerminalView& source, std::span<const std::uint8_t> data) {
    send(source, data);
  }
  // 0 at the top of the scrollback, 1 at the live screen.
  virtual void scrolled(TerminalView& source, double position) = 0;
  // A link the user clicked: the default runs the request's check and hands an approved link
  // to the older requirement below, as its absolute string.
  virtual void requestOpenLink(TerminalView& source, const TerminalLinkRequest& request);
  // The default opens the link just approved, else checks it afresh.
  virtual void requestOpenLink(TerminalView& source, const std::string& link,
                               const std::map<std::string, std::string>& params);
  virtual void bell(TerminalView& source);
  virtual void clipboardCopy(TerminalView& source, std::span<const std::uint8_t> content) {
    (void)source, (void)content;
  }
  // An OSC 52 write naming its selection; the default copies through clipboardCopy.
  virtual void clipboardCopyTo(TerminalView& source, std::span<const std::uint8_t> content,
                               const std::string& selection) {
    (void)selection;
    clipboardCopy(source, content);
  }
  virtual std::optional<std::vector<std::uint8_t>> clipboardRead(TerminalView& source) {
    (void)source;
    return std::nullopt;
  }
  virtual KittyClipboardCapabilities kittyClipboardCapabilities(TerminalView& source) {
    (void)source;
    return {};
  }
  // A program's clipboard requests (OSC 5522) the host may answer itself; no answer falls back
  // to the desktop clipboard (reads, lists, writes) or refuses (permission).
  virtual std::optional<std::vector<std::string>>
  kittyClipboardAvailableMimeTypes(TerminalView& source, KittyClipboardLocation location) {
    (void)source, (void)location;
    return std::nullopt;
  }
  virtual std::optional<KittyClipboardReadResult>
  kittyClipboardRead(TerminalView& source, KittyClipboardLocation location,
                     const std::string& mimeType) {
    (void)source, (void)location, (void)mimeType;
    return std::nullopt;
  }
  virtual KittyClipboardWriteResult kittyClipboardWrite(TerminalView& source,
                                                        KittyClipboardLocation location,
                                                        const KittyClipboardWriteContent& content) {
    (void)source, (void)location, (void)content;
    return KittyClipboardWriteResult::unsupported;
  }
  virtual KittyClipboardPermissionResult
  kittyClipboardRequestPermission(TerminalView& source,
                                  const KittyClipboardPermissionRequest& request) {
    (void)source, (void)request;
    return {};
  }
  virtual void iTermContent(TerminalView& source, std::span<const std::uint8_t> content) {
    (void)source, (void)content;
  }
  // First and last changed viewport rows, when the view was asked to report them.
  virtual void rangeChanged(TerminalView& source, std::int64_t startY, std::int64_t endY) = 0;
  virtual void programStatusChanged(TerminalView& source,
                                    const std::vector<TerminalProgramStatus>& records) {
    (void)source, (void)records;
  }
};

} // namespace vantrel
