/*
 * Joins a terminal, which other threads may feed, to a Qt widget on the main thread. The terminal
 * calls the bridge under its lock; the bridge copies what changed, then signals a frame, posts an
 * event or posts a hop that brings the gathered news to the view and its host. A frame tick
 * captures the view's state, has the render owner prepare a frame and shows it through paintEvent
 * or a GPU surface. Sizes go the other way: a new font, scale or widget size gives a grid that
 * resizes the terminal. Locks nest terminal first, cross-thread state second, and hosts are called
 * outside both.
 */
#include "Vantrel/view/TerminalView.hpp"

#include "Log/Log.hpp"
#include "Vantrel/core/process/LocalProcess.hpp"
#include "Vantrel/core/terminal/ClipboardSelectionDelegate.hpp"
#include "Vantrel/glyphs/QtFontService.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"
#include "Vantrel/mainloop/QtExecutor.hpp"
#include "Vantrel/text/ColorContrast.hpp"
#include "Vantrel/text/TerminalBidi.hpp"
#include "Vantrel/view/CaretWidget.hpp"
#include "Vantrel/view/Clipboard.hpp"
#include "Vantrel/view/InlineImages.hpp"
#include "Vantrel/view/KeyboardInput.hpp"
#include "Vantrel/view/MarkedTextOverlay.hpp"
#include "Vantrel/view/ProgressBarWidget.hpp"
#include "Vantrel/view/RowPainter.hpp"
#include "Vantrel/view/TerminalDebugView.hpp"
#include "Vantrel/view/ViewColors.hpp"
#include "Vantrel/view/VisualBellFlash.hpp"
#include "Vantrel/view/WindowReplies.hpp"
#include "Vantrel/view/WindowTickSource.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QRawFont>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>

namespace vantrel {

// What a host gets when it does not override the bell. The view reaches it through deliverBell, so
// the bell policy has already had its say by then.
void TerminalViewDelegate::bell(TerminalView&) {
  QApplication::beep();
}

namespace view {

namespace {

// Converts to RGB first, so that a colour given in another model yields red, green and blue, then
// holds each channel within 0 to 1 as the frame's doubles.
FrameColor frameColor(const QColor& color) {
  const QColor c = color.toRgb();
  auto clamp = [](float v) { return std::clamp(static_cast<double>(v), 0.0, 1.0); };
  return {clamp(c.redF()), clamp(c.greenF()), clamp(c.blueF()), clamp(c.alphaF())};
}

} // namespace

// The view's side of its terminal. It runs on the thread that holds the terminal lock: it
// copies what it needs and continues on the main thread, never calling the host from here.
class ViewTerminalBridge final : public TerminalDelegate, public ClipboardSelectionDelegate {
public:
  // Other threads may copy this pointer but must not look through it: it is tested and used inside
  // steps on the main thread, where the widget lives and is destroyed.
  QPointer<TerminalView> view;
  std::shared_ptr<QtExecutor> main;
  // This and the other shared states are held by shared pointer rather than reached through the
  // view, because the terminal can call the bridge while the view is being destroyed.
  std::shared_ptr<Locked<TerminalView::CrossThreadState>> cross;
  std::shared_ptr<FrameDriverSignal> signal;
  std::shared_ptr<TerminalEventQueue> events;
  std::shared_ptr<Locked<TerminalView::Diagnostics>> diagnostics;
  std::shared_ptr<Locked<MouseMode>> mouseMode;

  // Runs the step later on the main thread. When the view is gone by then the step is dropped
  // without a word, so work that owes somebody an answer must go through onMainOr instead.
  // mainHops counts the steps that ran, not those posted.
  void onMain(std::function<void(TerminalView&)> step) {
    main->async([view = view, diagnostics = diagnostics, step = std::move(step)] {
      if (!view) return;
      diagnostics->with([](auto& d) { ++d.mainHops; });
      step(*view);
    });
  }

  // What the terminal told the view since the last hop to the main thread: a flag or the newest
  // value per kind, and the replies in one bounded buffer. At most one hop is in flight, so a
  // program's output never queues main-thread work in proportion to its size.
  struct Notices {
    // True from the first change until the hop takes the notices. It is guarded by the same lock
    // as the values, so a change either travels with the pending hop or posts a new one.
    bool hopPending = false;
    std::optional<QColor> foreground;
    std::optional<QColor> background;
    // Two levels with different meanings: the outer one says whether the caret colour changed at
    // all, the inner one is empty when the terminal went back to having no cursor colour of its
    // own.
    std::optional<std::optional<QColor>> caret;
    std::optional<std::string> title;
    std::optional<std::pair<std::int64_t, std::int64_t>> size;
    std::optional<ProgressReport> progress;
    std::optional<std::optional<std::string>> directory;
    std::optional<std::vector<std::uint8_t>> clipboard;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> clipboardTo;
    std::int64_t clipboardReads = 0;
    std::int64_t notifications = 0;
    std::deque<ByteArray> replies;
    // The sum over the waiting replies of their size plus LocalProcess::writeOverhead. Whoever
    // adds or removes a reply must adjust it by that same amount, or the limit in send drifts.
    std::int64_t replyCost = 0;
    std::vector<ByteArray> iTermContent;
    std::int64_t iTermContentBytes = 0;
  };
  // Raw OSC 1337 payloads the terminal passes on may wait up to this many bytes together.
  static constexpr std::int64_t iTermContentLimit = 1 << 20;
  static constexpr std::size_t maxWaitingSelections = 4;
  // Shared so that a hop already posted can still empty it after the bridge itself has been
  // destroyed.
  std::shared_ptr<Locked<Notices>> notices = std::make_shared<Locked<Notices>>();

  // Marks what changed and posts the hop unless one is already on its way.
  template <typename Change> void notice(Change&& change) {
    // The exchange sets hopPending and returns its former value, so the first change after a
    // delivery posts and the ones behind it do not. Three title changes before the main thread
    // gets round to them cost one hop, and the last title wins.
    const bool post = notices->with([&](Notices& n) {
      change(n);
      return !std::exchange(n.hopPending, true);
    });
    if (post)
      main->async([view = view, diagnostics = diagnostics, notices = notices] {
        // Taking the values and clearing hopPending is a single step under the lock. Clearing the
        // flag apart from the values could leave a change waiting with no hop to fetch it. The
        // host calls then work on a local copy, with the lock free again.
        Notices n =
            notices->with([](Notices& pending) { return std::exchange(pending, Notices{}); });
        if (!view) return;
        diagnostics->with([](auto& d) { ++d.mainHops; });
        deliverNotices(*view, n);
      });
  }

  // Applies the notices in a fixed order, not in the order they arrived. Colours come before the
  // caret because a caret without its own colour takes effectiveForeground, which must already be
  // the new one.
  static void deliverNotices(TerminalView& v, Notices& n) {
    if (n.foreground) v.setNativeForegroundColorFromTerminal(*n.foreground);
    if (n.background) v.setNativeBackgroundColorFromTerminal(*n.background);
    if (n.foreground || n.background) v.markWholeScreen();
    // An empty inner value makes the caret follow the foreground again; _caretColor keeps its old
    // value then, as the default flag decides which of the two is used.
    if (n.caret) {
      const std::optional<QColor>& caret = *n.caret;
      v._cursorColorIsDefault = !caret.has_value();
      if (caret) v._caretColor = *caret;
      if (v._caret) v._caret->setCaretColor(caret ? *caret : v.effectiveForeground());
      v.signalDirty();
    }
    if (n.title)
      v.withHost([&](TerminalViewDelegate& host) { host.setTerminalTitle(v, *n.title); });
    if (n.size) {
      v.withHost(
          [&](TerminalViewDelegate& host) { host.sizeChanged(v, n.size->first, n.size->second); });
      if (v._terminal) v.requestScrollerUpdate();
    }
    if (n.progress) v.applyProgressReport(*n.progress);
    if (n.directory) {
      v.withHost(
          [&](TerminalViewDelegate& host) { host.hostCurrentDirectoryUpdate(v, *n.directory); });
    }
    if (n.clipboard)
      v.withHost([&](TerminalViewDelegate& host) { host.clipboardCopy(v, *n.clipboard); });
    for (const auto& copy : n.clipboardTo)
      v.withHost(
          [&](TerminalViewDelegate& host) { host.clipboardCopyTo(v, copy.second, copy.first); });
    // However many reads were counted, the host is asked once. When it gives no content nothing is
    // sent back, and the program's queries stay unanswered.
    if (n.clipboardReads > 0) {
      std::optional<std::vector<std::uint8_t>> content;
      v.withHost([&](TerminalViewDelegate& host) { content = host.clipboardRead(v); });
      if (content) v.deliverClipboardReply(std::move(*content));
    }
    for (const ByteArray& content : n.iTermContent)
      v.withHost([&](TerminalViewDelegate& host) { host.iTermContent(v, content); });
    if (!n.replies.empty()) {
      v.withHost([&](TerminalViewDelegate& host) {
        for (const ByteArray& reply : n.replies) host.sendReply(v, reply);
      });
    }
  }

  void setTerminalTitle(Terminal&, const std::string& title) override {
    notice([&](Notices& n) { n.title = title; });
  }
  void setTerminalIconTitle(Terminal&, const std::string&) override {}

  std::optional<std::vector<std::uint8_t>>
  windowCommand(Terminal& source, const WindowManipulationCommand& command) override {
    // A command that yields a notice is logged and gets no reply. Others are answered at once on
    // the terminal's own thread, from the cached cell size, since the widget cannot be asked from
    // here.
    if (auto notice = windowCommandNotice(command)) {
      source.logNote(*notice);
      return std::nullopt;
    }
    const auto cell = cross->with([](auto& c) { return c.cachedCellPixelSize; });
    return windowCommandReply(command, cell, source.cols(), source.rows(), source.csiIntroducer());
  }

  void sizeChanged(Terminal& source) override {
    const std::int64_t cols = source.cols();
    const std::int64_t rows = source.rows();
    // Both numbers are copied while the terminal is locked; by the time the hop runs, the terminal
    // may have been resized again.
    notice([&](Notices& n) { n.size = {cols, rows}; });
  }

  // Replies wait under the child's own reply limit; beyond it the oldest waiting ones are
  // dropped, so that a program flooding queries still hears its latest answer.
  void send(Terminal&, std::span<const std::uint8_t> data) override {
    if (data.empty()) return;
    const auto cost = static_cast<std::int64_t>(data.size()) + LocalProcess::writeOverhead;
    notice([&](Notices& n) {
      // Makes room from the front before adding. The test for an empty queue ends the loop when
      // the new reply alone exceeds the limit: it then waits by itself instead of being refused.
      while (!n.replies.empty() && n.replyCost + cost > LocalProcess::replyBacklogLimit) {
        n.replyCost -=
            static_cast<std::int64_t>(n.replies.front().size()) + LocalProcess::writeOverhead;
        n.replies.pop_front();
      }
      n.replyCost += cost;
      n.replies.emplace_back(data.begin(), data.end());
    });
  }

  void bufferActivated(Terminal&) override { events->post(TerminalEvent::bufferActivated); }

