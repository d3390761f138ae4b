// The terminal's core: two screen buffers sharing one cell arena, the escape-sequence parser,
// the state every control function reads (modes, character sets, titles, colours, reports,
// mouse), the print path, C0 controls, cursor movement and scrolling. Bytes reach it through
// feed (or a host that runs the parser itself and calls finishFeed). The control functions and
// the dispatch tables that route sequences to them live one layer up, in Vantrel/control, whose
// Terminal owns one core. The core knows nothing of it: it reports upward through
// TerminalCoreEvents, and its parser hands sequences to the sink set with setParserHandler.
// On its own (its tests run it so) it is that sink itself: it prints text and ignores the rest.
//
// A core is not thread-safe by itself: every access happens under its terminalLock. The feed
// entry points do not take the lock; their caller serialises them.
#pragma once

#include "Vantrel/core/parser/CsiParameters.hpp"
#include "Vantrel/core/parser/EscapeSequenceParser.hpp"
#include "Vantrel/core/parser/IgnoringParserHandler.hpp"
#include "Vantrel/core/sync/SerialQueue.hpp"
#include "Vantrel/core/sync/TerminalLock.hpp"
#include "Vantrel/core/terminal/SelectionService.hpp"
#include "Vantrel/core/terminal/TerminalBufferOps.hpp"
#include "Vantrel/core/terminal/TerminalCoreEvents.hpp"
#include "Vantrel/core/terminal/TerminalOptions.hpp"
#include "Vantrel/core/terminal/TerminalOscEventDispatcher.hpp"
#include "Vantrel/core/terminal/TerminalRenderSnapshot.hpp"
#include "Vantrel/core/terminal/TerminalState.hpp"
#include "Vantrel/core/terminal/TerminalTypes.hpp"
#include "Vantrel/core/unicode/ClusterDecision.hpp"
#include "Vantrel/screen/Attribute.hpp"
#include "Vantrel/screen/BidiPresentationState.hpp"
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/CellArena.hpp"
#include "Vantrel/screen/CharData.hpp"
#include "Vantrel/screen/CharacterMap.hpp"
#include "Vantrel/screen/Color.hpp"
#include "Vantrel/screen/LineChangeTracker.hpp"
#include "Vantrel/screen/PackedCell.hpp"
#include "Vantrel/screen/Position.hpp"
#include "Vantrel/screen/ScreenHost.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The rendition SGR set and the erase cells derived from it, which change with it.
struct CurrentRendition {
  // The id of the current attribute. A rendition that is only a background colour is interned when
  // first needed (ASCII text takes that colour inline).
  AttributeId styleId = 0;
  // The cell ASCII text is written from: the inline background of a rendition that is only a
  // background colour until its id is needed, else a cell of styleId.
  PackedCell textCell{};
  // Erasing fills with the background alone.
  Attribute eraseAttribute{};
  PackedCell eraseBlankCell{};
  PackedCell eraseSpaceCell = PackedCell::make({.payload = 0x20});
};

class TerminalCore : public IgnoringParserHandler, public ScreenHost {
public:
  static constexpr std::int64_t MINIMUM_COLS = 2;
  static constexpr std::int64_t MINIMUM_ROWS = 1;

  using MouseMode = vantrel::MouseMode;
  using MouseProtocolEncoding = vantrel::MouseProtocolEncoding;
  using CharacterProtectionMode = vantrel::CharacterProtectionMode;
  using TerminalConformance = vantrel::TerminalConformance;
  using TerminalColorScheme = vantrel::TerminalColorScheme;
  using TerminalVisibility = vantrel::TerminalVisibility;
  enum class BufferKind : std::uint8_t { active, normal, alt };

  struct KeyboardModeState {
    std::uint32_t flags = 0;
    std::vector<std::uint32_t> stack;
  };

  struct SynchronizedOutputWatchdogCounters {
    std::uint64_t armed = 0;
    std::uint64_t rearmed = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t fired = 0;
  };

  TerminalCore(TerminalOptions options, StrictOscRule strictOsc);
  ~TerminalCore() override;
  TerminalCore(const TerminalCore&) = delete;
  TerminalCore& operator=(const TerminalCore&) = delete;

  // ----- Configuration -------------------------------------------------------------------

