/*
 * Joins a terminal to its Kitty graphics state, its sixel decoder and its clipboard protocol
 * through one object that faces both ways: the terminal calls it as its hooks, and the graphics
 * state calls back through it as its host. Calls from the terminal are forwarded, and those that
 * act on one screen's placements select that screen first. Calls from the graphics state become
 * buffer reads, cursor moves, dirty marks, replies and timers. Timer work reaches the object
 * through a mutex-guarded token that detaching clears, so a late timer finds nothing to act on.
 */
#include "Vantrel/graphics/GraphicsHooks.hpp"

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/sync/SerialQueue.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/KittyClipboard.hpp"
#include "Vantrel/graphics/KittyGraphics.hpp"
#include "Vantrel/graphics/SixelDcsHandler.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace vantrel {

namespace {

class KittyGraphicsHooks final : public TerminalGraphicsHooks, public KittyGraphicsHost {
public:
  // `_graphics` receives `*this` before `_timerToken` and `_clipboard` are constructed, so its
  // constructor must not call back into host methods that use them, such as
  // `armKittyAnimationTimer`.
  explicit KittyGraphicsHooks(Terminal& terminal)
      : _terminal(terminal), _graphics(*this), _timerToken(std::make_shared<TimerToken>()) {
    _timerToken->hooks = this;
  }

  KittyGraphics& graphics() { return _graphics; }

  // TerminalGraphicsHooks
  void handleKittyGraphicsApc(Terminal&, std::span<const std::uint8_t> payload) override {
    // The bytes are viewed as text without a copy, so the view is valid only as long as the
    // caller's payload.
    _graphics.handleKittyGraphicsApc(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  }
  KittyGraphicsRenderSnapshot kittyGraphicsRenderSnapshot(Terminal&) override {
    return _graphics.kittyGraphicsRenderSnapshot();
  }
  // Each buffer switch and reset passes the alternate store.
  void removeKittyPlacementsForBuffer(Terminal&, bool alternate) override {
    _graphics.selectKittyScreen(true);
    _graphics.removeKittyPlacementsForBuffer(alternate);
  }
  void deleteUnplacedKittyImages(Terminal&) override { _graphics.deleteUnplacedKittyImages(); }
  // The column-mode change: the displayed screen.
  void removeKittyPlacementsInRows(Terminal&, std::int64_t first, std::int64_t last) override {
    _graphics.selectKittyScreen(_terminal.isCurrentBufferAlternate());
    _graphics.removeKittyPlacementsInRows(first, last);
  }
  void removeOrphanedKittyPlacements(Terminal&) override {
    _graphics.removeOrphanedKittyPlacements();
  }
  void scrollKittyPlacements(Terminal&, std::int64_t top, std::int64_t bottom, std::int64_t left,
                             std::int64_t right, std::int64_t delta) override {
    // The graphics state remembers its selected screen between calls, and it may still be the
    // other one. Selecting first makes the rows refer to the screen on display.
    _graphics.selectKittyScreen(_terminal.isCurrentBufferAlternate());
    _graphics.scrollKittyPlacements(top, bottom, left, right, delta);
  }
  void shiftKittyPlacementsUp(Terminal&) override {
    _graphics.selectKittyScreen(_terminal.isCurrentBufferAlternate());
    _graphics.shiftKittyPlacementsUp();
  }
  void resetKittyGraphics(Terminal&) override { _graphics.resetKittyGraphics(); }
  void scheduleKittyAnimationTimer(Terminal&) override { _graphics.scheduleKittyAnimationTimer(); }
  void detach(Terminal&) override {
    {
      // Waits for a timer callback that already holds the mutex. Callbacks that come later see the
      // null pointer and return.
      std::lock_guard guard(_timerToken->mutex);
      _timerToken->hooks = nullptr;
    }
    if (_clipboard) _clipboard->detach();
  }

  // KittyGraphicsHost
  const KittyGraphicsConfiguration& kittyConfiguration() override {
    return _terminal.options().kittyGraphics;
  }
  KittyScreenGeometry screenGeometry() override {
    const Buffer& buffer = _terminal.buffer();
    // Filled by position, so this order must match the order of the fields in
    // `KittyScreenGeometry`.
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
    // Without a delegate nobody knows the cell size, and the graphics state has to cope with its
    // absence.
    if (!delegate) return std::nullopt;
    return delegate->cellSizeInPixels(_terminal);
  }
  bool sendsEightBitControls() override { return _terminal.sendsEightBitControls(); }
  void sendReply(std::string_view bytes) override {
    _terminal.sendResponse(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  void indexCursor() override { _terminal.index(); }
  void setCursorColumnAndRestrict(std::int64_t column) override {
    // The column is set before `restrictCursor` runs, so that the restriction applies to the new
    // position and not to the old one.
    _terminal.buffer().setX(column);
    _terminal.restrictCursor();
  }
  void updateFullScreen() override { _terminal.markScreenDirty(); }
  void setHasKittyPlacements(bool value) override { _terminal.setHasKittyPlacements(value); }
  void updateScrollRegion() override {
    // Marks the two margin rows of the scroll region; the rows between them get no mark here.
    _terminal.markRowDirty(_terminal.buffer().scrollTop());
    _terminal.markRowDirty(_terminal.buffer().scrollBottom());
  }
  // Reads the clock of the timer queue itself, so deadlines and delays share one time base, also
  // when a test supplies the queue.
  std::uint64_t monotonicNanoseconds() override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timers().now().time_since_epoch())
            .count());
  }
  // The work item holds the token weakly, never the terminal: a closed terminal ends the chain.
  void armKittyAnimationTimer(std::uint64_t serial, std::uint64_t deadline) override {
    const std::uint64_t now = monotonicNanoseconds();
    // Both values are unsigned, so a deadline already past would wrap to a huge delay. With a
    // deadline of 500 and a time of 700 the delay is 0, and the timer fires at once.
    const auto delay = std::chrono::nanoseconds(deadline > now ? deadline - now : 0);
    std::weak_ptr<TimerToken> weakToken = _timerToken;
    timers().asyncAfter(delay, [weakToken, serial] {
      std::shared_ptr<TimerToken> token = weakToken.lock();
      if (!token) return;
      // The token's mutex keeps the terminal alive until the work is done; detaching clears
      // the pointer under the same mutex.
      std::lock_guard guard(token->mutex);
      KittyGraphicsHooks* hooks = token->hooks;
      if (!hooks) return;
      // The lock order is token mutex first, then terminal lock. The serial is checked under the
      // terminal lock, in `fireKittyAnimationTimer`.
      hooks->_terminal.terminalLock().with(
          [&] { hooks->_graphics.fireKittyAnimationTimer(serial); });
    });
  }