  // Only the end of a synchronized update matters here, as that is when the held-back content may
  // be shown. The scroll position is worked out now, under the lock, and left for applyViewUpdate
  // to report to the host.
  void synchronizedOutputChanged(Terminal& source, bool active) override {
    source.terminalLock().preconditionLocked();
    if (active) return;
    const Buffer& buffer = source.buffer();
    double position = 0;
    const std::int64_t span = buffer.lines().count() - source.rows();
    if (!source.isCurrentBufferAlternate() && buffer.yDisp() != 0) {
      // The position runs from 0 at the top to 1 at the bottom. With 1000 lines and 24 rows the
      // span is 976, so yDisp 488 gives 0.5 and 976 gives 1. The comparison also catches a span of
      // zero or less, which must not be divided by.
      position = buffer.yDisp() >= span
                     ? 1.0
                     : static_cast<double>(buffer.yDisp()) / static_cast<double>(span);
    }
    cross->with([&](auto& c) { c.pendingSyncEndScrollPosition = position; });
    signal->signal(FrameEvents::dirty | FrameEvents::viewUpdate);
  }

  void scheduleSynchronizedOutputTimeout(Terminal&, std::uint32_t) override {}
  void bell(Terminal&) override { events->post(TerminalEvent::bell); }
  void progressReport(Terminal&, const ProgressReport& report) override {
    notice([&](Notices& n) { n.progress = report; });
  }
  bool isProcessTrusted(Terminal&) override { return true; }
  std::optional<CellPixelSize> cellSizeInPixels(Terminal&) override {
    return cross->with([](auto& c) { return c.cachedCellPixelSize; });
  }
  void mouseModeChanged(Terminal& source) override {
    const MouseMode mode = source.mouse().mouseMode;
    // The mode is stored before the event is posted, so that a main thread woken by the event
    // finds the new mode and not the one before it.
    mouseMode->with([&](MouseMode& m) { m = mode; });
    events->post(TerminalEvent::mouseModeChanged);
  }
  void selectionChanged(Terminal&) override { signal->signal(FrameEvents::dirty); }
  void cursorStyleChanged(Terminal&, CursorStyle style) override {
    // Only the newest style is kept. The viewUpdate flag is what makes the frame driver call
    // applyViewUpdate, which takes the style; dirty alone would redraw without handing it over.
    cross->with([&](auto& c) { c.pendingCursorStyle = style; });
    signal->signal(FrameEvents::dirty | FrameEvents::viewUpdate);
  }
  void hostCurrentDirectoryUpdated(Terminal& source) override {
    notice([&](Notices& n) { n.directory = source.hostCurrentDirectory(); });
  }
  void hostCurrentDocumentUpdated(Terminal&) override {}

  // Under the lock already: the screen is marked here, so the main thread need not wait for a
  // terminal that may stay busy with the rest of its output.
  void colorChanged(Terminal& source, std::optional<std::int64_t>) override {
    // The reverse flag goes into the cross-thread state before the frame is signalled, because the
    // view picks its effective colours from that copy without taking the terminal lock.
    const bool reverse = source.modes().reverseColors;
    cross->with([&](auto& c) { c.reverseColorsActive = reverse; });
    source.markRowDirty(0);
    source.markRowDirty(std::max<std::int64_t>(0, source.rows() - 1));
    signal->signal(FrameEvents::dirty);
  }
  // Under the lock: every change of the terminal's colours, the host's own included, comes
  // here first.
  void setForegroundColor(Terminal&, const Color& color) override {
    // Stored before the notice is posted: the view compares each delivered colour with this one
    // and drops a delivery that has been overtaken in the meantime.
    cross->with([&](auto& c) { c.terminalForeground = color; });
    notice([&](Notices& n) { n.foreground = fromTerminalColor(color); });
  }
  void setBackgroundColor(Terminal&, const Color& color) override {
    cross->with([&](auto& c) { c.terminalBackground = color; });
    notice([&](Notices& n) { n.background = fromTerminalColor(color); });
  }
  void setCursorColor(Terminal&, const std::optional<Color>& color) override {
    std::optional<QColor> caret;
    if (color) caret = fromTerminalColor(*color);
    notice([&](Notices& n) { n.caret = caret; });
  }
  std::optional<Colors> getColors(Terminal& source) override {
    // Prefers the view's own pair, which is cached only while both colours are valid, and
    // otherwise falls back to what the terminal holds.
    if (auto colors = cross->with([](auto& c) { return c.cachedNativeColors; }))
      return Colors{colors->first, colors->second};
    return Colors{source.foregroundColor(), source.backgroundColor()};
  }
  void iTermContent(Terminal&, std::span<const std::uint8_t> content) override {
    const auto size = static_cast<std::int64_t>(content.size());
    notice([&](Notices& n) {
      // Unlike replies, a payload that does not fit is itself dropped and the older ones stay.
      // With 1,000,000 bytes waiting, one of 100,000 is refused as the limit is 1,048,576, yet a
      // later one of 40,000 still goes in.
      if (n.iTermContentBytes + size > iTermContentLimit) return;
      n.iTermContentBytes += size;
      n.iTermContent.emplace_back(content.begin(), content.end());
    });
  }
  // Only the newest copy matters: each one replaces the clipboard.
  void clipboardCopy(Terminal&, std::vector<std::uint8_t> content) override {
    notice([&](Notices& n) { n.clipboard = std::move(content); });
  }
  // The newest copy per named selection; a few names at most wait together.
  void clipboardCopyTo(Terminal&, std::vector<std::uint8_t> content,
                       const std::string& selection) override {
    notice([&](Notices& n) {
      auto& waiting = n.clipboardTo;
      auto same = std::find_if(waiting.begin(), waiting.end(),
                               [&](const auto& copy) { return copy.first == selection; });
      // A name that is already waiting keeps its place in the line and only its content changes. A
      // new name joins at the end, and when four are waiting the one at the front gives way.
      if (same != waiting.end()) {
        same->second = std::move(content);
        return;
      }
      if (waiting.size() >= maxWaitingSelections) waiting.erase(waiting.begin());
      waiting.emplace_back(selection, std::move(content));
    });
  }
  // The host is asked on the main thread; its answer goes back later as a terminal reply.
  // Queries waiting together get one answer: the clipboard is the same for all of them.
  bool clipboardReadRequest(Terminal&, const std::string&) override {
    notice([](Notices& n) { ++n.clipboardReads; });
    return true;
  }

  // ----- Programs' clipboard requests (OSC 5522) -------------------------------------------
  KittyClipboardCapabilities kittyClipboardCapabilities(Terminal&) override {
    return kittyCapabilities.with([](auto& c) { return c; });
  }
  // Programs' clipboard access is checked here on the terminal's thread, against a copy of the
  // host's capabilities kept under its own lock, so a refusal costs no trip to the main thread.
  bool allows(std::uint8_t bit) {
    return (kittyCapabilities.with([](auto& c) { return c.rawValue; }) & bit) != 0;
  }
  static std::uint8_t readBit(KittyClipboardLocation location) {
    return location == KittyClipboardLocation::primary ? KittyClipboardCapabilities::primaryRead
                                                       : KittyClipboardCapabilities::standardRead;
  }
  static std::uint8_t writeBit(KittyClipboardLocation location) {
    return location == KittyClipboardLocation::primary ? KittyClipboardCapabilities::primaryWrite
                                                       : KittyClipboardCapabilities::standardWrite;
  }
  // Runs the step on the main thread; when the view is gone by then, `gone` answers instead.
  void onMainOr(std::function<void(TerminalView&)> step, std::function<void()> gone) {
    main->async(
        [view = view, diagnostics = diagnostics, step = std::move(step), gone = std::move(gone)] {
          if (!view) {
            gone();
            return;
          }
          diagnostics->with([](auto& d) { ++d.mainHops; });
          step(*view);
        });
  }

  bool kittyClipboardAvailableMimeTypes(
      Terminal&, KittyClipboardLocation location,
      std::function<void(std::optional<std::vector<std::string>>)> completion) override {
    // Returning false refuses the request, and the completion is then not called. Once true is
    // returned, the completion is called from the main thread, possibly long after this method has
    // ended. The other clipboard requests below keep the same contract.
    if (!allows(readBit(location))) return false;
    onMainOr(
        [location, completion](TerminalView& v) {
          std::optional<std::vector<std::string>> types;
          v.withHost([&](TerminalViewDelegate& host) {
            types = host.kittyClipboardAvailableMimeTypes(v, location);
          });
          // The host's list wins if it gives one, even an empty one. Without a list, the types are
          // derived from the formats the view's own clipboard holds for that location.
          if (!types) types = mimeMapping(v._clipboard->formats(location)).mimeTypes;
          completion(std::move(types));
        },
        [completion] { completion(std::nullopt); });
    return true;
  }

  bool kittyClipboardRead(Terminal&, KittyClipboardLocation location, const std::string& mimeType,
                          std::function<void(KittyClipboardReadResult)> completion) override {
    if (!allows(readBit(location))) return false;
    onMainOr(
        [location, mimeType, completion](TerminalView& v) {
          std::optional<KittyClipboardReadResult> result;
          v.withHost([&](TerminalViewDelegate& host) {
            result = host.kittyClipboardRead(v, location, mimeType);
          });
          // An empty result means that no host answered, and the view's clipboard is read instead.
          // A host that answers with unavailable has answered, so no fallback follows.
          if (!result) result = readClipboard(*v._clipboard, location, mimeType);
          completion(std::move(*result));
        },
        [completion] {
          completion({KittyClipboardReadResult::Kind::unavailable, {}});
        });
    return true;
  }

  bool kittyClipboardWrite(Terminal&, KittyClipboardLocation location,
                           const KittyClipboardWriteContent& content,
                           std::function<void(KittyClipboardWriteResult)> completion) override {
    if (!allows(writeBit(location))) return false;
    onMainOr(
        [location, content, completion](TerminalView& v) {
          // Starts as unsupported so that a missing host and a host that does not handle writes
          // look the same, and both lead to the view's own clipboard. Other results, failures
          // included, are passed on as the host gave them.
          auto result = KittyClipboardWriteResult::unsupported;
          v.withHost([&](TerminalViewDelegate& host) {
            result = host.kittyClipboardWrite(v, location, content);
          });
          if (result == KittyClipboardWriteResult::unsupported)
            result = writeClipboard(*v._clipboard, location, content);
          completion(result);
        },
        [completion] { completion(KittyClipboardWriteResult::ioError); });
    return true;
  }

  bool kittyClipboardRequestPermission(
      Terminal&, const KittyClipboardPermissionRequest& request,
      std::function<void(KittyClipboardPermissionResult)> completion) override {
    // The request needs the capability bit of its own direction and location: a read of the
    // primary selection checks primaryRead, and a write to the standard clipboard checks
    // standardWrite.
    const bool read = request.direction == KittyClipboardPermissionDirection::read;
    if (!allows(read ? readBit(request.location) : writeBit(request.location))) return false;
    onMainOr(
        [request, completion](TerminalView& v) {
          // There is no fallback here as there is for reads and writes. Without a host the
          // default-constructed result is passed on, the same as when the view has gone.
          KittyClipboardPermissionResult result;
          v.withHost([&](TerminalViewDelegate& host) {
            result = host.kittyClipboardRequestPermission(v, request);
          });
          completion(result);
        },
        [completion] { completion({}); });
    return true;
  }

