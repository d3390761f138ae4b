// Terminal: creation, set-up and full reset, buffers, colours, selections, host reports,
// feeding, dirty ranges, synchronized output and resize.
#include "Vantrel/core/terminal/TerminalCore.hpp"

#include "Log/Log.hpp"
#include "Vantrel/core/terminal/TerminalBufferOps.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace vantrel {

namespace {

// Serves as the start of an empty dirty range, with -1 as its end, so that std::min and std::max
// against a real row replace both at once. It is also the value that pixel products saturate to.
constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// A negative option counts as zero. The result always holds a value, unlike the std::nullopt the
// alternate buffer is made with.
std::optional<std::int64_t> scrollbackOf(const TerminalOptions& options) {
  return std::max<std::int64_t>(options.scrollback, 0);
}

// Selections register from the main thread outside the lock and from code that already holds
// it; the lock is not recursive, so it is taken only when needed.
template <typename Body> void underLockUnlessHeld(TerminalLock& lock, Body&& body) {
  if (lock.isHeldByCurrentThread()) {
    body();
  } else {
    lock.with(std::forward<Body>(body));
  }
}

} // namespace

TerminalCore::TerminalCore(TerminalOptions options, StrictOscRule strictOsc)
    : _defaultCursorStyle(options.cursorStyle), _options(std::move(options)),
      _cellArena(
          CellArena::make(CellArena::widestAttributeCapacity, CellArena::widestClusterCapacity)),
      _watchdogToken(std::make_shared<WatchdogToken>()), _foregroundColor(0x8A3D, 0x8A3D, 0x8A3D),
      _backgroundColor(0, 0, 0),
      _oscEventDispatcher(std::make_unique<TerminalOscEventDispatcher>()) {
  // Comes first so that _events points at an object before anything can call through it.
  setEvents(nullptr);
  _watchdogToken->terminal = this;
  _installedColors = Color::defaultInstalledColors();
  // The palette is worked out from the installed colours and both default colours, so
  // _installedColors has to be set before this.
  _defaultAnsiColors = Color::makePalette(_options.ansi256PaletteStrategy, _installedColors,
                                          _backgroundColor, _foregroundColor);
  _ansiColors = _defaultAnsiColors;
  _currentBidiState = _options.initialBidiState;
  modes.bidiArrowKeySwap = _options.initialBidiArrowKeySwap;
  _parser = std::make_unique<EscapeSequenceParser>(_options.maximumOscBytes, strictOsc);

  // Made at the options' grid at once: a restored start makes dozens of terminals, and
  // resizing each one from a default grid cost more than making it.
  takeGridFromOptions();
  _normalBuffer = std::make_unique<Buffer>(_cols, _rows, _tabStopWidth, scrollbackOf(_options),
                                           _options.initialBidiState, _cellArena);
  // Only the normal buffer gets its rows here. The alternate one has them filled by
  // activateAltBuffer on each switch to it.
  _normalBuffer->fillViewportRows();
  _altBuffer = std::make_unique<Buffer>(_cols, _rows, _tabStopWidth, std::nullopt,
                                        _options.initialBidiState, _cellArena);
  _buffer = _normalBuffer.get();
  // Ids of renditions and clusters no cell, cursor or erase cell uses any more are reclaimed
  // when the arena's tables fill up.
  _cellArena->setLiveIdentifierMarker([this](CellArena::LiveIdentifiers& live) {
    // Both markers capture this and read the two buffers and _rendition, which is why the
    // destructor takes them out of the arena before the members go.
    _normalBuffer->markLiveCellIdentifiers(live);
    _altBuffer->markLiveCellIdentifiers(live);
    if (!_rendition.textCell.isBackground()) live.markAttribute(_rendition.styleId);
    live.markCell(_rendition.eraseBlankCell);
    live.markCell(_rendition.eraseSpaceCell);
  });
  // Ids of colour pairs are freed once no cell holds them: scrollback lines are counted as
  // they settle, the screens are looked at when enough ids may have been dropped.
  _cellArena->setColourPairMarker([this](CellArena::ColourPairMarks& marks) {
    _normalBuffer->markColourPairs(marks);
    _altBuffer->markColourPairs(marks);
    marks.markAttribute(_rendition.styleId);
    marks.markCell(_rendition.eraseBlankCell);
    marks.markCell(_rendition.eraseSpaceCell);
  });
  reports.send8bit = false;
  for (Buffer* b : {_normalBuffer.get(), _altBuffer.get()}) {
    b->terminal = this;
    b->setupTabStops(-1, _tabStopWidth);
  }
}

