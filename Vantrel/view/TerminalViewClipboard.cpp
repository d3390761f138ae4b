// Selection commands, copy and paste with the two clipboards, Kitty paste events and the late
// answer to a program's clipboard query. The terminal lock is dropped before any clipboard or
// host call: reading an X11 clipboard runs the event loop.
#include "Vantrel/mainloop/QtExecutor.hpp"
#include "Vantrel/view/Clipboard.hpp"
#include "Vantrel/view/KeyboardInput.hpp"
#include "Vantrel/view/MainHops.hpp"
#include "Vantrel/view/TerminalView.hpp"

#include <QByteArray>
#include <cstdio>

namespace vantrel {

using namespace view;

bool TerminalView::selectionActive() {
  view::countMainHop("selectionActive");
  return _terminal->terminalLock().with([&] { return _selection->active(); });
}

std::string TerminalView::selectedText() {
  return _terminal->terminalLock().with(
      [&] { return _selection->active() ? _selection->getSelectedText() : std::string(); });
}

void TerminalView::selectAll() {
  view::countMainHop("selectAll()");
  _terminal->terminalLock().with([&] { _selection->selectAll(); });
  signalDirty();
  selectionBecomesPrimary();
}

void TerminalView::selectNone() {
  view::countMainHop("selectNone()");
  _terminal->terminalLock().with([&] { _selection->selectNone(); });
  signalDirty();
}

void TerminalView::selectionBecomesPrimary() {
  const std::string text = selectedText();
  if (text.empty() || !_clipboard->available(KittyClipboardLocation::primary)) return;
  _clipboard->setText(KittyClipboardLocation::primary, QString::fromStdString(text));
}

void TerminalView::copy() {
  // Without an active selection there is nothing the user chose to copy.
  if (!selectionActive()) return;
  _clipboard->setText(KittyClipboardLocation::standard, QString::fromStdString(selectedText()));
}

void TerminalView::pasteClipboard(KittyClipboardLocation location) {
  if (kittyPasteEventPossible(location)) return;
  std::vector<std::uint8_t> text = _clipboard->utf8Text(location);
  // A paste ends any composition first.
  if (hasMarkedText()) {
    _markedText.clear();
    _keyboard->setComposing(false);
    updateMarkedTextOverlay();
  }
  pasteText(std::move(text));
}

void TerminalView::pasteText(std::string_view text) {
  pasteText(pasteBytes(text));
}

void TerminalView::pasteText(std::vector<std::uint8_t> text) {
  ensureCaretIsVisible();
  // The bytes move into the request and the terminal filters them where they are: a paste is
  // held once, not once per step.
  TerminalPasteRequest request{std::move(text), std::nullopt};
  TerminalPasteResult result =
      _terminal->terminalLock().with([&] { return _terminal->paste(request, false); });
  // A rejected request still holds its text.
  if (result == TerminalPasteResult::rejected)
    result = _terminal->terminalLock().with([&] { return _terminal->paste(request, true); });
  // Out of the lock, on the road typed keys take, so the paste keeps its place among them.
  if (result == TerminalPasteResult::textSent && request.text)
    deliverInput(std::move(*request.text));
}

void TerminalView::refreshKittyClipboardCapabilities() {
  KittyClipboardCapabilities capabilities;
  withHost(
      [&](TerminalViewDelegate& host) { capabilities = host.kittyClipboardCapabilities(*this); });
  // The primary bits mean nothing where there is no primary selection.
  if (!_clipboard->available(KittyClipboardLocation::primary))
    capabilities.rawValue &= static_cast<std::uint8_t>(
        ~(KittyClipboardCapabilities::primaryRead | KittyClipboardCapabilities::primaryWrite));
  storeKittyClipboardCapabilities(capabilities);
  if (_terminal->terminalLock().isHeldByCurrentThread()) {
    _terminal->refreshKittyClipboardCapabilities();
  } else {
    _terminal->terminalLock().with([&] { _terminal->refreshKittyClipboardCapabilities(); });
  }
}

bool TerminalView::kittyPasteEventPossible(KittyClipboardLocation location) {
  refreshKittyClipboardCapabilities();
  const bool possible =
      _terminal->terminalLock().with([&] { return _terminal->kittyPasteEventPossible(location); });
  if (!possible) return false;
  std::optional<TerminalClipboardSnapshot> snapshot = kittyClipboardSnapshot(location);
  if (!snapshot) return false;
  ensureCaretIsVisible();
  TerminalPasteRequest request{std::nullopt, std::move(snapshot)};
  const TerminalPasteResult result =
      _terminal->terminalLock().with([&] { return _terminal->paste(request, false); });
  return result != TerminalPasteResult::failed;
}

std::optional<TerminalClipboardSnapshot>
TerminalView::kittyClipboardSnapshot(KittyClipboardLocation location) {
  QPointer<TerminalView> self(this);
  std::optional<std::vector<std::string>> hostTypes;
  withHost([&](TerminalViewDelegate& host) {
    hostTypes = host.kittyClipboardAvailableMimeTypes(*this, location);
  });
  TerminalClipboardSnapshot snapshot;
  snapshot.location = location;
  std::shared_ptr<const MimeMapping> mapping;
  if (hostTypes) {
    snapshot.identity = _clipboard->changeCount(location);
    snapshot.mimeTypes = *hostTypes;
  } else {
    // Reading the formats may see the clipboard change: the read counts only when the change
    // count around it agrees, tried three times.
    std::uint64_t before = _clipboard->changeCount(location);
    for (int attempt = 0; attempt < 3 && !mapping; ++attempt) {
      auto read = std::make_shared<MimeMapping>(mimeMapping(_clipboard->formats(location)));
      const std::uint64_t after = _clipboard->changeCount(location);
      if (after == before) mapping = std::move(read);
      before = after;
    }
    if (!mapping) return std::nullopt;
    snapshot.identity = before;
    snapshot.mimeTypes = mapping->mimeTypes;
  }
  const std::uint64_t identity = snapshot.identity;
  auto main = _main;
  snapshot.read = [self, main, location, identity,
                   mapping](const std::string& mimeType,
                            std::function<void(KittyClipboardReadResult)> completion) {
    if (!self) return false;
    main->async([self, location, identity, mapping, mimeType, completion] {
      if (!self) return;
      Clipboard& clipboard = *self->_clipboard;
      if (clipboard.changeCount(location) != identity) {
        completion({KittyClipboardReadResult::Kind::unavailable, {}});
        return;
      }
      if (!mapping) {
        std::optional<KittyClipboardReadResult> answer;
        self->withHost([&](TerminalViewDelegate& host) {
          answer = host.kittyClipboardRead(*self, location, mimeType);
        });
        if (answer) {
          completion(std::move(*answer));
          return;
        }
      }
      const MimeMapping now = mapping ? *mapping : mimeMapping(clipboard.formats(location));
      const auto format = now.format(mimeType);
      auto data = format ? clipboard.data(location, *format) : std::nullopt;
      if (!data) {
        completion({KittyClipboardReadResult::Kind::unavailable, {}});
        return;
      }
      completion({KittyClipboardReadResult::Kind::data, std::move(*data)});
    });
    return true;
  };
  return snapshot;
}

void TerminalView::deliverClipboardReply(std::vector<std::uint8_t> content) {
  const QByteArray encoded = QByteArray(reinterpret_cast<const char*>(content.data()),
                                        static_cast<qsizetype>(content.size()))
                                 .toBase64();
  std::string reply = "\x1b]52;c;";
  reply.append(encoded.constData(), static_cast<std::size_t>(encoded.size()));
  reply += "\x1b\\";
  const std::vector<std::uint8_t> bytes(reply.begin(), reply.end());
  // A reply of the terminal, not typed input: it neither scrolls nor counts as the user's.
  withHost([&](TerminalViewDelegate& host) { host.send(*this, bytes); });
}

} // namespace vantrel