  static KittyClipboardReadResult readClipboard(Clipboard& clipboard,
                                                KittyClipboardLocation location,
                                                const std::string& mimeType) {
    // The MIME type is looked up in the mapping built from the formats present right now. A type
    // with no format and a format whose data cannot be fetched both end as unavailable.
    const auto format = mimeMapping(clipboard.formats(location)).format(mimeType);
    if (!format) return {KittyClipboardReadResult::Kind::unavailable, {}};
    auto data = clipboard.data(location, *format);
    if (!data) return {KittyClipboardReadResult::Kind::unavailable, {}};
    return {KittyClipboardReadResult::Kind::data, std::move(*data)};
  }

  static KittyClipboardWriteResult writeClipboard(Clipboard& clipboard,
                                                  KittyClipboardLocation location,
                                                  const KittyClipboardWriteContent& content) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> items;
    for (const KittyClipboardRepresentation& representation : content.flattened()) {
      // One invalid type rejects the whole write. Since publishing waits until the loop is done,
      // the clipboard then keeps what it had instead of receiving half of the content.
      if (!isValidMimeType(representation.mimeType)) return KittyClipboardWriteResult::invalidData;
      items.emplace_back(representation.mimeType, representation.data);
    }
    return clipboard.publish(location, items);
  }

  Locked<KittyClipboardCapabilities> kittyCapabilities;
  std::vector<std::uint8_t> terminalControlBytesForPaste(Terminal&) override {
    return {0x03, 0x0F, 0x11, 0x12, 0x13, 0x15, 0x16, 0x17, 0x1A, 0x1C};
  }
  // ----- Inline images ----------------------------------------------------------------------
  // Sixel pixels are straight RGBA. One wider than the terminal fills its width.
  void createImageFromBitmap(Terminal& source, std::vector<std::uint8_t>& bytes, std::int64_t width,
                             std::int64_t height) override {
    // Until the view has published a cell size there is no way to tell how many cells an image
    // covers, so it is ignored.
    const auto cell = cross->with([](auto& c) { return c.cachedCellPixelSize; });
    if (!cell || cell->width <= 0 || cell->height <= 0) return;
    auto image = TerminalRasterImage::make(++imageIds, width, height, std::move(bytes));
    if (!image) return;
    // Compares pixels with pixels. At 80 columns of 9 pixels the terminal is 720 wide: an image of
    // 800 is asked to fill 100 percent of the width, while one of 700 keeps its automatic size.
    // The height follows in both cases, as the aspect ratio is preserved.
    const bool wide = width > source.cols() * cell->width;
    const ImageSizeRequest automatic{};
    const ImageSizeRequest full{ImageSizeRequest::Unit::percent, 100};
    insertRasterImage(source, image, cell->width, cell->height, wide ? full : automatic, automatic,
                      true);
  }

  void createImage(Terminal& source, const std::vector<std::uint8_t>& data, ImageSizeRequest width,
                   ImageSizeRequest height, bool preserveAspectRatio) override {
    const auto cell = cross->with([](auto& c) { return c.cachedCellPixelSize; });
    if (!cell || cell->width <= 0 || cell->height <= 0) return;
    // At most the terminal's width and four screens' height.
    const auto limit = [](std::int64_t v) {
      return static_cast<int>(std::clamp<std::int64_t>(v, 1, inlineImageMaximumSide));
    };
    const QImage decoded = decodeInlineImage(data, limit(source.cols() * cell->width),
                                             limit(4 * source.rows() * cell->height));
    auto image = rasterImage(++imageIds, decoded);
    if (!image) return;
    insertRasterImage(source, image, cell->width, cell->height, width, height, preserveAspectRatio);
  }

  // Raised before each attempt to build an image, so a failed one leaves a gap in the numbers but
  // no number is handed out twice in a row.
  std::uint32_t imageIds = 0;

  void notify(Terminal&, const std::string&, const std::string&) override {
    notice([](Notices& n) { ++n.notifications; });
  }
  void programStatusChanged(Terminal&, const std::vector<TerminalProgramStatus>& records) override {
    // The event carries no records. The list is replaced before the event is posted, and
    // applyEvent reads whatever list is current when it runs, so a late event delivers the newest
    // state.
    programStatus.with([&](auto& list) { list = records; });
    events->post(TerminalEvent::programStatusChanged);
  }

  Locked<std::vector<TerminalProgramStatus>> programStatus;
};

} // namespace view

using namespace view;

// All four fonts derive from the base. A base that is bold already stays bold in the normal and
// italic slots, since the flags are only ever switched on here.
TerminalView::FontSet TerminalView::makeFontSet(const QFont& base) {
  FontSet set{base, base, base, base};
  set.bold.setBold(true);
  set.italic.setItalic(true);
  set.boldItalic.setBold(true);
  set.boldItalic.setItalic(true);
  return set;
}

TerminalView::TerminalView(QWidget* parent, std::optional<QFont> font, TerminalOptions options)
    : QWidget(parent), _startupOptions(std::move(options)) {
  // The executor comes first because the frame signal and the event queue are built on it. In the
  // same way the font service must exist before the row painter that refers to it.
  _main = std::make_shared<QtExecutor>(this);
  _frameSignal = std::make_shared<FrameDriverSignal>(*_main);
  _renderOwner = std::make_shared<TerminalRenderOwner>();
  _diagnostics = std::make_shared<Locked<Diagnostics>>();
  _crossThread = std::make_shared<Locked<CrossThreadState>>();
  _feedSender = std::make_shared<TerminalFeedSender>();
  _self = this;
  _eventQueue = std::make_shared<TerminalEventQueue>(*_main);
  _fontService = std::make_shared<glyphs::QtFontService>();
  _textBuilder = std::make_unique<SnapshotTextBuilder>(4096);
  _rowPainter = std::make_unique<RowPainter>(*_fontService);
  _clipboard = std::make_unique<Clipboard>();
  _mouseModeState = std::make_shared<Locked<MouseMode>>(MouseMode::off);

  _fontSet = makeFontSet(font.value_or(QFontDatabase::systemFont(QFontDatabase::FixedFont)));
  _nativeFg = palette().color(QPalette::Text);
  _nativeBg = palette().color(QPalette::Base);
  _caretColor = _nativeFg;
  // Frames are drawn on a render thread unless the environment asks for the main thread. The
  // variable keeps its published name for compatibility with existing setups.
  const char* layerSurface = std::getenv("VANTREL_METAL_LAYER");
  // Only the exact value 0 turns the render thread off; an unset variable, an empty one or another
  // text leaves it on.
  _usesRenderThreadSurface = layerSurface == nullptr || std::string_view(layerSurface) != "0";

  // Promises Qt that paintEvent covers its whole area, so Qt does not erase it first. The promise
  // holds for opaque backgrounds only, and setNativeBackgroundColor withdraws it for a translucent
  // one.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled);
  setFocusPolicy(Qt::StrongFocus);

  // Set-up, in order: scroller, frame driver, event queue, terminal, senders.
  _scroller = new QScrollBar(Qt::Vertical, this);
  _scroller->setEnabled(false);
  connect(_scroller, &QScrollBar::valueChanged, this, [this](int value) {
    // Moving the bar from code also emits valueChanged. Without the _applyingScroller test, an
    // update that came from the terminal would be sent back to it as if the user had scrolled.
    if (_applyingScroller || !_scroller) return;
    const int range = _scroller->maximum() - _scroller->minimum();
    // Turns the bar's value into a fraction of its range: 244 in a range of 0 to 976 gives 0.25.
    // An empty range counts as the top rather than dividing by zero.
    scrollToPosition(range <= 0 ? 0 : static_cast<double>(value - _scroller->minimum()) / range);
  });
  _overlayHideTimer = new QTimer(this);
  _overlayHideTimer->setSingleShot(true);
  _overlayHideTimer->setInterval(1500);
  // A coarse timer may fire up to 5% early, cutting the pause short.
  _overlayHideTimer->setTimerType(Qt::PreciseTimer);
  connect(_overlayHideTimer, &QTimer::timeout, this, [this] { hideOverlayScroller(true); });
  _overlayOpacity = new QGraphicsOpacityEffect(_scroller);
  _overlayOpacity->setOpacity(1);
  _scroller->setGraphicsEffect(_overlayOpacity);
  _overlayFade = new QPropertyAnimation(_overlayOpacity, "opacity", this);
  _overlayFade->setDuration(250);
  _overlayFade->setEndValue(0.0);
  connect(_overlayFade, &QPropertyAnimation::finished, this, [this] {
    if (!_scroller) return;
    // Hidden first and made opaque afterwards. The other way round, the faded bar could show once
    // more at full strength, and without the reset its next appearance would be invisible.
    _scroller->hide();
    _overlayOpacity->setOpacity(1);
  });
  setScrollerStyle(_scrollerStyle);
  setupFrameDriver();
  _eventQueue->configure(
      [view = QPointer<TerminalView>(this)](TerminalEvent event) {
        if (view) view->applyEvent(event);
      },
      [view = QPointer<TerminalView>(this)] {
        // Answers no once the view or its terminal is gone, and also while this thread holds the
        // terminal lock: applyEvent calls the host, which must not happen under that lock.
        return view && view->_terminal && !view->_terminal->terminalLock().isHeldByCurrentThread();
      });
  // Needs the scroller, whose width is taken off the view's, and the frame signal and event queue,
  // which the bridge copies when the terminal is made.
  setupTerminal(effectiveWidth(size()), height());
  configureFeedSender();
  setupKeyboard();
  // Set after setupTerminal has made the caret, which is why the caret's clock tests for an empty
  // function and reports 0 until then. It counts steady time, so a change of the system's date
  // does not disturb the timeouts.
  _clock = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  };
  _wheelReportBudget.stampNanoseconds = _clock();
  _progressBar = new ProgressBarWidget(this);
  _progressReportTimer = new QTimer(this);
  _progressReportTimer->setSingleShot(true);
  connect(_progressReportTimer, &QTimer::timeout, this, [this] { checkProgressReportTimeout(); });
  _textBlinkTimer = new QTimer(this);
  _textBlinkTimer->setInterval(view::CaretWidget::blinkHalfPeriodMs);
  connect(_textBlinkTimer, &QTimer::timeout, this, [this] {
    _textBlinkVisible = !_textBlinkVisible;
    // Uses the rows the last frame found blinking, copied out of the mailbox, so a blink costs a
    // redraw of those rows and not a search through the terminal.
    const auto rows = _renderOwner->mailbox().with([](auto& box) { return box.blinkRows; });
    invalidateTextBlinkRows(rows);
  });
  // When the application becomes inactive this stops the blink timer, and when it becomes active
  // again it restarts it, as long as rows still blink.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this] {
    if (isVisible()) visibleBlinkRows();
  });
}

