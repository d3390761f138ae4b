// The complete terminal: it owns the core (state and primitives) and the control functions
// (TerminalControlFunctions, which the dispatch tables in TerminalDispatch call for each control
// byte, escape, control sequence and OSC string), and adds the helpers they share, rendition,
// shell integration, program status, payloads and links.
//
// Hosts, views and tests construct this class and use its public functions, the host face;
// the core and the helpers stay private to the control library. The core below never names it.
#pragma once

#include "Vantrel/control/ControlFunctions.hpp"
#include "Vantrel/control/LinkLookup.hpp"
#include "Vantrel/control/PayloadState.hpp"
#include "Vantrel/control/ProgramStatusStore.hpp"
#include "Vantrel/control/SemanticPromptTypes.hpp"
#include "Vantrel/control/TerminalGraphicsHooks.hpp"
#include "Vantrel/control/links/ImplicitLinkLine.hpp"
#include "Vantrel/core/terminal/TerminalCore.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

class TerminalControlFunctions;

class Terminal : public ParserHandler {
  // The mode table's actions reach the buffers and the bidi state.
  friend struct ModeActions;
  // The control functions by meaning, which the dispatch tables call.
  friend class TerminalControlFunctions;
  friend class CoreEventsToHost;
  // The DCS queries (DECRQSS, XTGETTCAP) answer from the state.
  friend class StatusStringRequest;
  friend class CapabilityRequest;
  // The parser's loop made for this type calls the sink below directly.
  friend class EscapeSequenceParser;
  // Tests reach the core and the helpers below the host face through this; only tests define it.
  friend struct TerminalTestAccess;

  // Declared first: built before and torn down after everything that refers to it.
  TerminalCore _core;

public:
  explicit Terminal(std::weak_ptr<TerminalDelegate> delegate = {},
                    TerminalOptions options = TerminalOptions{});
  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  static constexpr std::int64_t MINIMUM_COLS = TerminalCore::MINIMUM_COLS;
  static constexpr std::int64_t MINIMUM_ROWS = TerminalCore::MINIMUM_ROWS;
  using BufferKind = TerminalCore::BufferKind;
  using KeyboardModeState = TerminalCore::KeyboardModeState;
  using SynchronizedOutputWatchdogCounters = TerminalCore::SynchronizedOutputWatchdogCounters;
  using RowRange = TerminalCore::RowRange;
  using CursorLocation = TerminalCore::CursorLocation;
  using Collect = TerminalCore::Collect;
  using MouseMode = vantrel::MouseMode;
  using MouseProtocolEncoding = vantrel::MouseProtocolEncoding;
  using CharacterProtectionMode = vantrel::CharacterProtectionMode;
  using TerminalConformance = vantrel::TerminalConformance;
  using TerminalColorScheme = vantrel::TerminalColorScheme;
  using TerminalVisibility = vantrel::TerminalVisibility;

  // Modes that are only remembered so a report can echo them.
  struct ReportedOnlyState {
    std::vector<std::int64_t> decModes;     // the report-only DEC modes currently set
    std::int64_t attributeChangeExtent = 0; // DECSACE
    bool containsMode(std::int64_t mode) const;
  };
  // Title stacks keep at most this many entries and a title at most this many bytes.
  static constexpr std::size_t titleStackLimit = 10;
  static constexpr std::size_t titleByteLimit = 4096;
  // Bidi properties a paragraph update copies, as bits.
  enum BidiProperty : std::uint8_t {
    bidiSupportMode = 1,
    bidiAutodetect = 2,
    bidiFallbackDirection = 4,
    bidiBoxMirroring = 8,
    bidiAll = 15
  };
  // Rectangular areas: (top, left, bottom, right), 0-based and inclusive.
  struct CellRectangle {
    std::int64_t top, left, bottom, right;
  };
  enum class MouseAction : std::uint8_t { press, release, move, wheel };
  enum class MouseButton : std::uint8_t {
    left,
    middle,
    right,
    none,
    wheelUp,
    wheelDown,
    wheelLeft,
    wheelRight
  };
  // The most an OSC 52 write may put on the clipboard, decoded; a larger write is refused
  // before it is decoded.
  static constexpr std::size_t maximumClipboardWriteBytes = 4 << 20;

  // ----- The host face ----------------------------------------------------------------------
  // Views, render owners, graphics hooks, the headless host and the application read and
  // steer the terminal through these alone; everything below them stays with the control
  // functions. Call them with the terminal lock held, except where noted.

