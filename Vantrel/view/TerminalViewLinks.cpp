// Links under the pointer: the hover highlight, the preview of an OSC 8 target while Ctrl is
// down, the link a click opens and its hand-off to the host through the link checker.
#include "Vantrel/screen/TinyAtom.hpp"
#include "Vantrel/view/TerminalView.hpp"
#include "Vantrel/view/links/UntrustedTerminalLink.hpp"

#include <QCursor>
#include <QFontDatabase>
#include <QLabel>
#include <QMouseEvent>
#include <set>

namespace vantrel {

namespace {

// The part of an OSC 8 payload before its first ";": "key=value" pairs joined by ":".
std::map<std::string, std::string> hyperlinkParams(const std::string& payload) {
  std::map<std::string, std::string> params;
  const std::string head = payload.substr(0, payload.find(';'));
  std::size_t begin = 0;
  // A pass reads up to the next ":" or the end. "id=7:x=1" has 8 characters and gives pieces at 0
  // and 5; then begin becomes 9 and the loop ends.
  while (begin <= head.size()) {
    const std::size_t end = std::min(head.find(':', begin), head.size());
    const std::string pair = head.substr(begin, end - begin);
    const std::size_t eq = pair.find('=');
    // Splits at the first "=" alone, so "a=b=c" maps a to "b=c". Pieces without "=" or with an
    // empty key are skipped, and a repeated key keeps its last value.
    if (eq != std::string::npos && eq > 0) params[pair.substr(0, eq)] = pair.substr(eq + 1);
    begin = end + 1;
  }
  return params;
}

// Needs the terminal lock held by the caller. The row is an index into all buffer lines, not a
// screen row, and a cell outside the buffer gives nothing.
std::optional<std::string> payloadAtLocked(Terminal& terminal, Position at) {
  Buffer& buffer = terminal.buffer();
  if (at.row < 0 || at.row >= buffer.lines().count()) return std::nullopt;
  const BufferLine& line = *buffer.lines().lineAt(at.row);
  if (at.col < 0 || at.col >= line.count()) return std::nullopt;
  return TinyAtom::payloadString(line.packedCell(at.col));
}

FrameColor frameColor(const QColor& color) {
  const QColor rgb = color.toRgb();
  return {rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF()};
}

} // namespace

// Passes the request to the link hand-off with two callbacks: one tells whether the request still
// counts, the other opens the link. If this delegate is the view's present host, both find it
// again through a weak pointer, so a pending approval does not keep it alive and comes to nothing
// once the host or the view is gone.
void TerminalViewDelegate::requestOpenLink(TerminalView& source,
                                           const TerminalLinkRequest& request) {
  // An approval arriving after the host was replaced on the view goes nowhere.
  std::weak_ptr<TerminalViewDelegate> host;
  const std::shared_ptr<TerminalViewDelegate> current = source.terminalDelegate();
  const bool wasCurrent = current.get() == this;
  if (wasCurrent) host = current;
  QPointer<TerminalView> view(&source);
  TerminalViewDelegate* self = this;
  source.linkHandOff().requestOpenLink(
      request, &source,
      [=] {
        if (!wasCurrent) return true;
        const auto alive = host.lock();
        return alive && view && view->terminalDelegate() == alive;
      },
      [=](const std::string& link, const std::map<std::string, std::string>& params) {
        if (!view) return;
        if (!wasCurrent) return self->requestOpenLink(*view, link, params);
        if (auto alive = host.lock()) alive->requestOpenLink(*view, link, params);
      });
}

void TerminalViewDelegate::requestOpenLink(TerminalView& source, const std::string& link,
                                           const std::map<std::string, std::string>& params) {
  (void)params;
  source.openRequestedLink(link);
}

// Built at first use and kept; it refers to *_terminal, so the terminal must exist by then. The
// window is looked up at call time, so a view moved to another window gives the new one.
TerminalLinkChecker& TerminalView::linkChecker() {
  if (!_linkChecker)
    _linkChecker = std::make_unique<TerminalLinkChecker>(*_terminal, [this] { return window(); });
  return *_linkChecker;
}

QLabel* TerminalView::urlPreview() const {
  return _urlPreview;
}

// Copies the link state into the frame's state. An unset range or colour is not written, so what
// state already holds there remains.
void TerminalView::captureLinkState(FrameViewState& state) const {
  if (_linkHighlightRange) {
    std::vector<LinkRowRange> rows;
    rows.reserve(_linkHighlightRange->size());
    for (const LinkMatch::RowRange& r : *_linkHighlightRange)
      rows.push_back({r.row, r.start, r.end});
    state.linkHighlightRange = std::move(rows);
  }
  state.linkHighlightMode = _linkHighlightMode;
  state.commandActive = _commandActive;
  if (_linkColor) state.appearance.linkColor = frameColor(*_linkColor);
  if (_linkUnderlineColor) state.appearance.linkUnderlineColor = frameColor(*_linkUnderlineColor);
}

// Turns a point in the view into a buffer cell and clamps it: at 80 columns a hit on column 83
// becomes 79. It returns nothing when there is no terminal, no cell size, no line or no column.
std::optional<Position> TerminalView::linkCellAt(QPointF point) {
  if (!_terminal || !_cellDimension) return std::nullopt;
  return _terminal->terminalLock().with([&]() -> std::optional<Position> {
    const std::int64_t lines = _terminal->buffer().lines().count();
    if (lines <= 0 || _terminal->cols() <= 0) return std::nullopt;
    const view::PointerHit hit = calculateMouseHitLocked(point);
    return Position{std::clamp<std::int64_t>(hit.col, 0, _terminal->cols() - 1),
                    std::clamp<std::int64_t>(hit.row, 0, lines - 1)};
  });
}

// Finds the link a click may open under the present highlight mode. An explicit link is looked up
// first; an implicit one is considered just in the hover modes while something is highlighted,
// with Ctrl down for hoverWithModifier. The mode then accepts or rejects the match. The caller
// must hold the terminal lock.
std::optional<TerminalView::ClickedLink> TerminalView::linkForClickLocked(Position at,
                                                                          bool hasCommandModifier) {
  _terminal->terminalLock().preconditionLocked();
  Buffer& buffer = _terminal->buffer();
  if (buffer.lines().count() <= 0 || _terminal->cols() <= 0) return std::nullopt;
  // The cell was worked out in an earlier locked section; the buffer may have shrunk since, so it
  // is clamped again.
  at.col = std::clamp<std::int64_t>(at.col, 0, _terminal->cols() - 1);
  at.row = std::clamp<std::int64_t>(at.row, 0, buffer.lines().count() - 1);
  const LinkHighlightMode mode = _linkHighlightMode;
  const bool hoverValid = (mode == LinkHighlightMode::hover ||
                           (mode == LinkHighlightMode::hoverWithModifier && hasCommandModifier)) &&
                          _linkHighlightRange.has_value();
  std::optional<LinkMatch> match = _terminal->explicitLinkMatch(at, buffer);
  if (!match && hoverValid) match = _terminal->implicitLinkMatch(at, buffer);
  if (!match) return std::nullopt;
  bool accepted = false;
  switch (mode) {
  case LinkHighlightMode::always:
    accepted = match->isExplicit;
    break;
  case LinkHighlightMode::alwaysWithModifier:
    accepted = match->isExplicit && hasCommandModifier;
    break;
  case LinkHighlightMode::hoverWithModifier:
    if (!hasCommandModifier) break;
    [[fallthrough]];
  case LinkHighlightMode::hover:
    // Only what the user saw highlighted opens.
    accepted = _linkHighlightRange && *_linkHighlightRange == match->rowRanges;
    break;
  }
  if (!accepted) return std::nullopt;
  // An explicit link opens the URI from the cell's payload together with its parameters. If the
  // payload is missing or cannot be parsed, the match's text is used below with no parameters.
  if (match->isExplicit) {
    if (const auto payload = payloadAtLocked(*_terminal, at)) {
      if (auto uri = Terminal::parseHyperlinkPayload(*payload))
        return ClickedLink{std::move(*uri), hyperlinkParams(*payload), true};
    }
  }
  return ClickedLink{match->text, {}, match->isExplicit};
}

// Link ranges count rows over the whole buffer, dirty marks over the screen: with yDisp 200 and 24
// rows, row 205 marks screen row 5, while row 230 is out of view and skipped.
void TerminalView::invalidateLinkHighlightRowLocked(std::int64_t row) {
  _terminal->terminalLock().preconditionLocked();
  const std::int64_t screenRow = row - _terminal->buffer().yDisp();
  if (screenRow < 0 || screenRow >= _terminal->rows()) return;
  _terminal->markRowDirty(screenRow);
}

// The old range is moved out and the member reset before the rows are marked, so the redraw finds
// no highlight there. With nothing highlighted it returns at once and causes no redraw.
void TerminalView::dropLinkHighlight() {
  if (!_linkHighlightRange) return;
  const auto old = std::move(*_linkHighlightRange);
  _linkHighlightRange.reset();
  if (!_terminal) return;
  _terminal->terminalLock().with([&] {
    for (const LinkMatch::RowRange& r : old) invalidateLinkHighlightRowLocked(r.row);
  });
  signalDirty();
}

// Sets the highlight to the link under the cell, explicit links before implicit ones. A release
// passes commandOverride because the event's Ctrl may be newer than _commandActive; otherwise the
// stored state is used.
void TerminalView::updateHoverLink(Position at, std::optional<bool> commandOverride) {
  if (!_terminal) return;
  const bool command = commandOverride.value_or(_commandActive);
  if (_linkHighlightMode == LinkHighlightMode::always ||
      _linkHighlightMode == LinkHighlightMode::alwaysWithModifier ||
      (_linkHighlightMode == LinkHighlightMode::hoverWithModifier && !command)) {
    dropLinkHighlight();
    return;
  }
  std::optional<LinkMatch> match;
  _terminal->terminalLock().with([&] {
    Buffer& buffer = _terminal->buffer();
    if (buffer.lines().count() <= 0 || _terminal->cols() <= 0) return;
    at.col = std::clamp<std::int64_t>(at.col, 0, _terminal->cols() - 1);
    at.row = std::clamp<std::int64_t>(at.row, 0, buffer.lines().count() - 1);
    match = _terminal->explicitLinkMatch(at, buffer);
    if (!match) match = _terminal->implicitLinkMatch(at, buffer);
  });
  // Pointer motion inside one link ends here, so it costs a lookup but no redraw.
  if (match && _linkHighlightRange == match->rowRanges) return;
  if (!match && !_linkHighlightRange) return;
  // Rows of the old and the new range are gathered in a set: moving from rows 10-11 to 11-12 marks
  // 10, 11 and 12 once each.
  std::set<std::int64_t> rows;
  if (_linkHighlightRange)
    for (const auto& r : *_linkHighlightRange) rows.insert(r.row);
  if (match) {
    for (const auto& r : match->rowRanges) rows.insert(r.row);
    _linkHighlightRange = match->rowRanges;
  } else {
    _linkHighlightRange.reset();
  }
  _terminal->terminalLock().with([&] {
    for (std::int64_t row : rows) invalidateLinkHighlightRowLocked(row);
  });
  signalDirty();
}

// Keeps the text of the link under the cell in _lastReportedLink, or clears it when there is none.
// Implicit links count just when the setting is implicit.
void TerminalView::reportLink(Position at) {
  if (_linkReporting == LinkReporting::none || !_terminal) {
    _lastReportedLink.reset();
    return;
  }
  std::optional<std::string> text;
  _terminal->terminalLock().with([&] {
    Buffer& buffer = _terminal->buffer();
    if (buffer.lines().count() <= 0 || _terminal->cols() <= 0) return;
    at.col = std::clamp<std::int64_t>(at.col, 0, _terminal->cols() - 1);
    at.row = std::clamp<std::int64_t>(at.row, 0, buffer.lines().count() - 1);
    if (auto match = _terminal->explicitLinkMatch(at, buffer)) {
      text = match->text;
    } else if (_linkReporting == LinkReporting::implicit) {
      if (auto implicit = _terminal->implicitLinkMatch(at, buffer)) text = implicit->text;
    }
  });
  if (text != _lastReportedLink) _lastReportedLink = std::move(text);
}

QFont TerminalView::urlPreviewFont() {
  for (const char* family : {"Optima", "Helvetica", "Helvetica Neue"}) {
    if (QFontDatabase::hasFamily(QString::fromLatin1(family))) {
      QFont font(QString::fromLatin1(family));
      font.setPointSizeF(12);
      return font;
    }
  }
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSizeF(12);
  return font;
}

// Shows the payload's URI in a label that is reused while it exists. With OSC 8 links turned off
// the label is removed; a payload without a usable URI leaves things as they are.
void TerminalView::previewUrl(const std::string& payload) {
  if (!_terminal) return;
  const bool enabled =
      _terminal->terminalLock().with([&] { return _terminal->enableOsc8Hyperlinks(); });
  if (!enabled) {
    if (_urlPreview) _urlPreview->deleteLater();
    _urlPreview = nullptr;
    return;
  }
  const std::optional<std::string> uri = Terminal::parseHyperlinkPayload(payload);
  if (!uri) return;
  const QString text = linkDisplayText(QString::fromStdString(*uri));
  if (!_urlPreview) {
    auto* label = new QLabel(this);
    label->setFont(urlPreviewFont());
    label->setAutoFillBackground(true);
    // Inverted against the terminal's own colours so it reads over any output.
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, nativeForegroundColor());
    palette.setColor(QPalette::WindowText, nativeBackgroundColor());
    label->setPalette(palette);
    // The text comes from terminal output; as plain text, QLabel does not interpret markup in it.
    label->setTextFormat(Qt::PlainText);
    // The label lies over the terminal's top left corner; without this it would catch pointer
    // events meant for the cells below.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    _urlPreview = label;
  }
  _urlPreview->setText(text);
  _urlPreview->adjustSize();
  _urlPreview->move(0, 0);
  _urlPreview->show();
}

