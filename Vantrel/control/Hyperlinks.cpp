// OSC 6 (current document), OSC 7 (current directory) and OSC 8 (hyperlinks), and the payload
// codes behind hyperlinks: an open link is resolved to a code once, on the first printed run,
// through the per-terminal cache in front of the shared registry; codes nobody prints any more
// are collected when the terminal holds many.
#include "Vantrel/control/OscText.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace vantrel {

namespace {

using control::rawText;

// How many links may fail to get a code before another collection is tried. Without the pause, a
// full registry would cost a walk over both buffers for each new link.
constexpr std::int64_t linksBetweenCollectRetries = 256;

// ASCII as it is, otherwise strict UTF-8; none when malformed.
std::optional<std::string> decodedText(std::span<const std::uint8_t> payload) {
  const std::string_view raw = rawText(payload);
  if (UnicodeUtil::isAscii(raw) || UnicodeUtil::isValidUtf8(raw)) return std::string(raw);
  return std::nullopt;
}

} // namespace

// ----- OSC 6 and OSC 7 ----------------------------------------------------------------------

void TerminalControlFunctions::setCurrentDirectory(Payload payload) {
  // Locking the weak pointer keeps the delegate alive until the update call at the end has
  // returned.
  const std::shared_ptr<TerminalDelegate> delegate = _terminal._delegate.lock();
  if (!delegate || !delegate->isProcessTrusted(_terminal)) return;
  std::optional<std::string> text = decodedText(payload);
  if (!text) return;
  // The new value is stored before the delegate is told, so the delegate can read it during the
  // callback. Malformed text has returned earlier and leaves the old value in place.
  _core.titles.hostCurrentDirectory = std::move(*text);
  delegate->hostCurrentDirectoryUpdated(_terminal);
}

void TerminalControlFunctions::setCurrentDocument(Payload payload) {
  const std::shared_ptr<TerminalDelegate> delegate = _terminal._delegate.lock();
  if (!delegate || !delegate->isProcessTrusted(_terminal)) return;
  std::optional<std::string> text = decodedText(payload);
  if (!text) return;
  _core.titles.hostCurrentDocument = std::move(*text);
  delegate->hostCurrentDocumentUpdated(_terminal);
}

// ----- OSC 8 --------------------------------------------------------------------------------

void TerminalControlFunctions::hyperlink(Payload payload) {
  // A lone ";" has neither parameters nor a target, which is how OSC 8 closes a link.
  if (!_core.options().enableOsc8Hyperlinks || (payload.size() == 1 && payload[0] == ';')) {
    _terminal.setHasActiveHyperlink(false);
    return;
  }
  // Malformed UTF-8 opens a link with empty text rather than leaving the previous one open.
  _terminal._activeHyperlink.state =
      ActiveHyperlink::Pending{decodedText(payload).value_or(std::string())};
  _terminal.setHasActiveHyperlink(true);
}

// Takes what follows the first semicolon, so later ones stay part of the target: "id=a;x;y" gives
// "x;y". A payload without a semicolon gives no value.
std::optional<std::string> Terminal::parseHyperlinkPayload(std::string_view payload) {
  const std::size_t separator = payload.find(';');
  if (separator == std::string_view::npos) return std::nullopt;
  return std::string(payload.substr(separator + 1));
}

// Moves the open link from Pending to Resolved or Unavailable and returns its code, with 0 meaning
// no link. Both end states are remembered, so later runs under the same link skip the cache and
// the registry.
std::uint16_t Terminal::resolveActiveHyperlink() {
  if (!_hasActiveHyperlink) return 0;
  if (const auto* resolved = std::get_if<ActiveHyperlink::Resolved>(&_activeHyperlink.state))
    return resolved->code;
  const auto* pending = std::get_if<ActiveHyperlink::Pending>(&_activeHyperlink.state);
  if (!pending) return 0;
  const std::string text = pending->text;

  std::optional<std::uint16_t> code = payloads.cachedLinkCode(text);
  if (!code) {
    // Collecting comes before storing because this link is still Pending, and
    // garbageCollectPayload counts only cells and a Resolved link as users.
    if (payloads.count >= payloads.collectAtCount) garbageCollectPayload();
    code = payloads.registry().storeString(text);
    if (!code) {
      // Only failed stores count down. After a fruitless collection sets 256, the next 256 failing
      // links give up at once and the one after them collects again.
      if (payloads.linksUntilCollectRetry > 0) {
        --payloads.linksUntilCollectRetry;
      } else {
        garbageCollectPayload();
        code = payloads.registry().storeString(text);
        if (!code) payloads.linksUntilCollectRetry = linksBetweenCollectRetries;
      }
      if (!code) {
        _activeHyperlink.state = ActiveHyperlink::Unavailable{};
        return 0;
      }
    }
    payloads.markHeld(*code);
    payloads.cacheLink(text, *code);
  }
  _activeHyperlink.state = ActiveHyperlink::Resolved{*code};
  return *code;
}

// A failed store isn't retried after a collection here. The code counts as used only once a cell
// carries it, so the caller has to place it before the next collection.
std::optional<TinyAtom> Terminal::makePayload(std::any value) {
  const std::optional<std::uint16_t> code = payloads.registry().store(std::move(value));
  if (!code) return std::nullopt;
  payloads.markHeld(*code);
  return TinyAtom{*code};
}

// ----- Collection ---------------------------------------------------------------------------

void Terminal::garbageCollectPayload() {
  if (payloads.count == 0) return;
  PayloadCodeSet inUse;
  if (std::optional<ActiveHyperlink> open = activeHyperlink())
    if (const auto* resolved = std::get_if<ActiveHyperlink::Resolved>(&open->state))
      inUse.insert(resolved->code);
  // Both buffers are scanned, whichever is showing, since cells in the other one may still refer
  // to a code. Atom 0 means the cell has no payload.
  for (const Buffer* buffer : {&_core.normalBuffer(), &_core.altBuffer()}) {
    const CircularBufferLineList& lines = buffer->lines();
    for (std::int64_t index = 0; index < lines.count(); ++index) {
      const BufferLine* line = lines.peek(index);
      if (!line) continue;
      for (const PackedCell cell : line->cells())
        if (const std::uint16_t atom = cell.atom(); atom != 0) inUse.insert(atom);
    }
  }
  const std::vector<std::uint16_t> released = payloads.releaseUnreferencedCodes(inUse);
  if (!released.empty()) payloads.registry().release(released);
  // The next collection waits until the count has doubled, so its cost is spread over many new
  // codes: with 300 survivors it comes at 600, or at the minimum if that is higher.
  payloads.collectAtCount = std::max(PayloadState::minimumCollectAtCount, 2 * payloads.count);
}

} // namespace vantrel