TerminalCore::~TerminalCore() {
  _cellArena->setLiveIdentifierMarker(nullptr);
  _cellArena->setColourPairMarker(nullptr);
  {
    // Waits for a timeout callback that is already inside the token. Callbacks that come later
    // find a null pointer and return.
    std::lock_guard guard(_watchdogToken->mutex);
    _watchdogToken->terminal = nullptr;
  }
  // Cancelling alone would not do, as a callback may already have started. Clearing the token
  // above covers that case.
  if (_synchronizedOutputTimeoutItem) _synchronizedOutputTimeoutItem->cancel();
}

// Null is replaced by one default object shared by all terminals, so the rest of the class calls
// _events without a null check. The pointer is not owned: whoever passes a receiver must keep it
// alive until another one, or null, is set.
void TerminalCore::setEvents(TerminalCoreEvents* events) {
  static TerminalCoreEvents ignored;
  _events = events ? events : &ignored;
}

// ----- Set-up -------------------------------------------------------------------------------

void TerminalCore::resetNormalBuffer() {
  // Takes the current bidi state, not the initial one from the options that the constructor uses.
  auto fresh = std::make_unique<Buffer>(_cols, _rows, _tabStopWidth, scrollbackOf(_options),
                                        _currentBidiState, _cellArena);
  fresh->terminal = this;
  fresh->fillViewportRows();
  fresh->setupTabStops(-1, _tabStopWidth);
  // Has to be worked out before the assignment below, which destroys the old buffer and would
  // leave _buffer dangling.
  const bool wasActive = _buffer == _normalBuffer.get();
  _normalBuffer = std::move(fresh);
  // The caller activates the buffer it wants; keep the active pointer valid meanwhile.
  if (wasActive) _buffer = _normalBuffer.get();
}

// Does nothing when the normal buffer is already shown, so its cursor is not overwritten with the
// one of the alternate buffer.
void TerminalCore::activateNormalBuffer(bool clearAlt) {
  if (_buffer == _normalBuffer.get()) return;
  _events->willSwitchScreenBuffer();
  // While the alternate screen is shown, resizeBuffers leaves the normal buffer at its old size,
  // and it catches up here. This comes before the cursor is copied, because the alternate cursor
  // already belongs to the new grid and must not be moved by the resize.
  resizeNormalBufferToCurrentGridIfNeeded();
  _normalBuffer->setX(_altBuffer->x());
  _normalBuffer->setY(_altBuffer->y());
  if (clearAlt) {
    _events->removeAlternateScreenImages();
    _altBuffer->clear();
  }
  _buffer = _normalBuffer.get();
  _events->scheduleImageAnimation();
}

void TerminalCore::activateAltBuffer(std::optional<Attribute> fillAttr) {
  if (_buffer == _altBuffer.get()) return;
  _events->willSwitchScreenBuffer();
  _altBuffer->setX(_normalBuffer->x());
  _altBuffer->setY(_normalBuffer->y());
  // Rows are filled before _buffer changes, so the alternate buffer becomes current only once it
  // has a full screen of rows.
  _altBuffer->fillViewportRows(fillAttr);
  _buffer = _altBuffer.get();
  _events->removeAlternateScreenImages();
  _events->scheduleImageAnimation();
}

void TerminalCore::resizeNormalBufferToCurrentGridIfNeeded() {
  Buffer& normal = *_normalBuffer;
  if (normal.cols() == _cols && normal.rows() == _rows) return;
  // The saved row is kept as a distance from the cursor row, so that it moves along when the
  // resize shifts the lines. With savedY 3 and y 10 the distance is -7; if the cursor ends up at
  // row 14, savedY becomes 7.
  const std::int64_t distance = normal.savedY - normal.y();
  TerminalBufferOps::resize(*this, _normalBuffer, _cols, _rows);
  // Goes through the owning pointer again and not through normal, since resize is handed that
  // pointer and could put another buffer in it.
  _normalBuffer->savedY = distance + _normalBuffer->y();
}

void TerminalCore::takeGridFromOptions() {
  // At least 2 columns and 1 row come out whatever the options say: 80 columns stay 80, while 1, 0
  // or a negative number become 2. Columns are also capped at what a line can hold.
  _cols = std::min(_options.cols >= 3 ? _options.cols : 2, BufferLine::maximumColumns);
  _rows = _options.rows >= 2 ? _options.rows : 1;
}

void TerminalCore::fitBuffersToGrid() {
  // Noted before the resizes, which get the owning pointers. Afterwards _buffer is pointed anew at
  // whichever buffer was current.
  const bool alternate = isCurrentBufferAlternate();
  TerminalBufferOps::resize(*this, _normalBuffer, _cols, _rows);
  TerminalBufferOps::resize(*this, _altBuffer, _cols, _rows);
  _buffer = alternate ? _altBuffer.get() : _normalBuffer.get();
}

