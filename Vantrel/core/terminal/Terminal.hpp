// The emulator's state machine for one pane: two screen buffers sharing one cell arena, the
// escape-sequence parser, modes, colours, character sets and the print path. Bytes reach it
// through feed (or a host that runs the parser itself and calls finishFeed); the parser calls
// back through the sink this class implements, and the dispatch tables in TerminalDispatch
// map each control function to one of the named operations below.
//
// A Terminal is not thread-safe by itself: every access happens under its terminalLock. The
// feed entry points do not take the lock; their caller serialises them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vantrel/core/parser/CsiParameters.hpp"
#include "Vantrel/core/parser/EscapeSequenceParser.hpp"
#include "Vantrel/core/parser/ParserHandler.hpp"
#include "Vantrel/core/sync/SerialQueue.hpp"
#include "Vantrel/core/sync/TerminalLock.hpp"
#include "Vantrel/core/terminal/SelectionService.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/core/terminal/TerminalGraphicsHooks.hpp"
#include "Vantrel/core/terminal/TerminalOptions.hpp"
#include "Vantrel/core/terminal/TerminalOscEventDispatcher.hpp"
#include "Vantrel/core/terminal/TerminalRenderSnapshot.hpp"
#include "Vantrel/core/terminal/TerminalTypes.hpp"
#include "Vantrel/control/LinkLookup.hpp"
#include "Vantrel/control/PayloadState.hpp"
#include "Vantrel/control/ProgramStatusStore.hpp"
#include "Vantrel/control/SemanticPromptTypes.hpp"
#include "Vantrel/control/links/ImplicitLinkLine.hpp"
#include "Vantrel/screen/Attribute.hpp"
#include "Vantrel/screen/BidiPresentationState.hpp"
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/CellArena.hpp"
#include "Vantrel/screen/CharData.hpp"
#include "Vantrel/screen/CharacterMap.hpp"
#include "Vantrel/screen/Color.hpp"
#include "Vantrel/screen/PackedCell.hpp"
#include "Vantrel/screen/Position.hpp"
#include "Vantrel/screen/LineChangeTracker.hpp"
#include "Vantrel/screen/ScreenHost.hpp"

namespace vantrel {

class Terminal : public ParserHandler, public ScreenHost {
 public:
  static constexpr std::int64_t MINIMUM_COLS = 2;
  static constexpr std::int64_t MINIMUM_ROWS = 1;

  enum class MouseMode : std::uint8_t { off, x10, vt200, buttonEventTracking, anyEvent };
  enum class MouseProtocolEncoding : std::uint8_t { x10, utf8, sgr, urxvt, sgrPixel };
  enum class CharacterProtectionMode : std::uint8_t { off, dec, iso };
  enum class TerminalConformance : std::uint8_t { vt100, vt200, vt300, vt400, vt500 };
  enum class TerminalColorScheme : std::uint8_t { dark, light };
  enum class TerminalVisibility : std::uint8_t { potentiallyVisible, notVisible };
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

  // The delegate is held weakly: when its owner releases it, calls are skipped.
  explicit Terminal(std::weak_ptr<TerminalDelegate> delegate = {}, TerminalOptions options = TerminalOptions{});
  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // ----- Configuration -------------------------------------------------------------------

  const TerminalOptions& options() const { return _options; }
  // Stores the options; values copied from them take effect when their copying step runs.
  void setOptions(TerminalOptions options) { _options = std::move(options); }
  std::shared_ptr<TerminalDelegate> delegate() const { return _delegate.lock(); }
  void setDelegate(std::weak_ptr<TerminalDelegate> delegate) { _delegate = std::move(delegate); }
  // Installs the inline-graphics and clipboard-protocol implementation.
  void setGraphicsHooks(std::unique_ptr<TerminalGraphicsHooks> hooks);
  // The Kitty graphics of the active screen as a renderer reads them; terminal lock held.
  KittyGraphicsRenderSnapshot kittyGraphicsRenderSnapshot() {
    return _graphics->kittyGraphicsRenderSnapshot(*this);
  }

  bool enableOsc8Hyperlinks() const { return _options.enableOsc8Hyperlinks; }
  void setEnableOsc8Hyperlinks(bool value);
  Ansi256PaletteStrategy ansi256PaletteStrategy() const { return _options.ansi256PaletteStrategy; }
  void setAnsi256PaletteStrategy(Ansi256PaletteStrategy strategy);

  const Color& foregroundColor() const { return _foregroundColor; }
  const Color& backgroundColor() const { return _backgroundColor; }
  const std::optional<Color>& cursorColor() const { return _cursorColor; }
  void setForegroundColor(const Color& color);
  void setBackgroundColor(const Color& color);
  void setCursorColor(const std::optional<Color>& color);