  const TerminalOptions& options() const { return _options; }
  // Stores the options; values copied from them take effect when their copying step runs.
  void setOptions(TerminalOptions options) { _options = std::move(options); }
  // For the layer above, which keeps a few options current (the grid size, OSC 8).
  TerminalOptions& mutableOptions() { return _options; }
  // Where the core's reports go (not owned; it must outlive the core or be replaced first).
  // Null ignores them, which is where a core starts.
  void setEvents(TerminalCoreEvents* events);
  // Whether either screen holds a Kitty placement; the graphics hooks keep it current.
  bool hasKittyPlacements() const { return _hasKittyPlacements; }
  void setHasKittyPlacements(bool value) { _hasKittyPlacements = value; }

  bool enableOsc8Hyperlinks() const { return _options.enableOsc8Hyperlinks; }
  Ansi256PaletteStrategy ansi256PaletteStrategy() const { return _options.ansi256PaletteStrategy; }
  void setAnsi256PaletteStrategy(Ansi256PaletteStrategy strategy);

  const Color& foregroundColor() const { return _foregroundColor; }
  const Color& backgroundColor() const { return _backgroundColor; }
  const std::optional<Color>& cursorColor() const { return _cursorColor; }
  void setForegroundColor(const Color& color);
  void setBackgroundColor(const Color& color);
  void setCursorColor(const std::optional<Color>& color);

  // Exactly 16 colours replace the installed colours; any other count is ignored.
  void installPalette(const std::vector<Color>& colors);
  void rebuildAnsiPalette(bool notifyDelegate);
  const std::vector<Color>& ansiColors() const { return _ansiColors; }
  std::vector<Color>& ansiColors() { return _ansiColors; }
  // Every palette entry back to its default (OSC 104 without an index).
  void resetAnsiColors() { _ansiColors = _defaultAnsiColors; }
  // The 256 entries derived from the installed colours, before any OSC 4 change.
  const std::vector<Color>& defaultAnsiColors() const { return _defaultAnsiColors; }
  const std::vector<Color>& installedColors() const { return _installedColors; }

  // ----- Buffers and content --------------------------------------------------------------

  Buffer& buffer() { return *_buffer; }
  const Buffer& buffer() const { return *_buffer; }
  Buffer& normalBuffer() { return *_normalBuffer; }
  Buffer& altBuffer() { return *_altBuffer; }
  const Buffer& normalBuffer() const { return *_normalBuffer; }
  const Buffer& altBuffer() const { return *_altBuffer; }
  bool isCurrentBufferAlternate() const { return _buffer == _altBuffer.get(); }
  std::int64_t cols() const { return _cols; }
  std::int64_t rows() const { return _rows; }
  CellArena& cellArena() { return *_cellArena; }
  const std::shared_ptr<CellArena>& sharedCellArena() const { return _cellArena; }

  // A line of the visible screen (0 ≤ line < rows, from the screen's top), or absent.
  BufferLine* getLine(LineOffset line);

  void resetNormalBuffer();
  void activateNormalBuffer(bool clearAlt);
  void activateAltBuffer(std::optional<Attribute> fillAttr);
  void resizeNormalBufferToCurrentGridIfNeeded();
  void resizeBuffers(std::int64_t newColumns, std::int64_t newRows);
  // The grid size the options ask for, clamped to the smallest and widest grid; the buffers
  // keep theirs until fitBuffersToGrid or a reset replaces them.
  void takeGridFromOptions();
  // Both buffers to the grid size, the active one staying active.
  void fitBuffersToGrid();

  void setInsertMode(bool value);
  void setCharacterProtection(bool value);

  // ----- State in named parts (TerminalState.hpp) --------------------------------------

  TerminalModes modes;
  CharacterSetState charsets;
  TitleState titles;
  ReportState reports;
  MouseState mouse;

  // Protected fields among the public functions keep the offsets they had as public fields:
  // moved elsewhere, they slowed the print path by about a tenth.
protected:
  std::optional<TerminalPixelGeometry> _pixelGeometry;

public:
  // The screen in pixels once the host told the cell size.
  const std::optional<TerminalPixelGeometry>& pixelGeometry() const { return _pixelGeometry; }

