// A Qt widget that shows one live terminal. It owns the terminal, its render owner and frame
// driver; the host feeds output through `feedSender` on the main thread and hears back through
// `TerminalViewDelegate`. Each frame tick captures the view's state, lets the render owner
// prepare the snapshot and asks Qt to repaint the changed band; `paintEvent` draws the rows on
// the CPU with QPainter. Caret and scroller are child widgets. Sizes are logical pixels; the
// backing scale is the widget's device pixel ratio.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/content/BufferText.hpp"
#include "Vantrel/control/content/TerminalContentSnapshot.hpp"
#include "Vantrel/core/sync/Locked.hpp"
#include "Vantrel/frame/FrameDriver.hpp"
#include "Vantrel/frame/TerminalEventQueue.hpp"
#include "Vantrel/frame/TerminalRenderOwner.hpp"
#include "Vantrel/glyphs/CellMetrics.hpp"
#include "Vantrel/search/SearchService.hpp"
#include "Vantrel/selection/TerminalSelection.hpp"
#include "Vantrel/surface/RenderSurface.hpp"
#include "Vantrel/surface/ViewRenderContext.hpp"
#include "Vantrel/text/SnapshotTextBuilder.hpp"
#include "Vantrel/view/BellPolicy.hpp"
#include "Vantrel/view/PointerInput.hpp"
#include "Vantrel/view/TerminalSenders.hpp"
#include "Vantrel/view/TerminalViewDelegate.hpp"
#include "Vantrel/view/links/TerminalLinkOpening.hpp"

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

class QLabel;
class QMouseEvent;
class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QScrollBar;
class QTimer;
class QWheelEvent;

namespace vantrel {

class QtExecutor;

namespace glyphs {
class QtFontService;
}

namespace view {
class CaretWidget;
class ViewTerminalBridge;
class RowPainter;
class KeyboardInput;
class MarkedTextOverlay;
class ProgressBarWidget;
class Clipboard;
class TerminalFindBarView;
class TerminalDebugView;
} // namespace view

class TerminalView : public QWidget {
  Q_OBJECT

public:
  struct FontSet {
    QFont normal;
    QFont bold;
    QFont italic;
    QFont boldItalic;
  };

  // How much work the view did. The view counts bytes, batches, CPU draws and main-thread
  // hops; the frame driver counts ticks; a GPU surface its render thread's passes and its
  // renderer's work.
  struct Diagnostics {
    std::uint64_t bytesFed = 0;
    std::uint64_t batches = 0;
    std::int64_t ticks = 0;
    std::int64_t frames = 0;
    std::int64_t idleTicks = 0;
    std::int64_t pauses = 0;
    std::int64_t immediateTicks = 0;
    std::uint64_t renders = 0;
    std::uint64_t mainHops = 0;
    // Cell rows the CPU path drew, summed over paints.
    std::uint64_t rowsDrawn = 0;
    // The CPU path's glyph boxes asked of a font and colour glyphs drawn into its cache; each
    // decodes a colour glyph's bitmap, so a glyph drawn before costs neither.
    std::uint64_t glyphBoundsQueries = 0;
    std::uint64_t colorGlyphsDrawn = 0;
    // The GPU surface's render thread and renderer; zero on the CPU path.
    surface::SurfaceCounters surface;
    double meanBatchBytes() const {
      return batches == 0 ? 0 : static_cast<double>(bytesFed) / static_cast<double>(batches);
    }
  };

  enum class ScrollerStyle { legacy, overlay };

  // Main thread. Without a font, the system's fixed-pitch font.
  explicit TerminalView(QWidget* parent = nullptr, std::optional<QFont> font = std::nullopt,
                        TerminalOptions options = {});
  ~TerminalView() override;

