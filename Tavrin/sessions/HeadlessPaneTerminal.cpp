// HeadlessPaneTerminal: the engine's terminal behind the pane terminal interface.
#include "Tavrin/sessions/HeadlessPaneTerminal.hpp"

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/ClipboardSelectionDelegate.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"

#include <mutex>
#include <vector>

namespace tavrin {

// The terminal's delegate. The terminal calls it under its lock; everything that reaches the
// pane is posted to the main thread, so the pane (and the model behind it) may use the
// terminal again from there.
class HeadlessPaneTerminal::Bridge final : public vantrel::TerminalDelegate,
                                           public vantrel::ClipboardSelectionDelegate {
public:
  explicit Bridge(vantrel::Executor& mainThread) : _mainThread(mainThread) {}

  // The mutex guards `_pane` alone: the main thread may replace the delegate while a terminal
  // callback is reading it through `paneDelegate()`.
  void setPaneDelegate(std::weak_ptr<PaneTerminalDelegate> delegate) {
    std::lock_guard guard(_mutex);
    _pane = std::move(delegate);
  }
  std::weak_ptr<PaneTerminalDelegate> paneDelegate() const {
    std::lock_guard guard(_mutex);
    return _pane;
  }

  // The span only borrows the terminal's bytes, and the posted body runs after this call has
  // returned, so the data is copied into the task first.
  void send(vantrel::Terminal&, std::span<const std::uint8_t> data) override {
    post([bytes = std::vector<std::uint8_t>(data.begin(), data.end())](PaneTerminalDelegate& d) {
      d.sendReply(bytes);
    });
  }
  void sizeChanged(vantrel::Terminal&) override {
    post([](PaneTerminalDelegate& d) { d.sizeChanged(); });
  }
  void clipboardCopy(vantrel::Terminal&, std::vector<std::uint8_t> content) override {
    post([bytes = std::move(content)](PaneTerminalDelegate& d) { d.clipboardCopy(bytes); });
  }
  void clipboardCopyTo(vantrel::Terminal&, std::vector<std::uint8_t> content,
                       const std::string& selection) override {
    post([bytes = std::move(content), selection](PaneTerminalDelegate& d) {
      d.clipboardCopyTo(bytes, selection);
    });
  }
  // The pane answers a clipboard read on the main thread; any answer goes back to the program
  // under the lock from there.
  bool clipboardReadRequest(vantrel::Terminal&, const std::string& selection) override {
    // The task holds the terminal weakly, so a queued clipboard request neither keeps a closed
    // terminal alive nor touches a destroyed one.
    post([owner = _owner, selection](PaneTerminalDelegate& d) {
      std::optional<std::vector<std::uint8_t>> content = d.clipboardRead();
      auto terminal = owner.lock();
      // Only a missing value counts as no answer; an empty clipboard is still content and is
      // passed on.
      if (!content || !terminal) return;
      terminal->answerClipboardRead(selection, *content);
    });
    // Returned before the pane has been asked, so it says nothing about the outcome: a pane that
    // declines or is already gone leaves the request without an answer.
    return true;
  }

  // Set once by create(), before the terminal can call.
  std::weak_ptr<HeadlessPaneTerminal> _owner;

private:
  // The delegate is picked when the event is posted, so one queued before a `setDelegate` call
  // still goes to the earlier pane. Whether that pane is alive is checked only when the task runs,
  // and the event is dropped if it is not.
  template <class F> void post(F body) {
    _mainThread.async([pane = paneDelegate(), body = std::move(body)] {
      if (auto d = pane.lock()) body(*d);
    });
  }

  vantrel::Executor& _mainThread;
  mutable std::mutex _mutex;
  std::weak_ptr<PaneTerminalDelegate> _pane;
};

std::shared_ptr<HeadlessPaneTerminal> HeadlessPaneTerminal::create(vantrel::Executor& mainThread,
                                                                   PaneDimensions size) {
  auto terminal = std::make_shared<HeadlessPaneTerminal>(Token{}, mainThread, size);
  // A weak pointer to the terminal can exist only once `make_shared` has returned, hence this
  // second step. It must stay weak: the terminal owns the bridge, and a strong pointer back would
  // keep both alive forever.
  terminal->_bridge->_owner = terminal;
  return terminal;
}

HeadlessPaneTerminal::HeadlessPaneTerminal(Token, vantrel::Executor& mainThread,
                                           PaneDimensions size)
    : _mainThread(mainThread), _bridge(std::make_shared<Bridge>(mainThread)) {
  vantrel::TerminalOptions options;
  options.cols = size.columns;
  options.rows = size.rows;
  _terminal = std::make_unique<vantrel::Terminal>(_bridge, options);
}

// Defined here because `Bridge` and `vantrel::Terminal` are incomplete types in the header.
// Members go in reverse order, so the engine's terminal is destroyed before this object lets go of
// the bridge.
HeadlessPaneTerminal::~HeadlessPaneTerminal() = default;

void HeadlessPaneTerminal::setDelegate(std::weak_ptr<PaneTerminalDelegate> delegate) {
  _bridge->setPaneDelegate(std::move(delegate));
}

void HeadlessPaneTerminal::feed(std::span<const std::uint8_t> bytes) {
  // Parsing can call the bridge while this lock is held, which is why the bridge only queues work
  // and never calls the pane directly.
  _terminal->terminalLock().with([&] { _terminal->feed(bytes); });
}

// The input source is ignored; bytes are recorded alike wherever they came from.
void HeadlessPaneTerminal::recordUserInput(std::span<const std::uint8_t> bytes, InputSource) {
  _terminal->recordUserInput(bytes);
}

void HeadlessPaneTerminal::answerClipboardRead(const std::string& selection,
                                               std::span<const std::uint8_t> content) {
  _terminal->terminalLock().with([&] { _terminal->completeClipboardRead(selection, content); });
}

PaneDimensions HeadlessPaneTerminal::dimensions() const {
  // Both numbers are read under one lock, so a resize cannot slip in between and pair old columns
  // with new rows.
  return _terminal->terminalLock().with([&] {
    return PaneDimensions{_terminal->cols(), _terminal->rows()};
  });
}

bool HeadlessPaneTerminal::bracketedPasteMode() const {
  return _terminal->terminalLock().with([&] { return _terminal->modes().bracketedPasteMode; });
}

std::unique_ptr<vantrel::TerminalOscObservation> HeadlessPaneTerminal::observeOscEvents(
    std::function<void(const vantrel::TerminalOscEvent&)> handler,
    vantrel::TerminalOscFilter filter) {
  return _terminal->observeOscEvents(std::move(handler), std::move(filter));
}

bool HeadlessPaneTerminal::oscEventsDelivered() const {
  return _terminal->oscEventsDelivered();
}

void HeadlessPaneTerminal::drainOscEvents() {
  _terminal->drainOscEvents();
}

void HeadlessPaneTerminal::resize(PaneDimensions size) {
  _terminal->terminalLock().with([&] { _terminal->resize(size.columns, size.rows); });
  // Posted after the lock is released, so the delegate can call `dimensions()` and see the new
  // size. There is no comparison with the old size: resizing to the same one still notifies.
  _mainThread.async([pane = _bridge->paneDelegate()] {
    if (auto d = pane.lock()) d->sizeChanged();
  });
}

std::string HeadlessPaneTerminal::screenText() const {
  // One lock spans the whole loop, so all rows come from the same screen state.
  return _terminal->terminalLock().with([&] {
    std::string text;
    for (std::int64_t row = 0; row < _terminal->rows(); ++row) {
      // The separator goes before each row but the first, even when a row is blank or has no line,
      // so row positions hold: three rows with only "ab" in the first give "ab\n\n".
      if (row > 0) text.push_back('\n');
      if (const vantrel::BufferLine* line = _terminal->line(vantrel::LineOffset{row}))
        text += line->translateToString(true);
    }
    return text;
  });
}

} // namespace tavrin