void TerminalView::turnOffUrlPreview() {
  if (!_commandActive) return;
  // Must come before updateMouseTracking, which reads _commandActive.
  _commandActive = false;
  updateMouseTracking();
  if (_urlPreview) _urlPreview->deleteLater();
  _urlPreview = nullptr;
  _lastReportedLink.reset();
  // Both modifier modes draw differently without Ctrl: one loses its hover range, the other needs
  // the whole screen drawn again.
  if (_linkHighlightMode == LinkHighlightMode::hoverWithModifier) {
    dropLinkHighlight();
  } else if (_linkHighlightMode == LinkHighlightMode::alwaysWithModifier && _terminal) {
    markWholeScreen();
  }
}

void TerminalView::setLinkHighlightMode(LinkHighlightMode mode) {
  _linkHighlightMode = mode;
  // The range is cleared without marking its rows, because the whole screen is marked below.
  _linkHighlightRange.reset();
  updateMouseTracking();
  if (!_terminal) return;
  markWholeScreen();
}

void TerminalView::setLinkColor(std::optional<QColor> color) {
  // An empty value removes the override: captureLinkState then writes no link colour.
  _linkColor = std::move(color);
  if (!_terminal) return;
  markWholeScreen();
}

void TerminalView::setLinkUnderlineColor(std::optional<QColor> color) {
  _linkUnderlineColor = std::move(color);
  if (!_terminal) return;
  markWholeScreen();
}