  // ----- Host -------------------------------------------------------------------------------
  void setTerminalDelegate(std::weak_ptr<TerminalViewDelegate> delegate);
  std::shared_ptr<TerminalViewDelegate> terminalDelegate() const { return _delegate.lock(); }
  view::TerminalFeedSender& feedSender() { return *_feedSender; }
  // The same sender, for a producer on another thread that may outlive a call.
  const std::shared_ptr<view::TerminalFeedSender>& sharedFeedSender() const { return _feedSender; }
  void feed(std::span<const std::uint8_t> bytes) { _feedSender->feed(bytes); }
  void feed(std::string_view text) { _feedSender->feed(text); }
  // Bytes the user typed or pasted. On the main thread they reach the input sink before send
  // returns; from another thread they follow on the main thread, in that thread's order.
  void send(std::span<const std::uint8_t> bytes);
  void send(std::string_view text) {
    send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Where the user's bytes go once the caret is back in view: the host's own input road, which
  // has the terminal note them (Terminal::recordUserInput) before it writes them. Main thread.
  // Without one the view notes them itself and hands them to the host's take().
  using InputSink = std::function<void(std::vector<std::uint8_t>)>;
  void setInputSink(InputSink sink) { _inputSink = std::move(sink); }
  // Brings the caret back into view as typing does (for input typed elsewhere). Main thread.
  void revealCaretAfterInput() { ensureCaretIsVisible(); }
  // The terminal; touch its state only under its lock.
  const std::shared_ptr<ViewTerminal>& terminal() const { return _terminal; }
  // The view's selection; change it only under the terminal lock.
  const std::shared_ptr<TerminalSelection>& selection() const { return _selection; }
  Diagnostics diagnostics() const;
  void resetDiagnostics();

  // ----- Fonts, cells and sizing ------------------------------------------------------------
  QFont terminalFont() const { return _fontSet.normal; }
  void setTerminalFont(const QFont& font);
  void resetFontSize();
  const FontSet& fontSet() const { return _fontSet; }
  bool fontSmoothing() const { return _fontSmoothing; }
  // Off: glyphs drawn aliased and fully hinted. The whole screen is drawn again.
  void setFontSmoothing(bool on);
  double lineSpacing() const { return _lineSpacing; }
  void setLineSpacing(double spacing);
  std::optional<glyphs::CellSize> cellDimension() const { return _cellDimension; }
  double backingScale() const;
  // Resizes the terminal to exactly this grid and tells the host.
  void resizeTerminal(std::int64_t cols, std::int64_t rows);
  // True when the grid changed.
  bool processSizeChange(QSizeF size);
  bool remeasureCellDimensionIfBackingScaleChanged();
  QRectF optimalFrameSize() const;
  double effectiveWidth(QSizeF size) const;
  double reservedScrollerWidth() const;
  TerminalDimensions terminalDimensions();

  // ----- Colours ----------------------------------------------------------------------------
  QColor nativeForegroundColor() const { return _nativeFg; }
  QColor nativeBackgroundColor() const { return _nativeBg; }
  void setNativeForegroundColor(const QColor& color);
  void setNativeBackgroundColor(const QColor& color);
  double backgroundOpacity() const { return _nativeBg.alphaF(); }
  void setBackgroundOpacity(double opacity);
  void installColors(const std::vector<Color>& colors);
  QColor caretColor() const { return _caretColor; }
  void setCaretColor(const QColor& color);
  QColor selectedTextBackgroundColor() const { return _selectedTextBackground; }
  void setSelectedTextBackgroundColor(const QColor& color);
  QColor selectedTextForegroundColor() const { return _selectedTextForeground; }
  void setSelectedTextForegroundColor(const QColor& color);
  bool translucentCellBackgrounds() const { return _translucentCellBackgrounds; }
  void setTranslucentCellBackgrounds(bool on);
  bool useBrightColors() const { return _useBrightColors; }
  void setUseBrightColors(bool on);
  // Without bright bold, bright palette colours are drawn as their base colours.
  bool collapseBrightColorsToBase() const { return _collapseBrightColorsToBase; }
  void setCollapseBrightColorsToBase(bool on);
  // What every drawing path applies to a frame's render context.
  surface::RenderContextSettings renderContextSettings() const {
    return {_collapseBrightColorsToBase, _translucentCellBackgrounds};
  }
  double minimumContrastRatio() const { return _minimumContrastRatio; }
  void setMinimumContrastRatio(double ratio);
  bool customBlockGlyphs() const { return _customBlockGlyphs; }
  void setCustomBlockGlyphs(bool on);
  bool antiAliasCustomBlockGlyphs() const { return _antiAliasCustomBlockGlyphs; }
  void setAntiAliasCustomBlockGlyphs(bool on);
  void setGlyphFallbackProvider(std::shared_ptr<TerminalGlyphFallbackProvider> provider);

  // ----- Scrolling --------------------------------------------------------------------------
  double scrollPosition();
  double scrollThumbsize();
  bool canScroll();
  void scrollTo(std::int64_t row, bool notifyAccessibility = true);
  void scrollToPosition(double position);
  void scrollUp(std::int64_t lines);
  void scrollDown(std::int64_t lines);
  void pageUp();
  void pageDown();
  void changeScrollback(std::optional<std::int64_t> lines);
  void clearScrollback();
  ScrollerStyle scrollerStyle() const { return _scrollerStyle; }
  void setScrollerStyle(ScrollerStyle style);
  bool userScrolling() const { return _userScrolling; }

  // ----- Frames -----------------------------------------------------------------------------
  bool notifyUpdateChanges() const { return _notifyUpdateChanges; }
  void setNotifyUpdateChanges(bool on) { _notifyUpdateChanges = on; }
  // The frame driver's tick: capture, prepare, apply effects, mark the changed band.
  void handleFrameTick();
  void requestRedraw();
  std::optional<FrameViewState> currentFrameViewState();
  FrameViewState captureFrameViewState();
  const std::shared_ptr<FrameDriver>& frameDriver() const { return _frameDriver; }
  TerminalRenderOwner& renderOwner() { return *_renderOwner; }
  // The render surface: the CPU path unless a host turns the GPU on, which needs a surface
  // provider installed for the process (none: "no device").
  using SurfaceError = surface::SurfaceError;
  using GpuSurfaceComparison = surface::SurfaceComparison;
  static void setRenderSurfaceProvider(std::shared_ptr<surface::RenderSurfaceProvider> provider);
  // One callback for every view of the process, called after each frame a view presents: by
  // the CPU path once it has painted, by a GPU surface when the frame's GPU work has completed
  // (on the thread that saw it complete). Any thread may set or call it.
  static void setOnFramePresented(std::function<void()> callback);
  static void framePresented();
  std::optional<SurfaceError> setUseGpu(bool on);
  bool isUsingGpuRenderer() const { return _surface != nullptr; }
  // The surface kind: frames drawn on a render thread, or on the main thread. Changing it
  // while the GPU path is on builds the other kind; a failure is returned (the caller may
  // ignore it), and a busy renderer keeps the current surface.
  bool usesRenderThreadSurface() const { return _usesRenderThreadSurface; }
  // Read by the GPU renderer with each frame.
  using GpuBufferingMode = surface::GpuBufferingMode;
  GpuBufferingMode gpuBufferingMode() const { return _gpuBufferingMode; }
  void setGpuBufferingMode(GpuBufferingMode mode) { _gpuBufferingMode = mode; }
  std::optional<SurfaceError> setUsesRenderThreadSurface(bool on);
  // What a GPU surface draws a frame with: the view's settings and geometry now.
  surface::SurfaceViewState surfaceViewState() const;
  surface::RenderSurface* renderSurface() const { return _surface.get(); }
  bool drawGpuFrameNow();
  // The surface could not go on (no context, a failed rebuild): back to the CPU path.
  void fallBackFromSurface(const std::string& reason);
  // Both surfaces draw the same text; their pixels are compared.
  static GpuSurfaceComparison compareGpuSurfaces(int width, int height);
  // The render thread's frames are drawn at max(1, override) instead of the backing scale.
  std::optional<double> gpuScaleFactorOverride() const { return _gpuScaleFactorOverride; }
  void setGpuScaleFactorOverride(std::optional<double> scale);
  bool isUsingRenderLoop() const { return _surface && _surface->isUsingRenderThread(); }
  // The view became visible again: the current state is drawn at once.
  void drawFrameOnUnhide();
  // A frame's main-thread effects, from the main thread or queued by the render thread.
  void applyMainFrameEffects(const MainFrameEffects& effects);
  QWidget* caretWidget() const;

  // ----- Keyboard, input methods and focus --------------------------------------------------
  // Routing settings (Alt as Meta, backspace, Super chords, the host's reserved sequences).
  view::KeyboardInput& keyboard() { return *_keyboard; }
  bool hasMarkedText() const { return !_markedText.isEmpty(); }
  QString markedText() const { return _markedText; }
  // The overlay that shows the text being composed; absent while nothing is composed.
  QWidget* markedTextOverlay() const;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  // Focus as the program sees it: the view has keyboard focus in the active window.
  bool terminalHasFocus() const;

  // ----- Shutdown ---------------------------------------------------------------------------
  enum class UiShutdownState { active, stopping, stopped };
  UiShutdownState uiShutdownState() const { return _uiShutdownState; }
  // Stops frames, blinking, focus reports and the progress bar; true once done. Window moves
  // and focus changes do nothing afterwards.
  bool updateUiClosed();

  // ----- Caret, text blink, bell and progress ----------------------------------------------
  bool caretViewTracksFocus() const;
  void setCaretViewTracksFocus(bool on);
  bool cursorBlinkResetsOnInput() const { return _cursorBlinkResetsOnInput; }
  void setCursorBlinkResetsOnInput(bool on) { _cursorBlinkResetsOnInput = on; }
  // The caret's rectangle; empty before there is a caret.
  QRect caretFrame() const;
  // The phase of blinking text, and whether the blink timer runs.
  bool textBlinkVisible() const { return _textBlinkVisible; }
  bool textBlinkRunning() const;
  view::BellStyle bellStyle() const { return _bellPolicy.style(); }
  void setBellStyle(view::BellStyle style) { _bellPolicy.setStyle(style); }
  std::int64_t bellSuppressedCount() const { return _bellPolicy.suppressedCount(); }
  void flashVisualBell();
  // Monotonic nanoseconds for the bell limiter and the progress time-out.
  void setMonotonicClock(std::function<std::uint64_t()> clock) { _clock = std::move(clock); }
  view::ProgressBarWidget* progressBar() const;
  std::optional<QColor> progressBarColor() const;
  void setProgressBarColor(std::optional<QColor> color);
  // Seconds without a report before the bar hides; none keeps it.
  std::optional<double> progressReportTimeout() const { return _progressReportTimeout; }
  void setProgressReportTimeout(std::optional<double> seconds);
  void clearProgressReport();
  // Hides the bar when the time-out has passed since the last report.
  void checkProgressReportTimeout();
  // Program status: the latest records, and the two ways a host ends them (an id and its
  // children, every one for an empty id; every working or blocked one when the child exits).
  std::vector<TerminalProgramStatus> programStatusRecords() const;
  void clearProgramStatus(const std::string& id);
  void programStatusProcessExited();

  // ----- Selection and clipboard ---------------------------------------------------------
  bool selectionActive();
  // The selected text; empty without an active selection.
  std::string selectedText();
  void selectAll();
  void selectNone();
  // Copies an active selection to the clipboard; without one it does nothing.
  void copy();
  void paste() { pasteClipboard(KittyClipboardLocation::standard); }
  void pastePrimarySelection() { pasteClipboard(KittyClipboardLocation::primary); }
  void pasteClipboard(KittyClipboardLocation location);
  // Pastes text as the program asked (bracketed or filtered); text refused as unsafe is sent
  // once more with the override. The byte form takes UTF-8 and sends it without a copy.
  void pasteText(std::string_view text);
  void pasteText(std::vector<std::uint8_t> text);
  // Offers a Kitty paste event; true when one was sent.
  bool kittyPasteEventPossible(KittyClipboardLocation location);
  std::optional<TerminalClipboardSnapshot> kittyClipboardSnapshot(KittyClipboardLocation location);
  // Re-reads what the host allows programs to do with the clipboard.
  void refreshKittyClipboardCapabilities();
  view::Clipboard& clipboard() { return *_clipboard; }

  // ----- Mouse and wheel ----------------------------------------------------------------------
  bool allowMouseReporting() const { return _allowMouseReporting; }
  void setAllowMouseReporting(bool on) { _allowMouseReporting = on; }
  // The program's mouse mode as last reported; safe from any thread.
  MouseMode currentMouseMode() const;
  double scrollSensitivity() const { return _scrollSensitivity; }
  void setScrollSensitivity(double value) { _scrollSensitivity = std::max(value, 0.05); }
  // A synthesised report in xterm's button numbers (0 left, 1 middle, 2 right, 4-7), sent to
  // the host at once. Invalid buttons or coordinates send nothing.
  void sendMouseEvent(int button, bool release, bool motion, bool shift, bool meta, bool control,
                      std::int64_t col, std::int64_t row,
                      std::optional<std::int64_t> pixelX = std::nullopt,
                      std::optional<std::int64_t> pixelY = std::nullopt);

  // ----- Search ----------------------------------------------------------------------------
  // Finds the term after (before) the current selection, wrapping, and selects the match;
  // nothing found drops the selection. With scrollToResult a match off screen is centred.
  bool findNext(std::string_view term, const search::SearchOptions& options, bool scrollToResult);
  bool findPrevious(std::string_view term, const search::SearchOptions& options,
                    bool scrollToResult);
  // Forgets the find and drops the selection.
  void clearSearch();
  // Where the last match stands among at most `limit` matches; changes nothing.
  search::SearchMatchSummary searchMatchSummary(std::string_view term,
                                                const search::SearchOptions& options,
                                                std::int64_t limit);
  // The selected text; none without an active selection.
  std::optional<std::string> getSelection();
  SemanticPromptClickBehavior semanticPromptClickBehavior();
  void setSemanticPromptClickBehavior(SemanticPromptClickBehavior behavior);

  // ----- State and content snapshots ---------------------------------------------------------
  // Each read takes the terminal lock once and returns copies. Screen rows are clamped to the
  // screen; rows the buffer does not hold are left out.
  std::vector<std::string> visibleRowsText(std::int64_t start, std::int64_t end);
  TerminalViewStateSnapshot terminalStateSnapshot();
  std::optional<TerminalInputStateSnapshot> terminalInputStateSnapshot();
  std::optional<TerminalContentSnapshot>
  terminalContentSnapshot(const TerminalContentRegion& region,
                          Terminal::BufferKind buffer = Terminal::BufferKind::active);
  std::vector<std::uint8_t> getBufferAsData(Terminal::BufferKind kind, TextEncoding encoding);
  // The Kitty keyboard flags of the screen shown.
  std::uint32_t keyboardEnhancementFlags();
  bool enableOsc8Hyperlinks();
  void setEnableOsc8Hyperlinks(bool on);
  // The nearest buffer row above (below) the viewport's top where a prompt starts; none on
  // the alternate screen.
  std::optional<std::int64_t> previousSemanticPromptRow();
  std::optional<std::int64_t> nextSemanticPromptRow();
  // Fed like program output.
  void softReset();
  void resetToInitialState();
  void setCursorStyle(CursorStyle style);
  Ansi256PaletteStrategy ansi256PaletteStrategy();
  void setAnsi256PaletteStrategy(Ansi256PaletteStrategy strategy);
  std::int64_t maximumBidiParagraphRows();
  // At least 1.
  void setMaximumBidiParagraphRows(std::int64_t rows);
  // Every OSC sequence, before the terminal handles it, on the dispatcher's own queue.
  std::unique_ptr<TerminalOscObservation>
  observeOscEvents(std::function<void(const TerminalOscEvent&)> handler,
                   TerminalOscFilter filter = {});

  // The diagnostic view refreshed after every frame while attached.
  view::TerminalDebugView* debugView() const;
  void setDebugView(view::TerminalDebugView* debug);

  // ----- Find bar and find commands ---------------------------------------------------------
  // The find commands of a menu item (a QAction whose data is the command's code); any other
  // sender is ignored.
  enum class FindCommandKind { findPanel, findBarAction };
  void performFindPanelAction(QObject* sender);
  void performFindBarAction(QObject* sender);
  void performFindCommand(FindCommandKind kind, int tag);
  // Whether a command is enabled; an unknown one is logged with its description.
  enum class ViewCommand { findPanel, findBarAction, copy, paste, selectAll, other };
  bool validateUserInterfaceItem(ViewCommand command, int tag = 0,
                                 std::string_view description = {});
  // The bar, made on first use and only hidden by closing.
  view::TerminalFindBarView* findBar() const;
  view::TerminalFindBarView& ensureFindBar();
  void showFindBar(bool prefillSelection);
  // Hides the bar and gives the keyboard back to the terminal.
  void closeFindBar();
  void performFind(bool next);
  void setFindPasteboardFromSelection();
  void handleFindBarSearchChanged(const QString& text);
  void handleFindBarOptionsChanged(const search::SearchOptions& options);
  const std::string& findBarTerm() const { return _findBarTerm; }
  const search::SearchOptions& findBarOptions() const { return _findBarOptions; }

  // ----- Links -------------------------------------------------------------------------------
  // Which links the pointer records, and when links are highlighted and clickable.
  enum class LinkReporting { none, explicitLinks, implicit };
  LinkReporting linkReporting() const { return _linkReporting; }
  void setLinkReporting(LinkReporting reporting) { _linkReporting = reporting; }
  LinkHighlightMode linkHighlightMode() const { return _linkHighlightMode; }
  void setLinkHighlightMode(LinkHighlightMode mode);
  std::optional<QColor> linkColor() const { return _linkColor; }
  void setLinkColor(std::optional<QColor> color);
  std::optional<QColor> linkUnderlineColor() const { return _linkUnderlineColor; }
  void setLinkUnderlineColor(std::optional<QColor> color);
  // The cells of the hovered link, and whether Ctrl (the link modifier) is down.
  const std::optional<std::vector<LinkMatch::RowRange>>& linkHighlightRange() const {
    return _linkHighlightRange;
  }
  bool commandActive() const { return _commandActive; }
  const std::optional<std::string>& lastReportedLink() const { return _lastReportedLink; }
  // The label showing where an OSC 8 link under the pointer points, while Ctrl is down.
  QLabel* urlPreview() const;
  // The first installed of the preview's faces, else the UI font, at 12 points.
  static QFont urlPreviewFont();
  struct ClickedLink {
    std::string link;
    std::map<std::string, std::string> params;
    bool isExplicit = false;
  };
  // The link a click at this buffer cell opens; the caller holds the terminal lock.
  std::optional<ClickedLink> linkForClickLocked(Position at, bool hasCommandModifier);
  void updateHoverLink(Position at, std::optional<bool> commandOverride = std::nullopt);
  void reportLink(Position at);
  void previewUrl(const std::string& payload);
  void turnOffUrlPreview();
  // The view's check of links from its output (alerts are window-modal on its window).
  TerminalLinkChecker& linkChecker();
  LinkHandOff& linkHandOff() { return _linkHandOff; }
  // The default of the host's older link requirement: opens the link just approved, or runs a
  // fresh check on any other.
  void openRequestedLink(const std::string& link) { _linkHandOff.openRequestedLink(link); }

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

private:
  friend class view::ViewTerminalBridge;

  struct CrossThreadState {
    bool reverseColorsActive = false;
    std::optional<glyphs::CellSize> cachedCellPointSize;
    std::optional<double> cachedImageScale;
    std::optional<CellPixelSize> cachedCellPixelSize;
    std::optional<std::pair<Color, Color>> cachedNativeColors;
    std::optional<double> pendingSyncEndScrollPosition;
    std::optional<CursorStyle> pendingCursorStyle;
    bool scrolledDirty = false;
    // The terminal's own colours as it last reported them, so a report waiting for the main
    // thread is known stale without the terminal's lock.
    std::optional<Color> terminalForeground;
    std::optional<Color> terminalBackground;
  };

  static FontSet makeFontSet(const QFont& base);
  void setupTerminal(double width, double height);
  void setupFrameDriver();
  // The one way out for the user's bytes. Main thread, terminal lock not held.
  void deliverInput(std::vector<std::uint8_t> bytes);
  void configureFeedSender();
  void attachToWindow();
  void applyFontMetrics();
  glyphs::CellSize measureCellDimension();
  void refreshCrossThreadState();
  void queuePendingResize(QSizeF size);
  void requestScrollerUpdate();
  void signalDirty();
  // The surface is gone: the caret and the CPU path draw again.
  void detachSurface();
  // Tells the terminal whether the view has focus, trying again shortly while it is busy.
  void reportFocusToTerminal();
  static constexpr std::chrono::milliseconds focusReportRetry{16};
  void markWholeScreenLocked();
  // Has the next frame draw every row, without waiting for the terminal's lock.
  void markWholeScreen();
  void applyColorChangeLocked();
  // The last row the view can scroll to, with the terminal lock held.
  std::int64_t maxScrollLocked() const;
  // Scrolls by whole pages (negative: up), or sends the page key on the alternate screen.
  void pageBy(std::int64_t pages);
  void setNativeForegroundColorFromTerminal(const QColor& color);
  void setNativeBackgroundColorFromTerminal(const QColor& color);
  void placeCaret(const std::optional<SnapshotCursor>& cursor, std::int64_t rowCount);
  void displayPreparedFrame(const PreparedFrame& frame);
  void applyViewUpdate();
  void applyEvent(TerminalEvent event);
  void ensureCaretIsVisible();
  void applyScrollerState(const ScrollerState& state);
  void layoutScroller();
  // The overlay style shows the scroller only while scrolling, fading it out 1.5 s after the
  // last move.
  void showOverlayScroller();
  void hideOverlayScroller(bool animated);
  FrameAppearance captureFrameAppearance();
  void setupKeyboard();
  // Whether the cursor's row reads right to left and the program asked arrows to follow it.
  bool cursorRowSwapsArrows();
  void updateFocusState();
  void updateMarkedTextOverlay();
  void deliverBell();
  void applyProgressReport(const ProgressReport& report);
  void resetProgressReportTimer();
  // Runs the text blink timer while blinking rows are visible in an active application.
  void visibleBlinkRows(std::optional<std::vector<std::int64_t>> rows = std::nullopt);
  void invalidateTextBlinkRows(const std::vector<std::int64_t>& rows);
  void stopTextBlink();
  QColor effectiveForeground() const;
  QColor effectiveBackground() const;
  bool reverseColorsActive() const;
  // Pointer input.
  view::PointerHit calculateMouseHitLocked(QPointF point);
  bool shiftBypassesMouseReportingLocked(Qt::KeyboardModifiers modifiers);
  bool reportsMouseLocked(Qt::KeyboardModifiers modifiers);
  // Builds the report and hands it to the terminal's reply path.
  void reportMouseLocked(std::int64_t flags, const view::PointerHit& hit);
  void reportMouseEvent(QMouseEvent* event, int buttonNumber, bool release);
  void leftPress(QMouseEvent* event, int clicks);
  // Whether the pointer left the press cell or moved max(half the smaller cell side, 3) px.
  bool isSelectionDragLocked(const view::PointerHit& hit, QPointF point);
  void dragSelectionToLocked(Position at);
  void updateMouseTracking();
  // Links under the pointer.
  std::optional<Position> linkCellAt(QPointF point);
  void invalidateLinkHighlightRowLocked(std::int64_t row);
  void captureLinkState(FrameViewState& state) const;
  void dropLinkHighlight();
  void commandKeyChanged(bool down);
  void pointerMovedForLinks(QPointF point, Qt::KeyboardModifiers modifiers);
  // True when the release opened (or was meant to open) a link.
  bool openLinkAtRelease(QPointF point, Qt::KeyboardModifiers modifiers);
  // A plain click on the shell's prompt moves its cursor there; true when it did.
  bool routeSemanticPromptClick(Position at, SemanticPromptClickModifiers modifiers);
  bool find(std::string_view term, const search::SearchOptions& options, bool scrollToResult,
            bool forward);
  // Scrolls while a selection drag is past the top or bottom row, every 50 ms.
  void updateSelectionAutoScroll(QPointF point);
  void stopSelectionAutoScroll();
  void selectionAutoScrollTick();
  void selectionBecomesPrimary();
  void deliverClipboardReply(std::vector<std::uint8_t> content);
  void storeKittyClipboardCapabilities(KittyClipboardCapabilities capabilities);
  // Runs body with the host, on the main thread, never under the terminal lock.
  template <typename Body> void withHost(Body&& body) {
    if (_terminal && _terminal->terminalLock().isHeldByCurrentThread()) hostCalledUnderLock();
    if (auto host = _delegate.lock()) body(*host);
  }
  [[noreturn]] static void hostCalledUnderLock();
  void asyncOnMain(std::function<void(TerminalView&)> step);

  std::shared_ptr<QtExecutor> _main;
  std::shared_ptr<FrameDriverSignal> _frameSignal;
  std::shared_ptr<TerminalRenderOwner> _renderOwner;
  std::shared_ptr<Locked<Diagnostics>> _diagnostics;
  std::shared_ptr<Locked<CrossThreadState>> _crossThread;
  std::shared_ptr<view::TerminalFeedSender> _feedSender;
  QPointer<TerminalView> _self; // for input handed over from other threads
  InputSink _inputSink;
  std::shared_ptr<TerminalEventQueue> _eventQueue;
  std::shared_ptr<FrameDriver> _frameDriver;
  std::shared_ptr<view::ViewTerminalBridge> _bridge;
  std::shared_ptr<ViewTerminal> _terminal;
  std::shared_ptr<TerminalSelection> _selection;
  std::shared_ptr<search::SearchService> _search;
  std::shared_ptr<glyphs::QtFontService> _fontService;
  std::unique_ptr<SnapshotTextBuilder> _textBuilder;
  std::unique_ptr<view::RowPainter> _rowPainter;
  std::weak_ptr<TerminalViewDelegate> _delegate;
  TerminalOptions _startupOptions;

  FontSet _fontSet;
  bool _fontSmoothing = true;
  double _lineSpacing = 1.0;
  std::optional<glyphs::CellSize> _cellDimension;
  double _cellDimensionBackingScale = 1.0;

  QColor _nativeFg;
  QColor _nativeBg;
  bool _settingFg = false;
  bool _settingBg = false;
  QColor _caretColor;
  bool _cursorColorIsDefault = true;
  QColor _selectedTextBackground = QColor::fromRgbF(0, 166 / 255.0f, 178 / 255.0f, 1);
  QColor _selectedTextForeground = QColor(Qt::black);
  bool _translucentCellBackgrounds = false;
  bool _useBrightColors = true;
  bool _collapseBrightColorsToBase = true;
  double _minimumContrastRatio = 1.0;
  bool _customBlockGlyphs = true;
  bool _antiAliasCustomBlockGlyphs = false;
  std::shared_ptr<TerminalGlyphFallbackProvider> _glyphFallbackProvider;
  struct AppearanceCache {
    std::array<QColor, 6> sources;
    FrameAppearance appearance;
  };
  std::optional<AppearanceCache> _appearanceCache;

  bool _notifyUpdateChanges = false;
  bool _userScrolling = false;
  ScrollerStyle _scrollerStyle = ScrollerStyle::overlay;
  QPointer<QScrollBar> _scroller;
  bool _applyingScroller = false;
  QTimer* _overlayHideTimer = nullptr;
  QGraphicsOpacityEffect* _overlayOpacity = nullptr;
  // A show stops the fade, so a fade that ends was not overtaken by a show.
  QPropertyAnimation* _overlayFade = nullptr;
  QPointer<view::CaretWidget> _caret;
  SnapshotSelectionState _accessibilitySelection;
  QPointer<QWindow> _attachedWindow;
  std::unique_ptr<view::KeyboardInput> _keyboard;
  QString _markedText;
  QPointer<view::MarkedTextOverlay> _markedOverlay;
  bool _cursorBlinkResetsOnInput = true;
  bool _textBlinkVisible = true;
  QTimer* _textBlinkTimer = nullptr;
  view::BellPolicy _bellPolicy;
  std::function<std::uint64_t()> _clock;
  QPointer<view::ProgressBarWidget> _progressBar;
  QTimer* _progressReportTimer = nullptr;
  std::optional<double> _progressReportTimeout = 15.0;
  std::uint64_t _lastProgressReportNs = 0;
  UiShutdownState _uiShutdownState = UiShutdownState::active;

  std::unique_ptr<view::Clipboard> _clipboard;
  bool _allowMouseReporting = true;
  std::shared_ptr<Locked<MouseMode>> _mouseModeState;
  double _scrollSensitivity = 1.0;
  view::WheelDistanceAccumulator _scrollAccumulator;
  view::WheelReportBudget _wheelReportBudget;
  // The left button's press: reported to the program, or the start of a local selection.
  struct LeftPress {
    bool reported = false;
    bool selecting = false;
    bool dragged = false;
    QPointF point;
    std::uint64_t lastClickNs = 0;
    QPointF lastClickPoint;
    int clicks = 0;
    // What a click on the shell's prompt needs to know of its press.
    bool selectionWasActive = false;
    bool promptEligible = false;
    // The press cell (buffer row) and its screen row, for the drag test.
    Position grid;
    Position screenGrid;
    // An Alt click kept from a program tracking the mouse: reported at the release unless it
    // becomes a local block selection first.
    bool heldAlt = false;
    Qt::KeyboardModifiers heldModifiers;
  };
  LeftPress _leftPress;
  LinkReporting _linkReporting = LinkReporting::implicit;
  LinkHighlightMode _linkHighlightMode = LinkHighlightMode::hoverWithModifier;
  std::optional<QColor> _linkColor;
  std::optional<QColor> _linkUnderlineColor;
  std::optional<std::vector<LinkMatch::RowRange>> _linkHighlightRange;
  bool _commandActive = false;
  std::optional<std::string> _lastReportedLink;
  QPointer<QLabel> _urlPreview;
  std::unique_ptr<TerminalLinkChecker> _linkChecker;
  LinkHandOff _linkHandOff;
  QTimer* _autoScrollTimer = nullptr;
  std::int64_t _autoScrollDelta = 0;
  std::optional<QPointF> _lastSelectionDragPoint;
  QMetaObject::Connection _screenChangedConnection;
  // Declared before the surface, whose widget calls it while it goes.
  std::unique_ptr<surface::SurfaceHost> _surfaceHost;
  std::unique_ptr<surface::RenderSurface> _surface;
  QPointer<view::TerminalFindBarView> _findBar;
  QPointer<view::TerminalDebugView> _debug;
  std::string _findBarTerm;
  search::SearchOptions _findBarOptions;
  std::optional<double> _gpuScaleFactorOverride;
  bool _usesRenderThreadSurface = true;
  surface::GpuBufferingMode _gpuBufferingMode = surface::GpuBufferingMode::perRowPersistent;
};

} // namespace vantrel