  void setup(bool isReset);
  // Exactly 16 colours replace the installed colours; any other count is ignored.
  void installPalette(const std::vector<Color>& colors);
  void rebuildAnsiPalette(bool notifyDelegate);
  const std::vector<Color>& ansiColors() const { return _ansiColors; }
  const std::vector<Color>& installedColors() const { return _installedColors; }

  // ----- Buffers and content --------------------------------------------------------------

  Buffer& buffer() { return *_buffer; }
  const Buffer& buffer() const { return *_buffer; }
  Buffer& normalBuffer() { return *_normalBuffer; }
  Buffer& altBuffer() { return *_altBuffer; }
  bool isCurrentBufferAlternate() const { return _buffer == _altBuffer.get(); }
  std::int64_t cols() const { return _cols; }
  std::int64_t rows() const { return _rows; }
  CellArena& cellArena() { return *_cellArena; }
  const std::shared_ptr<CellArena>& sharedCellArena() const { return _cellArena; }

  // Lines of the visible screen (0 ≤ row < rows), or absent.
  BufferLine* getLine(std::int64_t row);
  BufferLine* getScrollInvariantLine(std::int64_t row);
  CharData getCharData(std::int64_t col, std::int64_t row);
  std::optional<std::string> getText(std::int64_t col, std::int64_t row);
  std::optional<std::string> getCharacter(std::int64_t col, std::int64_t row);

  void resetNormalBuffer();
  void activateNormalBuffer(bool clearAlt);
  void activateAltBuffer(std::optional<Attribute> fillAttr);
  void resizeNormalBufferToCurrentGridIfNeeded();
  void resizeBuffers(std::int64_t newColumns, std::int64_t newRows);

  void setInsertMode(bool value);
  void setCharacterProtection(bool value);

  // ----- Plain state the control functions share -----------------------------------------

  bool applicationCursor = false;
  bool applicationKeypad = false;
  bool bidiArrowKeySwap = false;
  bool reverseColors = false;
  bool sendFocus = false;
  bool cursorHidden = false;
  bool originMode = false;
  bool marginMode = false;
  bool insertMode = false;
  bool keyboardActionMode = false;
  bool sendReceiveMode = true;
  bool backarrowKeyMode = false;
  CharacterProtectionMode characterProtectionMode = CharacterProtectionMode::off;
  bool characterProtection = false;
  bool wraparound = true;
  bool bracketedPasteMode = false;
  bool alternateScrollMode = true;
  bool colorSchemeUpdatesEnabled = false;
  TerminalColorScheme colorScheme = TerminalColorScheme::dark;
  bool reverseWraparound = false;
  bool reverseWraparoundExtended = false;
  bool cursorBlink = false;
  bool allow80To132 = false;
  bool noClearOnColumnChange = false;
  bool userScrolling = false;
  bool lineFeedMode = false;
  bool smoothScroll = false;
  bool mouseShiftCapture = false;
  bool xtermTitleSetUtf = false;
  bool xtermTitleSetHex = false;
  bool xtermTitleQueryUtf = false;
  bool xtermTitleQueryHex = false;
  bool visibilityReportsEnabled = false;
  bool inBandSizeReportsEnabled = false;
  bool kittyPasteEventsEnabled = false;
  bool send8bit = false;  // introducer of replies: ESC [ when false, 0x9B when true
  TerminalConformance conformance = TerminalConformance::vt500;
  MouseMode mouseMode = MouseMode::off;
  MouseProtocolEncoding mouseProtocol = MouseProtocolEncoding::x10;
  KeyboardModeState keyboardModeNormal;
  KeyboardModeState keyboardModeAlt;
  std::map<std::int64_t, bool> savedPrivateModes;
  std::int64_t tabStopWidth = 8;
  CursorStyle defaultCursorStyle = CursorStyle::blinkBlock;
  std::string terminalTitle;
  std::string iconTitle;
  std::vector<std::string> terminalTitleStack;
  std::vector<std::string> terminalIconStack;
  std::optional<std::string> hostCurrentDirectory;
  std::optional<std::string> hostCurrentDocument;
  TerminalVisibility reportedVisibility = TerminalVisibility::potentiallyVisible;
  bool reportedFocusState = true;
  std::optional<TerminalPixelGeometry> pixelGeometry;
  std::uint32_t keyboardEnhancementFlags() const {
    return isCurrentBufferAlternate() ? keyboardModeAlt.flags : keyboardModeNormal.flags;
  }

  // Current rendition and the erase cells derived from it.
  Attribute curAttr{};
  std::uint16_t curStyleID = 0;
  Attribute currentEraseAttribute{};
  PackedCell currentEraseBlankCell{};
  PackedCell currentEraseSpaceCell = PackedCell::make(PackedCell::Kind::scalar, 0x20, 0, 0, false, 0, 0);