void TerminalView::commandKeyChanged(bool down) {
  if (!down) return turnOffUrlPreview();
  if (_commandActive) return;
  // Set before the call to pointerMovedForLinks below. That method compares Ctrl with this flag
  // and calls back here when they differ, so setting it later would recurse without end.
  _commandActive = true;
  updateMouseTracking();
  if (_linkHighlightMode == LinkHighlightMode::alwaysWithModifier && _terminal) {
    markWholeScreen();
  }
  // The pointer may have come to rest while motion was not tracked.
  const QPoint pointer = mapFromGlobal(QCursor::pos());
  if (rect().contains(pointer)) pointerMovedForLinks(pointer, Qt::ControlModifier);
}

void TerminalView::pointerMovedForLinks(QPointF point, Qt::KeyboardModifiers modifiers) {
  // A Ctrl change we missed (the key went down while another window had focus).
  const bool control = modifiers.testFlag(Qt::ControlModifier);
  if (control != _commandActive) {
    if (!control) {
      turnOffUrlPreview();
    } else {
      // commandKeyChanged runs this method again at the cursor's present position, so the rest is
      // not repeated here.
      return commandKeyChanged(true);
    }
  }
  if (!_commandActive && _linkHighlightMode != LinkHighlightMode::hover) return dropLinkHighlight();
  const std::optional<Position> cell = linkCellAt(point);
  if (!cell) return;
  if (_commandActive) {
    const std::optional<std::string> payload =
        _terminal->terminalLock().with([&] { return payloadAtLocked(*_terminal, *cell); });
    if (payload) {
      previewUrl(*payload);
    } else if (_urlPreview) {
      _urlPreview->deleteLater();
      _urlPreview = nullptr;
    }
    reportLink(*cell);
  }
  updateHoverLink(*cell);
}

