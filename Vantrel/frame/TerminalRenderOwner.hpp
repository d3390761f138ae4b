// The hand-off between the threads that touch one terminal view: feeding threads run the
// parser under the terminal lock through the owner; the main thread publishes each frame's
// view state into the mailbox, resizes, changes visibility and binds a renderer; the render
// thread prepares frames from the session's snapshot and draws them.
//
// Lock order, outer first: the render-state lock; the session lock (only to take the session
// out); the terminal lock; the pending-watchdog-update lock (a leaf, taken inside the terminal
// lock). The mailbox and published-visibility locks are leaves. The watchdog's lock is taken
// only after the terminal lock was released.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/sync/Executor.hpp"
#include "Vantrel/core/sync/Locked.hpp"
#include "Vantrel/frame/FrameServices.hpp"
#include "Vantrel/frame/FrameViewState.hpp"
#include "Vantrel/frame/SynchronizedOutputWatchdog.hpp"
#include "Vantrel/frame/TerminalSnapshot.hpp"
#include "Vantrel/frame/TerminalViewStateSnapshot.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel {

struct PendingSynchronizedOutputWatchdogUpdate {
  bool active = false;
  std::uint64_t generation = 0;
};

// The pending update box, shared between the owner and the view's terminal.
using PendingWatchdogUpdateBox = Locked<std::optional<PendingSynchronizedOutputWatchdogUpdate>>;

// The view's terminal: its synchronized-output hook only records the pair for the owner,
// because the hook runs under the terminal lock.
class ViewTerminal : public Terminal {
public:
  ViewTerminal(std::shared_ptr<PendingWatchdogUpdateBox> pending,
               std::weak_ptr<TerminalDelegate> delegate = {}, TerminalOptions options = {})
      : Terminal(std::move(delegate), std::move(options)), _pending(std::move(pending)) {}

  void applySynchronizedOutputWatchdog(bool active, std::uint64_t generation) override;

private:
  std::shared_ptr<PendingWatchdogUpdateBox> _pending;
};

struct TerminalRenderMailboxState {
  std::optional<FrameViewState> latestViewState;
  std::optional<FrameTerminalSize> pendingSize;
  bool suppressAccessibility = false;
  std::vector<std::int64_t> blinkRows;
  bool updateScroller = false;
  // The main thread asks for every row to be drawn again (new colours, a font, a highlight)
  // here rather than waiting for the terminal's lock to mark them itself.
  bool wholeScreen = false;
};

struct FrameRequest {
  FrameViewState viewState;
  std::optional<FrameTerminalSize> pendingSize;
  bool notifyAccessibility = true;
  bool updateScroller = false;
  bool wholeScreen = false;
};

struct MainFrameEffects {
  std::optional<FrameChangedRange> rangeChanged;
  bool notifyAccessibility = false;
  double scrollPosition = 0;
  std::vector<std::int64_t> blinkRows;
  std::optional<FrameTerminalSize> resizedTo;
  std::optional<ScrollerState> scroller;
  SnapshotSelectionState selection;
};

struct PreparedFrame {
  MainFrameEffects mainEffects;
  std::optional<FrameRect> region; // y-down view coordinates
  bool needsGpuDisplay = false;
  std::optional<SnapshotCursor> cursor;
  std::int64_t cursorRowCount = 0;
};

class TerminalRenderOwner {
public:
  static constexpr std::chrono::seconds rendererWaitTimeout{5};
  // How long a frame waits for its turn at the terminal lock. A parse batch ends well within
  // it; a terminal busy longer (one sequence of millions of fields, say) keeps its last frame
  // on screen and is tried again on the tick after its feed ends.
  static constexpr std::chrono::milliseconds frameLockPatience{4};

  // The watchdog's timers run on the process's timer queue, or on the given executor.
  TerminalRenderOwner();
  explicit TerminalRenderOwner(Executor& timerQueue);
  ~TerminalRenderOwner();
  TerminalRenderOwner(const TerminalRenderOwner&) = delete;
  TerminalRenderOwner& operator=(const TerminalRenderOwner&) = delete;