  // The keyboard protocol's flags and pushed stack, one for each screen.
  KeyboardModeState& keyboardMode(bool alternate) {
    return alternate ? _keyboardModeAlt : _keyboardModeNormal;
  }
  const KeyboardModeState& keyboardMode(bool alternate) const {
    return alternate ? _keyboardModeAlt : _keyboardModeNormal;
  }
  KeyboardModeState& currentKeyboardMode() { return keyboardMode(isCurrentBufferAlternate()); }
  void resetKeyboardModes() {
    _keyboardModeNormal = {};
    _keyboardModeAlt = {};
  }
  std::uint32_t keyboardEnhancementFlags() const {
    return keyboardMode(isCurrentBufferAlternate()).flags;
  }
  std::int64_t tabStopWidth() const { return _tabStopWidth; }
  // The cursor style the options gave, which a reset of the style returns to.
  CursorStyle defaultCursorStyle() const { return _defaultCursorStyle; }

  // Current rendition and the erase cells derived from it. The erase cells are rebuilt on
  // first use after the background changed (programs that colour every cell rarely erase),
  // and always by the end of a feed, so readers outside the engine see them current.
protected:
  CurrentRendition _rendition;

public:
  // Decoded from the key when asked for: SGR, which changes it before nearly every cell in
  // colourful output, keeps only the key.
  Attribute currentAttribute() const { return _curAttrKey.attribute(); }
  // The id of the current attribute, interned first if text so far took only its background.
  AttributeId currentStyleId() {
    if (_rendition.textCell.isBackground()) internCurrentStyle();
    return _rendition.styleId;
  }
  // Setting the id, the text cell or the key leaves the other parts of the rendition to the
  // caller, which changes them together.
  void setCurrentStyleId(AttributeId id) { _rendition.styleId = id; }
  void setCurrentTextCell(PackedCell cell) { _rendition.textCell = cell; }
  const Attribute& eraseAttribute() {
    if (_eraseCellsStale) refreshEraseCells();
    return _rendition.eraseAttribute;
  }
  PackedCell eraseBlankCell() {
    if (_eraseCellsStale) refreshEraseCells();
    return _rendition.eraseBlankCell;
  }
  PackedCell eraseSpaceCell() {
    if (_eraseCellsStale) refreshEraseCells();
    return _rendition.eraseSpaceCell;
  }
  // The current attribute as the arena's key.
  const InternedAttributeKey& currentAttributeKey() const { return _curAttrKey; }
  void setCurrentAttributeKey(const InternedAttributeKey& key) { _curAttrKey = key; }
  // The background changed: the erase cells follow by the end of the feed, or now outside one.
  void markEraseCellsStale() {
    _eraseCellsStale = true;
    // Outside a feed nothing would bring them up to date for readers of the fields.
    if (_parseDepth == 0) refreshEraseCells();
  }
  // Back to the default rendition, its id and erase cells included.
  void resetRendition();

  const BidiPresentationState& currentBidiState() const { return _currentBidiState; }
  BidiPresentationState& currentBidiState() { return _currentBidiState; }

  // ----- Character sets -------------------------------------------------------------------

  void setgLevel(std::uint8_t level);
  void setgCharset(std::uint8_t slot, CharacterMapRef map);
  void selectCharset(std::span<const std::uint8_t> designation);
  // ESC with one designation intermediate and a known set final: selects it and answers true.
  bool designateCharset(std::span<const std::uint8_t> collect, std::uint8_t final);
  void selectDefaultCharset();