// Runs while _cols and _rows still hold the old size, as resize stores the new one afterwards.
// With the alternate screen shown only that buffer is resized, and the normal one waits for
// activateNormalBuffer, so a series of resizes costs it a single pass.
void TerminalCore::resizeBuffers(std::int64_t newColumns, std::int64_t newRows) {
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

// The mode is copied into both buffers so that it holds across a screen switch. In each of them
// bulkInsertBlocked must equal insertMode or characterProtection, so turning insert mode off does
// not lift a block that protection still needs.
void TerminalCore::setInsertMode(bool value) {
  modes.insertMode = value;
  for (Buffer* b : {_normalBuffer.get(), _altBuffer.get()}) {
    b->insertMode = value;
    b->bulkInsertBlocked = value || b->characterProtection;
  }
}

// Mirror of setInsertMode: here the insert flag already stored in the buffer is what can keep bulk
// inserts blocked.
void TerminalCore::setCharacterProtection(bool value) {
  modes.characterProtection = value;
  for (Buffer* b : {_normalBuffer.get(), _altBuffer.get()}) {
    b->characterProtection = value;
    b->bulkInsertBlocked = value || b->insertMode;
  }
}

// ----- Colours ------------------------------------------------------------------------------

void TerminalCore::setAnsi256PaletteStrategy(Ansi256PaletteStrategy strategy) {
  // Setting the same strategy again must not reach the rebuild, which would throw away colours
  // changed singly in _ansiColors.
  if (_options.ansi256PaletteStrategy == strategy) return;
  _options.ansi256PaletteStrategy = strategy;
  rebuildAnsiPalette(true);
}

void TerminalCore::setForegroundColor(const Color& color) {
  _foregroundColor = color;
  // A receiver may set the colour again from inside the event. That nested call stores its value
  // and stops here, so the events do not recurse, and the outer call then builds the palette from
  // the value stored last.
  if (_settingFgColor) return;
  _settingFgColor = true;
  _events->foregroundColorChanged(_foregroundColor);
  _settingFgColor = false;
  // With the xterm strategy the palette is left alone here, which also keeps single colours that
  // were changed in _ansiColors.
  if (_options.ansi256PaletteStrategy != Ansi256PaletteStrategy::xterm) rebuildAnsiPalette(true);
}

void TerminalCore::setBackgroundColor(const Color& color) {
  _backgroundColor = color;
  // Works like the guard in setForegroundColor but has its own flag, so a foreground change made
  // from within the background event is still reported.
  if (_settingBgColor) return;
  _settingBgColor = true;
  _events->backgroundColorChanged(_backgroundColor);
  _settingBgColor = false;
  if (_options.ansi256PaletteStrategy != Ansi256PaletteStrategy::xterm) rebuildAnsiPalette(true);
}

void TerminalCore::setCursorColor(const std::optional<Color>& color) {
  _cursorColor = color;
  // Same guard against re-entry as for the other two colours. No palette follows, since
  // makePalette is not given the cursor colour.
  if (_settingCursorColor) return;
  _settingCursorColor = true;
  _events->cursorColorChanged(_cursorColor);
  _settingCursorColor = false;
}

void TerminalCore::installPalette(const std::vector<Color>& colors) {
  // Exactly 16 colours are required; a list of 15 or 17 is ignored and the old palette stays.
  if (colors.size() != 16) return;
  _installedColors = colors;
  rebuildAnsiPalette(false);
}

// Replaces the defaults and the colours in use together, so single colours changed since the last
// rebuild are lost. installPalette passes false and so raises no paletteChanged event.
void TerminalCore::rebuildAnsiPalette(bool notifyDelegate) {
  _defaultAnsiColors = Color::makePalette(_options.ansi256PaletteStrategy, _installedColors,
                                          _backgroundColor, _foregroundColor);
  _ansiColors = _defaultAnsiColors;
  if (notifyDelegate) _events->paletteChanged();
}

// ----- Content access -----------------------------------------------------------------------

BufferLine* TerminalCore::getLine(LineOffset line) {
  if (line.value < 0 || line.value >= _rows) return nullptr;
  const std::int64_t index = line.value + _buffer->yDisp();
  if (index >= _buffer->lines().count()) return nullptr;
  return _buffer->lines().lineAt(index).get();
}

// ----- Host reports -------------------------------------------------------------------------

void TerminalCore::sendResponse(std::span<const std::uint8_t> bytes) {
  _events->send(bytes);
}

void TerminalCore::sendResponse(std::string_view text) {
  sendResponse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size()));
}