  // The box a ViewTerminal records into.
  const std::shared_ptr<PendingWatchdogUpdateBox>& pendingWatchdogUpdate() const {
    return _pendingWatchdogUpdate;
  }
  // Makes a terminal whose watchdog hook records into this owner.
  std::shared_ptr<ViewTerminal> makeTerminal(std::weak_ptr<TerminalDelegate> delegate,
                                             TerminalOptions options) const;

  // Main thread. Installs a new session with an empty snapshot.
  void attach(std::shared_ptr<Terminal> terminal, std::shared_ptr<SelectionService> selection,
              std::shared_ptr<SearchService> search);

  // Feeding threads. Synchronized output active afterwards; nothing without a session. The
  // caller signals dirty on the view's frame signal.
  std::optional<bool> feed(std::span<const std::uint8_t> bytes);
  std::optional<bool> feedText(std::string_view text);

  // The render thread's pass: prepares from the latest published view state and draws.
  std::optional<MainFrameEffects> renderPendingFrame();
  // None when there is nothing new to show: no session, a synchronized update is open, or the
  // terminal stayed busy past frameLockPatience (the request's size, scroller and
  // accessibility asks then wait in the mailbox for the next frame).
  std::optional<PreparedFrame> prepareFrame(const FrameRequest& request);
  // Main thread: refreshes the snapshot outside a frame for the bound renderer.
  bool refreshSnapshot(const FrameViewState& viewState);
  // Main thread, the CPU drawing path: runs the body on the session's snapshot while holding
  // the render-state lock, so no frame is prepared meanwhile. False without a session.
  bool withSnapshot(const std::function<void(TerminalSnapshot&)>& body);

  // Main thread. False when the old renderer's frame is still in flight after the timeout.
  bool bindRenderer(std::shared_ptr<FrameRenderer> renderer, bool needsExternalDraw);
  bool unbindRenderer();
  void discardPreparedFrame();
  bool rendererHasPreparedFrame();
  std::int64_t completedRenderCount();

  void setVisibility(TerminalVisibility visibility);
  TerminalVisibility publishedVisibility() const;
  void setMaximumBidiParagraphRows(std::int64_t rows);
  // Under the terminal lock; the report goes out only when asked and the program enabled it.
  void setColorScheme(TerminalColorScheme scheme, bool report);
  void sendColorSchemeReport();
  // Rebuilds the palette when the strategy changes; marks every screen row for refresh.
  void setAnsi256PaletteStrategy(Ansi256PaletteStrategy strategy);
  // The terminal's grid; while it stays busy past frameLockPatience, the size last read.
  FrameTerminalSize terminalSize();
  // Main thread, under the terminal lock: the text of screen rows start ..< end clamped to the
  // screen, and the view's state; empty without a session.
  std::vector<std::pair<std::int64_t, std::string>> screenRowTexts(std::int64_t start,
                                                                   std::int64_t end);
  TerminalViewStateSnapshot contentSnapshot();

  // The view writes these fields directly, then signals dirty.
  Locked<TerminalRenderMailboxState>& mailbox() { return _mailbox; }
  SynchronizedOutputWatchdog& synchronizedOutputWatchdog() { return _watchdog; }

private:
  struct Session {
    std::shared_ptr<Terminal> terminal;
    std::shared_ptr<SelectionService> selection;
    std::shared_ptr<SearchService> search;
    std::shared_ptr<TerminalSnapshot> snapshot;
  };
  struct RenderState {
    std::shared_ptr<FrameRenderer> renderer;
    bool needsExternalDraw = false;
  };

  std::optional<Session> session() const;
  bool changeRenderer(std::shared_ptr<FrameRenderer> renderer, bool needsExternalDraw);
  void applyVisibility(Terminal& terminal, TerminalVisibility visibility);
  void returnToMailbox(const FrameRequest& request);

  Locked<TerminalRenderMailboxState> _mailbox;
  SynchronizedOutputWatchdog _watchdog;
  mutable std::mutex _sessionLock;
  std::optional<Session> _session;
  Locked<TerminalVisibility> _publishedVisibility{TerminalVisibility::potentiallyVisible};
  Locked<FrameTerminalSize> _lastKnownSize{FrameTerminalSize{}};
  std::mutex _renderStateLock;
  RenderState _renderState;
  std::shared_ptr<PendingWatchdogUpdateBox> _pendingWatchdogUpdate =
      std::make_shared<PendingWatchdogUpdateBox>();
};

} // namespace vantrel