TerminalView::~TerminalView() {
  // The driver is stopped while the view's members still exist. The render owner is shared with
  // the feed callbacks and can outlive the view, so it is told that nothing is visible any more.
  if (_frameDriver) _frameDriver->shutdown();
  _renderOwner->setVisibility(TerminalVisibility::notVisible);
}

void TerminalView::setupFrameDriver() {
  _frameDriver = FrameDriver::make(_frameSignal);
  // The callbacks hold a guarded pointer and not this, so a tick that arrives after the view has
  // been destroyed does nothing.
  QPointer<TerminalView> self(this);
  _frameDriver->onTick = [self] {
    if (self) self->handleFrameTick();
  };
  _frameDriver->onViewUpdate = [self] {
    if (self) self->applyViewUpdate();
  };
  _frameDriver->onVisibilityChanged = [self](bool visible) {
    if (self)
      self->_renderOwner->setVisibility(visible ? TerminalVisibility::potentiallyVisible
                                                : TerminalVisibility::notVisible);
  };
}

// The first call creates the terminal, its bridge, selection, search and caret; a later call keeps
// them and sets the same terminal up again with its current options. A size of zero both ways
// leaves the columns and rows of the options as they are.
void TerminalView::setupTerminal(double width, double height) {
  _cellDimension = measureCellDimension();
  TerminalOptions options = _terminal ? _terminal->options() : _startupOptions;
  if (width != 0 || height != 0) {
    const glyphs::Grid grid = glyphs::gridForSize(width, height, *_cellDimension);
    options.cols = grid.cols;
    options.rows = grid.rows;
  }
  if (!_terminal) {
    _bridge = std::make_shared<ViewTerminalBridge>();
    _bridge->view = this;
    _bridge->main = _main;
    _bridge->cross = _crossThread;
    _bridge->signal = _frameSignal;
    _bridge->events = _eventQueue;
    _bridge->diagnostics = _diagnostics;
    _bridge->mouseMode = _mouseModeState;
    _terminal = _renderOwner->makeTerminal(_bridge, options);
    // Sixel, Kitty images and the clipboard protocol.
    installGraphicsHooks(*_terminal);
  } else if (width != 0 || height != 0) {
    _terminal->terminalLock().with([&] {
      _terminal->setOptions(options);
      _terminal->setup(false);
    });
  }
  CursorStyle style{};
  _terminal->terminalLock().with([&] {
    // Both setters call back into the bridge, which posts the colours as notices. They therefore
    // reach _nativeFg and _nativeBg on a later hop and not within this call.
    _terminal->setBackgroundColor(Color(0, 0, 0));
    _terminal->setForegroundColor(Color(35389, 35389, 35389));
    style = _terminal->options().cursorStyle;
  });
  if (!_selection) _selection = std::make_shared<TerminalSelection>(*_terminal);
  if (!_caret) {
    _caret = new CaretWidget(this);
    _caret->setClock([this] { return _clock ? _clock() : 0; });
    // Without a colour of the host's the caret takes the terminal's foreground, as frames do.
    _caret->setCaretColor(_cursorColorIsDefault ? effectiveForeground() : _caretColor);
  }
  _caret->setCursorStyle(style);
  // Rounded up to whole pixels so that no edge of the cell is cut: a cell of 8.4 by 17.2 gets a
  // caret of 9 by 18.
  _caret->setGeometry(QRect(0, 0, static_cast<int>(std::ceil(_cellDimension->width)),
                            static_cast<int>(std::ceil(_cellDimension->height))));
  if (!_search) _search = std::make_shared<search::SearchService>(*_terminal);
  // Comes after the selection and the search exist, since the render owner is handed all three
  // together.
  _renderOwner->attach(_terminal, _selection, _search);
  // Publishes the cell size and colours for the bridge. The terminal exists already at this point,
  // and an image that arrived before this would find no cell size and be ignored.
  refreshCrossThreadState();
  const glyphs::PixelSize pixels = glyphs::pixelCellSize(*_cellDimension, backingScale());
  _terminal->terminalLock().with(
      [&] { _terminal->updatePixelGeometry(pixels.width, pixels.height); });
  update();
}

void TerminalView::send(std::span<const std::uint8_t> bytes) {
  if (_main->isCurrent()) {
    // Already on the main thread, the input is delivered before send returns. From another thread
    // the bytes are copied first, because the span's memory belongs to the caller and may be gone
    // when the posted step runs.
    deliverInput(ByteArray(bytes.begin(), bytes.end()));
    return;
  }
  _main->async([self = _self, bytes = ByteArray(bytes.begin(), bytes.end())]() mutable {
    if (self) self->deliverInput(std::move(bytes));
  });
}

void TerminalView::deliverInput(std::vector<std::uint8_t> bytes) {
  // An installed sink takes the input instead of the host: the bytes are neither recorded as user
  // input nor passed to the delegate. Either way the view first scrolls to the caret.
  if (_inputSink) {
    ensureCaretIsVisible();
    _inputSink(std::move(bytes));
    return;
  }
  // Has to precede the host call, which moves the bytes away and leaves nothing to record.
  _terminal->recordUserInput(bytes);
  ensureCaretIsVisible();
  withHost([&](TerminalViewDelegate& host) { host.take(*this, std::move(bytes)); });
}

void TerminalView::configureFeedSender() {
  auto signal = _frameSignal;
  auto owner = _renderOwner;
  auto diagnostics = _diagnostics;
  auto main = _main; // the signal delivers on it
  TerminalFeedSender::Callbacks callbacks;
  // Captures the shared parts and not the view, so a child's reader thread can go on feeding while
  // the view is being destroyed. The parsing happens on the feeding thread, within this call.
  callbacks.feedBytes = [signal, owner, diagnostics, main](ByteArray bytes) {
    // Signalled before the feed, so that frames can be running while a long batch is parsed, and
    // again after it, so that the content left at the end is drawn as well.
    signal->signal(FrameEvents::dirty);
    owner->feed(bytes);
    diagnostics->with([&](Diagnostics& d) {
      d.bytesFed += bytes.size();
      ++d.batches;
    });
    signal->signal(FrameEvents::dirty);
  };
  callbacks.feedText = [signal, owner, diagnostics, main](std::string_view text) {
    signal->signal(FrameEvents::dirty);
    owner->feedText(text);
    diagnostics->with([&](Diagnostics& d) {
      d.bytesFed += text.size();
      ++d.batches;
    });
    signal->signal(FrameEvents::dirty);
  };
  _feedSender->configure(std::move(callbacks));
}

TerminalView::Diagnostics TerminalView::diagnostics() const {
  // Starts from a copy of the shared counters and overlays those of the driver and the surface.
  // The paint events counted in renders and the surface's own renders are added together.
  Diagnostics out = _diagnostics->with([](const Diagnostics& d) { return d; });
  if (_frameDriver) {
    const FrameDriverCounters& c = _frameDriver->counters();
    out.ticks = c.ticks;
    out.frames = c.frames;
    out.idleTicks = c.idleTicks;
    out.pauses = c.pauses;
    out.immediateTicks = c.immediateTicks;
  }
  if (_surface) {
    out.surface = _surface->counters();
    out.renders += static_cast<std::uint64_t>(out.surface.renders);
  }
  return out;
}

void TerminalView::resetDiagnostics() {
  // The counters live in up to three places, and diagnostics merges them, so each of them has to
  // be cleared here.
  _diagnostics->with([](Diagnostics& d) { d = {}; });
  if (_frameDriver) _frameDriver->resetCounters();
  if (_surface) _surface->resetCounters();
}

void TerminalView::storeKittyClipboardCapabilities(KittyClipboardCapabilities capabilities) {
  _bridge->kittyCapabilities.with([&](auto& c) { c = capabilities; });
}

void TerminalView::hostCalledUnderLock() {
  // A host called under the terminal lock could re-enter the terminal and deadlock.
  pellmoor::log::write("vantrel", "view", pellmoor::log::Level::fault,
                       "TerminalView: the host must not be called under the terminal lock");
  std::abort();
}

void TerminalView::asyncOnMain(std::function<void(TerminalView&)> step) {
  _bridge->onMain(std::move(step));
}

void TerminalView::setTerminalDelegate(std::weak_ptr<TerminalViewDelegate> delegate) {
  _delegate = std::move(delegate);
  // What programs may do with the clipboard is the new host's to say.
  refreshKittyClipboardCapabilities();
}

// ----- Fonts, cells and sizing ----------------------------------------------------------------

double TerminalView::backingScale() const {
  const double s = devicePixelRatioF();
  // A ratio that is zero, negative or not finite would spoil every size computed from it, so it
  // counts as 1.
  return s > 0 && std::isfinite(s) ? s : 1.0;
}

glyphs::CellSize TerminalView::measureCellDimension() {
  // Every pane of a window uses the same font: it is measured once (views live on one thread).
  static std::map<QString, glyphs::FontMeasure> measured;
  // The cache holds the plain measure of the font only. Line spacing and scale are applied after
  // the lookup on each call, so changing them needs no new key and cannot hand out an outdated
  // cell.
  const QString key = _fontSet.normal.key();
  auto found = measured.find(key);
  if (found == measured.end()) {
    const QRawFont raw = QRawFont::fromFont(_fontSet.normal);
    glyphs::FontMeasure measure{raw.ascent(), raw.descent(), raw.leading(), 0};
    QList<quint32> glyphs = raw.glyphIndexesForString(QStringLiteral("W"));
    if (!glyphs.isEmpty()) {
      const QList<QPointF> advances = raw.advancesForGlyphIndexes(glyphs);
      if (!advances.isEmpty()) measure.advance = advances.first().x();
    }
    // Fonts that give no glyph or no advance for the letter through the raw interface are measured
    // through Qt's font metrics instead; a zero advance would leave cells without a width.
    if (measure.advance <= 0)
      measure.advance = QFontMetricsF(_fontSet.normal).horizontalAdvance(QLatin1Char('W'));
    found = measured.emplace(key, measure).first;
  }
  const glyphs::FontMeasure measure = found->second;
  // Remembered so that remeasureCellDimensionIfBackingScaleChanged can tell whether the cell still
  // fits the screen the view is on.
  _cellDimensionBackingScale = backingScale();
  return glyphs::measureCell(measure, _lineSpacing, _cellDimensionBackingScale);
}

// Gathers everything the terminal's threads may ask about the view and stores it in one step. It
// must be called again after a change of the cell, scale or native colours, or the bridge goes on
// answering with the old ones.
void TerminalView::refreshCrossThreadState() {
  std::optional<CellPixelSize> pixels;
  if (_cellDimension) {
    const double s = backingScale();
    // Device pixels, rounded to whole ones: a cell 8.4 wide at scale 2 becomes 16.8 and is
    // reported as 17.
    pixels = CellPixelSize{glyphs::roundHalfAway(_cellDimension->width * s),
                           glyphs::roundHalfAway(_cellDimension->height * s)};
  }
  const double imageScale = window() && window()->windowHandle() ? backingScale() : 1.0;
  std::optional<std::pair<Color, Color>> colors;
  if (_nativeFg.isValid() && _nativeBg.isValid())
    colors = std::pair{toTerminalColor(_nativeFg), toTerminalColor(_nativeBg)};
  _crossThread->with([&](CrossThreadState& c) {
    c.cachedNativeColors = colors;
    c.cachedCellPointSize = _cellDimension;
    c.cachedImageScale = imageScale;
    c.cachedCellPixelSize = pixels;
  });
}