void TerminalCore::setTerminalFocus(bool focused) {
  // Stored even while focus reports are off, so that a later sendFocusReport tells the current
  // state.
  reports.reportedFocusState = focused;
  if (modes.sendFocus) sendFocusReport();
}

void TerminalCore::sendFocusReport() {
  sendResponse(csiIntroducer() + (reports.reportedFocusState ? "I" : "O"));
}

void TerminalCore::setTerminalVisibility(TerminalVisibility visibility) {
  // Compared before the new value is stored. Setting the same visibility twice sends one report at
  // most, whereas setTerminalFocus reports on each call.
  const bool changed = reports.reportedVisibility != visibility;
  reports.reportedVisibility = visibility;
  if (changed && reports.visibilityReportsEnabled) reportTerminalVisibility();
}

void TerminalCore::reportTerminalVisibility() {
  // Potentially visible gives 0 + 1 = 1 and any other state gives 1 + 1 = 2, so the host reads
  // \"?999;1n\" or \"?999;2n\" after the introducer.
  const int value =
      (reports.reportedVisibility == TerminalVisibility::potentiallyVisible ? 0 : 1) + 1;
  sendResponse(csiIntroducer() + "?999;" + std::to_string(value) + "n");
}

void TerminalCore::beginPrimaryPointerPress(Position at) {
  // The caller must already hold the terminal lock, as for the two methods below; none of them
  // takes it.
  _terminalLock.preconditionLocked();
  _primaryPointerPressLocation = at;
}

void TerminalCore::endPrimaryPointerPress() {
  _terminalLock.preconditionLocked();
  _primaryPointerPressLocation.reset();
}

std::optional<Position> TerminalCore::updatePressure(std::int64_t stage, float pressure) {
  _terminalLock.preconditionLocked();
  _pressureStage = stage;
  _pressure = pressure;
  // Only stage 2 yields a position, and that is empty too unless a press has begun and not yet
  // ended. Other stages just store the values.
  if (stage == 2) return _primaryPointerPressLocation;
  return std::nullopt;
}

// ----- Selections ---------------------------------------------------------------------------

void TerminalCore::registerSelection(SelectionService& selection) {
  underLockUnlessHeld(_terminalLock, [&] {
    // A second registration is ignored, otherwise the selection would be counted twice. The list
    // holds plain pointers, so a selection must be unregistered before it is destroyed.
    if (std::find(_selections.begin(), _selections.end(), &selection) != _selections.end()) return;
    _selections.push_back(&selection);
    if (selection._active) ++_activeSelectionCount;
  });
}

void TerminalCore::unregisterSelection(SelectionService& selection) {
  underLockUnlessHeld(_terminalLock, [&] {
    auto it = std::find(_selections.begin(), _selections.end(), &selection);
    if (it == _selections.end()) return;
    _selections.erase(it);
    // Keeps _activeSelectionCount equal to the number of registered selections whose _active is
    // set; the scroll methods below rely on it to return early.
    if (selection._active) --_activeSelectionCount;
  });
}

void TerminalCore::setSelectionActive(SelectionService& selection, bool active) {
  if (selection._active == active) return;
  selection._active = active;
  const bool registered =
      std::find(_selections.begin(), _selections.end(), &selection) != _selections.end();
  // An unregistered selection changes only its own flag. It enters the count in registerSelection
  // if it is active by then. The event goes out either way.
  if (registered) _activeSelectionCount += active ? 1 : -1;
  _events->selectionChanged();
}

void TerminalCore::notifySelectionChanged() {
  _events->selectionChanged();
}

// Ends the active selections that touch the scrolled rectangle, whose edges are all inclusive,
// because the text beneath them moves in some columns only and the selected range would no longer
// match it.
void TerminalCore::selectionsInvalidateForColumnRestrictedScroll(std::int64_t top,
                                                                 std::int64_t bottom,
                                                                 std::int64_t left,
                                                                 std::int64_t right) {
  if (_activeSelectionCount <= 0) return;
  for (SelectionService* selection : _selections) {
    if (!selection->_active) continue;
    Position first = selection->start;
    Position last = selection->end;
    // A selection can end before it starts, so ordered copies are compared and the selection's own
    // ends stay as they are.
    if (Position::compare(last, first) == Position::CompareResult::before) std::swap(first, last);
    // Columns count only for a selection within one row. For a region of rows 3 to 8 and columns
    // 30 to 40, one on row 5 in columns 10 to 20 survives since 20 < 30, while one from row 5 to
    // row 6 is ended whatever its columns.
    const bool hit = bottom >= first.row && last.row >= top &&
                     (first.row != last.row || (last.col >= left && right >= first.col));
    if (!hit) continue;
    selection->_active = false;
    --_activeSelectionCount;
    _events->selectionChanged();
    selection->pivot.reset();
    selection->wordSelectionAnchor.reset();
    selection->rowSelectionAnchor.reset();
    selection->selectionMode = SelectionService::Mode::character;
    selection->selectingRows = false;
    selection->isBlock = false;
  }
}

