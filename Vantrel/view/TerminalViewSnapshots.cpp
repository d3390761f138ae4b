// What a host may read and change of the view's terminal without touching it: each call takes
// the terminal lock once, copies values out and never calls the host while holding it.
#include "Vantrel/control/content/BufferText.hpp"
#include "Vantrel/control/content/ContentCapture.hpp"
#include "Vantrel/view/MainHops.hpp"
#include "Vantrel/view/TerminalView.hpp"

#include <QLabel>
#include <algorithm>

namespace vantrel {

// The row numbers that come with the texts are dropped, so a caller learns the order of the rows
// but not their indexes.
std::vector<std::string> TerminalView::visibleRowsText(std::int64_t start, std::int64_t end) {
  std::vector<std::string> texts;
  for (auto& [row, text] : _renderOwner->screenRowTexts(start, end))
    texts.push_back(std::move(text));
  return texts;
}

TerminalViewStateSnapshot TerminalView::terminalStateSnapshot() {
  return _renderOwner->contentSnapshot();
}

// Captured in one locked block, so the values in the snapshot belong to the same moment.
std::optional<TerminalInputStateSnapshot> TerminalView::terminalInputStateSnapshot() {
  if (!_terminal) return std::nullopt;
  return _terminal->terminalLock().with([&] { return captureInputState(*_terminal); });
}

std::optional<TerminalContentSnapshot>
TerminalView::terminalContentSnapshot(const TerminalContentRegion& region,
                                      Terminal::BufferKind buffer) {
  if (!_terminal) return std::nullopt;
  return _terminal->terminalLock().with([&] { return captureContent(*_terminal, region, buffer); });
}

std::vector<std::uint8_t> TerminalView::getBufferAsData(Terminal::BufferKind kind,
                                                        TextEncoding encoding) {
  if (!_terminal) return {};
  // The namespace is spelled out because this method has the same name and would hide the free
  // function, which takes the terminal as its first argument.
  return _terminal->terminalLock().with(
      [&] { return vantrel::getBufferAsData(*_terminal, kind, encoding); });
}

std::uint32_t TerminalView::keyboardEnhancementFlags() {
  if (!_terminal) return 0;
  return _terminal->terminalLock().with([&] { return _terminal->keyboardEnhancementFlags(); });
}

bool TerminalView::enableOsc8Hyperlinks() {
  view::countMainHop("enableOsc8Hyperlinks");
  return _terminal->terminalLock().with([&] { return _terminal->enableOsc8Hyperlinks(); });
}

void TerminalView::setEnableOsc8Hyperlinks(bool on) {
  view::countMainHop("enableOsc8Hyperlinks");
  _terminal->terminalLock().with([&] {
    // The setter runs only on a real change, while the redraw below is asked for every time.
    if (_terminal->enableOsc8Hyperlinks() != on) _terminal->setEnableOsc8Hyperlinks(on);
    markWholeScreenLocked();
  });
  // A link shown before the switch must not stay highlighted or previewed.
  _linkHighlightRange.reset();
  // Qt deletes the label later, from the event loop. The pointer is cleared at once so that
  // nothing uses the label in between.
  if (_urlPreview) _urlPreview->deleteLater();
  _urlPreview = nullptr;
  signalDirty();
}

// Walks up from the row above the top of the view and returns the first prompt start without
// scrolling to it. A prompt on the top row itself is passed over, so a caller that scrolls to each
// result keeps moving up.
std::optional<std::int64_t> TerminalView::previousSemanticPromptRow() {
  return _terminal->terminalLock().with([&]() -> std::optional<std::int64_t> {
    if (_terminal->isCurrentBufferAlternate()) return std::nullopt;
    Buffer& buffer = _terminal->buffer();
    const std::optional<std::int64_t> activeStart = buffer.semanticPromptStartRow();
    const std::int64_t count = buffer.lines().count();
    // With the view at row 0 the walk starts at -1 and ends at once. The upper bound keeps the
    // first index inside the buffer.
    for (std::int64_t row = std::min(buffer.yDisp() - 1, count - 1); row >= 0; --row)
      if (buffer.promptStartGroup(row, activeStart)) return row;
    return std::nullopt;
  });
}

// The mirror of previousSemanticPromptRow(): from a top row of 40 it starts at 41 and runs to the
// last line, so it can return a prompt that is already on the screen.
std::optional<std::int64_t> TerminalView::nextSemanticPromptRow() {
  return _terminal->terminalLock().with([&]() -> std::optional<std::int64_t> {
    if (_terminal->isCurrentBufferAlternate()) return std::nullopt;
    Buffer& buffer = _terminal->buffer();
    const std::optional<std::int64_t> activeStart = buffer.semanticPromptStartRow();
    const std::int64_t count = buffer.lines().count();
    for (std::int64_t row = std::max<std::int64_t>(buffer.yDisp() + 1, 0); row < count; ++row)
      if (buffer.promptStartGroup(row, activeStart)) return row;
    return std::nullopt;
  });
}

// The sequence is DECSTR, the soft terminal reset. It goes in through the feed sender and not as a
// direct call under the terminal lock.
void TerminalView::softReset() {
  _feedSender->feed(std::string_view("\x1b[!p"));
}

void TerminalView::resetToInitialState() {
  // The sequence is ESC c, the full reset. The literal is split because c is a hexadecimal digit:
  // written together, it would be read as part of the escape and not as a letter.
  _feedSender->feed(std::string_view("\x1b"
                                     "c"));
}

void TerminalView::setCursorStyle(CursorStyle style) {
  if (_terminal) _terminal->terminalLock().with([&] { _terminal->setCursorStyle(style); });
  signalDirty();
}

Ansi256PaletteStrategy TerminalView::ansi256PaletteStrategy() {
  return _terminal->terminalLock().with([&] { return _terminal->ansi256PaletteStrategy(); });
}

// Reading goes straight to the terminal under its lock, but the change goes through the render
// owner, followed by a repaint. The bidi row limit below works the same way.
void TerminalView::setAnsi256PaletteStrategy(Ansi256PaletteStrategy strategy) {
  _renderOwner->setAnsi256PaletteStrategy(strategy);
  signalDirty();
}

std::int64_t TerminalView::maximumBidiParagraphRows() {
  return _terminal->terminalLock().with(
      [&] { return _terminal->options().maximumBidiParagraphRows; });
}

void TerminalView::setMaximumBidiParagraphRows(std::int64_t rows) {
  _renderOwner->setMaximumBidiParagraphRows(rows);
  signalDirty();
}

// The caller owns the returned observation. The handler and the filter are moved into the
// terminal's call, and no lock is taken here.
std::unique_ptr<TerminalOscObservation>
TerminalView::observeOscEvents(std::function<void(const TerminalOscEvent&)> handler,
                               TerminalOscFilter filter) {
  return _terminal->observeOscEvents(std::move(handler), std::move(filter));
}

} // namespace vantrel