  // Program output, and the grid it lands on. Typed bytes that could not be noted at once are
  // noted first: the user sent them before the program wrote this.
  void feed(std::span<const std::uint8_t> bytes) {
    notePendingUserInput();
    _core.feedDirect(bytes, *this);
  }
  void feed(std::string_view text) {
    feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size()));
  }
  Buffer& buffer() { return _core.buffer(); }
  const Buffer& buffer() const { return _core.buffer(); }
  // The normal screen with its history, the alternate screen, or the one shown.
  Buffer& buffer(BufferKind kind) {
    return kind == BufferKind::normal ? _core.normalBuffer()
           : kind == BufferKind::alt  ? _core.altBuffer()
                                      : _core.buffer();
  }
  const BufferLine* line(LineOffset row) { return _core.getLine(row); }
  std::int64_t cols() const { return _core.cols(); }
  std::int64_t rows() const { return _core.rows(); }
  TerminalLock& terminalLock() { return _core.terminalLock(); }
  void resize(std::int64_t cols, std::int64_t rows,
              std::optional<CellPixelSize> committedCellSize = std::nullopt) {
    _core.resize(cols, rows, committedCellSize);
  }
  const CellArena& cellArena() { return _core.cellArena(); }
  const BidiPresentationState& currentBidiState() const { return _core.currentBidiState(); }
  // The user cleared the history above the normal screen.
  void clearScrollback() { _core.normalBuffer().clearScrollback(); }

  const TerminalOptions& options() const { return _core.options(); }
  void setOptions(TerminalOptions options) { _core.setOptions(std::move(options)); }
  bool enableOsc8Hyperlinks() const { return _core.enableOsc8Hyperlinks(); }
  // Turning OSC 8 off also closes the open link.
  void setEnableOsc8Hyperlinks(bool value);
  Ansi256PaletteStrategy ansi256PaletteStrategy() const { return _core.ansi256PaletteStrategy(); }
  void setAnsi256PaletteStrategy(Ansi256PaletteStrategy strategy) {
    _core.setAnsi256PaletteStrategy(strategy);
  }
  // What the program asked for: modes, mouse tracking, key reporting, the shell's directory.
  const TerminalModes& modes() const { return _core.modes; }
  const MouseState& mouse() const { return _core.mouse; }
  std::uint32_t keyboardEnhancementFlags() const { return _core.keyboardEnhancementFlags(); }
  const std::optional<std::string>& hostCurrentDirectory() const {
    return _core.titles.hostCurrentDirectory;
  }
  bool isCurrentBufferAlternate() const { return _core.isCurrentBufferAlternate(); }
  bool synchronizedOutputActive() const { return _core.synchronizedOutputActive(); }
  double synchronizedOutputTimeoutSeconds() const {
    return _core.synchronizedOutputTimeoutSeconds();
  }
  // The frame scheduler's watchdog ran out: output shows again.
  void synchronizedOutputWatchdogFired(std::uint64_t generation) {
    _core.synchronizedOutputWatchdogFired(generation);
  }
  // Colours: the defaults and the palette the host installs.
  const Color& foregroundColor() const { return _core.foregroundColor(); }
  const Color& backgroundColor() const { return _core.backgroundColor(); }
  void setForegroundColor(const Color& color) { _core.setForegroundColor(color); }
  void setBackgroundColor(const Color& color) { _core.setBackgroundColor(color); }
  const std::vector<Color>& ansiColors() const { return _core.ansiColors(); }
  const std::vector<Color>& defaultAnsiColors() const { return _core.defaultAnsiColors(); }
  void installPalette(const std::vector<Color>& colors) { _core.installPalette(colors); }
  // The desktop's light or dark scheme; `notify` reports it when the program asked (mode 2031).
  void updateColorScheme(TerminalColorScheme scheme, bool notify);
  // Reports the current scheme when the program asked for updates.
  void notifyColorScheme();
  // Rows the next frame redraws: one row of the screen, or all of them; the frame takes the
  // range and clears it once drawn.
  void markRowDirty(std::int64_t row) { _core.updateRange(row); }
  void markScreenDirty() { _core.updateFullScreen(); }
  std::optional<RowRange> updateRange() { return _core.getUpdateRange(); }
  void clearUpdateRange() { _core.clearUpdateRange(); }
  // What the host tells the program about its window.
  void setTerminalFocus(bool focused) { _core.setTerminalFocus(focused); }
  // The focus the program last heard of (mode 1004).
  bool reportedFocus() const { return _core.reports.reportedFocusState; }
  void setTerminalVisibility(TerminalVisibility visibility) {
    _core.setTerminalVisibility(visibility);
  }
  void updatePixelGeometry(std::int64_t cellWidth, std::int64_t cellHeight) {
    _core.updatePixelGeometry(cellWidth, cellHeight);
  }
  void changeScrollback(std::optional<std::int64_t> lines) { _core.changeScrollback(lines); }
  // The user scrolled away from the bottom: output no longer moves the display.
  void setUserScrolling(bool on) { _core.modes.userScrolling = on; }
  // Selections keep the terminal's count of active ones right. Registering takes the lock
  // unless the calling thread holds it.
  void registerSelection(SelectionService& selection) { _core.registerSelection(selection); }
  void unregisterSelection(SelectionService& selection) { _core.unregisterSelection(selection); }
  void setSelectionActive(SelectionService& selection, bool active) {
    _core.setSelectionActive(selection, active);
  }
  void notifySelectionChanged() { _core.notifySelectionChanged(); }
  // A primary press that may start a selection, and its release.
  void beginPrimaryPointerPress(Position at) { _core.beginPrimaryPointerPress(at); }
  void endPrimaryPointerPress() { _core.endPrimaryPointerPress(); }
  // The OSC events a host observes; any thread, no lock needed.
  std::unique_ptr<TerminalOscObservation>
  observeOscEvents(TerminalOscEventDispatcher::Handler handler, TerminalOscFilter filter = {}) {
    return _core.observeOscEvents(std::move(handler), std::move(filter));
  }
  // Delivers the OSC events waiting for observers now.
  void drainOscEvents() { _core.oscEventDispatcher().drain(); }
  // Whether every OSC event parsed so far has reached its observers; any thread.
  bool oscEventsDelivered() const { return _core.oscEventDispatcher().delivered(); }
  // A note in the terminal's log (quiet when the options silence it).
  void logNote(std::string_view message) const { _core.logNote(message); }
  // ESC [ or its 8-bit form, as replies to the program start.
  std::string csiIntroducer() const { return _core.csiIntroducer(); }

  // The host. It is held weakly: when its owner releases it, calls are skipped.
  std::shared_ptr<TerminalDelegate> delegate() const { return _delegate.lock(); }
  void setDelegate(std::weak_ptr<TerminalDelegate> delegate) { _delegate = std::move(delegate); }

  // Set-up (false: the first one, true: a full reset) and the soft reset (DECSTR).
  void setup(bool isReset);
  void softReset();
  void setCursorStyle(CursorStyle style);

  // Inline graphics and the clipboard protocol. The installed hooks reach the terminal
  // through these.
  void setGraphicsHooks(std::unique_ptr<TerminalGraphicsHooks> hooks);
  // The Kitty images and placements of the displayed screen, for the renderers.
  KittyGraphicsRenderSnapshot kittyGraphicsRenderSnapshot();
  bool hasKittyPlacements() const { return _core.hasKittyPlacements(); }
  void setHasKittyPlacements(bool value) { _core.setHasKittyPlacements(value); }
  bool sendsEightBitControls() const { return _core.reports.send8bit; }
  void sendResponse(std::span<const std::uint8_t> bytes) { _core.sendResponse(bytes); }
  // The cursor one line down after an image, scrolling at the bottom margin (IND, LF).
  void index() { _core.index(); }
  void lineFeed() { _core.lineFeed(); }
  // Keeps the cursor inside the screen after a graphic moved it.
  void restrictCursor() { _core.restrictCursor(true); }
  // The timer queue of the terminal's timeouts: the engine's shared one unless a test gave its
  // own (nullptr then).
  Executor* watchdogTimers() const { return _core.watchdogTimers(); }
  // Paste events (mode 5522): whether the program asked for them, and turning them off with any
  // value XTSAVE kept for them, when the clipboard support changes under the program.
  bool kittyPasteEventsEnabled() const { return _core.reports.kittyPasteEventsEnabled; }
  void dropPasteEvents();

  // Mouse reports the view sends for the program.
  std::vector<std::uint8_t> mousePacketBytes(std::int64_t buttonFlags, bool release,
                                             std::int64_t originalButton, std::int64_t x,
                                             std::int64_t y, std::int64_t pixelX,
                                             std::int64_t pixelY) const;

  // Typed bytes a host sends to the child itself: a submitted command line moves an armed
  // prompt to submitted. The scanner's state carries across calls.
  void noteUserInput(std::span<const std::uint8_t> bytes);
  // The same from a host that does not hold the lock, from any thread, without waiting for it:
  // the bytes are noted at once when the lock is free, else by the next call that holds it
  // (a feed, a note, another record), in the order they came. The lock is not re-entrant, so a
  // caller that holds it stops the process.
  void recordUserInput(std::span<const std::uint8_t> bytes);

  // Host pastes, through the Kitty clipboard code when it is installed (graphics hooks). A paste
  // event goes out from here; for textSent the request's text holds the filtered bytes, which
  // the host sends and notes as the user's input once it has let go of the lock. A rejected
  // request keeps its text for a second try.
  TerminalPasteResult paste(TerminalPasteRequest& request, bool allowUnsafe);
  TerminalPasteResult paste(TerminalPasteRequest&& request, bool allowUnsafe);
  void refreshKittyClipboardCapabilities();
  bool kittyPasteEventPossible(KittyClipboardLocation location);
  void completeClipboardRead(std::string_view selection, std::span<const std::uint8_t> content);
  // Replaceable (tests): the paste-token source and the clock of token lifetimes in
  // nanoseconds, both callable from any thread. Empty means the system's random source and
  // monotonic clock.
  std::function<std::optional<std::string>()> kittyClipboardTokenGenerator;
  std::function<std::uint64_t()> kittyClipboardClock;

  // Program status (OSC 7501): the user dismisses one; the program ended.
  void clearProgramStatus(std::string_view id);
  // Working and blocked units are forgotten when the program exits or a new prompt starts.
  void programStatusProcessExited();

  // Prompt clicks: true when the click became cursor movement (or a click report) for the shell.
  const SemanticPromptClickBehavior& semanticPromptClickBehavior() const {
    return _semanticPromptClickBehavior;
  }
  void setSemanticPromptClickBehavior(SemanticPromptClickBehavior behavior) {
    _semanticPromptClickBehavior = behavior;
  }
  bool mightRouteSemanticPromptClick(SemanticPromptClickModifiers modifiers,
                                     const SemanticPromptPointerSnapshot& snapshot);
  bool handleSemanticPromptClick(Position at, SemanticPromptClickModifiers modifiers);

  // The target of an OSC 8 payload: everything after its first ";".
  static std::optional<std::string> parseHyperlinkPayload(std::string_view payload);
  // Link lookup: the OSC 8 link under a cell, else a URL or path in the text around it.
  std::optional<Position> resolveLinkLocation(LinkLookupLocation location, Buffer& in);
  std::optional<LinkMatch> explicitLinkMatch(Position at, Buffer& in);
  std::optional<LinkMatch> implicitLinkMatch(Position at, Buffer& in);