  // Sixel images and the clipboard protocol (OSC 5522), created on first need.
  std::unique_ptr<DcsHandler> makeSixelHandler(Terminal&) override {
    return std::make_unique<SixelDcsHandler>(_terminal, SixelDcsHandler::Limits{});
  }
  void handleKittyClipboardOsc(Terminal&, std::span<const std::uint8_t> payload) override {
    clipboard().handleOsc(payload);
  }
  void resetKittyClipboard(Terminal&) override {
    // A protocol object that was never created has nothing to reset, so none is created for it.
    if (_clipboard) _clipboard->reset();
  }
  TerminalPasteResult paste(Terminal&, TerminalPasteRequest& request, bool allowUnsafe) override {
    return clipboard().paste(request, allowUnsafe);
  }
  void refreshKittyClipboardCapabilities(Terminal&) override { clipboard().refreshCapabilities(); }
  bool kittyPasteEventPossible(Terminal&, KittyClipboardLocation location) override {
    return clipboard().canSendPasteEvent(location);
  }

private:
  // Creates the protocol object on first use, which also asks the delegate for its current
  // capabilities.
  KittyClipboardProtocol& clipboard() {
    if (!_clipboard) _clipboard = KittyClipboardProtocol::create(_terminal);
    return *_clipboard;
  }
  // The hooks own the token and timers hold it weakly, so pending timers do not prolong its life.
  struct TimerToken {
    std::mutex mutex;
    KittyGraphicsHooks* hooks = nullptr;
  };
  // The engine's shared timer queue, or the one the terminal's tests give its timers.
  Executor& timers() {
    return _terminal.watchdogTimers() ? *_terminal.watchdogTimers() : sharedTimerQueue();
  }

  Terminal& _terminal;
  KittyGraphics _graphics;
  std::shared_ptr<TimerToken> _timerToken;
  // Shared, because the protocol's teardown queues work that keeps the object alive after the
  // hooks are gone. Null until the first clipboard call that needs it.
  std::shared_ptr<KittyClipboardProtocol> _clipboard;
};

} // namespace

KittyGraphics& installGraphicsHooks(Terminal& terminal) {
  auto hooks = std::make_unique<KittyGraphicsHooks>(terminal);
  // Taken before the move. Moving the `unique_ptr` hands over ownership but leaves the object
  // where it is, so the reference stays valid.
  KittyGraphics& graphics = hooks->graphics();
  terminal.setGraphicsHooks(std::move(hooks));
  return graphics;
}

} // namespace vantrel