  // ----- Feeding --------------------------------------------------------------------------

  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view text);
  // As feed, with the sink's type known, so the parser calls its final overrides directly. The
  // handler must be the one set with setParserHandler; the parser's instantiation for its type
  // is made where the type is defined.
  template <class Handler> void feedDirect(std::span<const std::uint8_t> bytes, Handler& handler) {
    ++_parseDepth;
    _parser->parseDirect(bytes, handler);
    leaveParse();
  }
  // For hosts that run the parser on borrowed bytes: bracket the parse with these.
  void beginFeed() { ++_parseDepth; }
  void finishFeed() { leaveParse(); }
  std::int64_t parseDepth() const { return _parseDepth; }
  EscapeSequenceParser& parser() { return *_parser; }
  // Where feed's parser hands its events (not owned; it must outlive the core or be replaced
  // first): a layer above that takes sequences and passes text back to print. Null makes the
  // core its own sink again.
  void setParserHandler(ParserHandler* handler) { _parserHandler = handler ? handler : this; }

  // Diagnostics for unhandled sequences go to the log only while this is false.
  bool silentLog() const { return _silentLog; }
  void setSilentLog(bool silent) { _silentLog = silent; }

  // ----- Dirty ranges and render hand-off -------------------------------------------------

  // Widens the dirty rows to include `row` (inline: the print path calls it for every run).
  [[gnu::always_inline]] void updateRange(std::int64_t row, bool suppressScrollInvariant = false) {
    if (!suppressScrollInvariant) {
      const std::int64_t absolute = row + _buffer->yDisp();
      if (absolute >= 0) {
        _scrollInvariantRefreshStart = std::min(_scrollInvariantRefreshStart, absolute);
        _scrollInvariantRefreshEnd = std::max(_scrollInvariantRefreshEnd, absolute);
      }
    }
    if (row >= 0) {
      _refreshStart = std::min(_refreshStart, row);
      _refreshEnd = std::max(_refreshEnd, row);
    }
  }
  void updateFullScreen();
  void refresh(std::int64_t startRow, std::int64_t endRow);
  struct RowRange {
    std::int64_t startY;
    std::int64_t endY;
    friend bool operator==(const RowRange&, const RowRange&) = default;
  };
  // The refresh ranges merged with the rows whose line object or generation changed since the
  // last clear (the line-change tracker catches edits that did not widen the ranges).
  std::optional<RowRange> getUpdateRange();
  std::optional<RowRange> getScrollInvariantUpdateRange();
  void clearUpdateRange();
  // The rows widened since the last clear, before the line changes are merged in.
  RowRange refreshRange() const { return {_refreshStart, _refreshEnd}; }
  // Takes the lines as they are now as the base the next changes are found against.
  void captureLineChanges() { _lineChanges.capture(*_buffer, _rows); }
  struct CursorLocation {
    std::int64_t x;
    std::int64_t y;
  };
  CursorLocation getCursorLocation() const;
  std::int64_t getTopVisibleRow() const;

  // Takes the terminal lock (the caller must not hold it) and builds the next frame.
  TerminalRenderSnapshot makeRenderSnapshot(RenderSnapshotScope scope);
  // The same with the lock already held.
  TerminalRenderSnapshot buildRenderSnapshot(RenderSnapshotScope scope);

  // Arms or cancels the core's own synchronized-output watchdog (used unless the events
  // answer that the host runs its own).
  void armSynchronizedOutputWatchdog(bool active, std::uint64_t generation);

  // ----- Synchronized output --------------------------------------------------------------

  void beginSynchronizedOutput();
  void endSynchronizedOutput();
  void expireSynchronizedOutput() { endSynchronizedOutput(); }
  void synchronizedOutputWatchdogFired(std::uint64_t generation);
  bool synchronizedOutputActive() const { return _synchronizedOutputActive; }
  std::uint64_t synchronizedOutputGeneration() const { return _synchronizedOutputGeneration; }
  const SynchronizedOutputWatchdogCounters& synchronizedOutputWatchdogCounters() const {
    return _watchdogCounters;
  }
  double synchronizedOutputTimeoutSeconds() const { return _synchronizedOutputTimeoutSeconds; }
  void setSynchronizedOutputTimeoutSeconds(double seconds) {
    _synchronizedOutputTimeoutSeconds = seconds;
  }
  // Where the watchdog's timer runs: the engine's shared timer queue when null (tests give it
  // a manual run loop).
  Executor* watchdogTimers() const { return _watchdogTimers; }
  void setWatchdogTimers(Executor* timers) { _watchdogTimers = timers; }

  // ----- Resize and scrollback ------------------------------------------------------------

  void resize(std::int64_t cols, std::int64_t rows,
              std::optional<CellPixelSize> committedCellSize = std::nullopt);
  void updatePixelGeometry(std::int64_t cellWidth, std::int64_t cellHeight);
  void reportInBandSizeIfAvailable();
  void clearScrollback();
  void changeScrollback(std::optional<std::int64_t> lines);
  void changeHistorySize(std::optional<std::int64_t> lines) { changeScrollback(lines); }

  // ----- Host input to reports ------------------------------------------------------------

  void setTerminalFocus(bool focused);
  void sendFocusReport();
  void setTerminalVisibility(TerminalVisibility visibility);
  void reportTerminalVisibility();
  // Sends bytes to the application through the delegate.
  void sendResponse(std::span<const std::uint8_t> bytes);
  void sendResponse(std::string_view text);
  // The CSI introducer of replies: ESC [ or the single byte 0x9B.
  std::string csiIntroducer() const {
    return reports.send8bit ? std::string("\x9b") : std::string("\x1b[");
  }

  // Pointer pressure; the caller must hold the terminal lock.
  void beginPrimaryPointerPress(Position at);
  void endPrimaryPointerPress();
  std::optional<Position> updatePressure(std::int64_t stage, float pressure);

  // ----- Selections -----------------------------------------------------------------------

  // Both take the lock unless the calling thread already holds it.
  void registerSelection(SelectionService& selection);
  void unregisterSelection(SelectionService& selection);
  // A selection reports its own activity changes here so the terminal's count stays right.
  void setSelectionActive(SelectionService& selection, bool active);
  // An active selection changed without changing its activity.
  void notifySelectionChanged();
  void selectionsInvalidateForColumnRestrictedScroll(std::int64_t top, std::int64_t bottom,
                                                     std::int64_t left, std::int64_t right);
  void selectionsAdjustForInPlaceScroll(std::int64_t top, std::int64_t bottom, std::int64_t lines);
  std::int64_t activeSelectionCount() const { return _activeSelectionCount; }

  // ----- OSC ------------------------------------------------------------------------------

  void registerOscHandler(std::int64_t code, EscapeSequenceParser::OscHandler handler);
  std::unique_ptr<TerminalOscObservation>
  observeOscEvents(TerminalOscEventDispatcher::Handler handler, TerminalOscFilter filter = {});
  TerminalOscEventDispatcher& oscEventDispatcher() { return *_oscEventDispatcher; }
  const TerminalOscEventDispatcher& oscEventDispatcher() const { return *_oscEventDispatcher; }

  TerminalLock& terminalLock() { return _terminalLock; }

  // The screen model reports rows its ring operations rewrote.
  void reportRowChanged(std::int64_t index) override;

  // ----- Parser sink ----------------------------------------------------------------------
  // Text, parse errors and the reading buffer are the core's own; a core that is its own sink
  // ignores every sequence (a layer above takes them, see setParserHandler).

  void print(std::span<const std::uint8_t> bytes) override;
  void error(const ParsingState& state) override;
  // Every escape sequence starts with this: inline, so the parser's call is the only one.
  void emptyReadingBuffer() override { _putbackBuffer.clear(); }

  // ----- Printing -------------------------------------------------------------------------

  // Inline, so that the parser's one call per run reaches the letter or short-run path.
  [[gnu::always_inline]] void handlePrintBorrowed(std::span<const std::uint8_t> bytes) {
    if (bytes.size() == 1 && bytes[0] < 0x80)
      printLetter(bytes);
    else if (bytes.size() - 2 < BufferLine::shortByteRunCells - 1 && isShortAsciiRun(bytes))
      printShortRun(bytes);
    else
      printRun(bytes);
  }
  // Whether a run of 1 to BufferLine::shortByteRunCells bytes is all ASCII: eight reads
  // whatever its length, the ones past the end reading the last byte again, since a loop of
  // unforeseen length mispredicts its exit on nearly every run.
  static bool isShortAsciiRun(std::span<const std::uint8_t> bytes) {
    const std::size_t last = bytes.size() - 1;
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < BufferLine::shortByteRunCells; ++i) any |= bytes[std::min(i, last)];
    return any < 0x80;
  }
  // handlePrintBorrowed with the one-letter path inline, for a sink whose print the parser
  // calls directly: a letter after each cursor move or colour change then costs no call.
  [[gnu::always_inline]] void handlePrintLetterInline(std::span<const std::uint8_t> bytes) {
    if (bytes.size() == 1 && bytes[0] < 0x80)
      printInLine<true>(bytes, 1);
    else
      handlePrintBorrowed(bytes);
  }
  void printLetter(std::span<const std::uint8_t> bytes);
  void printShortRun(std::span<const std::uint8_t> bytes);
  template <bool letter>
  [[gnu::always_inline]] inline void printInLine(std::span<const std::uint8_t> bytes,
                                                 std::int64_t n);
  void printRun(std::span<const std::uint8_t> bytes);
  void printWithPrinter(std::span<const std::uint8_t> bytes, std::size_t from, bool wroteAscii);