// The new cell is measured and published before the grid is computed from it. If the grid turns
// out the same, processSizeChange only updates the terminal's pixel sizes, and marking the whole
// screen is what gets the text redrawn.
void TerminalView::applyFontMetrics() {
  _appearanceCache.reset();
  _cellDimension = measureCellDimension();
  refreshCrossThreadState();
  if (width() > 0 && height() > 0) {
    const glyphs::Grid grid =
        glyphs::gridForSize(effectiveWidth(size()), height(), *_cellDimension);
    // A font change keeps the program's modes: the grid changes as any resize does.
    processSizeChange(QSizeF(size()));
    (void)grid;
  }
  if (_caret) {
    _caret->resize(static_cast<int>(std::ceil(_cellDimension->width)),
                   static_cast<int>(std::ceil(_cellDimension->height)));
  }
  markWholeScreen();
  update();
}

void TerminalView::setTerminalFont(const QFont& font) {
  _fontSet = makeFontSet(font);
  applyFontMetrics();
  // processSizeChange clears the selection only when the grid differs, so it is cleared here for a
  // font that happens to give the same grid.
  _terminal->terminalLock().with([&] { _terminal->setSelectionActive(*_selection, false); });
}

void TerminalView::resetFontSize() {
  _fontSet = makeFontSet(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  applyFontMetrics();
}

void TerminalView::setLineSpacing(double spacing) {
  _lineSpacing = spacing;
  applyFontMetrics();
}

double TerminalView::reservedScrollerWidth() const {
  // Only the legacy style takes room beside the text; the overlay style floats over it. A legacy
  // bar hidden in a visible view takes none either, while a view not yet shown already counts it,
  // so that its first grid allows for the bar.
  if (_scrollerStyle != ScrollerStyle::legacy) return 0;
  if (_scroller && _scroller->isHidden() && isVisible()) return 0;
  return style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
}

double TerminalView::effectiveWidth(QSizeF size) const {
  return std::max(0.0, size.width() - reservedScrollerWidth());
}

void TerminalView::resizeTerminal(std::int64_t cols, std::int64_t rows) {
  const glyphs::PixelSize pixels = glyphs::pixelCellSize(*_cellDimension, backingScale());
  std::int64_t actualCols = 0;
  std::int64_t actualRows = 0;
  _terminal->terminalLock().with([&] {
    _terminal->resize(cols, rows, CellPixelSize{pixels.width, pixels.height});
    _terminal->softReset();
    // Read back rather than assumed, as the terminal may settle on a size other than the one asked
    // for. The host hears the real numbers, after the lock has been released.
    actualCols = _terminal->cols();
    actualRows = _terminal->rows();
  });
  withHost([&](TerminalViewDelegate& host) { host.sizeChanged(*this, actualCols, actualRows); });
  requestScrollerUpdate();
}

// Fits the terminal to the widget and tells whether its columns or rows really changed. Only then
// are the host and the scroller told, so a drag by a few pixels within one cell stays quiet.
bool TerminalView::processSizeChange(QSizeF size) {
  if (size.width() == 0 && size.height() == 0) return false;
  if (!_cellDimension || !_terminal) return false;
  const glyphs::Grid grid =
      glyphs::gridForSize(effectiveWidth(size), size.height(), *_cellDimension);
  const glyphs::PixelSize pixels = glyphs::pixelCellSize(*_cellDimension, backingScale());
  bool changed = false;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  _terminal->terminalLock().with([&] {
    if (grid.cols == _terminal->cols() && grid.rows == _terminal->rows()) {
      // The grid can stay the same while the cell's pixel size changes, for example after a move
      // to a denser screen, and programs that ask for pixels need the new value.
      _terminal->updatePixelGeometry(pixels.width, pixels.height);
      return;
    }
    // The terminal keeps at least 2 × 1; compare what it really has.
    _terminal->setSelectionActive(*_selection, false);
    const std::int64_t beforeCols = _terminal->cols();
    const std::int64_t beforeRows = _terminal->rows();
    _terminal->resize(grid.cols, grid.rows, CellPixelSize{pixels.width, pixels.height});
    cols = _terminal->cols();
    rows = _terminal->rows();
    // Suppose the view shrinks to one column while the terminal stands at its minimum of two: the
    // grids differ, yet the resize leaves two columns. Nothing changed, so the host is not told,
    // however often this repeats.
    changed = cols != beforeCols || rows != beforeRows;
    if (!changed) _terminal->updatePixelGeometry(pixels.width, pixels.height);
  });
  if (!changed) return false;
  withHost([&](TerminalViewDelegate& host) { host.sizeChanged(*this, cols, rows); });
  requestScrollerUpdate();
  return true;
}

void TerminalView::queuePendingResize(QSizeF size) {
  if (size.width() == 0 && size.height() == 0) return;
  const glyphs::Grid grid =
      glyphs::gridForSize(effectiveWidth(size), size.height(), *_cellDimension);
  // Leaves the size in the mailbox for the next frame to apply, without taking the terminal lock
  // here. A second size before that frame replaces the first. The outcome comes back through
  // applyMainFrameEffects as resizedTo.
  _renderOwner->mailbox().with([&](auto& box) {
    box.pendingSize = FrameTerminalSize{grid.cols, grid.rows};
  });
  signalDirty();
}

bool TerminalView::remeasureCellDimensionIfBackingScaleChanged() {
  if (!window()->windowHandle() || !_cellDimension) return false;
  // Measuring stores the current scale, so a second call on the same screen returns here at once.
  // That makes the check cheap enough for paintEvent to repeat on each paint.
  if (backingScale() == _cellDimensionBackingScale) return false;
  _cellDimension = measureCellDimension();
  refreshCrossThreadState();
  processSizeChange(QSizeF(size()));
  markWholeScreen();
  queuePendingResize(QSizeF(size()));
  if (_caret) {
    _caret->resize(static_cast<int>(std::ceil(_cellDimension->width)),
                   static_cast<int>(std::ceil(_cellDimension->height)));
  }
  update();
  return true;
}

QRectF TerminalView::optimalFrameSize() const {
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  _terminal->terminalLock().with([&] {
    cols = _terminal->cols();
    rows = _terminal->rows();
  });
  // The grid computation turned round: 80 columns of 8.5 are 680 wide, plus whatever the scroller
  // reserves, and 24 rows of 17 are 408 high.
  return QRectF(0, 0, _cellDimension->width * static_cast<double>(cols) + reservedScrollerWidth(),
                static_cast<double>(rows) * _cellDimension->height);
}

TerminalDimensions TerminalView::terminalDimensions() {
  const FrameTerminalSize size = _renderOwner->terminalSize();
  return {size.cols, size.rows};
}

// ----- Colours ------------------------------------------------------------------------------

bool TerminalView::reverseColorsActive() const {
  return _crossThread->with([](const CrossThreadState& c) { return c.reverseColorsActive; });
}

QColor TerminalView::effectiveForeground() const {
  // Reverse video swaps only the colours handed out. The native pair keeps its roles, so leaving
  // the mode needs no restoring.
  return reverseColorsActive() ? _nativeBg : _nativeFg;
}
QColor TerminalView::effectiveBackground() const {
  return reverseColorsActive() ? _nativeFg : _nativeBg;
}

void TerminalView::markWholeScreenLocked() {
  // The caller must hold the terminal lock, as this writes to the terminal's own dirty rows. Code
  // without the lock uses markWholeScreen.
  _terminal->terminalLock().preconditionLocked();
  _terminal->markRowDirty(0);
  _terminal->markRowDirty(std::max<std::int64_t>(0, _terminal->rows() - 1));
}

void TerminalView::markWholeScreen() {
  // Leaves a flag in the mailbox instead of touching the terminal, so a setter on the main thread
  // does not wait for a terminal that is busy parsing.
  _renderOwner->mailbox().with([](auto& box) { box.wholeScreen = true; });
  signalDirty();
}

void TerminalView::applyColorChangeLocked() {
  _terminal->terminalLock().preconditionLocked();
  const bool reverse = _terminal->modes().reverseColors;
  // This takes the cross-thread lock inside the terminal lock, the same order in which the
  // bridge's callbacks take them. Taking the terminal lock from inside the other one could
  // deadlock.
  _crossThread->with([&](CrossThreadState& c) { c.reverseColorsActive = reverse; });
  markWholeScreenLocked();
  signalDirty();
}

void TerminalView::setNativeForegroundColor(const QColor& color) {
  _terminal->terminalLock().with([&] {
    // A nested call, made while the terminal is being told, ends here instead of starting over.
    // The terminal's colour, the cached pair and the dirty marks change under one hold of the
    // lock, so a feed on another thread does not see them half done.
    if (_settingFg) return;
    _settingFg = true;
    _nativeFg = color;
    _terminal->setForegroundColor(toTerminalColor(color));
    refreshCrossThreadState();
    applyColorChangeLocked();
    _settingFg = false;
  });
  // A caret that follows the foreground is recoloured by hand, as it is a widget of its own and
  // does not read the view's colours.
  if (_cursorColorIsDefault && _caret) _caret->setCaretColor(effectiveForeground());
}

void TerminalView::setNativeBackgroundColor(const QColor& color) {
  _terminal->terminalLock().with([&] {
    if (_settingBg) return;
    _settingBg = true;
    _nativeBg = color;
    _terminal->setBackgroundColor(toTerminalColor(color));
    refreshCrossThreadState();
    applyColorChangeLocked();
    _settingBg = false;
  });
  // Below full opacity Qt has to prepare what lies behind the view before each paint; with the
  // attribute left on, old pixels would shine through the translucent background.
  setAttribute(Qt::WA_OpaquePaintEvent, _nativeBg.alphaF() >= 1);
}

void TerminalView::setNativeForegroundColorFromTerminal(const QColor& color) {
  if (_settingFg) return;
  const auto reported = _crossThread->with([](const auto& c) { return c.terminalForeground; });
  // Suppose the program sets red and then blue while red's hop is running: the stored colour is
  // blue by now, so red is dropped here and blue follows with its own hop. Without the check the
  // view would briefly put red back over a newer colour.
  if (reported && *reported != toTerminalColor(color)) return; // a stale report
  _settingFg = true;
  _nativeFg = color;
  refreshCrossThreadState();
  _settingFg = false;
}

void TerminalView::setNativeBackgroundColorFromTerminal(const QColor& color) {
  if (_settingBg) return;
  const auto reported = _crossThread->with([](const auto& c) { return c.terminalBackground; });
  if (reported && *reported != toTerminalColor(color)) return;
  _settingBg = true;
  QColor next = color;
  // The terminal's colour carries no opacity, so the view keeps its own: a background at 0.8 that
  // a program turns blue stays at 0.8.
  next.setAlphaF(_nativeBg.isValid() ? _nativeBg.alphaF() : 1.0f);
  _nativeBg = next;
  refreshCrossThreadState();
  _settingBg = false;
}

void TerminalView::setBackgroundOpacity(double opacity) {
  QColor color = _nativeBg;
  // NaN is replaced first, because clamp does not catch it, and counts as fully opaque. Otherwise
  // 1.7 becomes 1 and -0.2 becomes 0.
  color.setAlphaF(static_cast<float>(std::clamp(std::isnan(opacity) ? 1.0 : opacity, 0.0, 1.0)));
  setNativeBackgroundColor(color);
}

void TerminalView::installColors(const std::vector<Color>& colors) {
  _terminal->terminalLock().with([&] {
    // A list of any other length leaves the palette alone; the screen is marked for redrawing
    // either way.
    if (colors.size() == 16) _terminal->installPalette(colors);
    applyColorChangeLocked();
  });
}

void TerminalView::setCaretColor(const QColor& color) {
  // From now on a change of foreground leaves the caret alone. A notice from the terminal that it
  // has no cursor colour sets the flag again, and with it the following of the foreground.
  _cursorColorIsDefault = false;
  _caretColor = color;
  if (_caret) _caret->setCaretColor(color);
}

namespace {
// Assigns and tells whether the value differed, so that a setter called with what it already holds
// causes no redraw. NaN differs even from itself and therefore counts as a change.
template <typename T> bool store(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}
} // namespace

void TerminalView::setSelectedTextBackgroundColor(const QColor& color) {
  _selectedTextBackground = color;
  markWholeScreen();
}

void TerminalView::setSelectedTextForegroundColor(const QColor& color) {
  _selectedTextForeground = color;
  markWholeScreen();
}

void TerminalView::setTranslucentCellBackgrounds(bool on) {
  if (store(_translucentCellBackgrounds, on)) markWholeScreen();
}
void TerminalView::setUseBrightColors(bool on) {
  if (store(_useBrightColors, on)) markWholeScreen();
}
void TerminalView::setCollapseBrightColorsToBase(bool on) {
  if (store(_collapseBrightColorsToBase, on)) markWholeScreen();
}
void TerminalView::setMinimumContrastRatio(double ratio) {
  if (store(_minimumContrastRatio, ratio) || std::isnan(ratio)) markWholeScreen();
}
void TerminalView::setCustomBlockGlyphs(bool on) {
  _customBlockGlyphs = on;
  markWholeScreen();
}
void TerminalView::setFontSmoothing(bool on) {
  if (!store(_fontSmoothing, on)) return;
  markWholeScreen();
}
void TerminalView::setAntiAliasCustomBlockGlyphs(bool on) {
  _antiAliasCustomBlockGlyphs = on;
  markWholeScreen();
}
void TerminalView::setGlyphFallbackProvider(
    std::shared_ptr<TerminalGlyphFallbackProvider> provider) {
  _glyphFallbackProvider = std::move(provider);
  markWholeScreen();
}

FrameAppearance TerminalView::captureFrameAppearance() {
  const QColor fg = effectiveForeground();
  const QColor bg = effectiveBackground();
  const QColor caret = _cursorColorIsDefault ? fg : _caretColor;
  const std::array<QColor, 6> sources{fg,    bg, _selectedTextBackground, _selectedTextForeground,
                                      caret, bg};
  // The cache is keyed by the source colours themselves, so code that assigns _nativeFg or the
  // caret colour need not remember to clear it. The last source repeats the background because it
  // is also the colour of text under the caret.
  if (_appearanceCache && _appearanceCache->sources == sources) return _appearanceCache->appearance;
  FrameAppearance appearance;
  appearance.effectiveForegroundColor = frameColor(fg);
  appearance.effectiveBackgroundColor = frameColor(bg);
  appearance.selectedTextBackgroundColor = frameColor(_selectedTextBackground);
  appearance.selectedTextForegroundColor = frameColor(_selectedTextForeground);
  appearance.caretColor = frameColor(caret);
  appearance.caretTextColor = frameColor(bg);
  _appearanceCache = AppearanceCache{sources, appearance};
  return appearance;
}

// ----- Frames -------------------------------------------------------------------------------

void TerminalView::signalDirty() {
  _frameSignal->signal(FrameEvents::dirty);
}
void TerminalView::requestRedraw() {
  signalDirty();
}

surface::SurfaceViewState TerminalView::surfaceViewState() const {
  surface::SurfaceViewState state;
  state.cell = _cellDimension;
  state.width = width();
  state.height = height();
  state.antiAliasBlocks = _antiAliasCustomBlockGlyphs;
  state.fontSmoothing = _fontSmoothing;
  state.foreground = _nativeFg;
  state.hasFocus = hasFocus();
  state.settings = renderContextSettings();
  state.buffering = _gpuBufferingMode;
  return state;
}

namespace {

// What the view hands its GPU surface: its state as a snapshot, and the few calls back.
class ViewSurfaceHost final : public surface::SurfaceHost {
public:
  explicit ViewSurfaceHost(TerminalView& view) : _view(view) {}
  QWidget* hostWidget() override { return &_view; }
  surface::SurfaceViewState surfaceViewState() const override { return _view.surfaceViewState(); }
  bool wantsRenderThread() const override { return _view.usesRenderThreadSurface(); }
  TerminalRenderOwner& renderOwner() override { return _view.renderOwner(); }
  std::optional<FrameViewState> currentFrameViewState() override {
    return _view.currentFrameViewState();
  }
  void applyMainFrameEffects(const MainFrameEffects& effects) override {
    _view.applyMainFrameEffects(effects);
  }
  void requestRedraw() override { _view.requestRedraw(); }
  void fallBackFromSurface(const std::string& reason) override {
    _view.fallBackFromSurface(reason);
  }
  std::function<void()> framePresentedHook() const override {
    return [] { TerminalView::framePresented(); };
  }

private:
  TerminalView& _view;
};

constexpr const char* parityText = "Vantrel surface parity check\r\n\033[31mred\033[32m "
                                   "green\033[34m blue\033[0m plain\r\n\033[1mbold\033[0m "
                                   "\033[4munderline\033[0m 0123456789\r\n";

// One provider serves all views of the process. It is empty until setRenderSurfaceProvider is
// called, and setUseGpu reports deviceUnavailable for as long as it is.
std::shared_ptr<surface::RenderSurfaceProvider>& surfaceProvider() {
  static std::shared_ptr<surface::RenderSurfaceProvider> provider;
  return provider;
}
} // namespace

void TerminalView::setRenderSurfaceProvider(
    std::shared_ptr<surface::RenderSurfaceProvider> provider) {
  surfaceProvider() = std::move(provider);
}

namespace {
Locked<std::function<void()>>& framePresentedCallback() {
  static Locked<std::function<void()>> callback;
  return callback;
}
} // namespace

void TerminalView::setOnFramePresented(std::function<void()> callback) {
  framePresentedCallback().with([&](auto& stored) { stored = std::move(callback); });
}

void TerminalView::framePresented() {
  // Called outside the lock: the callback may set itself again.
  const auto callback = framePresentedCallback().with([](const auto& stored) { return stored; });
  if (callback) callback();
}

// Returns nothing on success or when there is nothing to do, and otherwise the reason. On failure
// the view stays as it was: drawing by paintEvent if the surface could not be made, keeping the
// surface if it could not be released.
std::optional<TerminalView::SurfaceError> TerminalView::setUseGpu(bool on) {
  if (on == isUsingGpuRenderer()) return std::nullopt;
  if (on) {
    const auto provider = surfaceProvider();
    if (!provider) return surface::SurfaceError::deviceUnavailable;
    if (!_surfaceHost) _surfaceHost = std::make_unique<ViewSurfaceHost>(*this);
    auto made = provider->makeSurface(*_surfaceHost);
    if (auto* error = std::get_if<surface::SurfaceError>(&made)) return *error;
    _surface = std::move(std::get<0>(made));
    _surface->setScaleOverride(_gpuScaleFactorOverride);
    QWidget* surface = _surface->widget();
    surface->setParent(this);
    surface->setGeometry(rect());
    // Below the caret, scroller and progress bar; the renderer draws the caret itself.
    if (_caret) {
      surface->stackUnder(_caret);
      _caret->hide();
    } else {
      surface->lower();
    }
    if (_scroller) _scroller->raise();
    if (_progressBar) _progressBar->raise();
    // Needed because setParent hides a widget in Qt, even one that was visible before.
    surface->show();
    _surface->requestDisplay();
    signalDirty();
    return std::nullopt;
  }
  if (!_surface->unbind()) return surface::SurfaceError::rendererBusy;
  detachSurface();
  return std::nullopt;
}

// Callers must have unbound the surface successfully before this, since it destroys it at once.
// Afterwards the caret widget and paintEvent take over the drawing that the surface did.
void TerminalView::detachSurface() {
  _surface.reset();
  if (_caret) _caret->show();
  update();
  signalDirty();
}

std::optional<TerminalView::SurfaceError> TerminalView::setUsesRenderThreadSurface(bool on) {
  if (on == _usesRenderThreadSurface) return std::nullopt;
  _usesRenderThreadSurface = on;
  // Without a surface the new choice is simply kept until one is made. A living surface is taken
  // down and built again, as the choice is passed on through the surface's host.
  if (!_surface) return std::nullopt;
  // A busy renderer keeps its surface and, through unbind, its render thread.
  if (!_surface->unbind()) return surface::SurfaceError::rendererBusy;
  detachSurface();
  return setUseGpu(true);
}

void TerminalView::fallBackFromSurface(const std::string& reason) {
  if (!_surface) return;
  // A renderer that is still busy cannot be destroyed, so the view logs the failure and keeps it
  // instead of drawing over it.
  if (!_surface->unbind()) {
    pellmoor::log::write("vantrel", "render", pellmoor::log::Level::error,
                         "Vantrel: could not replace or remove the busy GPU renderer: " + reason);
    return;
  }
  pellmoor::log::write("vantrel", "render", pellmoor::log::Level::error,
                       "Vantrel: GPU renderer rebind failed; falling back to CPU drawing: " +
                           reason);
  detachSurface();
}

bool TerminalView::drawGpuFrameNow() {
  return _surface && _terminal && _surface->drawNow();
}

void TerminalView::setGpuScaleFactorOverride(std::optional<double> scale) {
  if (scale == _gpuScaleFactorOverride) return;
  _gpuScaleFactorOverride = scale;
  if (!_surface) return;
  _surface->setScaleOverride(scale);
  signalDirty();
}

void TerminalView::drawFrameOnUnhide() {
  handleFrameTick();
}

TerminalView::GpuSurfaceComparison TerminalView::compareGpuSurfaces(int width, int height) {
  const auto provider = surfaceProvider();
  if (!provider) return {0, 0, 0, "no OpenGL 3.3 core context"};
  TerminalView view;
  view.resize(width, height);
  if (width > 0 && height > 0) { // the provider answers for an empty one
    view.show();
    view.feed(std::string_view(parityText));
  }
  // Declared after the view it refers to, so that it is destroyed before it.
  ViewSurfaceHost host(view);
  return provider->compareSurfaces(host);
}

QWidget* TerminalView::caretWidget() const {
  return _caret;
}

// Copies into one value what a frame needs from the widget, so that a render thread can draw from
// it without touching the view. It must run on the main thread.
FrameViewState TerminalView::captureFrameViewState() {
  FrameViewState state;
  state.notifyUpdateChanges = _notifyUpdateChanges;
  state.cellWidth = _cellDimension->width;
  state.cellHeight = _cellDimension->height;
  state.viewBounds = FrameRect{0, 0, static_cast<double>(width()), static_cast<double>(height())};
  state.viewFrameHeight = height();
  const glyphs::PixelSize pixels = glyphs::pixelCellSize(*_cellDimension, backingScale());
  state.cellPixelWidth = pixels.width;
  state.cellPixelHeight = pixels.height;
  state.fonts.fonts = {_fontService->idFor(_fontSet.normal), _fontService->idFor(_fontSet.bold),
                       _fontService->idFor(_fontSet.italic),
                       _fontService->idFor(_fontSet.boldItalic)};
  // Qt reports a pixel size of -1 for a font that was set in points, and the point size is used
  // then. A font set to 14 pixels gives 14, one set to 10.5 points gives 10.5.
  state.fonts.normalPointSize =
      _fontSet.normal.pixelSize() > 0 ? _fontSet.normal.pixelSize() : _fontSet.normal.pointSizeF();
  state.appearance = captureFrameAppearance();
  state.customBlockGlyphs = _customBlockGlyphs;
  state.glyphFallbackProvider = _glyphFallbackProvider;
  state.fontService = _fontService;
  state.useBrightColors = _useBrightColors;
  state.minimumContrastRatio = _minimumContrastRatio;
  state.textBlinkVisible = _textBlinkVisible;
  captureLinkState(state);
  return state;
}

std::optional<FrameViewState> TerminalView::currentFrameViewState() {
  if (!_terminal) return std::nullopt;
  return captureFrameViewState();
}

void TerminalView::handleFrameTick() {
  [[maybe_unused]] auto interval =
      ProfilingInterval::begin(ProfilingEvent::frameTick, std::nullopt);
  const auto state = currentFrameViewState();
  if (!state) return;
  if (_surface && _surface->isUsingRenderThread()) {
    // With a render thread the tick only leaves the newest state and wakes the renderer. The
    // pending size and the flags stay in the mailbox, as this path does not read them here.
    _renderOwner->mailbox().with([&](auto& box) { box.latestViewState = *state; });
    _surface->renderOnThread();
    return;
  }
  FrameRequest request{*state, std::nullopt, true, false};
  // Reads and clears the requests under one hold of the mailbox lock. Something asked for after
  // this point therefore stays in the mailbox for the next frame and is not wiped by this one.
  _renderOwner->mailbox().with([&](auto& box) {
    request.pendingSize = box.pendingSize;
    request.notifyAccessibility = !box.suppressAccessibility;
    request.updateScroller = box.updateScroller;
    request.wholeScreen = box.wholeScreen;
    box.pendingSize.reset();
    box.suppressAccessibility = false;
    box.updateScroller = false;
    box.wholeScreen = false;
  });
  const auto frame = _renderOwner->prepareFrame(request);
  if (!frame) return;
  // Effects come first, as they may tell the host about a new size and move the scroller; then the
  // caret takes its place, and only then is the changed region scheduled for painting.
  applyMainFrameEffects(frame->mainEffects);
  placeCaret(frame->cursor, frame->cursorRowCount);
  displayPreparedFrame(*frame);
  if (_debug) _debug->refresh();
}

// Both ways of drawing end here: the main-thread frame calls it directly and a surface through its
// host object. It must run on the main thread, as it calls the delegate.
void TerminalView::applyMainFrameEffects(const MainFrameEffects& effects) {
  if (effects.resizedTo) {
    withHost([&](TerminalViewDelegate& host) {
      host.sizeChanged(*this, effects.resizedTo->cols, effects.resizedTo->rows);
    });
    requestScrollerUpdate();
  }
  if (effects.scroller) applyScrollerState(*effects.scroller);
  if (effects.rangeChanged) {
    withHost([&](TerminalViewDelegate& host) {
      host.rangeChanged(*this, effects.rangeChanged->start, effects.rangeChanged->end);
    });
  }
  if (!(effects.selection == _accessibilitySelection)) _accessibilitySelection = effects.selection;
  const bool scrolled =
      _crossThread->with([](CrossThreadState& c) { return std::exchange(c.scrolledDirty, false); });
  if (scrolled) {
    requestScrollerUpdate();
    withHost([&](TerminalViewDelegate& host) { host.scrolled(*this, effects.scrollPosition); });
  }
  visibleBlinkRows(effects.blinkRows);
}

void TerminalView::placeCaret(const std::optional<SnapshotCursor>& cursor, std::int64_t rowCount) {
  if (!_caret || _surface) return; // the surface draws the caret
  // A caret scrolled out of sight, or on a row the frame does not have, is hidden rather than
  // placed outside the text.
  if (!cursor || cursor->screenRow < 0 || cursor->screenRow >= rowCount) {
    _caret->hide();
    return;
  }
  _caret->setVisible(!cursor->hidden);
  _caret->setRenderData(cursor->renderData, _fontSet.normal);
  // Lines drawn at double width have cells twice as wide, so both the position and the width are
  // doubled: with cells of 8, column 10 starts at 160 instead of 80. The height stays that of one
  // row.
  const double k = cursor->renderMode == BufferLine::RenderLineMode::single ? 1.0 : 2.0;
  const double w = _cellDimension->width;
  const double h = _cellDimension->height;
  const QRectF r(static_cast<double>(cursor->visualCol) * w * k,
                 h * static_cast<double>(cursor->screenRow),
                 static_cast<double>(cursor->columnWidth) * w * k, h);
  _caret->setGeometry(r.toAlignedRect());
}

void TerminalView::displayPreparedFrame(const PreparedFrame& frame) {
  if (frame.needsGpuDisplay && _surface) _surface->requestDisplay();
  // A frame for the surface needs no widget update, and one without a region changed nothing on
  // screen. Otherwise the region is widened to whole pixels, so that no fractional edge is left
  // stale.
  if (frame.needsGpuDisplay || !frame.region) return;
  const FrameRect& r = *frame.region;
  update(QRectF(r.x, r.y, r.width, r.height).toAlignedRect());
}

void TerminalView::applyViewUpdate() {
  std::optional<double> position;
  std::optional<CursorStyle> style;
  _crossThread->with([&](CrossThreadState& c) {
    // Taking the values out leaves them empty, so each is applied once. Several changes before one
    // update leave only the last, and the host hears of it after the lock is released.
    position = std::exchange(c.pendingSyncEndScrollPosition, std::nullopt);
    style = std::exchange(c.pendingCursorStyle, std::nullopt);
  });
  if (style && _caret) _caret->setCursorStyle(*style);
  if (position) {
    if (_terminal) requestScrollerUpdate();
    withHost([&](TerminalViewDelegate& host) { host.scrolled(*this, *position); });
  }
}

void TerminalView::applyEvent(TerminalEvent event) {
  switch (event) {
  case TerminalEvent::bufferActivated:
    if (_terminal) requestScrollerUpdate();
    break;
  case TerminalEvent::mouseModeChanged:
    updateMouseTracking();
    break;
  case TerminalEvent::bell:
    deliverBell();
    break;
  case TerminalEvent::programStatusChanged: {
    const auto records = _bridge->programStatus.with([](auto& list) { return list; });
    withHost([&](TerminalViewDelegate& host) { host.programStatusChanged(*this, records); });
    break;
  }
  }
}

// ----- Qt events ----------------------------------------------------------------------------

void TerminalView::paintEvent(QPaintEvent* event) {
  // Done before the state is captured, so that the first paint at a new scale already uses the
  // right cell.
  remeasureCellDimensionIfBackingScaleChanged();
  _diagnostics->with([](Diagnostics& d) { ++d.renders; });
  const auto state = currentFrameViewState();
  if (!state) return;
  QPainter painter(this);
  RowPaintFrame frame;
  // A band that ends on a row boundary does not meet the row below it.
  frame.dirty = QRectF(event->rect()).adjusted(0, 0, 0, -1.0 / 64);
  frame.scale = backingScale();
  frame.cell = *_cellDimension;
  frame.viewWidth = width();
  frame.viewHeight = height();
  frame.fontSmoothing = _fontSmoothing;
  frame.antiAliasBlocks = _antiAliasCustomBlockGlyphs;
  frame.defaultDecorationColor = effectiveForeground();
  const bool drawn = _renderOwner->withSnapshot([&](TerminalSnapshot& snapshot) {
    // A context already prepared with the snapshot is reused. Otherwise one is built from the
    // state captured above, with the snapshot's own style and width.
    SnapshotRenderContext context =
        snapshot.renderContext
            ? *snapshot.renderContext
            : makeSnapshotRenderContext(*state, snapshot.style,
                                        snapshot.resolveNativeColors(state->appearance),
                                        snapshot.cols);
    context =
        surface::adjustRenderContext(std::move(context), renderContextSettings(), snapshot.yDisp);
    _rowPainter->draw(painter, *_textBuilder, snapshot, context, frame);
    // The cell under the caret once more, for the caret to blink over by itself. Only over an
    // opaque background: a translucent one shows what lies behind the view.
    if (_caret && _caret->isVisible() && effectiveBackground().alphaF() >= 1) {
      const QRect caret = _caret->geometry();
      if (event->rect().intersects(caret)) {
        // Sized in device pixels, so that the copy is as sharp as the screen: a caret of 9 by 18
        // at scale 2 gives an image of 18 by 36.
        QImage under((QSizeF(caret.size()) * frame.scale).toSize(),
                     QImage::Format_ARGB32_Premultiplied);
        under.setDevicePixelRatio(frame.scale);
        QPainter cell(&under);
        // Shifts the caret's corner to the image's origin. The same draw call with the view's
        // coordinates then puts exactly that cell into the small image.
        cell.translate(-caret.topLeft());
        RowPaintFrame cellFrame = frame;
        cellFrame.dirty = QRectF(caret).adjusted(0, 0, 0, -1.0 / 64);
        _rowPainter->draw(cell, *_textBuilder, snapshot, context, cellFrame);
        cell.end();
        _caret->setUnderlay(std::move(under));
      }
    }
    const auto [first, last] =
        glyphs::rowsInBand(frame.dirty.top(), frame.dirty.bottom(), frame.cell.height, 0);
    const auto screenRows = static_cast<std::int64_t>(frame.viewHeight / frame.cell.height);
    // Counts the rows of the band that lie within the full rows of the view. At height 490 with
    // rows of 20 there are 24, so a band reaching down to row 24 counts only to row 23; a band
    // wholly below counts as zero.
    const std::int64_t drawnRows = std::max<std::int64_t>(
        0, std::min(last, screenRows - 1) - std::max<std::int64_t>(first, 0) + 1);
    _diagnostics->with([&](Diagnostics& d) {
      d.rowsDrawn += static_cast<std::uint64_t>(drawnRows);
      d.glyphBoundsQueries = _rowPainter->glyphBoundsQueries();
      d.colorGlyphsDrawn = _rowPainter->colorGlyphs().drawnCount();
    });
  });
  if (!drawn) {
    // Without a snapshot the area is filled with the plain background. Source mode replaces the
    // pixels, opacity included, where the usual mode would blend a translucent colour with what
    // was there.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(event->rect(), effectiveBackground());
  }
  if (drawn && !_surface) framePresented(); // a surface presents its own frames
}

void TerminalView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutScroller();
  if (_progressBar) _progressBar->layoutInParent();
  if (_surface) _surface->widget()->setGeometry(rect());
  // Comes after the scroller has been laid out, because the width left for the text depends on it.
  // The frame is signalled even if the grid stays the same.
  processSizeChange(QSizeF(size()));
  signalDirty();
}