void SelectionService::adjustForInPlaceScroll(std::int64_t, std::int64_t, std::int64_t) {}

void TerminalCore::selectionsAdjustForInPlaceScroll(std::int64_t top, std::int64_t bottom,
                                                    std::int64_t lines) {
  if (_activeSelectionCount <= 0) return;
  for (SelectionService* selection : _selections)
    selection->adjustForInPlaceScroll(top, bottom, lines);
}

// ----- OSC plumbing -------------------------------------------------------------------------

void TerminalCore::registerOscHandler(std::int64_t code, EscapeSequenceParser::OscHandler handler) {
  _parser->registerOscHandler(code, std::move(handler));
}

std::unique_ptr<TerminalOscObservation>
TerminalCore::observeOscEvents(TerminalOscEventDispatcher::Handler handler,
                               TerminalOscFilter filter) {
  return _oscEventDispatcher->registerObserver(std::move(handler), std::move(filter));
}

// ----- Feeding ------------------------------------------------------------------------------

void TerminalCore::feed(std::span<const std::uint8_t> bytes) {
  // Calls can nest when an event handler feeds more text. The depth holds back the work in
  // leaveParse until the outermost call is done.
  ++_parseDepth;
  _parser->parse(bytes, *_parserHandler);
  leaveParse();
}

void TerminalCore::feed(std::string_view text) {
  feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size()));
}

// Carries out what was put off during parsing: stale erase cells, one scroll event, one watchdog
// update. With two nested feeds the inner call goes from 2 to 1 and returns, and the outer one
// does the work at 0.
void TerminalCore::leaveParse() {
  --_parseDepth;
  if (_parseDepth != 0) return;
  if (_eraseCellsStale) refreshEraseCells();
  if (_hasPendingScrollNotification) {
    // Cleared before the event, so that a receiver that feeds again does not find the flag still
    // set and raise the same event twice.
    _hasPendingScrollNotification = false;
    _events->scrollPositionChanged();
  }
  if (_synchronizedOutputWatchdogDirty) {
    _synchronizedOutputWatchdogDirty = false;
    applySynchronizedOutputWatchdog();
  }
}

void TerminalCore::internCurrentStyle() {
  // An empty result means no id could be had for this rendition.
  if (std::optional<AttributeId> id = _cellArena->internRendition(_curAttrKey)) {
    // Text goes on with the id until the rendition changes again.
    _rendition.styleId = *id;
    _rendition.textCell = PackedCell::make({.attributeId = _rendition.styleId});
    return;
  }
  // As when the table is full at the change: from here on the default attribute.
  _rendition.styleId = 0;
  _rendition.textCell = PackedCell{};
  _curAttrKey = InternedAttributeKey{};
  // The key has just gone back to the default, so erase cells made from the former background no
  // longer fit it.
  _eraseCellsStale = true;
}

void TerminalCore::resetRendition() {
  if (_curAttrKey == InternedAttributeKey{}) return;
  const bool hadBackground = ((_curAttrKey.word0 >> InternedAttributeKey::backgroundShift) &
                              InternedAttributeKey::colorMask) != 0;
  _rendition.styleId = _cellArena->internAttribute(Attribute{}).value_or(0);
  _rendition.textCell = PackedCell::make({.attributeId = _rendition.styleId});
  _curAttrKey = InternedAttributeKey{};
  _eraseCellsStale = false;
  if (hadBackground) {
    _rendition.eraseAttribute = Attribute{};
    _rendition.eraseBlankCell = PackedCell::make({.attributeId = _rendition.styleId});
    _rendition.eraseSpaceCell =
        PackedCell::make({.payload = 0x20, .attributeId = _rendition.styleId});
  }
}