  const BidiPresentationState& currentBidiState() const { return _currentBidiState; }

  // ----- Character sets -------------------------------------------------------------------

  void setgLevel(std::uint8_t level);
  void setgCharset(std::uint8_t slot, CharacterMapRef charset);
  void selectCharset(std::span<const std::uint8_t> designation);
  void cmdSelectDefaultCharset();
  CharacterMapRef charset;
  std::array<CharacterMapRef, 4> gCharsets{};
  std::uint8_t gLevel = 0;
  std::int64_t gcharset = 0;

  // ----- Feeding --------------------------------------------------------------------------

  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view text);
  // For hosts that run the parser on borrowed bytes: bracket the parse with these.
  void beginFeed() { ++_parseDepth; }
  void finishFeed() { leaveParse(); }
  std::int64_t parseDepth() const { return _parseDepth; }
  EscapeSequenceParser& parser() { return *_parser; }

  // Diagnostics for unhandled sequences go to standard output only while this is false.
  bool silentLog = true;

  // ----- Dirty ranges and render hand-off -------------------------------------------------

  void updateRange(std::int64_t row, bool suppressScrollInvariant = false);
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
  LineChangeTracker lineChanges;
  struct CursorLocation {
    std::int64_t x;
    std::int64_t y;
  };
  CursorLocation getCursorLocation() const;
  std::int64_t getTopVisibleRow() const;
  std::int64_t refreshStart = std::numeric_limits<std::int64_t>::max();
  std::int64_t refreshEnd = -1;
  std::int64_t scrollInvariantRefreshStart = std::numeric_limits<std::int64_t>::max();
  std::int64_t scrollInvariantRefreshEnd = -1;

  // Takes the terminal lock (the caller must not hold it) and builds the next frame.
  TerminalRenderSnapshot makeRenderSnapshot(RenderSnapshotScope scope);
  // The same with the lock already held.
  TerminalRenderSnapshot buildRenderSnapshot(RenderSnapshotScope scope);
  std::optional<PortableRenderMetadata> portableRenderMetadata;
  std::optional<RenderSnapshotCursor> portableRenderCursor;
  std::vector<PortableRenderCellCache> portableRenderCells;

  // Called at the end of the outermost parse pass when a scroll happened during it. The
  // view's terminal overrides it; the base does nothing.
  virtual void scrollPositionChanged() {}
  // Arms or cancels the synchronized-output watchdog; the view's terminal replaces it with the
  // frame scheduler's own.
  virtual void applySynchronizedOutputWatchdog(bool active, std::uint64_t generation);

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
  double synchronizedOutputTimeoutSeconds = 1.0;

  // ----- Resize and scrollback ------------------------------------------------------------

  void resize(std::int64_t cols, std::int64_t rows, std::optional<CellPixelSize> committedCellSize = std::nullopt);
  void updatePixelGeometry(std::int64_t cellWidth, std::int64_t cellHeight);
  void reportInBandSizeIfAvailable();
  void clearScrollback();
  void changeScrollback(std::optional<std::int64_t> lines);
  void changeHistorySize(std::optional<std::int64_t> lines) { changeScrollback(lines); }

  // ----- Full reset -----------------------------------------------------------------------

  void resetToInitialState();

  // ----- Host input to reports ------------------------------------------------------------

  void setTerminalFocus(bool focused);
  void sendFocusReport();
  void setTerminalVisibility(TerminalVisibility visibility);
  void reportTerminalVisibility();
  // Sends bytes to the application through the delegate.
  void sendResponse(std::span<const std::uint8_t> bytes);
  void sendResponse(std::string_view text);
  // The CSI introducer of replies: ESC [ or the single byte 0x9B.
  std::string csiIntroducer() const { return send8bit ? std::string("\x9b") : std::string("\x1b["); }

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
  void selectionsInvalidateForColumnRestrictedScroll(std::int64_t top, std::int64_t bottom, std::int64_t left,
                                                     std::int64_t right);
  std::int64_t activeSelectionCount() const { return _activeSelectionCount; }

  // ----- OSC ------------------------------------------------------------------------------

  void registerOscHandler(std::int64_t code, EscapeSequenceParser::OscHandler handler);
  std::unique_ptr<TerminalOscObservation> observeOscEvents(TerminalOscEventDispatcher::Handler handler);
  TerminalOscEventDispatcher& oscEventDispatcher() { return *_oscEventDispatcher; }

  TerminalLock& terminalLock() { return _terminalLock; }

  // The screen model reports rows its ring operations rewrote.
  void reportRowChanged(std::int64_t index) override;

  // ----- Parser sink ----------------------------------------------------------------------
  // The parser calls these; each looks up its operation in the dispatch tables.