void TerminalView::attachToWindow() {
  if (_uiShutdownState != UiShutdownState::active) return;
  QWindow* window = this->window() ? this->window()->windowHandle() : nullptr;
  // Calling this again for the same window does nothing, so the show and parent events may both do
  // so. A missing window is let through, for the driver to be detached from the former one.
  if (window == _attachedWindow && window) return;
  _attachedWindow = window;
  disconnect(_screenChangedConnection);
  if (window) {
    // Qt has no event for a new device pixel ratio; a new screen is where it changes, and
    // each paint checks again.
    _screenChangedConnection = connect(window, &QWindow::screenChanged, this, [this] {
      remeasureCellDimensionIfBackingScaleChanged();
      signalDirty();
    });
  }
  if (!window) {
    _frameDriver->attach(std::nullopt);
    return;
  }
  FrameDriver::Window w;
  w.visible = isVisible();
  // The driver may ask for its tick source later, when the window could be gone already; the
  // guarded pointer then yields no source instead of a dangling one.
  QPointer<QWindow> target(window);
  w.makeTickSource =
      [target](std::shared_ptr<FrameDriverSignal> signal) -> std::shared_ptr<FrameTickSource> {
    if (!target) return nullptr;
    return WindowTickSource::make(target, std::move(signal));
  };
  _frameDriver->attach(w);
  remeasureCellDimensionIfBackingScaleChanged();
}

