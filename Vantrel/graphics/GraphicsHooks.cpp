#include "Vantrel/graphics/GraphicsHooks.hpp"

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/KittyClipboard.hpp"
#include "Vantrel/graphics/KittyGraphics.hpp"
#include "Vantrel/graphics/SixelDcsHandler.hpp"

#include <memory>

namespace vantrel {

namespace {

class KittyGraphicsHooks final : public TerminalGraphicsHooks, public KittyGraphicsHost {
public:
  explicit KittyGraphicsHooks(Terminal& terminal) : _terminal(terminal), _graphics(*this) {}

  KittyGraphics& graphics() { return _graphics; }

  // TerminalGraphicsHooks
  void handleKittyGraphicsApc(Terminal&, std::span<const std::uint8_t> payload) override {
    _graphics.handleKittyGraphicsApc(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  }
  KittyGraphicsRenderSnapshot kittyGraphicsRenderSnapshot(Terminal&) override {
    return _graphics.kittyGraphicsRenderSnapshot();
  }

  // KittyGraphicsHost
  const KittyGraphicsConfiguration& kittyConfiguration() override {
    return _terminal.options().kittyGraphics;
  }
  KittyScreenGeometry screenGeometry() override {
    const Buffer& buffer = _terminal.buffer();
    return {_terminal.isCurrentBufferAlternate(),
            buffer.x(),
            buffer.y(),
            buffer.yBase(),
            buffer.yDisp(),
            _terminal.cols(),
            _terminal.rows(),
            buffer.scrollBottom()};
  }
  std::optional<CellPixelSize> cellSizeInPixels() override {
    std::shared_ptr<TerminalDelegate> delegate = _terminal.delegate();
    if (!delegate) return std::nullopt;
    return delegate->cellSizeInPixels(_terminal);
  }
  bool sendsEightBitControls() override { return _terminal.reports.send8bit; }
  void sendReply(std::string_view bytes) override {
    _terminal.sendResponse(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  void indexCursor() override { _terminal.cmdIndex(); }
  void setCursorColumnAndRestrict(std::int64_t column) override {
    _terminal.buffer().setX(column);
    _terminal.restrictCursor(true);
  }
  void updateFullScreen() override { _terminal.updateFullScreen(); }
  void setHasKittyPlacements(bool value) override { _terminal.setHasKittyPlacements(value); }

  // Sixel images and the clipboard protocol (OSC 5522), created on first need.
  std::unique_ptr<DcsHandler> makeSixelHandler(Terminal&) override {
    return std::make_unique<SixelDcsHandler>(_terminal, SixelDcsHandler::Limits{});
  }
  void handleKittyClipboardOsc(Terminal&, std::span<const std::uint8_t> payload) override {
    clipboard().handleOsc(payload);
  }
  void resetKittyClipboard(Terminal&) override {
    if (_clipboard) _clipboard->reset();
  }
  TerminalPasteResult paste(Terminal&, const TerminalPasteRequest& request,
                            bool allowUnsafe) override {
    return clipboard().paste(request, allowUnsafe);
  }
  void refreshKittyClipboardCapabilities(Terminal&) override { clipboard().refreshCapabilities(); }
  bool kittyPasteEventPossible(Terminal&, KittyClipboardLocation location) override {
    return clipboard().canSendPasteEvent(location);
  }
  void detach(Terminal&) override {
    if (_clipboard) _clipboard->detach();
  }

private:
  KittyClipboardProtocol& clipboard() {
    if (!_clipboard) _clipboard = KittyClipboardProtocol::create(_terminal);
    return *_clipboard;
  }

  Terminal& _terminal;
  KittyGraphics _graphics;
  std::shared_ptr<KittyClipboardProtocol> _clipboard;
};

} // namespace

KittyGraphics& installGraphicsHooks(Terminal& terminal) {
  auto hooks = std::make_unique<KittyGraphicsHooks>(terminal);
  KittyGraphics& graphics = hooks->graphics();
  terminal.setGraphicsHooks(std::move(hooks));
  return graphics;
}

} // namespace vantrel
