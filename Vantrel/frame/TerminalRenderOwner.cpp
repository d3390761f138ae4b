// Feeding, publishing and preparing frames for one terminal view.
#include "Vantrel/frame/TerminalRenderOwner.hpp"

#include "Vantrel/core/sync/Profiling.hpp"
#include "Vantrel/text/TerminalBidi.hpp"

#include <algorithm>
#include <cstdlib>

namespace vantrel {

// Feeds bytes to the attached terminal and turns requests left in a mailbox into prepared frames.
// During a feed the terminal parks its latest watchdog pair in a shared slot, which is emptied
// under the terminal lock and passed on after it is released. A render pass takes a request,
// copies terminal state into the session's snapshot, and leaves that snapshot with the renderer to
// draw. Where both locks are needed, the render-state lock is taken before the terminal lock; the
// reverse order could deadlock.
void ViewTerminal::applySynchronizedOutputWatchdog(bool active, std::uint64_t generation) {
  _pending->with([&](auto& pending) {
    pending = PendingSynchronizedOutputWatchdogUpdate{active, generation};
  });
}

TerminalRenderOwner::TerminalRenderOwner() = default;

TerminalRenderOwner::TerminalRenderOwner(Executor& timerQueue) : _watchdog(timerQueue) {}

TerminalRenderOwner::~TerminalRenderOwner() {
  _watchdog.invalidate();
}

std::shared_ptr<ViewTerminal>
TerminalRenderOwner::makeTerminal(std::weak_ptr<TerminalDelegate> delegate,
                                  TerminalOptions options) const {
  // The new terminal shares this owner's pending slot, which is how feed finds the pairs it
  // records.
  return std::make_shared<ViewTerminal>(_pendingWatchdogUpdate, std::move(delegate),
                                        std::move(options));
}

// Hands out a copy, whose shared pointers keep the terminal and its services alive for the caller
// even if attach replaces the session meanwhile. The session lock is held only for the copying.
std::optional<TerminalRenderOwner::Session> TerminalRenderOwner::session() const {
  std::lock_guard guard(_sessionLock);
  return _session;
}

void TerminalRenderOwner::attach(std::shared_ptr<Terminal> terminal,
                                 std::shared_ptr<SelectionService> selection,
                                 std::shared_ptr<SearchService> search) {
  Session fresh{terminal, std::move(selection), std::move(search),
                std::make_shared<TerminalSnapshot>()};
  std::optional<Session> old;
  {
    std::lock_guard guard(_sessionLock);
    // The old session is moved out and dies when attach returns, so its terminal is not torn down
    // under the session lock.
    old = std::exchange(_session, std::move(fresh));
  }
  // A pair recorded for another terminal means nothing to this one.
  if (!old || old->terminal != terminal) {
    _pendingWatchdogUpdate->with([](auto& pending) { pending.reset(); });
  }
  _watchdog.bind(terminal);
  // A visibility set before any terminal was attached was only stored, so it is applied to the new
  // terminal here.
  const TerminalVisibility visibility = publishedVisibility();
  const FrameTerminalSize size = terminal->terminalLock().with([&] {
    applyVisibility(*terminal, visibility);
    return FrameTerminalSize{terminal->cols(), terminal->rows()};
  });
  // Gives terminalSize a value to fall back on before its first successful lock.
  _lastKnownSize.with([&](auto& last) { last = size; });
}

// Returns whether a synchronized update is open after the bytes, or nothing when no terminal is
// attached.
std::optional<bool> TerminalRenderOwner::feed(std::span<const std::uint8_t> bytes) {
  auto s = session();
  if (!s) return std::nullopt;
  Terminal& terminal = *s->terminal;
  bool active = false;
  double timeout = 1.0;
  std::optional<PendingSynchronizedOutputWatchdogUpdate> update;
  terminal.terminalLock().with([&] {
    if (s->search) s->search->invalidate();
    std::optional<SelectionContentCapture> capture;
    // The selected content is captured before the bytes go in and compared afterwards, so output
    // that leaves it unchanged keeps the selection.
    if (s->selection) capture = captureSelectedContent(*s->selection, terminal);
    terminal.feed(bytes);
    if (capture) clearSelectionIfContentChanged(*s->selection, terminal, *capture);
    active = terminal.synchronizedOutputActive();
    timeout = terminal.synchronizedOutputTimeoutSeconds();
    // Taking the pair also empties the slot. Only the last pair of a feed is left in it: if 5
    // opens and closes and then 6 opens, the watchdog sees just the opening of 6.
    update = _pendingWatchdogUpdate->with([](auto& pending) { return std::exchange(pending, {}); });
  });
  // The watchdog's timer takes the terminal lock; it is touched only after the lock is released.
  if (update) _watchdog.update(update->active, update->generation, timeout);
  return active;
}

std::optional<bool> TerminalRenderOwner::feedText(std::string_view text) {
  return feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void TerminalRenderOwner::applyVisibility(Terminal& terminal, TerminalVisibility visibility) {
  terminal.setTerminalVisibility(visibility);
}

void TerminalRenderOwner::setVisibility(TerminalVisibility visibility) {
  // Stored before the session is read, while attach stores the session before it reads this value.
  // Whichever way the two interleave, the new terminal does not miss the change.
  _publishedVisibility.with([&](auto& value) { value = visibility; });
  if (auto s = session()) {
    s->terminal->terminalLock().with([&] { applyVisibility(*s->terminal, visibility); });
  }
}

TerminalVisibility TerminalRenderOwner::publishedVisibility() const {
  return _publishedVisibility.with([](const auto& value) { return value; });
}

void TerminalRenderOwner::setMaximumBidiParagraphRows(std::int64_t rows) {
  auto s = session();
  if (!s) return;
  Terminal& terminal = *s->terminal;
  terminal.terminalLock().with([&] {
    TerminalOptions options = terminal.options();
    // Anything below 2 becomes 1: 0 and -3 both give 1, while 2 stays 2.
    options.maximumBidiParagraphRows = rows < 2 ? 1 : rows;
    terminal.setOptions(std::move(options));
    terminal.markScreenDirty();
  });
}

void TerminalRenderOwner::setColorScheme(TerminalColorScheme scheme, bool report) {
  auto s = session();
  if (!s) return;
  Terminal& terminal = *s->terminal;
  terminal.terminalLock().with([&] { terminal.updateColorScheme(scheme, report); });
}

void TerminalRenderOwner::sendColorSchemeReport() {
  auto s = session();
  if (!s) return;
  Terminal& terminal = *s->terminal;
  terminal.terminalLock().with([&] { terminal.notifyColorScheme(); });
}

void TerminalRenderOwner::setAnsi256PaletteStrategy(Ansi256PaletteStrategy strategy) {
  auto s = session();
  if (!s) return;
  Terminal& terminal = *s->terminal;
  terminal.terminalLock().with([&] {
    terminal.setAnsi256PaletteStrategy(strategy);
    // The strategy changes how existing cells look without changing the cells, so the rows have to
    // be marked for redrawing here.
    terminal.markScreenDirty();
  });
}

FrameTerminalSize TerminalRenderOwner::terminalSize() {
  auto s = session();
  if (!s) return {};
  TerminalLock& lock = s->terminal->terminalLock();
  // Waits only for the frame patience, then answers with the last size seen, so a long feed cannot
  // stall the caller.
  if (!lock.tryLockFor(frameLockPatience))
    return _lastKnownSize.with([](auto& size) { return size; });
  const FrameTerminalSize size{s->terminal->cols(), s->terminal->rows()};
  lock.unlock();
  _lastKnownSize.with([&](auto& last) { last = size; });
  return size;
}

std::vector<std::pair<std::int64_t, std::string>>
TerminalRenderOwner::screenRowTexts(std::int64_t start, std::int64_t end) {
  auto s = session();
  if (!s) return {};
  return s->terminal->terminalLock().with(
      [&] { return captureScreenRowTexts(*s->terminal, start, end); });
}

TerminalViewStateSnapshot TerminalRenderOwner::contentSnapshot() {
  auto s = session();
  if (!s) return {};
  return s->terminal->terminalLock().with([&] { return captureViewState(*s->terminal); });
}

bool TerminalRenderOwner::changeRenderer(std::shared_ptr<FrameRenderer> renderer,
                                         bool needsExternalDraw) {
  if (auto s = session(); s && s->terminal->terminalLock().isHeldByCurrentThread()) {
    std::abort(); // nothing may take the render-state lock inside the terminal lock
  }
  std::lock_guard guard(_renderStateLock);
  // The old renderer may still have a frame in flight. If it does not finish in time, nothing is
  // changed, the old renderer stays bound and the caller gets false.
  if (_renderState.renderer && !_renderState.renderer->waitForFrameInFlight(rendererWaitTimeout)) {
    return false;
  }
  // Must come before the move on the next line, which leaves the pointer empty.
  _renderState.needsExternalDraw = renderer ? needsExternalDraw : false;
  _renderState.renderer = std::move(renderer);
  return true;
}

bool TerminalRenderOwner::bindRenderer(std::shared_ptr<FrameRenderer> renderer,
                                       bool needsExternalDraw) {
  return changeRenderer(std::move(renderer), needsExternalDraw);
}

bool TerminalRenderOwner::unbindRenderer() {
  return changeRenderer(nullptr, false);
}

void TerminalRenderOwner::discardPreparedFrame() {
  std::lock_guard guard(_renderStateLock);
  if (_renderState.renderer) _renderState.renderer->preparedSnapshot.reset();
}

bool TerminalRenderOwner::rendererHasPreparedFrame() {
  std::lock_guard guard(_renderStateLock);
  return _renderState.renderer && _renderState.renderer->preparedSnapshot.has_value();
}

std::int64_t TerminalRenderOwner::completedRenderCount() {
  std::lock_guard guard(_renderStateLock);
  return _renderState.renderer ? _renderState.renderer->completedRenderCount() : 0;
}

std::optional<MainFrameEffects> TerminalRenderOwner::renderPendingFrame() {
  // Copies the view state but leaves it in the box, so a later pass can run without a new one. The
  // size and the flags are one-shot and are reset in the same step, so a request posted meanwhile
  // is not lost.
  std::optional<FrameRequest> request = _mailbox.with([](auto& box) -> std::optional<FrameRequest> {
    if (!box.latestViewState) return std::nullopt;
    FrameRequest r{*box.latestViewState, box.pendingSize, !box.suppressAccessibility,
                   box.updateScroller, box.wholeScreen};
    box.pendingSize.reset();
    box.suppressAccessibility = false;
    box.updateScroller = false;
    box.wholeScreen = false;
    return r;
  });
  if (!request) return std::nullopt;
  std::optional<PreparedFrame> frame = prepareFrame(*request);
  if (!frame) return std::nullopt;
  if (frame->needsGpuDisplay) {
    std::lock_guard guard(_renderStateLock);
    // Tested again because prepareFrame has released the render-state lock and the renderer may
    // have been unbound since.
    if (_renderState.renderer && _renderState.needsExternalDraw) {
      auto interval = ProfilingInterval::begin(ProfilingEvent::frameDraw, std::nullopt);
      _renderState.renderer->draw();
      interval.end();
    }
  }
  return std::move(frame->mainEffects);
}

namespace {

bool rowBlinks(const TerminalSnapshot::Row& row, std::int64_t cols) {
  const BufferLine& line = *row.line;
  const CellArena& arena = *line.arena();
  auto blinks = [&](PackedCell cell) {
    if (cell.kind() != PackedCell::Kind::scalar && cell.kind() != PackedCell::Kind::cluster)
      return false;
    return (arena.attribute(cell.attributeId()).style.rawValue & CharacterStyle::blink) != 0;
  };
  // A line without cells is judged by the default cell.
  if (line.count() == 0) return blinks(PackedCell());
  // The line may be longer or shorter than the screen is wide, so only the cells present in both
  // are read.
  const std::int64_t n = std::min(cols, line.count());
  for (std::int64_t c = 0; c < n; ++c) {
    if (blinks(line.packedCell(c))) return true;
  }
  return false;
}

} // namespace

std::optional<PreparedFrame> TerminalRenderOwner::prepareFrame(const FrameRequest& request) {
  // Held to the end, past the release of the terminal lock, so that neither the renderer nor the
  // snapshot changes while the frame is built.
  std::lock_guard renderState(_renderStateLock);
  auto s = session();
  if (!s) return std::nullopt;
  const bool rendererBound = _renderState.renderer != nullptr;
  Terminal& terminal = *s->terminal;
  TerminalSnapshot& snapshot = *s->snapshot;
  const FrameViewState& view = request.viewState;
  PreparedFrame frame;

  if (!terminal.terminalLock().tryLockFor(frameLockPatience)) {
    // The request has already been taken out of the mailbox, so it is put back for a later pass.
    returnToMailbox(request);
    return std::nullopt;
  }
  // Marking the first and the last row is enough, as the update range is one span: with 24 rows it
  // becomes 0 to 23.
  if (request.wholeScreen) {
    terminal.markRowDirty(0);
    terminal.markRowDirty(std::max<std::int64_t>(0, terminal.rows() - 1));
  }
  std::optional<FrameTerminalSize> resizedTo;
  // A request for the size the terminal already has skips the resize and only updates the pixel
  // geometry.
  if (request.pendingSize && !(request.pendingSize->cols == terminal.cols() &&
                               request.pendingSize->rows == terminal.rows())) {
    auto interval = ProfilingInterval::begin(ProfilingEvent::frameResize, std::nullopt);
    if (s->selection) terminal.setSelectionActive(*s->selection, false);
    std::optional<CellPixelSize> cellSize;
    // A cell size below one pixel is passed on as no size at all.
    if (view.cellPixelWidth >= 1 && view.cellPixelHeight >= 1) {
      cellSize = CellPixelSize{view.cellPixelWidth, view.cellPixelHeight};
    }
    terminal.resize(request.pendingSize->cols, request.pendingSize->rows, cellSize);
    if (s->search) s->search->invalidate();
    interval.endWithValue("cols=%d", terminal.cols());
    resizedTo = request.pendingSize;
    _lastKnownSize.with([&](auto& last) { last = {terminal.cols(), terminal.rows()}; });
  } else {
    terminal.updatePixelGeometry(view.cellPixelWidth, view.cellPixelHeight);
  }

  Buffer& buffer = terminal.buffer();
  double scrollPosition = 0;
  const std::int64_t lineCount = buffer.lines().count();
  if (!terminal.isCurrentBufferAlternate() && buffer.yDisp() > 0) {
    const std::int64_t span = lineCount - terminal.rows();
    scrollPosition = buffer.yDisp() >= span
                         ? 1.0
                         : static_cast<double>(buffer.yDisp()) / static_cast<double>(span);
  }
  std::optional<ScrollerState> scroller;
  if (request.updateScroller) {
    if (terminal.isCurrentBufferAlternate()) {
      scroller = ScrollerState{false, scrollPosition, 0};
    } else {
      // The visible share of the lines, but at least 0.01: 24 rows of 100,000 lines would
      // otherwise give 0.00024.
      const double knob = lineCount == 0 ? 1.0
                                         : std::max(0.01, static_cast<double>(terminal.rows()) /
                                                              static_cast<double>(lineCount));
      scroller = ScrollerState{buffer.hasScrollback() && terminal.rows() < lineCount,
                               scrollPosition, knob};
    }
  }
  const SnapshotSelectionState selection =
      SnapshotSelectionState::capture(s->selection.get(), terminal);

  const bool synchronized = snapshot.refresh(terminal, view, selection, true);
  // After a resize the frame goes on even while an update is open, so that the main thread learns
  // the new size. The dirty range is then neither read nor cleared and waits for a later pass.
  if (synchronized && !resizedTo) {
    terminal.terminalLock().unlock();
    return std::nullopt; // no frame while a synchronized update is open
  }
  if (!synchronized) {
    const std::optional<Terminal::RowRange> dirty = terminal.updateRange();
    if (!dirty) {
      frame.mainEffects.notifyAccessibility = false;
      // With no dirty rows, a changed appearance still repaints the whole view; otherwise the
      // region is left empty.
      if (snapshot.appearanceChanged) {
        frame.region = view.viewBounds;
        snapshot.cgRegion = view.viewBounds;
        snapshot.rangeChanged.reset();
      } else {
        snapshot.cgRegion.reset();
        std::optional<FrameChangedRange> range;
        if (view.notifyUpdateChanges) {
          const std::int64_t r = buffer.yDisp() + buffer.y();
          range = FrameChangedRange{r, r};
        }
        snapshot.rangeChanged = range;
        frame.mainEffects.rangeChanged = range;
      }
    } else {
      std::int64_t start = dirty->startY;
      std::int64_t end = dirty->endY;
      // Cleared once its bounds are copied, so the next pass sees only newer changes. The terminal
      // lock is still held, so no change slips in between.
      terminal.clearUpdateRange();
      std::optional<FrameChangedRange> reported;
      // Taken before the widening below, so it reports the rows the terminal marked and not the
      // whole paragraphs that get redrawn.
      if (view.notifyUpdateChanges) reported = FrameChangedRange{start, end};
      const std::int64_t rows = terminal.rows();
      if (0 <= start && start <= end && end < rows && lineCount > 0) {
        const std::int64_t first =
            std::max<std::int64_t>(0, std::min(start + buffer.yDisp(), lineCount - 1));
        const std::int64_t last = std::min(end + buffer.yDisp(), lineCount - 1);
        const auto [p0, p1] = TerminalBidi::paragraphAlignedRange(
            first, std::max(first, last), buffer, terminal.options().maximumBidiParagraphRows);
        start = std::max<std::int64_t>(p0 - buffer.yDisp(), 0);
        end = std::min(p1 - buffer.yDisp(), rows - 1);
      }
      FrameRect region = view.viewBounds;
      // Only a view at the bottom gets a partial region; one scrolled back repaints its full
      // bounds.
      if (buffer.yDisp() == buffer.yBase()) {
        // Rows start...end, plus one row below them (or down to the view's lower edge when
        // the last row is dirty).
        const double h = view.cellHeight;
        // For rows 2 to 5 and a cell height of 16, top is 32 and bottom is (5 + 2) * 16 = 112,
        // which takes in row 6 as well.
        const double top = static_cast<double>(start) * h;
        const double bottom =
            end >= rows - 1 ? view.viewFrameHeight
                            : std::min(view.viewFrameHeight, static_cast<double>(end + 2) * h);
        region = FrameRect{0, top, view.viewBounds.width, std::max(0.0, bottom - top)};
      }
      frame.region = region;
      snapshot.cgRegion = region;
      snapshot.rangeChanged = reported;
      frame.mainEffects.rangeChanged = reported;
      frame.mainEffects.notifyAccessibility = request.notifyAccessibility;
    }
  }
  frame.mainEffects.scrollPosition = scrollPosition;
  frame.mainEffects.scroller = scroller;
  frame.mainEffects.selection = selection;
  frame.mainEffects.resizedTo = resizedTo;
  frame.needsGpuDisplay = rendererBound;
  frame.cursor = snapshot.cursor;
  frame.cursorRowCount = snapshot.rowCount;
  // The steps below work from the snapshot, so feeding can go on while bidi and blinking are
  // worked out.
  terminal.terminalLock().unlock();

  snapshot.resolvePendingBidi();
  // Copied a second time because resolving bidi can change the cursor in the snapshot.
  frame.cursor = snapshot.cursor;
  std::vector<std::int64_t> blinkRows;
  for (std::size_t i = 0; i < snapshot.rows.size(); ++i) {
    if (rowBlinks(*snapshot.rows[i], snapshot.cols)) {
      // Adding the snapshot's first row turns the index into a row number: index 3 with first row
      // 100 gives 103.
      blinkRows.push_back(snapshot.firstRow + static_cast<std::int64_t>(i));
    }
  }
  // The mailbox gets its copy first, because the next line moves the vector away.
  _mailbox.with([&](auto& box) { box.blinkRows = blinkRows; });
  frame.mainEffects.blinkRows = std::move(blinkRows);
  if (rendererBound && snapshot.renderContext) {
    // The prepared frame shares ownership of the snapshot, so it stays valid if another terminal
    // is attached before drawing.
    _renderState.renderer->preparedSnapshot =
        FrameRenderer::PreparedSnapshot{s->snapshot, *snapshot.renderContext};
  }
  return frame;
}

// What a frame that could not be prepared took out of the mailbox; anything newer put there
// meanwhile wins.
void TerminalRenderOwner::returnToMailbox(const FrameRequest& request) {
  // The view state needs no return because taking a request leaves it in the box. A flag is only
  // ever switched on here, so one set in the meantime is kept.
  _mailbox.with([&](auto& box) {
    if (!box.pendingSize) box.pendingSize = request.pendingSize;
    if (!request.notifyAccessibility) box.suppressAccessibility = true;
    if (request.updateScroller) box.updateScroller = true;
    if (request.wholeScreen) box.wholeScreen = true;
  });
}

bool TerminalRenderOwner::withSnapshot(const std::function<void(TerminalSnapshot&)>& body) {
  // The body runs under this lock, so no render pass can refresh the snapshot while it is being
  // read or changed.
  std::lock_guard renderState(_renderStateLock);
  auto s = session();
  if (!s) return false;
  body(*s->snapshot);
  return true;
}

bool TerminalRenderOwner::refreshSnapshot(const FrameViewState& viewState) {
  std::lock_guard renderState(_renderStateLock);
  auto s = session();
  if (!_renderState.renderer || !s) return false;
  TerminalSnapshot& snapshot = *s->snapshot;
  // A terminal busy past the frame's patience keeps the snapshot it last published.
  if (s->terminal->terminalLock().tryLockFor(frameLockPatience)) {
    const auto selection = SnapshotSelectionState::capture(s->selection.get(), *s->terminal);
    // Unlike prepareFrame, this neither reads nor clears the dirty range and ignores the result,
    // so the snapshot is handed over even while a synchronized update is open.
    snapshot.refresh(*s->terminal, viewState, selection, false);
    s->terminal->terminalLock().unlock();
  }
  // Without a render context, as when no refresh has yet succeeded, there is nothing to draw from.
  if (!snapshot.renderContext) return false;
  _renderState.renderer->preparedSnapshot =
      FrameRenderer::PreparedSnapshot{s->snapshot, *snapshot.renderContext};
  return true;
}

} // namespace vantrel
