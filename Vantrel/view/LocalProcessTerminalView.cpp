/*
 * Ties a terminal view to one child process through two shared helper objects. The adapter takes
 * what comes from the child: output goes straight into the view's feed sender, while the exit or a
 * failed start is posted to the main executor first. The host object takes what comes from the
 * view: bytes and replies go to the process, and titles, directories, sizes and status records go
 * on to the embedder's delegate when one is set. The adapter also holds the last known window size
 * under a lock, which decides whether a resize needs telling to the child.
 */
#include "Vantrel/view/LocalProcessTerminalView.hpp"

#include "Vantrel/core/unicode/Utf8.hpp"
#include "Vantrel/mainloop/QtExecutor.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <algorithm>
#include <limits>

namespace vantrel {

namespace view {

namespace {

// Clamps before the cast because winsize fields are unsigned short: 70000 becomes 65535 instead of
// wrapping to 4464, and a negative value becomes 0.
unsigned short windowDimension(std::int64_t value) {
  return static_cast<unsigned short>(
      std::clamp<std::int64_t>(value, 0, std::numeric_limits<unsigned short>::max()));
}

} // namespace

// The process's delegate. Output arrives on the pipeline's delivery thread and goes straight
// to the view's feed sender; the end of the child hops to the main thread.
class LocalProcessAdapter final : public LocalProcessDelegate,
                                  public LocalProcessBorrowedDataDelegate {
public:
  // Becomes null once the view is destroyed, so steps posted to the main executor test it when
  // they run, not when they are queued.
  QPointer<LocalProcessTerminalView> view;
  std::shared_ptr<TerminalFeedSender> feed;
  std::shared_ptr<QtExecutor> main;
  Locked<winsize> windowSize{winsize{}};

  void dataReceivedBorrowed(std::span<const std::uint8_t> bytes) override { feed->feed(bytes); }
  void dataReceived(std::vector<std::uint8_t> data) override { feed->feed(data); }

  void processTerminated(LocalProcess&, std::optional<std::int32_t> exitCode) override {
    // The lambda copies the view pointer and exit code rather than capturing the adapter, so it
    // does not need the adapter to be alive when it runs. The view's own program status is brought
    // up to date before the embedder hears of the exit.
    main->async([view = view, exitCode] {
      if (!view) return;
      view->programStatusProcessExited();
      if (view->_processDelegate) view->_processDelegate->processTerminated(*view, exitCode);
    });
  }

  void processFailedToStart(LocalProcess& process, const LocalProcessError& error) override {
    // The base handler runs at once on the calling thread; only the embedder's notice waits for
    // the main executor.
    LocalProcessDelegate::processFailedToStart(process, error);
    main->async([view = view, error] {
      if (view && view->_processDelegate)
        view->_processDelegate->processFailedToStart(*view, error);
    });
  }

  winsize getWindowSize() override {
    return windowSize.with([](const winsize& size) { return size; });
  }
};

// The view's own host: replies and typed bytes go to the child; the rest reaches the embedder.
class LocalProcessViewHost final : public TerminalViewDelegate {
public:
  QPointer<LocalProcessTerminalView> view;