// Erase cells carry nothing of the current rendition but its background, so cleared areas take the
// colour without underline or other styles.
void TerminalCore::refreshEraseCells() {
  // A rendition of only a background is the erase rendition: it takes its id first, so that
  // a full table's reset of it is what the erase cells follow.
  currentStyleId();
  // Cleared only after the style id is settled, since the fallback in internCurrentStyle raises
  // this flag again.
  _eraseCellsStale = false;
  Attribute erase;
  erase.bg = InternedAttributeKey::colorFromCode(
      static_cast<uint32_t>((_curAttrKey.word0 >> InternedAttributeKey::backgroundShift) &
                            InternedAttributeKey::colorMask));
  const InternedAttributeKey key = InternedAttributeKey::make(erase);
  // When the rendition is nothing but a background, its own id is reused and no second lookup is
  // made. If the arena has no id to give, the erase cells fall back to id 0, the default
  // attribute.
  const AttributeId eraseId =
      key == _curAttrKey ? _rendition.styleId : _cellArena->internAttributeKey(key).value_or(0);
  _rendition.eraseAttribute = erase;
  _rendition.eraseBlankCell = PackedCell::make({.attributeId = eraseId});
  _rendition.eraseSpaceCell = PackedCell::make({.payload = 0x20, .attributeId = eraseId});
}

// During a feed the scrolls only set the flag, so a thousand scrolled lines lead to one event from
// leaveParse. Outside a feed the event goes out at once.
void TerminalCore::noteScrolled() {
  _hasPendingScrollNotification = true;
  if (_parseDepth == 0) {
    _hasPendingScrollNotification = false;
    _events->scrollPositionChanged();
  }
}

void TerminalCore::logInfo(std::string_view message) const {
  // Silences only messages that come through here; direct calls of logNote are still written.
  if (_silentLog) return;
  logNote(message);
}

void TerminalCore::logNote(std::string_view message, bool isError) const {
  // Each distinct message is written once per terminal. When maximumNotes messages are stored, the
  // next new one is replaced by a closing note, and the extra entry takes the size past the limit,
  // so that this check drops everything after it.
  if (_loggedNotes.size() > maximumNotes || _loggedNotes.contains(message)) return;
  if (_loggedNotes.size() == maximumNotes) {
    _loggedNotes.emplace();
    pellmoor::log::write("vantrel", "terminal", pellmoor::log::Level::info,
                         "further notes of this terminal are not logged");
    return;
  }
  _loggedNotes.emplace(message);
  pellmoor::log::write("vantrel", "terminal",
                       isError ? pellmoor::log::Level::error : pellmoor::log::Level::info, message);
}

// Keeps the run of one cluster, so that asking again for the same cluster does not append all its
// scalars anew. The reference stays good only until a call with another key or reclaim count
// replaces the run.
UnicodeUtil::GraphemeRun& TerminalCore::fullClusterRun(std::uint32_t key,
                                                       std::uint64_t reclaimCount,
                                                       std::span<const std::uint32_t> scalars) {
  // The key alone is not enough: after a reclaim the same key may stand for another cluster, so a
  // changed count also forces a rebuild.
  if (!_fullCluster || _fullCluster->key != key || _fullCluster->reclaimCount != reclaimCount) {
    _fullCluster = FullCluster{key, reclaimCount, {}};
    for (const std::uint32_t scalar : scalars) _fullCluster->run.append(scalar);
  }
  return _fullCluster->run;
}

void TerminalCore::noteDroppedJoiner() {
  // Every dropped joiner is counted, but only the first builds and logs the message.
  if (_droppedJoinerCount++ == 0)
    logNote("joiners past " + std::to_string(CellArena::maximumClusterScalars) +
            " scalars of one cluster are dropped");
}

// ----- Dirty ranges -------------------------------------------------------------------------

void TerminalCore::reportRowChanged(std::int64_t index) {
  if (index < 0) return;
  updateRange(index - _buffer->yDisp());
}

void TerminalCore::updateFullScreen() {
  // Sets both ranges outright instead of widening them, one in screen rows and one in buffer rows.
  // With 24 rows and yDisp at 100 they become 0 to 24 and 100 to 124.
  _refreshStart = 0;
  _refreshEnd = _rows;
  _scrollInvariantRefreshStart = _buffer->yDisp();
  _scrollInvariantRefreshEnd = _buffer->yDisp() + _rows;
}

// Marking the two ends is enough, because the dirty range is a single start and end and so takes
// in the rows between.
void TerminalCore::refresh(std::int64_t startRow, std::int64_t endRow) {
  updateRange(startRow);
  updateRange(endRow);
}

// Joins the rows marked by hand with those whose lines changed since the last capture. Marked rows
// 3 to 5 and changed rows 8 to 9 give 3 to 9, so untouched rows can be included. Reading clears
// nothing; that is left to clearUpdateRange.
std::optional<TerminalCore::RowRange> TerminalCore::getUpdateRange() {
  std::int64_t start = _refreshStart;
  std::int64_t end = _refreshEnd;
  if (std::optional<vantrel::RowRange> changed = _lineChanges.changedRange(*_buffer, _rows)) {
    start = std::min(start, changed->first);
    end = std::max(end, changed->last);
  }
  // Both values untouched means that neither source had anything to report.
  if (start == largest && end == -1) return std::nullopt;
  return RowRange{start, end};
}