void TerminalView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The driver has to have its window before it is told that the window is visible. A surface then
  // draws at once, rather than showing old content until the first tick.
  attachToWindow();
  _frameDriver->setWindowVisible(true);
  signalDirty();
  if (_surface) drawFrameOnUnhide();
  visibleBlinkRows();
}

void TerminalView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  _frameDriver->setWindowVisible(false);
  // Stops the timer, which would otherwise go on waking a view that nobody sees.
  stopTextBlink();
}

void TerminalView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) updateFocusState();
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
    _appearanceCache.reset();
    if (_terminal) markWholeScreen();
  }
}

bool TerminalView::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    // Ctrl and Alt chords belong to the program; Super chords and reserved sequences go to the
    // application's shortcuts first.
    auto* key = static_cast<QKeyEvent*>(event);
    if (_keyboard->acceptsShortcutOverride(*key)) {
      key->accept();
      return true;
    }
    key->ignore();
    return false;
  }
  if (event->type() == QEvent::KeyPress) {
    // Tab and Backtab are keys for the program, not focus moves.
    keyPressEvent(static_cast<QKeyEvent*>(event));
    return true;
  }
  if (event->type() == QEvent::ScreenChangeInternal || event->type() == QEvent::ParentChange) {
    // Qt handles the event first, so that window() already gives the new window when the view
    // attaches to it.
    const bool result = QWidget::event(event);
    if (isVisible()) attachToWindow();
    remeasureCellDimensionIfBackingScaleChanged();
    return result;
  }
  return QWidget::event(event);
}