  void print(std::span<const std::uint8_t> bytes) override;
  void execute(std::uint8_t control) override;
  void escDispatch(std::span<const std::uint8_t> collect, std::uint8_t final) override;
  void csiDispatch(std::uint8_t final, CsiParameters parameters, std::span<const std::uint8_t> collect) override;
  void oscDispatch(std::int64_t code, std::span<const std::uint8_t> payload, std::uint8_t terminator) override;
  std::unique_ptr<DcsHandler> dcsHook(std::span<const std::uint8_t> collect, std::uint8_t final,
                                      CsiParameters parameters) override;
  void apcDispatch(std::uint8_t code, std::span<const std::uint8_t> payload) override;
  void error(const ParsingState& state) override;
  void emptyReadingBuffer() override;

  // ----- Printing -------------------------------------------------------------------------

  void handlePrintBorrowed(std::span<const std::uint8_t> bytes);
  // Set by every cursor movement so the next printed scalar starts a new cell.
  bool cursorStartsNewGrapheme = false;

  // ----- C0 controls, cursor movement and tab stops ---------------------------------------

  void cmdLineFeedBasic();
  void cmdBackspace();
  void cmdCarriageReturn();
  void cmdTab();
  void cmdTabSet();
  void cmdNextLine();
  void cmdBell();
  void cmdShiftOut() { setgLevel(1); }  // SO
  void cmdShiftIn() { setgLevel(0); }   // SI
  void cursorForward(std::int64_t count);
  void cursorBackward(std::int64_t count);
  void reverseWrapBackward(std::int64_t count);
  void restrictCursor(bool limitToLastColumn = true);
  void setCursor(std::int64_t col, std::int64_t row);

  // CSI handlers share one shape so the dispatch table can hold them.
  using Collect = std::span<const std::uint8_t>;
  void cmdCursorUp(const CsiParameters& pars, Collect collect);             // CUU
  void cmdCursorDown(const CsiParameters& pars, Collect collect);           // CUD
  void cmdCursorForward(const CsiParameters& pars, Collect collect);        // CUF
  void cmdCursorBackward(const CsiParameters& pars, Collect collect);       // CUB
  void cmdCursorNextLine(const CsiParameters& pars, Collect collect);       // CNL
  void cmdCursorPrecedingLine(const CsiParameters& pars, Collect collect);  // CPL
  void cmdCursorCharAbsolute(const CsiParameters& pars, Collect collect);   // CHA
  void cmdCursorPosition(const CsiParameters& pars, Collect collect);       // CUP
  void cmdCharPosAbsolute(const CsiParameters& pars, Collect collect);      // HPA
  void cmdHPositionRelative(const CsiParameters& pars, Collect collect);    // HPR
  void cmdLinePosAbsolute(const CsiParameters& pars, Collect collect);      // VPA
  void cmdVPositionRelative(const CsiParameters& pars, Collect collect);    // VPR
  void cmdHVPosition(const CsiParameters& pars, Collect collect);           // HVP
  void cmdCursorForwardTab(const CsiParameters& pars, Collect collect);     // CHT
  void cmdCursorBackwardTab(const CsiParameters& pars, Collect collect);    // CBT
  void cmdTabClear(const CsiParameters& pars, Collect collect);             // TBC
  void cmdSelectCharacterProtection(const CsiParameters& pars, Collect collect);  // DECSCA
  void cmdSetShiftEscape(const CsiParameters& pars, Collect collect);       // XTSHIFTESCAPE
  void cmdSetLinesPerScreen(const CsiParameters& pars, Collect collect);    // DECSNLS
  void cmdSetScrollRegion(const CsiParameters& pars, Collect collect);      // DECSTBM
  void csiU(const CsiParameters& pars, Collect collect);                    // Kitty keys or SCORC
  void csiNothing(const CsiParameters& pars, Collect collect);

  // ----- Index and scrolling --------------------------------------------------------------

  void cmdIndex();
  void reverseIndex();
  void scroll(Buffer& buffer, bool isWrapped);
  void scrollGeneral(Buffer& buffer, bool isWrapped, std::int64_t scrollTop, std::int64_t scrollBottom,
                     std::int64_t topRow, std::int64_t bottomRow);
  void scrollRegionInPlace(Buffer& buffer, std::int64_t topRow, std::int64_t bottomRow, bool isWrapped);
  void columnIndex(bool back);
  void columnScroll(bool back, std::int64_t at);
  void cmdBackIndex();  // DECBI

  // ----- ESC operations the dispatcher carries out itself ---------------------------------