protected:
  bool _cursorStartsNewGrapheme = false;
  bool _printsPayload = false;

public:
  // Set by every cursor movement so the next printed scalar starts a new cell.
  bool cursorStartsNewGrapheme() const { return _cursorStartsNewGrapheme; }
  void startNewGrapheme() { _cursorStartsNewGrapheme = true; }
  // After printing up to the right margin (or the page's edge) the cursor waits one column
  // past it for the next character to wrap. Every other use of the cursor sees it on that
  // column.
  bool wrapPending() const {
    if (_cursorStartsNewGrapheme) return false;
    const std::int64_t x = _buffer->x();
    return x == _buffer->cols() || (modes.marginMode && x == _buffer->marginRight() + 1);
  }
  // Moves a cursor with a pending wrap onto the column it stands for and ends the wait.
  void settlePendingWrap() {
    if (wrapPending()) _buffer->setX(_buffer->x() - 1);
    startNewGrapheme();
  }
  // Puts back a saved pending wrap: the cursor, already one column past, waits again.
  void resumePendingWrap() { _cursorStartsNewGrapheme = false; }
  // Whether printed text may carry a payload code (a link is open): only then is the host
  // asked for it.
  void setPrintsPayload(bool prints) { _printsPayload = prints; }

  // ----- C0 controls, cursor movement and tab stops ---------------------------------------

  void lineFeed();       // LF
  void backspace();      // BS
  void carriageReturn(); // CR
  void tab();            // HT
  void bell();           // BEL
  void cursorForward(std::int64_t count);
  void cursorBackward(std::int64_t count);
  void reverseWrapBackward(std::int64_t count);
  void restrictCursor(bool limitToLastColumn = true);
  // Relative to the origin (the scroll region's top and left margin in origin mode), kept on
  // the screen. Inline, so that a cursor position reaches the common case with no call.
  void setCursor(LineOffset line, ColumnOffset column) {
    if (modes.originMode) {
      setCursorInRegion(line, column);
      return;
    }
    // Most moves: straight onto the screen, with no second pass over the cursor. The cursor
    // never holds a negative place, so the place kept or asked for needs only an upper bound.
    // The row left and the row reached widen the redraw ranges in one step: both lie on the
    // screen, and so does the scrolled view, so neither can be negative.
    Buffer& buffer = *_buffer;
    startNewGrapheme();
    const std::int64_t from = buffer.y();
    const std::int64_t to = std::min<std::int64_t>(line.value >= 0 ? line.value : from, _rows - 1);
    buffer.setX(
        std::min<std::int64_t>(column.value >= 0 ? column.value : buffer.x(), buffer.cols() - 1));
    buffer.setY(to);
    // The two rows ordered without a branch: which of them comes first is as random as the
    // jumps, and a branch on it mispredicts half the time.
    const std::int64_t down = to - from;
    const std::int64_t up = down & (down >> 63); // down when it is negative, else 0
    const std::int64_t low = from + up;
    const std::int64_t high = to - up;
    const std::int64_t displayed = buffer.yDisp();
    _refreshStart = std::min(_refreshStart, low);
    _refreshEnd = std::max(_refreshEnd, high);
    _scrollInvariantRefreshStart = std::min(_scrollInvariantRefreshStart, low + displayed);
    _scrollInvariantRefreshEnd = std::max(_scrollInvariantRefreshEnd, high + displayed);
  }
  // setCursor in origin mode: relative to the region's top and left margin, kept inside it.
  void setCursorInRegion(LineOffset line, ColumnOffset column);

  using Collect = std::span<const std::uint8_t>;
  // Asks the host for a screen of this many lines (DECSNLS); none for a count below one.
  void setLinesPerScreen(std::int64_t lines);

  // ----- Index and scrolling --------------------------------------------------------------

  void index(); // IND
  void reverseIndex();
  void scroll(Buffer& buffer, bool isWrapped);
  void scrollGeneral(Buffer& buffer, bool isWrapped, std::int64_t scrollTop,
                     std::int64_t scrollBottom, std::int64_t topRow, std::int64_t bottomRow);
  void scrollRegionInPlace(Buffer& buffer, std::int64_t topRow, std::int64_t bottomRow,
                           bool isWrapped);

  // ----- Diagnostics ----------------------------------------------------------------------

  // Logs the message unless silentLog is set (see logNote).
  void logInfo(std::string_view message) const;
  // Logs the message the first time this terminal notes it; a stream that repeats a sequence
  // a million times logs it once, and past maximumNotes distinct notes nothing more is logged.
  // An error (a broken invariant) is logged as such.
  void logNote(std::string_view message, bool isError = false) const;
  static constexpr std::size_t maximumNotes = 64;
  // Joiners dropped because the cluster they would join was full (see
  // CellArena::maximumClusterScalars).
  std::uint64_t droppedJoinerCount() const { return _droppedJoinerCount; }
  // The full cell left of the cursor (its character key and its arena's reclaim count name
  // it) read as one text with the joiners dropped after it, until a new cell starts: whether
  // the next scalar still belongs to the grapheme depends on them. Read from `scalars` when the
  // run is another cell's.
  UnicodeUtil::GraphemeRun& fullClusterRun(std::uint32_t key, std::uint64_t reclaimCount,
                                           std::span<const std::uint32_t> scalars);
  // Counts a joiner dropped after the full cell (the caller took it into the run).
  void noteDroppedJoiner();
  void forgetDroppedJoiners() { _fullCluster.reset(); }
  void logUnknownCsi(std::uint8_t final, const CsiParameters& pars, Collect collect) const;

