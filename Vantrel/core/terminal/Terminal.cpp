// Terminal: creation, set-up and full reset, buffers, colours, selections, host reports,
// feeding, dirty ranges, synchronized output and resize.
#include "Vantrel/core/terminal/Terminal.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "Vantrel/core/terminal/TerminalBufferOps.hpp"

namespace vantrel {

namespace {

// Marks an empty dirty range: with a start of this value and an end of -1, the first min/max merge
// takes over the merged row, so rows 4 to 6 merged into an empty range give exactly 4 to 6.
constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// Negative settings become 0, so the normal buffer is built with a concrete limit, whereas the
// alternate buffer is given no scrollback value at all.
std::optional<std::int64_t> scrollbackOf(const TerminalOptions& options) {
  return std::max<std::int64_t>(options.scrollback, 0);
}

// Selections register from the main thread outside the lock and from code that already holds
// it; the lock is not recursive, so it is taken only when needed.
template <typename Body>
void underLockUnlessHeld(TerminalLock& lock, Body&& body) {
  if (lock.isHeldByCurrentThread()) {
    body();
  } else {
    lock.with(std::forward<Body>(body));
  }
}

}  // namespace

// Members are initialized in declaration order, not in the order written here. defaultCursorStyle
// is declared before _options, so it reads the argument before the move; the body must use
// _options, because the argument has been moved from.
Terminal::Terminal(std::weak_ptr<TerminalDelegate> delegate, TerminalOptions options)
    : defaultCursorStyle(options.cursorStyle),
      _options(std::move(options)),
      _delegate(std::move(delegate)),
      _cellArena(CellArena::make(0xFFFF, 0xFFFF)),
      _watchdogToken(std::make_shared<WatchdogToken>()),
      _foregroundColor(0x8A3D, 0x8A3D, 0x8A3D),
      _backgroundColor(0, 0, 0),
      _oscEventDispatcher(std::make_unique<TerminalOscEventDispatcher>()),
      _graphics(std::make_unique<TerminalGraphicsHooks>()) {
  // The timeout callback reaches the terminal through this pointer, which the destructor clears.
  _watchdogToken->terminal = this;
  _installedColors = Color::defaultInstalledColors();
  _defaultAnsiColors =
      Color::makePalette(_options.ansi256PaletteStrategy, _installedColors, _backgroundColor, _foregroundColor);
  _ansiColors = _defaultAnsiColors;
  _currentBidiState = _options.initialBidiState;
  bidiArrowKeySwap = _options.initialBidiArrowKeySwap;
  _parser = std::make_unique<EscapeSequenceParser>(_options.maximumOscBytes);

  // Both buffers start at the default 80 by 25 grid. The size asked for in the options is applied
  // by setup(false) below, which resizes them. They share one arena, so identifiers mean the same
  // in either buffer.
  _normalBuffer = std::make_unique<Buffer>(_cols, _rows, tabStopWidth, scrollbackOf(_options),
                                           _options.initialBidiState, _cellArena);
  _normalBuffer->fillViewportRows();
  _altBuffer = std::make_unique<Buffer>(_cols, _rows, tabStopWidth, std::nullopt, _options.initialBidiState, _cellArena);
  _buffer = _normalBuffer.get();
  // Ids of renditions and clusters no cell, cursor or erase cell uses any more are reclaimed
  // when the arena's tables fill up.
  _cellArena->setLiveIdentifierMarker([this](CellArena::LiveIdentifiers& live) {
    _normalBuffer->markLiveCellIdentifiers(live);
    _altBuffer->markLiveCellIdentifiers(live);
    live.markAttribute(curStyleID);
    live.markCell(currentEraseBlankCell);
    live.markCell(currentEraseSpaceCell);
  });
  send8bit = false;
  // The back pointer must be set before setup runs, because setup already resizes and configures
  // both buffers.
  for (Buffer* b : {_normalBuffer.get(), _altBuffer.get()}) {
    b->terminal = this;
    b->setupTabStops(-1, tabStopWidth);
  }
  setup(false);
  // Takes the finished screen as the baseline, so line changes made during construction are not
  // counted as edits by the tracker.
  lineChanges.capture(*_buffer, _rows);
}

// Cuts the ties that lead back to this object before its members go. The arena is shared and can
// outlive the terminal, so the marker that captured this has to be removed. The caller must not
// hold the terminal lock: a timeout in progress holds the token's mutex while it waits for that
// lock, and this destructor waits for the mutex.
Terminal::~Terminal() {
  _cellArena->setLiveIdentifierMarker(nullptr);
  {
    std::lock_guard guard(_watchdogToken->mutex);
    _watchdogToken->terminal = nullptr;
  }
  if (_synchronizedOutputTimeoutItem) _synchronizedOutputTimeoutItem->cancel();
  _graphics->detach(*this);
}

// A null argument installs the base hooks instead of leaving the pointer empty, which is why the
// other methods call through _graphics without a check.
void Terminal::setGraphicsHooks(std::unique_ptr<TerminalGraphicsHooks> hooks) {
  _graphics = hooks ? std::move(hooks) : std::make_unique<TerminalGraphicsHooks>();
}

// Runs the call synchronously on the current thread, with whatever lock the caller holds still
// held. The local shared pointer keeps the delegate alive until the call returns.
void Terminal::callDelegate(const std::function<void(TerminalDelegate&)>& call) {
  if (std::shared_ptr<TerminalDelegate> delegate = _delegate.lock()) call(*delegate);
}

// ----- Set-up -------------------------------------------------------------------------------

void Terminal::setup(bool isReset) {
  // The size comes from the options, not from the current grid, with a floor of 2 columns and 1
  // row: a request for 1 by 0 gives 2 by 1.
  _cols = _options.cols >= 3 ? _options.cols : 2;
  _rows = _options.rows >= 2 ? _options.rows : 1;

  if (isReset) {
    clearProgramStatuses();
    resetNormalBuffer();
    // This returns at once when the normal buffer is already active, and it is told not to clear
    // the alternate buffer. The graphics clean-up and the clear are therefore spelled out below,
    // so that they happen whichever buffer was showing.
    activateNormalBuffer(false);
    _graphics->removeKittyPlacementsForBuffer(*this, true);
    _graphics->deleteUnplacedKittyImages(*this);
    _altBuffer->clear();
    resetSemanticPromptState(true);
  } else {
    TerminalBufferOps::resize(*this, _normalBuffer, _cols, _rows);
    TerminalBufferOps::resize(*this, _altBuffer, _cols, _rows);
    // The active pointer is taken again from its owner after the resizes, so it does not depend on
    // a buffer object surviving them.
    if (isCurrentBufferAlternate())
      _buffer = _altBuffer.get();
    else
      _buffer = _normalBuffer.get();
  }

  cursorHidden = false;
  applicationKeypad = false;
  applicationCursor = false;
  keyboardActionMode = false;
  sendReceiveMode = true;
  backarrowKeyMode = false;
  // The repaint and the colour notification are sent only when reverse video was on, so an
  // ordinary set-up does not trigger them.
  if (reverseColors) {
    reverseColors = false;
    updateFullScreen();
    callDelegate([&](TerminalDelegate& d) { d.colorChanged(*this, std::nullopt); });
  }
  originMode = false;
  marginMode = false;
  setInsertMode(false);
  characterProtectionMode = CharacterProtectionMode::off;
  setCharacterProtection(false);
  wraparound = true;
  for (Buffer* b : {_normalBuffer.get(), _altBuffer.get()}) {
    b->marginMode = false;
    b->wraparound = true;
  }
  // Modes 2004, 2026, 2031, 2033, 2048 and 5522 reset through the mode handler, in this order.
  applyDECPrivateMode(2004, false);
  alternateScrollMode = true;
  for (std::int64_t mode : {2026, 2031, 2033, 2048, 5522}) applyDECPrivateMode(mode, false);
  reportedOnly = {};
  // Saved modes and clipboard protocol state are dropped on a full reset but not during
  // construction.
  if (isReset) {
    savedPrivateModes.clear();
    _graphics->resetKittyClipboard(*this);
  }
  keyboardModeNormal = KeyboardModeState{};
  keyboardModeAlt = KeyboardModeState{};
  gCharsets = {};
  charset = gCharsets[0];
  gcharset = 0;
  gLevel = 0;

  if (!(curAttr == Attribute{})) {
    const bool hadBackground = !(curAttr.bg == Attribute::Color::defaultColor());
    // The style identifier has to be renewed before the erase cells are built, because they embed
    // it. If the arena cannot supply one, identifier 0 is used.
    curStyleID = _cellArena->internAttribute(Attribute{}).value_or(0);
    curAttr = Attribute{};
    // Erase cells depend on the background of the rendition, so they are rebuilt only if a
    // non-default background was set. A change from bold to plain, for example, leaves them as
    // they are.
    if (hadBackground) {
      currentEraseAttribute = Attribute{};
      currentEraseBlankCell = PackedCell::make(PackedCell::Kind::scalar, 0, curStyleID, 0, false, 0, 0);
      currentEraseSpaceCell = PackedCell::make(PackedCell::Kind::scalar, 0x20, curStyleID, 0, false, 0, 0);
    }
  }

  mouseMode = MouseMode::off;
  callDelegate([&](TerminalDelegate& d) { d.mouseModeChanged(*this); });
  mouseShiftCapture = false;
  // Opens the scroll region and margins of the active buffer to the whole grid with inclusive
  // bounds: 80 by 25 gives rows 0 to 24 and columns 0 to 79.
  _buffer->setScrollTop(0);
  _buffer->setScrollBottom(_rows - 1);
  _buffer->setMarginLeft(0);
  _buffer->setMarginRight(_cols - 1);
  send8bit = false;
  conformance = TerminalConformance::vt500;
  allow80To132 = false;
  noClearOnColumnChange = false;
  xtermTitleSetUtf = xtermTitleSetHex = xtermTitleQueryUtf = xtermTitleQueryHex = false;
  _hasActiveHyperlink = false;
  cursorBlink = false;
  hostCurrentDirectory.reset();
  lineFeedMode = _options.convertEol;
}

// Swaps in a newly built normal buffer of the current size, which drops its text and history.
// Pointers and references to the old buffer or its lines are invalid afterwards.
void Terminal::resetNormalBuffer() {
  auto fresh = std::make_unique<Buffer>(_cols, _rows, tabStopWidth, scrollbackOf(_options), _currentBidiState,
                                        _cellArena);
  fresh->terminal = this;
  fresh->fillViewportRows();
  fresh->setupTabStops(-1, tabStopWidth);
  // This must be worked out before the assignment below destroys the old buffer, since afterwards
  // _buffer could no longer be matched against its owner.
  const bool wasActive = _buffer == _normalBuffer.get();
  _normalBuffer = std::move(fresh);
  // The caller activates the buffer it wants; keep the active pointer valid meanwhile.
  if (wasActive) _buffer = _normalBuffer.get();
}

// Switches back from the alternate screen and carries the cursor position over. The normal buffer
// may have missed resizes while it was hidden, so it is fitted to the grid before it receives
// coordinates measured on that grid.
void Terminal::activateNormalBuffer(bool clearAlt) {
  if (_buffer == _normalBuffer.get()) return;
  semanticNoteAlternateScreenSwitch();
  resizeNormalBufferToCurrentGridIfNeeded();
  _normalBuffer->setX(_altBuffer->x());
  _normalBuffer->setY(_altBuffer->y());
  // The alternate content is discarded while _buffer still points at it; the pointer moves to the
  // normal buffer afterwards.
  if (clearAlt) {
    _graphics->removeKittyPlacementsForBuffer(*this, true);
    _graphics->deleteUnplacedKittyImages(*this);
    _altBuffer->clear();
  }
  _buffer = _normalBuffer.get();
  _graphics->scheduleKittyAnimationTimer(*this);
}

// Enters the alternate screen at the normal buffer's cursor position. No size check is needed
// here, because resizeBuffers resizes the alternate buffer in both of its branches.
void Terminal::activateAltBuffer(std::optional<Attribute> fillAttr) {
  if (_buffer == _altBuffer.get()) return;
  semanticNoteAlternateScreenSwitch();
  _altBuffer->setX(_normalBuffer->x());
  _altBuffer->setY(_normalBuffer->y());
  _altBuffer->fillViewportRows(fillAttr);
  _buffer = _altBuffer.get();
  _graphics->removeKittyPlacementsForBuffer(*this, true);
  _graphics->deleteUnplacedKittyImages(*this);
  _graphics->scheduleKittyAnimationTimer(*this);
}

void Terminal::resizeNormalBufferToCurrentGridIfNeeded() {
  Buffer& normal = *_normalBuffer;
  if (normal.cols() == _cols && normal.rows() == _rows) return;
  // Keeps the saved cursor at the same distance from the cursor when the resize moves rows. With
  // savedY 5 and y 10 the distance is -5; if the resize leaves y at 7, savedY becomes 2.
  const std::int64_t distance = normal.savedY - normal.y();
  TerminalBufferOps::resize(*this, _normalBuffer, _cols, _rows);
  _normalBuffer->savedY = distance + _normalBuffer->y();
}

// While the alternate screen is showing, only that buffer is resized. The normal buffer catches up
// in resizeNormalBufferToCurrentGridIfNeeded when it is activated again, so its size can differ
// from the grid until then.
void Terminal::resizeBuffers(std::int64_t newColumns, std::int64_t newRows) {
  if (!isCurrentBufferAlternate()) {
    const std::int64_t distance = _normalBuffer->savedY - _normalBuffer->y();
    TerminalBufferOps::resize(*this, _normalBuffer, newColumns, newRows);
    _normalBuffer->savedY = distance + _normalBuffer->y();
    TerminalBufferOps::resize(*this, _altBuffer, newColumns, newRows);
    _buffer = _normalBuffer.get();
  } else {
    TerminalBufferOps::resize(*this, _altBuffer, newColumns, newRows);
    _buffer = _altBuffer.get();
  }
}

// Mirrors the mode into both buffers, so a switch of screens needs no copying. Bulk insertion is
// blocked by insert mode or by character protection; each setter combines its new value with the
// other flag, so that turning one off does not lift a block the other still needs.
void Terminal::setInsertMode(bool value) {
  insertMode = value;
  for (Buffer* b : {_normalBuffer.get(), _altBuffer.get()}) {
    b->insertMode = value;
    b->bulkInsertBlocked = value || b->characterProtection;
  }
}

void Terminal::setCharacterProtection(bool value) {
  characterProtection = value;
  for (Buffer* b : {_normalBuffer.get(), _altBuffer.get()}) {
    b->characterProtection = value;
    b->bulkInsertBlocked = value || b->insertMode;
  }
}

// ----- Colours ------------------------------------------------------------------------------

void Terminal::setEnableOsc8Hyperlinks(bool value) {
  if (_options.enableOsc8Hyperlinks == value) return;
  _options.enableOsc8Hyperlinks = value;
  // Closes the open link as well, so activeHyperlink reports none from here on.
  if (!value) _hasActiveHyperlink = false;
  updateFullScreen();
}

void Terminal::setAnsi256PaletteStrategy(Ansi256PaletteStrategy strategy) {
  if (_options.ansi256PaletteStrategy == strategy) return;
  _options.ansi256PaletteStrategy = strategy;
  rebuildAnsiPalette(true);
}

// Stores the colour, tells the delegate, then rebuilds the palette if the strategy is one that
// derives entries from the foreground and background.
void Terminal::setForegroundColor(const Color& color) {
  _foregroundColor = color;
  // The delegate may call this setter again from its notification. The nested call stores its
  // colour and stops here, which prevents endless recursion, and the outer call then builds the
  // palette from the last colour stored.
  if (_settingFgColor) return;
  _settingFgColor = true;
  callDelegate([&](TerminalDelegate& d) { d.setForegroundColor(*this, _foregroundColor); });
  _settingFgColor = false;
  if (_options.ansi256PaletteStrategy != Ansi256PaletteStrategy::xterm) rebuildAnsiPalette(true);
}

void Terminal::setBackgroundColor(const Color& color) {
  _backgroundColor = color;
  if (_settingBgColor) return;
  _settingBgColor = true;
  callDelegate([&](TerminalDelegate& d) { d.setBackgroundColor(*this, _backgroundColor); });
  _settingBgColor = false;
  if (_options.ansi256PaletteStrategy != Ansi256PaletteStrategy::xterm) rebuildAnsiPalette(true);
}

// Uses the same re-entry guard as the other two colours but leaves the palette alone, since the
// cursor colour is not an input to it.
void Terminal::setCursorColor(const std::optional<Color>& color) {
  _cursorColor = color;
  if (_settingCursorColor) return;
  _settingCursorColor = true;
  callDelegate([&](TerminalDelegate& d) { d.setCursorColor(*this, _cursorColor); });
  _settingCursorColor = false;
}

void Terminal::installPalette(const std::vector<Color>& colors) {
  if (colors.size() != 16) return;
  _installedColors = colors;
  // No colour notification is sent on this path, so the caller has to see to any repaint itself.
  rebuildAnsiPalette(false);
}

void Terminal::rebuildAnsiPalette(bool notifyDelegate) {
  _defaultAnsiColors =
      Color::makePalette(_options.ansi256PaletteStrategy, _installedColors, _backgroundColor, _foregroundColor);
  // The working palette is replaced as a whole, so entries that had been changed one by one return
  // to their defaults.
  _ansiColors = _defaultAnsiColors;
  if (notifyDelegate) callDelegate([&](TerminalDelegate& d) { d.colorChanged(*this, std::nullopt); });
}

// ----- Content access -----------------------------------------------------------------------

BufferLine* Terminal::getLine(std::int64_t row) {
  if (row < 0 || row >= _rows) return nullptr;
  const std::int64_t index = row + _buffer->yDisp();
  if (index >= _buffer->lines().count()) return nullptr;
  return _buffer->lines().lineAt(index).get();
}

// Here the row keeps its number when old lines are trimmed from the top. With 40 lines trimmed and
// 125 held, rows 40 to 164 are valid, and row 45 is at index 5.
BufferLine* Terminal::getScrollInvariantLine(std::int64_t row) {
  const std::int64_t top = _buffer->totalLinesTrimmed();
  if (row < top || row >= top + _buffer->lines().count()) return nullptr;
  return _buffer->lines().lineAt(row - top).get();
}

CharData Terminal::getCharData(std::int64_t col, std::int64_t row) {
  BufferLine* line = getLine(row);
  // The column is checked against the line's own length as well as the grid width, so a shorter
  // line is not read past its end. A position outside gives a default cell.
  if (!line || col < 0 || col >= _cols || col >= line->count()) return CharData{};
  return (*line)[col];
}

std::optional<std::string> Terminal::getText(std::int64_t col, std::int64_t row) {
  BufferLine* line = getLine(row);
  if (!line || col < 0 || col >= _cols || col >= line->count()) return std::nullopt;
  return (*line)[col].getText();
}

std::optional<std::string> Terminal::getCharacter(std::int64_t col, std::int64_t row) {
  BufferLine* line = getLine(row);
  if (!line || col < 0 || col >= _cols || col >= line->count()) return std::nullopt;
  return (*line)[col].getCharacter();
}

// ----- Host reports -------------------------------------------------------------------------

void Terminal::sendResponse(std::span<const std::uint8_t> bytes) {
  callDelegate([&](TerminalDelegate& d) { d.send(*this, bytes); });
}

void Terminal::sendResponse(std::string_view text) {
  sendResponse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Terminal::setTerminalFocus(bool focused) {
  // The state is stored even while focus reports are off, so a report requested later gives the
  // current one.
  reportedFocusState = focused;
  if (sendFocus) sendFocusReport();
}

void Terminal::sendFocusReport() { sendResponse(csiIntroducer() + (reportedFocusState ? "I" : "O")); }

void Terminal::setTerminalVisibility(TerminalVisibility visibility) {
  // The comparison is made before the new value is stored. Repeating the same visibility sends
  // nothing, and a change made while reports are off is remembered but not sent.
  const bool changed = reportedVisibility != visibility;
  reportedVisibility = visibility;
  if (changed && visibilityReportsEnabled) reportTerminalVisibility();
}

void Terminal::reportTerminalVisibility() {
  // Potentially visible is reported as 1 and not visible as 2, so with 7-bit replies a hidden
  // terminal sends ESC [ ?999;2n.
  const int value = (reportedVisibility == TerminalVisibility::potentiallyVisible ? 0 : 1) + 1;
  sendResponse(csiIntroducer() + "?999;" + std::to_string(value) + "n");
}

void Terminal::beginPrimaryPointerPress(Position at) {
  _terminalLock.preconditionLocked();
  _primaryPointerPressLocation = at;
}

void Terminal::endPrimaryPointerPress() {
  _terminalLock.preconditionLocked();
  _primaryPointerPressLocation.reset();
}

// Records the pressure and, at stage 2, returns where the primary button went down, or nothing if
// no press is under way. The location stays stored until endPrimaryPointerPress, so further calls
// at stage 2 return it again.
std::optional<Position> Terminal::updatePressure(std::int64_t stage, float pressure) {
  _terminalLock.preconditionLocked();
  _pressureStage = stage;
  _pressure = pressure;
  if (stage == 2) return _primaryPointerPressLocation;
  return std::nullopt;
}

// ----- Selections ---------------------------------------------------------------------------

void Terminal::registerSelection(SelectionService& selection) {
  underLockUnlessHeld(_terminalLock, [&] {
    if (std::find(_selections.begin(), _selections.end(), &selection) != _selections.end()) return;
    _selections.push_back(&selection);
    // A selection that became active before it was registered was not counted then, so it is
    // counted now.
    if (selection._active) ++_activeSelectionCount;
  });
}

void Terminal::unregisterSelection(SelectionService& selection) {
  underLockUnlessHeld(_terminalLock, [&] {
    auto it = std::find(_selections.begin(), _selections.end(), &selection);
    if (it == _selections.end()) return;
    _selections.erase(it);
    if (selection._active) --_activeSelectionCount;
  });
}

// Takes no lock itself. An unregistered selection still changes state and notifies the delegate,
// but the count covers registered selections only.
void Terminal::setSelectionActive(SelectionService& selection, bool active) {
  if (selection._active == active) return;
  selection._active = active;
  const bool registered = std::find(_selections.begin(), _selections.end(), &selection) != _selections.end();
  if (registered) _activeSelectionCount += active ? 1 : -1;
  callDelegate([&](TerminalDelegate& d) { d.selectionChanged(*this); });
}

// Cancels the active selections touched by a scroll limited to some columns, where text moves in
// only part of a row and a selection cannot simply follow it.
void Terminal::selectionsInvalidateForColumnRestrictedScroll(std::int64_t top, std::int64_t bottom,
                                                             std::int64_t left, std::int64_t right) {
  if (_activeSelectionCount <= 0) return;
  for (SelectionService* selection : _selections) {
    if (!selection->_active) continue;
    Position first = selection->start;
    Position last = selection->end;
    // A selection dragged backwards has its end before its start. Only the local copies are
    // swapped for the test.
    if (Position::compare(last, first) == Position::CompareResult::before) std::swap(first, last);
    // A selection over several rows is hit as soon as its rows overlap the region, whatever its
    // columns. One on a single row must overlap in columns too: for a region of rows 5 to 10 and
    // columns 20 to 40, a selection on row 7 from column 0 to 10 is left alone.
    const bool hit = bottom >= first.row && last.row >= top &&
                     (first.row != last.row || (last.col >= left && right >= first.col));
    if (!hit) continue;
    selection->_active = false;
    --_activeSelectionCount;
    // The delegate must not register or unregister a selection from this call, because the loop is
    // still walking the list.
    callDelegate([&](TerminalDelegate& d) { d.selectionChanged(*this); });
    selection->pivot.reset();
    selection->wordSelectionAnchor.reset();
    selection->rowSelectionAnchor.reset();
    selection->selectionMode = SelectionService::Mode::character;
    selection->selectingRows = false;
    selection->isBlock = false;
  }
}

void SelectionService::adjustForInPlaceScroll(std::int64_t, std::int64_t, std::int64_t) {}

// ----- OSC plumbing -------------------------------------------------------------------------

void Terminal::registerOscHandler(std::int64_t code, EscapeSequenceParser::OscHandler handler) {
  _parser->registerOscHandler(code, std::move(handler));
}

std::unique_ptr<TerminalOscObservation> Terminal::observeOscEvents(TerminalOscEventDispatcher::Handler handler) {
  return _oscEventDispatcher->registerObserver(std::move(handler));
}

// ----- Feeding ------------------------------------------------------------------------------

void Terminal::feed(std::span<const std::uint8_t> bytes) {
  ++_parseDepth;
  _parser->parse(bytes, *this);
  leaveParse();
}

void Terminal::feed(std::string_view text) {
  feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Delivers what was postponed during the pass. However many scrolls occurred, one notification is
// sent, and the watchdog sees only the final state: synchronized output begun and ended within one
// chunk arms no new timer.
void Terminal::leaveParse() {
  --_parseDepth;
  if (_parseDepth != 0) return;
  if (_hasPendingScrollNotification) {
    // The flag is cleared before the callback, so a scroll noted during the callback is not lost
    // and the same one is not announced twice.
    _hasPendingScrollNotification = false;
    scrollPositionChanged();
  }
  if (_synchronizedOutputWatchdogDirty) {
    _synchronizedOutputWatchdogDirty = false;
    applySynchronizedOutputWatchdog(_synchronizedOutputActive, _synchronizedOutputGeneration);
  }
}

// Outside a pass there is no leaveParse to wait for, so the notification goes out immediately.
void Terminal::noteScrolled() {
  _hasPendingScrollNotification = true;
  if (_parseDepth == 0) {
    _hasPendingScrollNotification = false;
    scrollPositionChanged();
  }
}

void Terminal::logInfo(std::string_view message) const {
  if (silentLog) return;
  // The explicit length is needed because a string view need not end in a null byte.
  std::printf("Info: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
}

// ----- Dirty ranges -------------------------------------------------------------------------

void Terminal::updateRange(std::int64_t row, bool suppressScrollInvariant) {
  if (!suppressScrollInvariant) {
    const std::int64_t absolute = row + _buffer->yDisp();
    if (absolute >= 0) {
      scrollInvariantRefreshStart = std::min(scrollInvariantRefreshStart, absolute);
      scrollInvariantRefreshEnd = std::max(scrollInvariantRefreshEnd, absolute);
    }
  }
  if (row >= 0) {
    refreshStart = std::min(refreshStart, row);
    refreshEnd = std::max(refreshEnd, row);
  }
}

// Takes a ring index. A line above the displayed part becomes a negative row, which updateRange
// still records in the absolute range.
void Terminal::reportRowChanged(std::int64_t index) {
  if (index < 0) return;
  updateRange(index - _buffer->yDisp());
}

void Terminal::updateFullScreen() {
  refreshStart = 0;
  refreshEnd = _rows;
  scrollInvariantRefreshStart = _buffer->yDisp();
  scrollInvariantRefreshEnd = _buffer->yDisp() + _rows;
}

void Terminal::refresh(std::int64_t startRow, std::int64_t endRow) {
  updateRange(startRow);
  updateRange(endRow);
}

// Combines the explicit range with what the line tracker found and returns nothing if both are
// empty. It clears nothing, so the same rows are returned until clearUpdateRange is called.
std::optional<Terminal::RowRange> Terminal::getUpdateRange() {
  std::int64_t start = refreshStart;
  std::int64_t end = refreshEnd;
  // The namespace qualifier is required: inside the class, plain RowRange means the nested type,
  // whose fields have other names.
  if (std::optional<vantrel::RowRange> changed = lineChanges.changedRange(*_buffer, _rows)) {
    start = std::min(start, changed->first);
    end = std::max(end, changed->last);
  }
  if (start == largest && end == -1) return std::nullopt;
  return RowRange{start, end};
}

std::optional<Terminal::RowRange> Terminal::getScrollInvariantUpdateRange() {
  std::int64_t start = scrollInvariantRefreshStart;
  std::int64_t end = scrollInvariantRefreshEnd;
  if (std::optional<vantrel::RowRange> changed = lineChanges.scrollInvariantChangedRange(*_buffer, _rows)) {
    start = std::min(start, changed->first);
    end = std::max(end, changed->last);
  }
  if (start == largest && end == -1) return std::nullopt;
  return RowRange{start, end};
}

void Terminal::clearUpdateRange() {
  refreshStart = scrollInvariantRefreshStart = largest;
  refreshEnd = scrollInvariantRefreshEnd = -1;
  // The tracker needs a new baseline along with the emptied ranges, or the changes already handed
  // over would be found again.
  lineChanges.capture(*_buffer, _rows);
}

Terminal::CursorLocation Terminal::getCursorLocation() const { return {_buffer->x(), _buffer->y()}; }

std::int64_t Terminal::getTopVisibleRow() const { return _buffer->yDisp(); }

// ----- Synchronized output ------------------------------------------------------------------

void Terminal::markWatchdogDirtyAndMaybeApply() {
  _synchronizedOutputWatchdogDirty = true;
  if (_parseDepth == 0) {
    _synchronizedOutputWatchdogDirty = false;
    applySynchronizedOutputWatchdog(_synchronizedOutputActive, _synchronizedOutputGeneration);
  }
}

void Terminal::beginSynchronizedOutput() {
  // The number also rises when output is already synchronized, so a repeated begin restarts the
  // timeout and makes the earlier timer's number out of date. The delegate hears only of the
  // change from inactive to active.
  ++_synchronizedOutputGeneration;
  const bool wasActive = _synchronizedOutputActive;
  _synchronizedOutputActive = true;
  if (!wasActive) callDelegate([&](TerminalDelegate& d) { d.synchronizedOutputChanged(*this, true); });
  markWatchdogDirtyAndMaybeApply();
}

void Terminal::endSynchronizedOutput() {
  if (!_synchronizedOutputActive) return;
  _synchronizedOutputActive = false;
  // Marking the first and last rows is enough to cover the whole screen, since a range spans
  // everything between its ends.
  updateRange(0);
  updateRange(_rows - 1);
  callDelegate([&](TerminalDelegate& d) { d.synchronizedOutputChanged(*this, false); });
  markWatchdogDirtyAndMaybeApply();
}

// Runs with the state at the end of the pass. Inactive cancels a pending timer, if there is one;
// active replaces it with a new one, counted as rearmed if a timer was pending and as armed
// otherwise.
void Terminal::applySynchronizedOutputWatchdog(bool active, std::uint64_t generation) {
  if (!active) {
    if (_synchronizedOutputTimeoutItem) {
      _synchronizedOutputTimeoutItem->cancel();
      _synchronizedOutputTimeoutItem.reset();
      ++_watchdogCounters.cancelled;
    }
    return;
  }
  if (_synchronizedOutputTimeoutItem) {
    _synchronizedOutputTimeoutItem->cancel();
    ++_watchdogCounters.rearmed;
  } else {
    ++_watchdogCounters.armed;
  }
  // The callback holds the token weakly and does not touch the terminal directly, so a pending
  // timer neither extends the terminal's life nor follows a dangling pointer.
  std::weak_ptr<WatchdogToken> weakToken = _watchdogToken;
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(synchronizedOutputTimeoutSeconds));
  _synchronizedOutputTimeoutItem = sharedTimerQueue().asyncAfter(delay, [weakToken, generation] {
    std::shared_ptr<WatchdogToken> token = weakToken.lock();
    if (!token) return;
    // Holding the token's mutex keeps the terminal alive until the timeout is handled; the
    // destructor clears the pointer under the same mutex before anything is torn down.
    std::lock_guard guard(token->mutex);
    Terminal* terminal = token->terminal;
    if (!terminal) return;
    // The terminal lock is taken while the token's mutex is held. Code that takes both must keep
    // this order to avoid a deadlock.
    terminal->_terminalLock.with([&] { terminal->synchronizedOutputWatchdogFired(generation); });
  });
}

void Terminal::synchronizedOutputWatchdogFired(std::uint64_t generation) {
  // A timer that was already running when it was cancelled can still arrive here. The generation
  // check stops it from ending a newer synchronized period.
  if (!_synchronizedOutputActive || generation != _synchronizedOutputGeneration) return;
  ++_watchdogCounters.fired;
  // The timer is dropped first, so the watchdog update caused by endSynchronizedOutput finds
  // nothing to cancel and the expiry is not also counted as a cancellation.
  _synchronizedOutputTimeoutItem.reset();
  endSynchronizedOutput();
}

// ----- Resize and scrollback ----------------------------------------------------------------

void Terminal::resize(std::int64_t cols, std::int64_t rows, std::optional<CellPixelSize> committedCellSize) {
  // Ends synchronized output even if the size turns out to be unchanged, so the screen is not held
  // back across a resize request.
  endSynchronizedOutput();
  const std::int64_t newCols = std::max<std::int64_t>(cols, MINIMUM_COLS);
  const std::int64_t newRows = std::max<std::int64_t>(rows, MINIMUM_ROWS);
  if (newCols != _cols || newRows != _rows) {
    // The buffers are resized before _cols and _rows change. The options are updated too, because
    // setup reads the grid size from them.
    resizeBuffers(newCols, newRows);
    _cols = newCols;
    _rows = newRows;
    _options.cols = newCols;
    _options.rows = newRows;
    updateRange(0);
    updateRange(newRows - 1);
  }
  // A committed cell size replaces the pixel geometry. Without one, a known cell size is kept and
  // only the grid part is updated; if none is known, it stays unset.
  if (committedCellSize) {
    pixelGeometry = TerminalPixelGeometry{newRows, newCols, committedCellSize->width, committedCellSize->height};
  } else if (pixelGeometry) {
    pixelGeometry->rows = newRows;
    pixelGeometry->columns = newCols;
  }
  if (inBandSizeReportsEnabled) reportInBandSizeIfAvailable();
}

void Terminal::updatePixelGeometry(std::int64_t cellWidth, std::int64_t cellHeight) {
  // Sizes of zero or less are ignored, and the next check drops unchanged geometry, so neither
  // ends synchronized output nor sends a report.
  if (cellWidth <= 0 || cellHeight <= 0) return;
  const TerminalPixelGeometry geometry{_rows, _cols, cellWidth, cellHeight};
  if (pixelGeometry && *pixelGeometry == geometry) return;
  endSynchronizedOutput();
  pixelGeometry = geometry;
  if (inBandSizeReportsEnabled) reportInBandSizeIfAvailable();
}

// Asks the delegate for the cell size only while none is known, and stores the answer. With no
// delegate or a size below 1, no report is sent.
void Terminal::reportInBandSizeIfAvailable() {
  if (!pixelGeometry) {
    std::optional<CellPixelSize> size;
    callDelegate([&](TerminalDelegate& d) { size = d.cellSizeInPixels(*this); });
    if (!size || size->width < 1 || size->height < 1) return;
    pixelGeometry = TerminalPixelGeometry{_rows, _cols, size->width, size->height};
  }
  auto saturatingProduct = [](std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    // A product too large for 64 bits is reported as the largest value instead of overflowing.
    if (__builtin_mul_overflow(a, b, &result)) return largest;
    return result;
  };
  const std::int64_t heightPx = saturatingProduct(pixelGeometry->rows, pixelGeometry->cellHeight);
  const std::int64_t widthPx = saturatingProduct(pixelGeometry->columns, pixelGeometry->cellWidth);
  // Height comes before width in both pairs: 25 rows by 80 columns with cells 10 wide and 20 high
  // gives 48;25;80;500;800t after the introducer.
  sendResponse(csiIntroducer() + "48;" + std::to_string(pixelGeometry->rows) + ";" +
               std::to_string(pixelGeometry->columns) + ";" + std::to_string(heightPx) + ";" +
               std::to_string(widthPx) + "t");
}

// Acts on the normal buffer even when the alternate screen is showing.
void Terminal::clearScrollback() {
  _normalBuffer->clearScrollback();
  updateRange(0);
  updateRange(_rows - 1);
}

void Terminal::changeScrollback(std::optional<std::int64_t> lines) {
  if (lines && *lines < 0) lines = 0;
  _normalBuffer->changeHistorySize(lines);
  _options.scrollback = lines.value_or(0);
  updateRange(0);
  updateRange(_rows - 1);
}

// ----- Full reset ---------------------------------------------------------------------------

void Terminal::resetToInitialState() {
  // These values must be in place before setup(true), since resetNormalBuffer builds the new
  // buffer from _currentBidiState.
  _currentBidiState = _options.initialBidiState;
  _normalBuffer->defaultBidiState = _options.initialBidiState;
  _altBuffer->defaultBidiState = _options.initialBidiState;
  if (BufferLine* line = TerminalBufferOps::cursorLine(*_buffer)) line->setBidiState(_currentBidiState);
  updateFullScreen();
  bidiArrowKeySwap = _options.initialBidiArrowKeySwap;
  // setOptions may have stored another size, and setup reads the size from the options. Copying
  // the current grid back makes the reset keep its dimensions.
  _options.rows = _rows;
  _options.cols = _cols;
  // setup makes the cursor visible, so its hidden state is saved here and put back afterwards.
  const bool wasHidden = cursorHidden;
  setup(true);
  _graphics->resetKittyGraphics(*this);
  _hasKittyPlacements = false;
  cursorHidden = wasHidden;
  updateRange(0);
  updateRange(_rows - 1);
  callDelegate([&](TerminalDelegate& d) { d.bufferActivated(*this); });
}

void Terminal::escFullReset() {
  // Reached from the parser, whose running pass is already in ground with empty accumulators
  // after ESC c. Resetting the parser from inside that pass would make it drop whatever the
  // rest of the same input starts (a CSI cut off at the end of the chunk), so the outcome
  // would depend on how the output was chunked. Only a reset outside a pass goes through.
  if (_parser->parseDepth() == 0)
    _parser->reset(*this);
  else
    emptyReadingBuffer();
  // The return to 80 columns must come before the reset, because setup clears allow80To132 and the
  // condition would then fail.
  if (allow80To132 && _cols == 132) resize(80, _rows, std::nullopt);
  resetToInitialState();
}

}  // namespace vantrel