// Same joining as getUpdateRange, but over the scroll-invariant bounds, which updateFullScreen
// counts in buffer rows.
std::optional<TerminalCore::RowRange> TerminalCore::getScrollInvariantUpdateRange() {
  std::int64_t start = _scrollInvariantRefreshStart;
  std::int64_t end = _scrollInvariantRefreshEnd;
  if (std::optional<vantrel::RowRange> changed =
          _lineChanges.scrollInvariantChangedRange(*_buffer, _rows)) {
    start = std::min(start, changed->first);
    end = std::max(end, changed->last);
  }
  if (start == largest && end == -1) return std::nullopt;
  return RowRange{start, end};
}

void TerminalCore::clearUpdateRange() {
  _refreshStart = _scrollInvariantRefreshStart = largest;
  _refreshEnd = _scrollInvariantRefreshEnd = -1;
  // Takes the present lines as the new baseline for both range queries. Changes made after the
  // ranges were read and before this call would go unreported.
  _lineChanges.capture(*_buffer, _rows);
}

TerminalCore::CursorLocation TerminalCore::getCursorLocation() const {
  return {_buffer->x(), _buffer->y()};
}

std::int64_t TerminalCore::getTopVisibleRow() const {
  return _buffer->yDisp();
}

// ----- Synchronized output ------------------------------------------------------------------

void TerminalCore::markWatchdogDirtyAndMaybeApply() {
  // Within a feed only the flag is set, so several begins and ends in one chunk lead to one update
  // with the final state.
  _synchronizedOutputWatchdogDirty = true;
  if (_parseDepth == 0) {
    _synchronizedOutputWatchdogDirty = false;
    applySynchronizedOutputWatchdog();
  }
}

void TerminalCore::beginSynchronizedOutput() {
  // Raised even when output is already held, so a timeout armed for an earlier begin no longer
  // matches and the wait starts over.
  ++_synchronizedOutputGeneration;
  const bool wasActive = _synchronizedOutputActive;
  _synchronizedOutputActive = true;
  if (!wasActive) _events->synchronizedOutputChanged(true);
  markWatchdogDirtyAndMaybeApply();
}

void TerminalCore::endSynchronizedOutput() {
  // Lets resize, updatePixelGeometry and the timeout call this without asking first whether output
  // is held.
  if (!_synchronizedOutputActive) return;
  _synchronizedOutputActive = false;
  // The whole screen is marked before the event, so a receiver that asks for the range at once
  // gets every row.
  updateRange(0);
  updateRange(_rows - 1);
  _events->synchronizedOutputChanged(false);
  markWatchdogDirtyAndMaybeApply();
}

void TerminalCore::applySynchronizedOutputWatchdog() {
  // A receiver that returns true has taken on the timeout itself; on false the terminal arms its
  // own timer.
  if (!_events->applySynchronizedOutputWatchdog(_synchronizedOutputActive,
                                                _synchronizedOutputGeneration))
    armSynchronizedOutputWatchdog(_synchronizedOutputActive, _synchronizedOutputGeneration);
}

// At most one timeout is pending. Going inactive cancels it, and a new begin replaces it, counted
// as rearmed if one was pending and as armed if not.
void TerminalCore::armSynchronizedOutputWatchdog(bool active, std::uint64_t generation) {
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
  // The callback holds the token weakly, so a timer still waiting does not keep it alive once the
  // terminal is gone.
  std::weak_ptr<WatchdogToken> weakToken = _watchdogToken;
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(_synchronizedOutputTimeoutSeconds));
  Executor& timers = _watchdogTimers ? *_watchdogTimers : sharedTimerQueue();
  _synchronizedOutputTimeoutItem = timers.asyncAfter(delay, [weakToken, generation] {
    std::shared_ptr<WatchdogToken> token = weakToken.lock();
    if (!token) return;
    // Holding the token's mutex keeps the terminal alive until the timeout is handled; the
    // destructor clears the pointer under the same mutex before anything is torn down.
    std::lock_guard guard(token->mutex);
    TerminalCore* terminal = token->terminal;
    if (!terminal) return;
    // Takes the token's mutex first and the terminal lock second. The destructor needs the token's
    // mutex, so it must not run on a thread that holds the terminal lock, or the two could wait
    // for each other.
    terminal->_terminalLock.with([&] { terminal->synchronizedOutputWatchdogFired(generation); });
  });
}