// ----- Caret, text blink, bell and progress ----------------------------------------------------

bool TerminalView::caretViewTracksFocus() const {
  return !_caret || _caret->tracksFocus();
}

void TerminalView::setCaretViewTracksFocus(bool on) {
  if (_caret) _caret->setTracksFocus(on);
  signalDirty();
}

QRect TerminalView::caretFrame() const {
  return _caret ? _caret->geometry() : QRect();
}

bool TerminalView::textBlinkRunning() const {
  return _textBlinkTimer && _textBlinkTimer->isActive();
}

// Starts or stops the blink timer. Frames pass in the rows they just found, while events such as
// showing the view pass none and use the rows remembered from the last frame.
void TerminalView::visibleBlinkRows(std::optional<std::vector<std::int64_t>> given) {
  const bool found = !given.has_value();
  std::vector<std::int64_t> rows;
  if (given) {
    rows = std::move(*given);
  } else if (_terminal) {
    // The rows the last frame found blinking: a busy terminal is not read here.
    rows = _renderOwner->mailbox().with([](auto& box) { return box.blinkRows; });
  }
  // There is no reduced-motion setting to honour on this platform.
  const bool mayRun = _uiShutdownState == UiShutdownState::active && window() &&
                      window()->windowHandle() && isVisible() &&
                      QGuiApplication::applicationState() == Qt::ApplicationActive && !rows.empty();
  if (mayRun) {
    // A running timer is left alone: restarting it with each frame would put off the next blink
    // for as long as output keeps coming.
    if (!_textBlinkTimer->isActive()) {
      _textBlinkVisible = true;
      _textBlinkTimer->start();
    }
    return;
  }
  _textBlinkTimer->stop();
  // Stopped in the visible half there is nothing to repair. Stopped in the hidden half the phase
  // returns to visible, and a call without rows has the remembered ones redrawn.
  if (_textBlinkVisible) return;
  _textBlinkVisible = true;
  if (found) invalidateTextBlinkRows(rows);
}

void TerminalView::invalidateTextBlinkRows(const std::vector<std::int64_t>& rows) {
  if (!_terminal || rows.empty()) return;
  TerminalLock& lock = _terminal->terminalLock();
  // Waits only a bounded time, so that a busy feed cannot freeze the main thread for the sake of a
  // blink.
  if (!lock.tryLockFor(TerminalRenderOwner::frameLockPatience)) {
    markWholeScreen(); // by the next frame that gets the lock
    return;
  }
  const std::int64_t yDisp = _terminal->buffer().yDisp();
  for (std::int64_t row : rows)
    if (row - yDisp >= 0 && row - yDisp < _terminal->rows()) _terminal->markRowDirty(row - yDisp);
  lock.unlock();
  signalDirty();
}

void TerminalView::stopTextBlink() {
  if (_textBlinkTimer) _textBlinkTimer->stop();
  // Goes back to the visible phase, so that blinking text is not missing when the view is drawn
  // again. It asks for no redraw itself.
  _textBlinkVisible = true;
}

void TerminalView::deliverBell() {
  // The policy decides from the clock whether this bell counts; one it turns down makes neither a
  // sound nor a flash. The combined style passes both tests below.
  if (!_bellPolicy.shouldDeliver(_clock())) return;
  const view::BellStyle style = _bellPolicy.style();
  if (style == view::BellStyle::sound || style == view::BellStyle::soundAndVisual)
    withHost([&](TerminalViewDelegate& host) { host.bell(*this); });
  if (style == view::BellStyle::visual || style == view::BellStyle::soundAndVisual)
    flashVisualBell();
}

void TerminalView::flashVisualBell() {
  new view::VisualBellFlash(this, _nativeFg);
}

view::ProgressBarWidget* TerminalView::progressBar() const {
  return _progressBar;
}

std::optional<QColor> TerminalView::progressBarColor() const {
  return _progressBar ? _progressBar->tint() : std::nullopt;
}

void TerminalView::setProgressBarColor(std::optional<QColor> color) {
  if (_progressBar) _progressBar->setTint(color);
}

void TerminalView::applyProgressReport(const ProgressReport& report) {
  if (report.state == ProgressReportState::remove) {
    clearProgressReport();
    return;
  }
  _progressBar->setReport(report.state, report.progress);
  // Each report starts the timeout afresh, so a program that keeps reporting keeps its bar, and
  // one that falls silent loses it.
  resetProgressReportTimer();
}

void TerminalView::setProgressReportTimeout(std::optional<double> seconds) {
  _progressReportTimeout = seconds;
  // A bar already on screen follows the new limit from now on, with the full time counted again.
  // An empty limit just stops the timer.
  if (_progressBar && _progressBar->isVisible()) resetProgressReportTimer();
}

void TerminalView::resetProgressReportTimer() {
  _progressReportTimer->stop();
  _lastProgressReportNs = _clock();
  if (!_progressReportTimeout) return;
  // Rounded up to whole milliseconds, so the timer does not aim short of the limit: 1.5 seconds
  // give 1500, and 0.0012 seconds give 2.
  _progressReportTimer->start(static_cast<int>(std::ceil(*_progressReportTimeout * 1000)));
}

void TerminalView::checkProgressReportTimeout() {
  if (!_progressBar || _progressBar->isHidden() || !_progressReportTimeout) return;
  const double elapsed = static_cast<double>(_clock() - _lastProgressReportNs) / 1e9;
  if (elapsed >= *_progressReportTimeout) {
    clearProgressReport();
    return;
  }
  // Woken early (the clock and the timer disagree): wait for the rest.
  _progressReportTimer->start(
      static_cast<int>(std::ceil((*_progressReportTimeout - elapsed) * 1000)));
}

void TerminalView::clearProgressReport() {
  _progressReportTimer->stop();
  _progressBar->setReport(ProgressReportState::remove, std::nullopt);
}

std::vector<TerminalProgramStatus> TerminalView::programStatusRecords() const {
  return _bridge->programStatus.with([](auto& list) { return list; });
}

void TerminalView::clearProgramStatus(const std::string& id) {
  _terminal->terminalLock().with([&] { _terminal->clearProgramStatus(id); });
}

void TerminalView::programStatusProcessExited() {
  _terminal->terminalLock().with([&] { _terminal->programStatusProcessExited(); });
}

// ----- Shutdown ----------------------------------------------------------------------------

bool TerminalView::updateUiClosed() {
  if (_uiShutdownState == UiShutdownState::stopped) return true;
  // Set before the rest, because attachToWindow and visibleBlinkRows act only in the active state;
  // an event during the shutdown can thus neither attach the driver again nor restart the
  // blinking.
  _uiShutdownState = UiShutdownState::stopping;
  // Stopped ahead of the surface, so that the driver does not start another frame while the
  // surface is being released.
  _frameDriver->shutdown();
  disconnect(_screenChangedConnection);
  stopTextBlink();
  clearProgressReport();
  if (_overlayHideTimer) _overlayHideTimer->stop();
  if (_overlayFade) _overlayFade->stop();
  if (_surface) {
    if (!_surface->unbind()) return false; // a frame still on the GPU: closing again retries
    _surface.reset();
    if (_caret) _caret->show();
  }
  _uiShutdownState = UiShutdownState::stopped;
  return true;
}

} // namespace vantrel