void TerminalView::leaveEvent(QEvent* event) {
  // Leaving counts as letting go of Ctrl, even if the key is still held; a later motion event with
  // Ctrl switches it on again through pointerMovedForLinks.
  turnOffUrlPreview();
  if (_linkHighlightMode == LinkHighlightMode::hover ||
      _linkHighlightMode == LinkHighlightMode::hoverWithModifier)
    dropLinkHighlight();
  QWidget::leaveEvent(event);
}

// Returns true when the click was used up by a link, which makes mouseReleaseEvent end the press
// there.
bool TerminalView::openLinkAtRelease(QPointF point, Qt::KeyboardModifiers modifiers) {
  const std::optional<Position> cell = linkCellAt(point);
  if (!cell) return false;
  const bool control = modifiers.testFlag(Qt::ControlModifier);
  // Brought up to date first, because linkForClickLocked compares the match with the highlighted
  // range.
  updateHoverLink(*cell, _commandActive || control);
  if (_leftPress.dragged) return false;
  std::optional<ClickedLink> link;
  bool explicitOff = false;
  _terminal->terminalLock().with([&] {
    link = linkForClickLocked(*cell, control);
    explicitOff = link && link->isExplicit && !_terminal->enableOsc8Hyperlinks();
  });
  if (!link) return false;
  // The click is taken but nothing opens while OSC 8 links are turned off.
  if (explicitOff) return true;
  const TerminalLinkRequest request = TerminalLinkRequest::withPolicy(
      link->link, link->params, link->isExplicit, linkChecker().policy(link->isExplicit));
  withHost([&](TerminalViewDelegate& host) { host.requestOpenLink(*this, request); });
  return true;
}

} // namespace vantrel