void TerminalCore::synchronizedOutputWatchdogFired(std::uint64_t generation) {
  // A timeout may arrive late: one armed at generation 4 is ignored if another begin has moved the
  // count to 5, or if output was released meanwhile.
  if (!_synchronizedOutputActive || generation != _synchronizedOutputGeneration) return;
  ++_watchdogCounters.fired;
  // Dropped before the end below, so that disarming finds no item and does not count this timeout
  // as cancelled as well.
  _synchronizedOutputTimeoutItem.reset();
  endSynchronizedOutput();
}

// ----- Resize and scrollback ----------------------------------------------------------------

void TerminalCore::resize(std::int64_t cols, std::int64_t rows,
                          std::optional<CellPixelSize> committedCellSize) {
  // Done first, while _rows still matches the buffers, and even when the size turns out to be the
  // same.
  endSynchronizedOutput();
  const std::int64_t newCols =
      std::clamp<std::int64_t>(cols, MINIMUM_COLS, BufferLine::maximumColumns);
  const std::int64_t newRows = std::max<std::int64_t>(rows, MINIMUM_ROWS);
  if (newCols != _cols || newRows != _rows) {
    resizeBuffers(newCols, newRows);
    _cols = newCols;
    _rows = newRows;
    // Written back so that takeGridFromOptions later yields the present size and not the one at
    // creation.
    _options.cols = newCols;
    _options.rows = newRows;
    updateRange(0);
    updateRange(newRows - 1);
  }
  // A committed cell size replaces the whole geometry. Without one, a known cell size is kept and
  // only the grid is updated; if none is known, the geometry stays empty until it is asked for.
  if (committedCellSize) {
    _pixelGeometry = TerminalPixelGeometry{newRows, newCols, committedCellSize->width,
                                           committedCellSize->height};
  } else if (_pixelGeometry) {
    _pixelGeometry->rows = newRows;
    _pixelGeometry->columns = newCols;
  }
  if (reports.inBandSizeReportsEnabled) reportInBandSizeIfAvailable();
}

void TerminalCore::updatePixelGeometry(std::int64_t cellWidth, std::int64_t cellHeight) {
  if (cellWidth <= 0 || cellHeight <= 0) return;
  const TerminalPixelGeometry geometry{_rows, _cols, cellWidth, cellHeight};
  // Comes before the end of synchronized output, so that repeating the same size neither cuts a
  // held update short nor sends a report.
  if (_pixelGeometry && *_pixelGeometry == geometry) return;
  endSynchronizedOutput();
  _pixelGeometry = geometry;
  if (reports.inBandSizeReportsEnabled) reportInBandSizeIfAvailable();
}

void TerminalCore::reportInBandSizeIfAvailable() {
  // The receiver is asked only while no geometry is known. A usable answer is kept, so later
  // reports do not ask again; without one, nothing is sent.
  if (!_pixelGeometry) {
    const std::optional<CellPixelSize> size = _events->cellSizeInPixels();
    if (!size || size->width < 1 || size->height < 1) return;
    _pixelGeometry = TerminalPixelGeometry{_rows, _cols, size->width, size->height};
  }
  auto saturatingProduct = [](std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) return largest;
    return result;
  };
  const std::int64_t heightPx = saturatingProduct(_pixelGeometry->rows, _pixelGeometry->cellHeight);
  const std::int64_t widthPx =
      saturatingProduct(_pixelGeometry->columns, _pixelGeometry->cellWidth);
  // Height goes before width in both pairs. For 24 rows and 80 columns with cells 8 wide and 16
  // high, the text after the introducer is \"48;24;80;384;640t\".
  sendResponse(csiIntroducer() + "48;" + std::to_string(_pixelGeometry->rows) + ";" +
               std::to_string(_pixelGeometry->columns) + ";" + std::to_string(heightPx) + ";" +
               std::to_string(widthPx) + "t");
}

void TerminalCore::clearScrollback() {
  // Works on the normal buffer even when the alternate screen is shown, then marks the whole
  // screen for redrawing.
  _normalBuffer->clearScrollback();
  updateRange(0);
  updateRange(_rows - 1);
}

void TerminalCore::changeScrollback(std::optional<std::int64_t> lines) {
  if (lines && *lines < 0) lines = 0;
  _normalBuffer->changeHistorySize(lines);
  // An empty value goes to the buffer as it is but is stored as 0, and scrollbackOf reads that
  // when resetNormalBuffer makes the next buffer.
  _options.scrollback = lines.value_or(0);
  updateRange(0);
  updateRange(_rows - 1);
}

// ----- Full reset ---------------------------------------------------------------------------

} // namespace vantrel