  void escKeypadApplication();  // DECKPAM
  void escKeypadNumeric();      // DECKPNM
  void escStartProtectedArea(); // SPA
  void escEndProtectedArea();   // EPA
  void escFullReset();          // RIS
  void escSevenBitControls();   // S7C1T
  void escEightBitControls();   // S8C1T
  void escForwardIndex() { columnIndex(false); }  // DECFI
  void escInvokeG1() { setgLevel(1); }
  void escInvokeG2() { setgLevel(2); }
  void escInvokeG3() { setgLevel(3); }
  void escStringTerminator() {}
  void escDeviceAttributes();  // DECID

  // ----- Operations of the control functions built next -----------------------------------
  // The dispatch tables already route to these. Until their behaviour is filled in, each
  // prints the unhandled-sequence diagnostic (when silentLog is off) and changes nothing.

  void cmdInsertChars(const CsiParameters& pars, Collect collect);                 // ICH
  void cmdEraseInDisplay(const CsiParameters& pars, Collect collect);              // ED, DECSED
  void cmdEraseInLine(const CsiParameters& pars, Collect collect);                 // EL, DECSEL
  void cmdInsertLines(const CsiParameters& pars, Collect collect);                 // IL
  void cmdDeleteLines(const CsiParameters& pars, Collect collect);                 // DL
  void cmdDeleteChars(const CsiParameters& pars, Collect collect);                 // DCH
  void cmdSelectPresentationDirection(const CsiParameters& pars, Collect collect); // SPD
  void cmdScrollUp(const CsiParameters& pars, Collect collect);                    // SU
  void cmdScrollDown(const CsiParameters& pars, Collect collect);                  // SD
  void cmdXtermTitleModeReset(const CsiParameters& pars, Collect collect);
  void cmdEraseChars(const CsiParameters& pars, Collect collect);                  // ECH
  void cmdRepeatPrecedingCharacter(const CsiParameters& pars, Collect collect);    // REP
  void cmdSendDeviceAttributes(const CsiParameters& pars, Collect collect);        // DA1, DA2, DA3
  void cmdSetMode(const CsiParameters& pars, Collect collect);                     // SM, DECSET
  void cmdSelectCharacterPath(const CsiParameters& pars, Collect collect);         // SCP
  void cmdResetMode(const CsiParameters& pars, Collect collect);                   // RM, DECRST
  void cmdCsiM(const CsiParameters& pars, Collect collect);                        // SGR
  void cmdDeviceStatus(const CsiParameters& pars, Collect collect);                // DSR
  void csiPHandler(const CsiParameters& pars, Collect collect);                    // DECSTR, DECSCL, DECRQM
  void cmdXTVERSION(const CsiParameters& pars, Collect collect);                   // XTVERSION
  void cmdSetCursorStyle(const CsiParameters& pars, Collect collect);              // DECSCUSR
  void cmdRestorePrivateModes(const CsiParameters& pars, Collect collect);         // XTRESTORE
  void cmdSavePrivateModes(const CsiParameters& pars, Collect collect);            // XTSAVE
  void cmdSetMargins(const CsiParameters& pars, Collect collect);                  // DECSLRM
  void cmdSaveCursorCsi(const CsiParameters& pars, Collect collect);               // SCOSC
  void csit(const CsiParameters& pars, Collect collect);                           // window operations
  bool handleKittyKeyboardProtocol(const CsiParameters& pars, Collect collect);
  void csiCopyRectangularArea(const CsiParameters& pars, Collect collect);         // DECCRA
  void csiX(const CsiParameters& pars, Collect collect);                           // DECFRA
  void cmdDECRQCRA(const CsiParameters& pars, Collect collect);                    // DECRQCRA
  void csiZ(const CsiParameters& pars, Collect collect);                           // DECERA
  void csiOpenBrace(const CsiParameters& pars, Collect collect);                   // DECSERA, XTPUSHSGR
  void csiCloseBrace(const CsiParameters& pars, Collect collect);                  // DECIC, XTPOPSGR
  void cmdDeleteColumns(const CsiParameters& pars, Collect collect);               // DECDC
  void cmdSaveCursor();                                                            // DECSC
  void cmdRestoreCursor();                                                         // DECRC
  enum class LineRenderMode : std::uint8_t { single, doubleWidth, doubledTop, doubledDown };
  void setLineRenderMode(LineRenderMode mode);                                     // DECDHL, DECSWL, DECDWL
  void escDoubleHeightTop() { setLineRenderMode(LineRenderMode::doubledTop); }
  void escDoubleHeightBottom() { setLineRenderMode(LineRenderMode::doubledDown); }
  void escSingleWidth() { setLineRenderMode(LineRenderMode::single); }
  void escDoubleWidth() { setLineRenderMode(LineRenderMode::doubleWidth); }
  void cmdScreenAlignmentPattern();                                                // DECALN
  std::unique_ptr<DcsHandler> makeDecrqssHandler();                                // DECRQSS
  std::unique_ptr<DcsHandler> makeXtgettcapHandler();                              // XTGETTCAP
  void resetSemanticPromptState(bool clearingScreenMarks);
  void semanticNoteAlternateScreenSwitch();
  void clearProgramStatuses();