  void sizeChanged(TerminalView&, std::int64_t cols, std::int64_t rows) override {
    if (!view) return;
    // The child is told its new size before the embedder's callback runs.
    view->syncProcessWindowSizeIfNeeded();
    if (view->_processDelegate) view->_processDelegate->sizeChanged(*view, cols, rows);
  }
  void setTerminalTitle(TerminalView&, const std::string& title) override {
    if (view && view->_processDelegate) view->_processDelegate->setTerminalTitle(*view, title);
  }
  void hostCurrentDirectoryUpdate(TerminalView&,
                                  const std::optional<std::string>& directory) override {
    if (view && view->_processDelegate)
      view->_processDelegate->hostCurrentDirectoryUpdate(*view, directory);
  }
  void send(TerminalView&, std::span<const std::uint8_t> data) override {
    if (view && view->_process) view->_process->send(data);
  }
  void sendReply(TerminalView&, std::span<const std::uint8_t> data) override {
    if (view && view->_process) view->_process->sendReply(data);
  }
  void scrolled(TerminalView&, double) override {}
  void rangeChanged(TerminalView&, std::int64_t, std::int64_t) override {}
  void clipboardCopy(TerminalView&, std::span<const std::uint8_t> content) override {
    const std::string text(content.begin(), content.end());
    // Content that is not valid UTF-8 is dropped whole, which leaves the clipboard as it was.
    if (!UnicodeUtil::isValidUtf8(text)) return;
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  }
  std::optional<std::vector<std::uint8_t>> clipboardRead(TerminalView&) override {
    const QString text = QGuiApplication::clipboard()->text();
    // A null string means the clipboard offers no text and is answered as absent; an empty but
    // non-null string gives an empty vector.
    if (text.isNull()) return std::nullopt;
    const QByteArray utf8 = text.toUtf8();
    return std::vector<std::uint8_t>(utf8.begin(), utf8.end());
  }
  void programStatusChanged(TerminalView&,
                            const std::vector<TerminalProgramStatus>& records) override {
    if (view && view->_processDelegate)
      view->_processDelegate->programStatusChanged(*view, records);
  }
};

} // namespace view

LocalProcessTerminalView::LocalProcessTerminalView(QWidget* parent, std::optional<QFont> font,
                                                   TerminalOptions options)
    : TerminalView(parent, std::move(font), std::move(options)) {
  _host = std::make_shared<view::LocalProcessViewHost>();
  _host->view = this;
  setTerminalDelegate(_host);
  // The adapter's feed and executor must be set before the process is created with it, since its
  // callbacks use both without a null check.
  _adapter = std::make_shared<view::LocalProcessAdapter>();
  _adapter->view = this;
  _adapter->feed = sharedFeedSender();
  _adapter->main = std::make_shared<QtExecutor>(this);
  _process = LocalProcess::create(_adapter, _adapter->main, true);
  _adapter->windowSize.with([&](winsize& size) { size = getWindowSize(); });
}

LocalProcessTerminalView::~LocalProcessTerminalView() {
  // Gives up the view's reference while the adapter and host still exist. A caller that copied the
  // pointer from process() can keep the process object alive beyond this.
  _process.reset();
}

void LocalProcessTerminalView::startProcess(
    const std::string& executable, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& environment,
    const std::optional<std::string>& execName,
    const std::optional<std::string>& currentDirectory) {
  // Refreshed before the start, so a size query made by the process gets the view's current grid
  // and later syncs compare against it.
  _adapter->windowSize.with([&](winsize& size) { size = getWindowSize(); });
  _process->startProcess(executable, args, environment, execName, currentDirectory);
}

void LocalProcessTerminalView::terminate() {
  _process->terminate();
}

winsize LocalProcessTerminalView::getWindowSize() {
  winsize size{};
  const TerminalDimensions dimensions = terminalDimensions();
  size.ws_col = view::windowDimension(dimensions.cols);
  size.ws_row = view::windowDimension(dimensions.rows);
  // Without a cell size the pixel fields stay 0. The product is truncated only at the end: a cell
  // 8.5 wide at scale 1.5 over 80 columns gives 1020, where truncating each cell first would give
  // 960.
  if (const auto cell = cellDimension()) {
    const double scale = backingScale();
    size.ws_xpixel = view::windowDimension(
        static_cast<std::int64_t>(cell->width * scale * static_cast<double>(dimensions.cols)));
    size.ws_ypixel = view::windowDimension(
        static_cast<std::int64_t>(cell->height * scale * static_cast<double>(dimensions.rows)));
  }
  return size;
}

void LocalProcessTerminalView::syncProcessWindowSizeIfNeeded() {
  const winsize size = getWindowSize();
  // All four fields count, so a font or scale change that alters only the pixel size is also
  // passed on. The comparison and the store happen under one lock; the process is updated after it
  // is released. The size is stored even when no child is running.
  const bool changed = _adapter->windowSize.with([&](winsize& last) {
    if (last.ws_col == size.ws_col && last.ws_row == size.ws_row &&
        last.ws_xpixel == size.ws_xpixel && last.ws_ypixel == size.ws_ypixel)
      return false;
    last = size;
    return true;
  });
  if (changed && _process->running()) _process->updateWindowSize(size);
}

void LocalProcessTerminalView::showEvent(QShowEvent* event) {
  TerminalView::showEvent(event);
  syncProcessWindowSizeIfNeeded();
}

} // namespace vantrel