protected:
  friend struct TerminalPrinter;
  friend class CellWriter;

  void leaveParse();
  void noteScrolled();
  void refreshEraseCells();
  void markWatchdogDirtyAndMaybeApply();
  void applySynchronizedOutputWatchdog();
  void setupBuffer(Buffer& buffer);
  void semanticContinueAtCursor();

  TerminalCoreEvents* _events = nullptr;
  TerminalLock _terminalLock;
  // The current attribute as the arena's key, so SGR compares and interns two words.
  InternedAttributeKey _curAttrKey{};
  bool _eraseCellsStale = false;
  void internCurrentStyle();

  CursorStyle _defaultCursorStyle = CursorStyle::blinkBlock;
  KeyboardModeState _keyboardModeNormal;
  KeyboardModeState _keyboardModeAlt;
  std::int64_t _tabStopWidth = 8;
  bool _silentLog = true;
  // Dirty rows since the last clear, on screen and counted from the top of the scrollback.
  std::int64_t _refreshStart = std::numeric_limits<std::int64_t>::max();
  std::int64_t _refreshEnd = -1;
  std::int64_t _scrollInvariantRefreshStart = std::numeric_limits<std::int64_t>::max();
  std::int64_t _scrollInvariantRefreshEnd = -1;
  LineChangeTracker _lineChanges;
  // What the last frame showed, so the next one redraws only what differs.
  std::optional<PortableRenderMetadata> _portableRenderMetadata;
  std::optional<RenderSnapshotCursor> _portableRenderCursor;
  std::vector<PortableRenderCellCache> _portableRenderCells;
  double _synchronizedOutputTimeoutSeconds = 1.0;
  Executor* _watchdogTimers = nullptr;
  std::int64_t _cols = 80;
  std::int64_t _rows = 25;
  TerminalOptions _options;
  std::vector<SelectionService*> _selections;
  std::int64_t _activeSelectionCount = 0;
  std::shared_ptr<CellArena> _cellArena;
  std::unique_ptr<Buffer> _normalBuffer;
  std::unique_ptr<Buffer> _altBuffer;
  Buffer* _buffer = nullptr;
  BidiPresentationState _currentBidiState{};

  bool _synchronizedOutputActive = false;
  std::uint64_t _synchronizedOutputGeneration = 0;
  bool _synchronizedOutputWatchdogDirty = false;
  SynchronizedOutputWatchdogCounters _watchdogCounters;
  // Lets a timeout that fires after the terminal is gone find nothing to do.
  struct WatchdogToken {
    std::mutex mutex;
    TerminalCore* terminal = nullptr;
  };
  std::shared_ptr<WatchdogToken> _watchdogToken;
  std::optional<DelayedWork> _synchronizedOutputTimeoutItem;

  bool _settingFgColor = false;
  bool _settingBgColor = false;
  bool _settingCursorColor = false;
  Color _foregroundColor;
  Color _backgroundColor;
  std::optional<Color> _cursorColor;
  std::vector<Color> _installedColors;
  std::vector<Color> _defaultAnsiColors;
  std::vector<Color> _ansiColors;

  std::int64_t _pressureStage = 0;
  float _pressure = 0;
  std::optional<Position> _primaryPointerPressLocation;

  std::unique_ptr<EscapeSequenceParser> _parser;
  ParserHandler* _parserHandler = this;
  std::unique_ptr<TerminalOscEventDispatcher> _oscEventDispatcher;
  std::int64_t _parseDepth = 0;
  bool _hasPendingScrollNotification = false;
  bool _hasKittyPlacements = false;

  // Bytes of a UTF-8 sequence left incomplete by the previous print run.
  std::vector<std::uint8_t> _putbackBuffer;
  std::uint64_t _droppedJoinerCount = 0;
  struct FullCluster {
    std::uint32_t key = 0;
    std::uint64_t reclaimCount = 0;
    UnicodeUtil::GraphemeRun run;
  };
  std::optional<FullCluster> _fullCluster;
  mutable std::set<std::string, std::less<>> _loggedNotes;
  // Scratch lists of the print path, kept between runs so a line of text costs no allocation.
  // A print call that finds them taken (one nested in another) uses lists of its own.
  struct PrintScratch {
    std::vector<std::uint32_t> runScalars;
    std::vector<std::uint8_t> runWidths;
    ScalarList joinScalars;
    std::u32string joinText;
    bool inUse = false;
    // Recent joins: a cell's character (kind and payload) and the scalar joined to it, with
    // the cluster that made (0 when the join was refused). Ids change only when the arena
    // reclaims, so the entries are dropped then.
    struct Join {
      std::uint32_t base = 0; // kind and payload, plus one; 0 for an empty entry
      std::uint32_t scalar = 0;
      std::uint32_t cluster = 0;
    };
    std::array<Join, 256> joins{};
    // Recent clusters printed whole: the bytes of a base and of every scalar that joined it
    // (keeping its width, or widening a narrow base once), and the cell they made. Dropped
    // with the joins.
    struct Cluster {
      std::uint8_t length = 0; // 0 for an empty entry
      std::uint8_t widthClass = 0;
      bool narrowIndicators = false;
      bool widened = false;  // a narrow base that its joiners made two columns wide
      bool endsOpen = false; // the last scalar may take the next (a ZWJ, Prepend or leading jamo)
      // What finding the end of these bytes knew after the last scalar, to tell whether the
      // scalar after them would have gone on: its property and the Indic and flag rules.
      std::uint8_t lastProperty = 0;
      bool unpairedIndicator = false;
      bool linked = false;
      std::array<std::uint8_t, 28> bytes{};
      std::uint32_t id = 0;
      std::uint32_t last = 0; // the last scalar
    };
    // Two entries per base and first joiner, so that clusters sharing a start (conjuncts of one
    // consonant, families) do not keep evicting each other.
    std::array<Cluster, 64> clusters{};
    std::weak_ptr<CellArena> joinsArena; // compared by owner, so no later arena matches it
    std::uint64_t joinsReclaimCount = 0;
  };
  PrintScratch _printScratch;
};