  // OSC handlers of the control functions built next (same rule as above).
  void oscChangeOrQueryColorIndex(std::span<const std::uint8_t> payload);  // OSC 4
  void oscSetCurrentDocument(std::span<const std::uint8_t> payload);       // OSC 6
  void oscSetCurrentDirectory(std::span<const std::uint8_t> payload);      // OSC 7
  void oscHyperlink(std::span<const std::uint8_t> payload);                // OSC 8
  std::optional<ProgressReport> oscProgressReport(std::span<const std::uint8_t> payload);  // OSC 9
  void oscSetColors(std::span<const std::uint8_t> payload, std::int64_t startAt);  // OSC 10-12
  void oscClipboard(std::span<const std::uint8_t> payload);                // OSC 52
  void oscResetColor(std::span<const std::uint8_t> payload);               // OSC 104
  void oscSemanticPrompt(std::span<const std::uint8_t> payload);           // OSC 133
  void oscNotification(std::span<const std::uint8_t> payload);             // OSC 777
  void osciTerm2(std::span<const std::uint8_t> payload);                   // OSC 1337
  void handleProgramStatusOsc(std::span<const std::uint8_t> payload, std::uint8_t terminator);  // OSC 7501
  // The 16-bit payload code stamped on new cells for the open OSC 8 link (0 when none).
  std::uint16_t resolveActiveHyperlink();

  // ===== Control functions: editing, rendition, modes, reports (bodies in Vantrel/control) =====

  // Modes that are only remembered so a report can echo them.
  struct ReportedOnlyState {
    std::vector<std::int64_t> decModes;  // the report-only DEC modes currently set
    std::int64_t attributeChangeExtent = 0;  // DECSACE
    bool containsMode(std::int64_t mode) const;
  };
  ReportedOnlyState reportedOnly;
  // Title stacks keep at most this many entries and a title at most this many bytes.
  static constexpr std::size_t titleStackLimit = 10;
  static constexpr std::size_t titleByteLimit = 4096;