protected:
  // Called at the end of the outermost parse pass when a scroll happened during it. The
  // view's terminal overrides it; the base does nothing.
  virtual void scrollPositionChanged() {}
  // Arms or cancels the synchronized-output watchdog; the view's terminal replaces it with the
  // frame scheduler's own.
  virtual void applySynchronizedOutputWatchdog(bool active, std::uint64_t generation) {
    _core.armSynchronizedOutputWatchdog(active, generation);
  }

  TerminalGraphicsHooks& graphics() { return *_graphics; }
  void callDelegate(const std::function<void(TerminalDelegate&)>& call);

  std::weak_ptr<TerminalDelegate> _delegate;
  std::unique_ptr<TerminalGraphicsHooks> _graphics;

private:
  // The state and primitives: buffers, cursor, modes, colours, the arena and the parser.
  TerminalCore& core() { return _core; }
  const TerminalCore& core() const { return _core; }

  void resetToInitialState();

  // ----- Parser sink ----------------------------------------------------------------------
  // The parser calls these; text goes straight to the core, every sequence is looked up in
  // the dispatch tables. Final, so the parser's loop made for Terminal (see feed) calls them
  // directly.

  [[gnu::always_inline]] void print(std::span<const std::uint8_t> bytes) final {
    _core.handlePrintLetterInline(bytes);
  }
  void error(const ParsingState& state) final { _core.error(state); }
  void emptyReadingBuffer() final { _core.emptyReadingBuffer(); }
  void execute(std::uint8_t control) final;
  void escDispatch(std::span<const std::uint8_t> collect, std::uint8_t final) final;
  // SGR, cursor positioning and erasing are most of what full-screen programs send: they reach
  // the core in one call, skipping the table (whose rows mean the same). The first two inline,
  // so that the parser's loop calls the core directly; always, since the loop calls this from
  // two places (a position it dispatches itself, every other sequence).
  [[gnu::always_inline]] void csiDispatch(std::uint8_t final, CsiParameters parameters,
                                          std::span<const std::uint8_t> collect) final {
    if (collect.empty()) {
      if (final == 'm') {
        cmdSelectGraphicRendition(parameters);
        return;
      }
      if (final == 'H') {
        const auto at = [&](std::int64_t i) { return i < parameters.size() ? parameters[i] : 0; };
        _core.setCursor(LineOffset{std::max<std::int64_t>(1, at(0)) - 1},
                        ColumnOffset{std::max<std::int64_t>(1, at(1)) - 1});
        return;
      }
    }
    dispatchCsiOutOfLine(final, parameters, collect);
  }
  // The colour pair of true-colour output, applied without the SGR list's walk or tests.
  void selectTrueColourPair(std::uint32_t foreground, std::uint32_t background) final;
  void oscDispatch(std::int64_t code, std::span<const std::uint8_t> payload,
                   std::uint8_t terminator) override;
  std::unique_ptr<DcsHandler> dcsHook(std::span<const std::uint8_t> collect, std::uint8_t final,
                                      CsiParameters parameters) override;
  void apcDispatch(std::uint8_t code, std::span<const std::uint8_t> payload) override;

  // ----- Control functions ----------------------------------------------------------------
  // Each control function, by meaning, as the dispatch tables call it.
  TerminalControlFunctions& controlFunctions() { return *_controlFunctions; }

  // SGR; the dispatch takes its common forms without the table.
  void cmdSelectGraphicRendition(CsiParameters pars);
  std::unique_ptr<DcsHandler> makeDecrqssHandler();   // DECRQSS
  std::unique_ptr<DcsHandler> makeXtgettcapHandler(); // XTGETTCAP
  void resetSemanticPromptState(bool clearingScreenMarks);
  void semanticNoteAlternateScreenSwitch();
  void clearProgramStatuses();

  // The 16-bit payload code stamped on new cells for the open OSC 8 link (0 when none).
  std::uint16_t resolveActiveHyperlink();

  // ===== Control functions: editing, rendition, modes, reports =====

  ReportedOnlyState reportedOnly;

  // Erasing on a line of the screen, from `start` up to before `end`.
  void eraseInBufferLine(LineOffset line, ColumnOffset start, ColumnOffset end, bool clearWrap,
                         bool clearRenderMode);
  void eraseUnprotectedInBufferLine(LineOffset line, ColumnOffset start, ColumnOffset end);
  void resetBufferLine(LineOffset line, std::optional<BidiPresentationState> bidiState);
  // Editing and region scrolling.
  void hardenBidiScrollBoundaries(bool insertedAtTop, std::int64_t count);
  void hardenBidiLineShiftBoundaries(std::int64_t firstChangedRow,
                                     std::optional<std::int64_t> firstMovedRow,
                                     std::int64_t lastChangedRow);
  // Graphic rendition: makes an attribute current, rebuilding the erase cells when the
  // background changed (shared by SGR, DECRC and the soft reset).
  void setCurrentAttribute(const Attribute& attribute);
  void setCurrentRendition(const InternedAttributeKey& key);
  // Makes `key` current; a rendition that is only a background may leave its id to be
  // interned when needed.
  void adoptRendition(const InternedAttributeKey& key, bool inlineBackground);
  // Any SGR list, code by code (the dispatch takes the common single-colour forms itself).
  void selectGraphicRenditionByWalk(const CsiParameters& pars, std::uint64_t colonMask);
  // Modes, each a row of the table in Modes.cpp.
  // Sets or resets a DEC private mode; false when the mode has no such action.
  bool applyDECPrivateMode(std::int64_t mode, bool value);
  // The value XTSAVE keeps; nullopt for modes it leaves alone.
  std::optional<bool> readDECPrivateMode(std::int64_t mode);
  // The DECRQM state; nullopt for a mode with no row.
  std::optional<int> decPrivateModeReportState(std::int64_t mode);
  void applyBidiUpdate(BidiPresentationState state, std::uint8_t properties);
  void applyCurrentBidiStateAtParagraphStart(std::uint8_t properties);
  // Soft reset, column mode, cursor saving.
  void changeColumnMode(std::int64_t columns);
  // Reports.
  std::string oscIntroducer() const {
    return _core.reports.send8bit ? std::string("\x9d") : std::string("\x1b]");
  }
  std::string dcsIntroducer() const {
    return _core.reports.send8bit ? std::string("\x90") : std::string("\x1bP");
  }
  std::string stringTerminator() const {
    return _core.reports.send8bit ? std::string("\x9c") : std::string("\x1b\\");
  }
  static std::string xtversionReplyText(std::optional<std::string_view> tag,
                                        std::optional<std::string_view> branch,
                                        std::optional<std::string_view> version);
  // Window operations, titles and cursor style.
  void showCursor();
  void hideCursor();
  void setTitle(std::string_view text);
  void setIconTitle(std::string_view text);
  // Colours.
  void resetAllColors();
  void resetColor(std::int64_t index);
  void reportColorScheme();
  std::optional<Color> paletteColor(std::int64_t index) const;
  std::optional<CellRectangle> parseRectangle(std::span<const std::int64_t> values,
                                              std::int64_t start);
  // Mouse reports.
  std::int64_t encodeButton(std::int64_t button, bool release, bool shift, bool meta,
                            bool control) const;
  void sendEvent(std::int64_t buttonFlags, std::int64_t x, std::int64_t y);
  void sendEvent(std::int64_t buttonFlags, std::int64_t x, std::int64_t y, std::int64_t pixelX,
                 std::int64_t pixelY);
  void sendMotion(std::int64_t buttonFlags, std::int64_t x, std::int64_t y, std::int64_t pixelX,
                  std::int64_t pixelY);
  std::uint32_t hostPointerModes() const;
  bool sendHostMouse(MouseAction action, MouseButton button, std::uint64_t modifiers,
                     std::int64_t col, std::int64_t row, std::int64_t pixelX, std::int64_t pixelY);
  // Host input.
  std::uint32_t hostInputModes() const;

  // ===== OSC handlers, shell integration, program status, links =====

  // Program status (OSC 7501). The operations are called with the terminal lock held; every
  // change reports the whole ordered list to the delegate.
  TerminalProgramStatusStore programStatusStore;
  std::vector<TerminalProgramStatus> programStatusRecords() const {
    return programStatusStore.orderedStatuses();
  }
  std::optional<TerminalProgramStatus> programStatus(std::string_view id) const {
    return programStatusStore.status(id);
  }

  // Semantic prompts (OSC 133) and the typed-bytes scanner.
  SemanticPromptClickBehavior _semanticPromptClickBehavior;
  SemanticScanState semanticScanState = SemanticScanState::ground;
  // Typed bytes recordUserInput could not scan because another thread held the lock. Guarded by
  // their own mutex; the flag spares a feed that mutex when nothing waits.
  std::mutex _pendingUserInputMutex;
  std::vector<std::uint8_t> _pendingUserInput;
  std::atomic<bool> _hasPendingUserInput = false;
  // With the terminal lock held: scans what recordUserInput left, then empties it.
  void notePendingUserInput();
  bool semanticScanInPaste = false;
  std::vector<std::uint8_t> semanticScanParams;
  // The options after the command letter; none when one of them has a value outside its set.
  static std::optional<SemanticPromptOptions> parseSemanticPromptOptions(std::string_view fields);
  void markCurrentSemanticPrompt(SemanticPromptKind kind);
  void freshSemanticPromptLine();
  void clearEchoedEnterContinuationBeforeOutput();
  bool scanUserInputForSubmission(std::span<const std::uint8_t> bytes);
  bool interpretSemanticCSI(std::uint8_t final);
  void resetUserInputScanner();
  // Queries; rows are absolute (ring indices of the active buffer).
  std::optional<SemanticContent> semanticContent(Position at);
  std::vector<SemanticPromptAnchor> semanticPromptMarks(std::int64_t row);
  std::optional<SemanticPromptKind> semanticRowKind(std::int64_t row);
  std::optional<Position> activeSemanticPromptOrigin();
  BufferLine* bufferLine(std::int64_t row);
  std::optional<std::int64_t> semanticRow(const BufferLine* lineIdentity,
                                          std::uint64_t recycleGeneration);
  bool handleSemanticPromptClick(Position at, SemanticPromptClickModifiers modifiers,
                                 const SemanticPromptPointerSnapshot& snapshot);
  std::optional<SemanticGroupGeometry> semanticGroupGeometry();
  std::int64_t semanticInputCellCount(std::int64_t row, std::int64_t before);
  std::optional<SemanticInputOffset> semanticOffset(Position of,
                                                    const SemanticGroupGeometry& geometry);
  Position normalizeSemanticClickTarget(Position target);
  void appendSemanticCursorMovement(bool right, std::int64_t count, std::string& to) const;
  void appendSemanticVerticalMovement(bool down, std::int64_t count, std::string& to) const;

  // Hyperlinks (OSC 8) and the payload codes this terminal holds.
  std::optional<ActiveHyperlink> activeHyperlink() const {
    return _hasActiveHyperlink ? std::optional<ActiveHyperlink>(_activeHyperlink) : std::nullopt;
  }
  PayloadState payloads;
  // Registers a value as a payload held by this terminal.
  std::optional<TinyAtom> makePayload(std::any value);
  // Releases the held codes no cell of either buffer (and no open link) carries.
  void garbageCollectPayload();

  // Cell text as link detection sees it, and small encoders with exact expectations.
  static CharData makeCharData(const Attribute& attribute, std::int32_t code, std::int8_t size);
  std::string linkCharacterAt(const BufferLine& line, std::int64_t col) const;
  std::string implicitLineSegmentText(const BufferLine& line, std::int64_t startCol,
                                      std::int64_t end) const;
  std::int64_t firstNonWhitespaceColumn(const BufferLine& line, std::int64_t lineLimit) const;
  static void encodeMouseUtf(std::vector<std::uint8_t>& data, std::int64_t ch);

  // Link lookup behind the host's three calls.
  std::optional<std::string> link(LinkLookupLocation location, LinkLookupMode mode);
  std::optional<std::uint16_t> payloadCode(Position at, Buffer& in);
  std::optional<links::ImplicitLinkLine> buildImplicitLinkLine(Position at, Buffer& in);
  bool isImplicitContinuationRow(std::int64_t row, std::int64_t startRow, Buffer& in);
  std::optional<std::pair<std::int64_t, std::int64_t>> heuristicImplicitGroup(std::int64_t row,
                                                                              Buffer& in);
  bool canJoinImplicitRows(std::int64_t upper, std::int64_t lower, Buffer& in);
  std::optional<LinkRowEdgeInfo> linkRowEdgeInfo(std::int64_t row, Buffer& in);
  bool seamContainsImplicitLink(std::int64_t upper, std::int64_t lower, std::int64_t upperLastCol,
                                std::int64_t lowerFirstCol, Buffer& in);

  // A palette entry back to its default, unannounced; false for an index out of range.
  bool restoreDefaultColor(std::int64_t index);
  // One notice for the palette entries a sequence changed: the index when it changed one,
  // none when it changed several.
  void announcePaletteChange(std::optional<std::int64_t> index);
  // Called before the active buffer switches between the normal and the alternate screen.
  void willSwitchScreenBuffer();
  // Asked for every run of text: the common case (no link open) stays out of the call.
  std::uint16_t printPayloadCode() { return _hasActiveHyperlink ? resolveActiveHyperlink() : 0; }

  // The core's reports, passed on to the delegate and the graphics code.
  std::unique_ptr<TerminalCoreEvents> _coreEvents;
  std::unique_ptr<TerminalControlFunctions> _controlFunctions;
  void dispatchCsiOutOfLine(std::uint8_t final, CsiParameters parameters,
                            std::span<const std::uint8_t> collect);
  void dispatchCsiByTable(std::uint8_t final, CsiParameters parameters,
                          std::span<const std::uint8_t> collect);
  void logUnhandledCsi(std::uint8_t final, const CsiParameters& pars,
                       std::span<const std::uint8_t> collect) const;
  void dispatchOsc(std::int64_t number, std::span<const std::uint8_t> payload,
                   std::uint8_t terminator);

  void setHasActiveHyperlink(bool open) {
    _hasActiveHyperlink = open;
    _core.setPrintsPayload(open);
  }
  bool _hasActiveHyperlink = false;
  ActiveHyperlink _activeHyperlink; // the open link while _hasActiveHyperlink is set
};

} // namespace vantrel