// A few letters inside the cursor's line (a word after a cursor move, a letter between two
// colour changes): stored with the checks of a run but without its set-up; anything else goes
// to the general path.
template <bool letter>
[[gnu::always_inline]] inline void TerminalCore::printInLine(std::span<const std::uint8_t> bytes,
                                                             std::int64_t n) {
  Buffer& buffer = *_buffer;
  const std::int64_t x = buffer.x();
  const std::int64_t limit = modes.marginMode
                                 ? TerminalBufferOps::marginTextColumns(*this, buffer).right
                                 : buffer.cols() - 1;
  BufferLine* line = TerminalBufferOps::cursorLine(buffer);
  if (charsets.charset || !_putbackBuffer.empty() || _printsPayload || buffer.bulkInsertBlocked ||
      buffer.semanticContent.kind != SemanticContent::Kind::none || x < 0 || x + n - 1 > limit ||
      !line || x + n > line->count() || line->hasImages() ||
      TerminalBufferOps::mayCutWideCharacter(*line, x, x + n)) {
    printRun(bytes);
    return;
  }
  // Runs after the first on a row find it in both ranges already.
  const std::int64_t row = buffer.y();
  const std::int64_t absolute = row + buffer.yDisp();
  if (row < _refreshStart || row > _refreshEnd || absolute < _scrollInvariantRefreshStart ||
      absolute > _scrollInvariantRefreshEnd)
    updateRange(row);
  if constexpr (letter)
    line->setLetterCell(x, bytes[0], _rendition.textCell);
  else
    line->setShortByteCells(x, bytes, _rendition.textCell);
  buffer.setX(x + n);
  _cursorStartsNewGrapheme = false;
}

} // namespace vantrel