  // Erasing.
  void eraseInBufferLine(std::int64_t y, std::int64_t start, std::int64_t end, bool clearWrap, bool clearRenderMode);
  void eraseUnprotectedInBufferLine(std::int64_t y, std::int64_t start, std::int64_t end);
  void resetBufferLine(std::int64_t y, std::optional<BidiPresentationState> bidiState);
  // Editing and region scrolling.
  void cmdInsertColumns(const CsiParameters& pars, Collect collect);  // DECIC
  void selectionsAdjustForInPlaceScroll(std::int64_t top, std::int64_t bottom, std::int64_t lines);
  void hardenBidiScrollBoundaries(bool insertedAtTop, std::int64_t count);
  void hardenBidiLineShiftBoundaries(std::int64_t firstChangedRow, std::optional<std::int64_t> firstMovedRow,
                                     std::int64_t lastChangedRow);
  // Graphic rendition: makes an attribute current, rebuilding the erase cells when the
  // background changed (shared by SGR, DECRC and the soft reset).
  void setCurrentAttribute(const Attribute& attribute);
  // Modes.
  void setMode(std::int64_t mode, Collect collect);
  void resetMode(std::int64_t mode, Collect collect);
  bool applyDECPrivateMode(std::int64_t mode, bool value);
  std::optional<bool> readDECPrivateMode(std::int64_t mode);
  std::optional<int> decPrivateModeReportState(std::int64_t mode);
  void cmdDecRqm(const CsiParameters& pars, bool decMode);
  void cmdSetConformanceLevel(const CsiParameters& pars);
  // Bidi properties a paragraph update copies, as bits.
  enum BidiProperty : std::uint8_t {
    bidiSupportMode = 1, bidiAutodetect = 2, bidiFallbackDirection = 4, bidiBoxMirroring = 8, bidiAll = 15
  };
  void applyBidiUpdate(BidiPresentationState state, std::uint8_t properties);
  void applyCurrentBidiStateAtParagraphStart(std::uint8_t properties);
  // Soft reset, column mode, cursor saving.
  void changeColumnMode(std::int64_t columns);
  void cmdSoftReset();
  void softReset() { cmdSoftReset(); }
  // Reports.
  std::string oscIntroducer() const { return send8bit ? std::string("\x9d") : std::string("\x1b]"); }
  std::string dcsIntroducer() const { return send8bit ? std::string("\x90") : std::string("\x1bP"); }
  std::string stringTerminator() const { return send8bit ? std::string("\x9c") : std::string("\x1b\\"); }
  static std::string xtversionReplyText(std::optional<std::string_view> tag, std::optional<std::string_view> branch,
                                        std::optional<std::string_view> version);
  // Window operations, titles and cursor style.
  void cmdWindowOptions(const CsiParameters& pars);
  void cmdXtermTitleModeSet(const CsiParameters& pars);
  void setCursorStyle(CursorStyle style);
  void showCursor();
  void hideCursor();
  void setTitle(std::string_view text);
  void setIconTitle(std::string_view text);
  // Colours.
  void resetAllColors();
  void resetColor(std::int64_t index);
  void reportColorScheme();
  void updateColorScheme(TerminalColorScheme scheme, bool notify);
  void notifyColorScheme();
  std::optional<Color> paletteColor(std::int64_t index) const;
  // Rectangular areas: (top, left, bottom, right), 0-based and inclusive.
  struct CellRectangle {
    std::int64_t top, left, bottom, right;
  };
  std::optional<CellRectangle> parseRectangle(std::span<const std::int64_t> values, std::int64_t start);
  void cmdDECERA(const CsiParameters& pars);
  void cmdSelectiveEraseRectangularArea(const CsiParameters& pars);
  // Mouse reports.
  enum class MouseAction : std::uint8_t { press, release, move, wheel };
  enum class MouseButton : std::uint8_t { left, middle, right, none, wheelUp, wheelDown, wheelLeft, wheelRight };
  std::int64_t encodeButton(std::int64_t button, bool release, bool shift, bool meta, bool control) const;
  void sendEvent(std::int64_t buttonFlags, std::int64_t x, std::int64_t y);
  void sendEvent(std::int64_t buttonFlags, std::int64_t x, std::int64_t y, std::int64_t pixelX, std::int64_t pixelY);
  void sendMotion(std::int64_t buttonFlags, std::int64_t x, std::int64_t y, std::int64_t pixelX, std::int64_t pixelY);
  std::vector<std::uint8_t> mousePacketBytes(std::int64_t buttonFlags, bool release, std::int64_t originalButton,
                                             std::int64_t x, std::int64_t y, std::int64_t pixelX,
                                             std::int64_t pixelY) const;
  std::uint32_t hostPointerModes() const;
  bool sendHostMouse(MouseAction action, MouseButton button, std::uint64_t modifiers, std::int64_t col,
                     std::int64_t row, std::int64_t pixelX, std::int64_t pixelY);
  // Host input.
  std::uint32_t hostInputModes() const;
  void completeClipboardRead(std::string_view selection, std::span<const std::uint8_t> content);

  // ===== End of the control-function block ========================================================

  // ===== OSC handlers, shell integration, program status, links (bodies in Vantrel/control) =====

  // Program status (OSC 7501). The public operations are called with the terminal lock held;
  // every change reports the whole ordered list to the delegate.
  TerminalProgramStatusStore programStatusStore;
  void clearProgramStatus(std::string_view id);
  // Working and blocked units are forgotten when the program exits or a new prompt starts.
  void programStatusProcessExited();
  std::vector<TerminalProgramStatus> programStatusRecords() const { return programStatusStore.orderedStatuses(); }
  std::optional<TerminalProgramStatus> programStatus(std::string_view id) const { return programStatusStore.status(id); }

  // Semantic prompts (OSC 133) and the typed-bytes scanner.
  SemanticPromptClickBehavior semanticPromptClickBehavior;
  SemanticScanState semanticScanState = SemanticScanState::ground;
  bool semanticScanInPaste = false;
  std::vector<std::uint8_t> semanticScanParams;
  // The options after the command letter; none when one of them has a value outside its set.
  static std::optional<SemanticPromptOptions> parseSemanticPromptOptions(std::span<const std::string_view> pieces);
  void markCurrentSemanticPrompt(SemanticPromptKind kind);
  void freshSemanticPromptLine();
  void clearEchoedEnterContinuationBeforeOutput();
  // Typed bytes for the child: scanned for a submitted command line, then sent.
  void sendUserInput(std::span<const std::uint8_t> bytes);
  bool scanUserInputForSubmission(std::span<const std::uint8_t> bytes);
  bool interpretSemanticCSI(std::uint8_t final);
  void resetUserInputScanner();
  // Queries for views; rows are absolute (ring indices of the active buffer).
  std::optional<SemanticContent> semanticContent(Position at);
  std::vector<SemanticPromptAnchor> semanticPromptMarks(std::int64_t row);
  std::optional<SemanticPromptKind> semanticRowKind(std::int64_t row);
  std::optional<Position> activeSemanticPromptOrigin();
  BufferLine* bufferLine(std::int64_t row);
  std::optional<std::int64_t> semanticRow(const BufferLine* lineIdentity, std::uint64_t recycleGeneration);
  // Prompt clicks: true when the click became cursor movement (or a click report) for the shell.
  bool mightRouteSemanticPromptClick(SemanticPromptClickModifiers modifiers,
                                     const SemanticPromptPointerSnapshot& snapshot);
  bool handleSemanticPromptClick(Position at, SemanticPromptClickModifiers modifiers,
                                 const SemanticPromptPointerSnapshot& snapshot);
  bool handleSemanticPromptClick(Position at, SemanticPromptClickModifiers modifiers);
  std::optional<SemanticGroupGeometry> semanticGroupGeometry();
  std::int64_t semanticInputCellCount(std::int64_t row, std::int64_t before);
  std::optional<SemanticInputOffset> semanticOffset(Position of, const SemanticGroupGeometry& geometry);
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
  std::string implicitLineSegmentText(const BufferLine& line, std::int64_t startCol, std::int64_t end) const;
  std::int64_t firstNonWhitespaceColumn(const BufferLine& line, std::int64_t lineLimit) const;
  // The target of an OSC 8 payload: everything after its first ";".
  static std::optional<std::string> parseHyperlinkPayload(std::string_view payload);
  static void encodeMouseUtf(std::vector<std::uint8_t>& data, std::int64_t ch);

  // Host pastes, through the Kitty clipboard code when it is installed (graphics hooks).
  TerminalPasteResult paste(const TerminalPasteRequest& request, bool allowUnsafe);
  void refreshKittyClipboardCapabilities();
  bool kittyPasteEventPossible(KittyClipboardLocation location);

  // Link lookup: the OSC 8 link under a cell, else a URL or path in the text around it.
  std::optional<std::string> link(LinkLookupLocation location, LinkLookupMode mode);
  std::optional<Position> resolveLinkLocation(LinkLookupLocation location, Buffer& in);
  std::optional<std::uint16_t> payloadCode(Position at, Buffer& in);
  std::optional<LinkMatch> explicitLinkMatch(Position at, Buffer& in);
  std::optional<LinkMatch> implicitLinkMatch(Position at, Buffer& in);
  std::optional<links::ImplicitLinkLine> buildImplicitLinkLine(Position at, Buffer& in);
  bool isImplicitContinuationRow(std::int64_t row, std::int64_t startRow, Buffer& in);
  std::optional<std::pair<std::int64_t, std::int64_t>> heuristicImplicitGroup(std::int64_t row, Buffer& in);
  bool canJoinImplicitRows(std::int64_t upper, std::int64_t lower, Buffer& in);
  std::optional<LinkRowEdgeInfo> linkRowEdgeInfo(std::int64_t row, Buffer& in);
  bool seamContainsImplicitLink(std::int64_t upper, std::int64_t lower, std::int64_t upperLastCol,
                                std::int64_t lowerFirstCol, Buffer& in);

  // ===== End of the OSC handler block =============================================================

  // ----- Diagnostics ----------------------------------------------------------------------

  // Writes "Info: " + message to standard output unless silentLog is set.
  void logInfo(std::string_view message) const;
  void logUnknownCsi(std::uint8_t final, const CsiParameters& pars, Collect collect) const;

 protected:
  TerminalGraphicsHooks& graphics() { return *_graphics; }

 private:
  friend struct TerminalPrinter;
  friend class CellWriter;

  void leaveParse();
  void noteScrolled();
  void markWatchdogDirtyAndMaybeApply();
  void dispatchOsc(std::int64_t number, std::span<const std::uint8_t> payload, std::uint8_t terminator);
  void oscTitle(std::int64_t number, std::span<const std::uint8_t> payload);
  void setupBuffer(Buffer& buffer);
  void semanticContinueAtCursor();
  void callDelegate(const std::function<void(TerminalDelegate&)>& call);

  TerminalLock _terminalLock;
  std::int64_t _cols = 80;
  std::int64_t _rows = 25;
  TerminalOptions _options;
  std::weak_ptr<TerminalDelegate> _delegate;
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
    Terminal* terminal = nullptr;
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
  std::unique_ptr<TerminalOscEventDispatcher> _oscEventDispatcher;
  std::int64_t _parseDepth = 0;
  bool _hasPendingScrollNotification = false;
  std::unique_ptr<TerminalGraphicsHooks> _graphics;
  bool _hasKittyPlacements = false;

  // Bytes of a UTF-8 sequence left incomplete by the previous print run.
  std::vector<std::uint8_t> _putbackBuffer;
  bool _hasActiveHyperlink = false;
  ActiveHyperlink _activeHyperlink;  // the open link while _hasActiveHyperlink is set
};

}  // namespace vantrel
