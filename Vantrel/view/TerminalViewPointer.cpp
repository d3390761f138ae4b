// The view's pointer input: mouse reports in every encoding, the left button's local
// selection (click, double click for words and expressions, triple click for lines, drag,
// Shift and Alt), the middle button's paste of the primary selection, wheel routing and the
// motion tracking any-event reports need.
#include "Log/Log.hpp"
#include "Vantrel/text/TerminalBidi.hpp"
#include "Vantrel/view/Clipboard.hpp"
#include "Vantrel/view/TerminalView.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWheelEvent>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

namespace vantrel {

using namespace view;

namespace {

// Numbers left 0, right 1 and middle 2. The press and release handlers report just 1 and 2 through
// this number; the left button has its own path and the others go on to QWidget.
int buttonNumber(Qt::MouseButton button) {
  switch (button) {
  case Qt::LeftButton:
    return 0;
  case Qt::RightButton:
    return 1;
  case Qt::MiddleButton:
    return 2;
  case Qt::BackButton:
    return 3;
  case Qt::ForwardButton:
    return 4;
  default:
    break;
  }
  // Extra buttons count on from 5.
  for (int n = 4; n < 24; ++n)
    if (button == static_cast<Qt::MouseButton>(Qt::ExtraButton1 << (n - 4))) return n + 1;
  return -1;
}

PointerModifiers modifiersOf(Qt::KeyboardModifiers modifiers) {
  return {modifiers.testFlag(Qt::ShiftModifier), modifiers.testFlag(Qt::AltModifier),
          modifiers.testFlag(Qt::ControlModifier)};
}

} // namespace

MouseMode TerminalView::currentMouseMode() const {
  return _mouseModeState->with([](MouseMode& m) { return m; });
}

// Turns a widget point into a buffer cell: the row counts from the first buffer line, not from the
// top of the screen, and the column is the logical one. The caller must hold the terminal lock and
// have tested _cellDimension.
PointerHit TerminalView::calculateMouseHitLocked(QPointF point) {
  _terminal->terminalLock().preconditionLocked();
  Buffer& buffer = _terminal->buffer();
  PointerGrid grid{_cellDimension->width, _cellDimension->height, _terminal->cols(),
                   _terminal->rows(),     buffer.yDisp(),         buffer.lines().count(),
                   backingScale()};
  PointerHit hit = pointerHit(point.x(), point.y(), grid);
  // A right-to-left row shows its cells in another order: the report and the selection name
  // the cell drawn under the pointer.
  if (hit.row >= 0 && hit.row < buffer.lines().count()) {
    TerminalBidi::LayoutOutcome outcome = TerminalBidi::layoutOutcome(
        hit.row, buffer, _terminal->cols(), _terminal->options().maximumBidiParagraphRows,
        BidiHostPolicy::respectTerminal);
    std::shared_ptr<const BidiRowLayout> layout;
    if (auto* ready = std::get_if<std::shared_ptr<const BidiRowLayout>>(&outcome)) {
      layout = *ready;
    } else if (auto* deferred =
                   std::get_if<std::shared_ptr<TerminalBidi::DeferredParagraph>>(&outcome)) {
      // The paragraph is not laid out yet, so it is resolved here, within the lock. If that gives
      // no layout for this row, the column stays as it was hit.
      if (*deferred) {
        const TerminalBidi::ParagraphResultPtr result =
            TerminalBidi::resolveParagraph((*deferred)->job);
        if (result) {
          auto row = result->rows.find(hit.row);
          if (row != result->rows.end()) layout = row->second;
        }
      }
    }
    // With visualToLogicalCol {2, 1, 0} a pointer on drawn column 0 names cell 2. Columns outside
    // the table are left alone.
    if (layout && hit.col >= 0 &&
        hit.col < static_cast<std::int64_t>(layout->visualToLogicalCol.size()))
      hit.col = layout->visualToLogicalCol[static_cast<std::size_t>(hit.col)];
  }
  return hit;
}

// Shift keeps the mouse local unless mouseShiftCapture is set, in which case Shift goes to the
// program like other modifiers.
bool TerminalView::shiftBypassesMouseReportingLocked(Qt::KeyboardModifiers modifiers) {
  return modifiers.testFlag(Qt::ShiftModifier) && !_terminal->mouse().mouseShiftCapture;
}

bool TerminalView::reportsMouseLocked(Qt::KeyboardModifiers modifiers) {
  return _allowMouseReporting && !shiftBypassesMouseReportingLocked(modifiers);
}

// Sends one packet to the program. flags holds the button code in its low byte and more bits
// above: 259 splits into 3 and 1. The row is clamped to the screen, so buffer row 205 with yDisp
// 200 becomes 5, and rows above or below become the first or last.
void TerminalView::reportMouseLocked(std::int64_t flags, const PointerHit& hit) {
  const std::int64_t y = std::clamp<std::int64_t>(hit.row - _terminal->buffer().yDisp(), 0,
                                                  std::max<std::int64_t>(_terminal->rows() - 1, 0));
  const std::vector<std::uint8_t> bytes = _terminal->mousePacketBytes(
      flags & 0xFF, isReleaseFlags(flags), flags >> 8, hit.col, y, hit.pixelX, hit.pixelY);
  // The reply path: the bridge hands the bytes to the host on the next main-queue turn.
  if (auto delegate = _terminal->delegate()) delegate->send(*_terminal, bytes);
}

void TerminalView::reportMouseEvent(QMouseEvent* event, int number, bool release) {
  _terminal->terminalLock().with([&] {
    const PointerHit hit = calculateMouseHitLocked(event->position());
    reportMouseLocked(pointerButtonFlags(number, release, modifiersOf(event->modifiers()),
                                         _terminal->mouse().mouseMode),
                      hit);
  });
}

// Sends a mouse event described by its arguments instead of a Qt event. Buttons 0 to 2 and 4 to 7
// are accepted; other numbers, negative positions and positions near the integer limit are dropped
// without a report.
void TerminalView::sendMouseEvent(int button, bool release, bool motion, bool shift, bool meta,
                                  bool control, std::int64_t col, std::int64_t row,
                                  std::optional<std::int64_t> pixelX,
                                  std::optional<std::int64_t> pixelY) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  const bool validButton =
      button == 0 || button == 1 || button == 2 || (button >= 4 && button <= 7);
  // The margin of 33 leaves room to add an offset of up to that much to a column or row without
  // overflow.
  if (!validButton || col < 0 || row < 0 || col > largest - 33 || row > largest - 33) return;
  if ((pixelX && (*pixelX < 0 || *pixelX == largest)) ||
      (pixelY && (*pixelY < 0 || *pixelY == largest)))
    return;
  if (!_terminal) return;
  std::vector<std::uint8_t> bytes;
  _terminal->terminalLock().with([&] {
    std::int64_t value = 0;
    if (release) {
      // 259 is 3 + 256 and 515 is 3 + 2 * 256: a release code in the low byte, with the button
      // that was let go above it for 1 and 2. reportMouseLocked splits its flags in the same way.
      value = button == 1 ? 259 : button == 2 ? 515 : 3;
    } else {
      value = button <= 2 ? button : 64 + (button - 4);
    }
    if (sendsModifiers(_terminal->mouse().mouseMode)) {
      if (shift) value |= 4;
      if (meta) value |= 8;
      if (control) value |= 16;
    }
    // Added after the modifier bits: button 0 moving with Shift is 0 | 4, plus 32, which makes 36.
    // A release is not marked as motion.
    if (motion && !release) value += 32;
    bytes = _terminal->mousePacketBytes(value & 0xFF, isReleaseFlags(value), value >> 8, col, row,
                                        pixelX.value_or(col), pixelY.value_or(row));
  });
  withHost([&](TerminalViewDelegate& host) { host.send(*this, bytes); });
}

void TerminalView::updateMouseTracking() {
  // Motion without a button reaches the widget only while tracking is on; hovering links
  // needs it too.
  const bool hoverLinks = _linkHighlightMode == LinkHighlightMode::hover || _commandActive;
  setMouseTracking(currentMouseMode() == MouseMode::anyEvent || hoverLinks);
}

// ----- Buttons ----------------------------------------------------------------------------------

void TerminalView::mousePressEvent(QMouseEvent* event) {
  // The left button is handled by leftPress whether or not the program tracks the mouse. Right and
  // middle go to the program if it wants presses; an unreported middle press pastes and an
  // unreported right one goes on to QWidget.
  if (!_terminal || !_cellDimension) return QWidget::mousePressEvent(event);
  const int number = buttonNumber(event->button());
  if (event->button() == Qt::LeftButton) {
    // Qt sends the second press of a double click as its own event; a third press soon after
    // at the same place is the triple click.
    const std::uint64_t now = _clock();
    const auto interval =
        static_cast<std::uint64_t>(QGuiApplication::styleHints()->mouseDoubleClickInterval()) *
        1'000'000;
    const bool near = (event->position() - _leftPress.lastClickPoint).manhattanLength() <=
                      QGuiApplication::styleHints()->startDragDistance();
    // Three needs a double click just before, near in place and time. After a triple click the
    // stored count is 3, so a further press starts again at 1.
    const int clicks =
        (_leftPress.clicks == 2 && near && now - _leftPress.lastClickNs <= interval) ? 3 : 1;
    leftPress(event, clicks);
    return;
  }
  if (number == 1 || number == 2) {
    bool reported = false;
    _terminal->terminalLock().with([&] {
      reported = _allowMouseReporting && !shiftBypassesMouseReportingLocked(event->modifiers()) &&
                 sendButtonPress(_terminal->mouse().mouseMode);
    });
    if (reported) {
      reportMouseEvent(event, number, false);
      event->accept();
      return;
    }
    if (number == 2) {
      pastePrimarySelection();
      event->accept();
      return;
    }
  }
  QWidget::mousePressEvent(event);
}

// A fast second press of another button is treated as a plain press, so it is reported or pastes
// like the first.
void TerminalView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!_terminal || !_cellDimension || event->button() != Qt::LeftButton)
    return mousePressEvent(event);
  leftPress(event, 2);
}

// Starts a left press of one, two or three clicks in one of three ways: held back for Alt,
// reported to the program, or used for a local selection. _leftPress records which, and the move
// and release handlers follow it until the release clears it.
void TerminalView::leftPress(QMouseEvent* event, int clicks) {
  event->accept();
  if (hasFocus() == false) setFocus(Qt::MouseFocusReason);
  _leftPress.reported = false;
  _leftPress.selecting = false;
  _leftPress.dragged = false;
  _leftPress.point = event->position();
  _leftPress.clicks = clicks;
  _leftPress.lastClickNs = _clock();
  _leftPress.lastClickPoint = event->position();
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  bool report = false;
  _leftPress.heldAlt = false;
  _terminal->terminalLock().with([&] {
    // Read before the selection is changed below; routeSemanticPromptClick needs the state from
    // before the click.
    _leftPress.selectionWasActive = _selection->active();
    _leftPress.promptEligible = false;
    {
      const PointerHit pressed = calculateMouseHitLocked(event->position());
      _leftPress.grid = Position{pressed.col, pressed.row};
      // The screen cell is kept beside the buffer cell for the drag test. If output moves yDisp
      // from 100 to 103 under a still pointer, the buffer row goes from 104 to 107 but the screen
      // row stays 4, so no drag starts.
      _leftPress.screenGrid = Position{pressed.col, pressed.row - _terminal->buffer().yDisp()};
      _terminal->beginPrimaryPointerPress(_leftPress.grid);
    }
    const bool tracking =
        reportsMouseLocked(modifiers) && sendButtonPress(_terminal->mouse().mouseMode);
    // Alt with a single click may still become a block selection: the program hears of it only
    // at the release, and only when the pointer stayed put.
    if (tracking && modifiers.testFlag(Qt::AltModifier) && clicks == 1) {
      _leftPress.heldAlt = true;
      // Kept from the press, because the keys may have changed by the release that reports it.
      _leftPress.heldModifiers = modifiers;
      _leftPress.selecting = true;
      return;
    }
    report = tracking;
    if (report) {
      _leftPress.reported = true;
      reportMouseLocked(
          pointerButtonFlags(0, false, modifiersOf(modifiers), _terminal->mouse().mouseMode),
          calculateMouseHitLocked(event->position()));
      return;
    }
    const PointerHit hit = calculateMouseHitLocked(event->position());
    const Position at{hit.col, hit.row};
    TerminalSelection& selection = *_selection;
    _leftPress.selecting = true;
    // Set on the local path alone, so a reported or held press cannot become a prompt click.
    _leftPress.promptEligible = true;
    if (clicks == 2) {
      selection.selectWordOrExpression(at);
    } else if (clicks == 3) {
      selection.select(at.row);
    } else if (modifiers.testFlag(Qt::ShiftModifier) && selection.active()) {
      selection.shiftExtend(at);
    } else if (modifiers.testFlag(Qt::AltModifier)) {
      selection.startBlockSelection(at);
    } else {
      selection.selectNone();
      // Start, end and pivot are placed on the pressed cell, but the selection is not started
      // here; dragSelectionToLocked does that once the pointer has moved.
      selection.start = selection.end = at;
      selection.pivot = at;
    }
  });
  signalDirty();
  // A word or a line is complete at the press.
  if (clicks > 1) selectionBecomesPrimary();
}

// Sends motion to the program or extends the selection, according to how the press was taken.
// Redrawing and auto-scroll wait until the lock is released.
void TerminalView::mouseMoveEvent(QMouseEvent* event) {
  if (!_terminal || !_cellDimension) return QWidget::mouseMoveEvent(event);
  const Qt::MouseButtons buttons = event->buttons();
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  bool redraw = false;
  _terminal->terminalLock().with([&] {
    const MouseMode mode = _terminal->mouse().mouseMode;
    const PointerHit hit = calculateMouseHitLocked(event->position());
    if (buttons == Qt::NoButton) {
      // Motion reports ignore the switch and the Shift bypass.
      if (mode == MouseMode::anyEvent)
        reportMouseLocked(pointerButtonFlags(0, true, modifiersOf(modifiers), mode) + 32, hit);
      return;
    }
    if (buttons.testFlag(Qt::LeftButton)) {
      // A reported press stays with the program even if Shift is pressed during the drag.
      if (_leftPress.reported) {
        if (sendsButtonMotion(mode))
          reportMouseLocked(pointerButtonFlags(0, false, modifiersOf(modifiers), mode) + 32, hit);
        return;
      }
      if (!_leftPress.selecting) return;
      // The threshold applies until the first drag step; after that dragged is set, and going back
      // to the pressed cell still changes the selection.
      if (!_leftPress.dragged && !isSelectionDragLocked(hit, event->position())) return;
      dragSelectionToLocked(Position{hit.col, hit.row});
      redraw = true;
      return;
    }
    const int number = buttons.testFlag(Qt::RightButton)    ? 1
                       : buttons.testFlag(Qt::MiddleButton) ? 2
                                                            : -1;
    if (number > 0 && _allowMouseReporting && !shiftBypassesMouseReportingLocked(modifiers) &&
        sendsButtonMotion(mode))
      reportMouseLocked(pointerButtonFlags(number, false, modifiersOf(modifiers), mode) + 32, hit);
  });
  if (redraw) {
    updateSelectionAutoScroll(event->position());
    signalDirty();
  }
  if (buttons == Qt::NoButton) pointerMovedForLinks(event->position(), modifiers);
}

// For the left button the order matters. A quick drag or a held Alt click is settled first; then
// come a link, a prompt click with modifiers, the report to the program and a plain prompt click.
// A link or prompt that takes the click ends the press there. What remains may be a local
// selection, which becomes the primary one.
void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
  if (!_terminal || !_cellDimension) return QWidget::mouseReleaseEvent(event);
  const int number = buttonNumber(event->button());
  if (event->button() == Qt::LeftButton) {
    event->accept();
    stopSelectionAutoScroll();
    _lastSelectionDragPoint.reset();
    // Closes the press on each way out for the left button. It takes the terminal lock itself and
    // is called outside the locked sections.
    const auto endPress = [this] {
      _leftPress.reported = false;
      _leftPress.selecting = false;
      _leftPress.promptEligible = false;
      _leftPress.heldAlt = false;
      _terminal->terminalLock().with([&] { _terminal->endPrimaryPointerPress(); });
    };
    bool completed = false;
    _terminal->terminalLock().with([&] {
      const PointerHit hit = calculateMouseHitLocked(event->position());
      // A drag so quick that the release is its only event still selects.
      const bool quickDrag = _leftPress.selecting && !_leftPress.dragged &&
                             isSelectionDragLocked(hit, event->position());
      if (quickDrag) {
        dragSelectionToLocked(Position{hit.col, hit.row});
        completed = true;
      } else if (std::exchange(_leftPress.heldAlt, false) &&
                 reportsMouseLocked(event->modifiers()) &&
                 _terminal->mouse().mouseMode != MouseMode::off) {
        // The Alt click stayed a click: the program gets its press now, where it happened,
        // and the release below.
        reportMouseLocked(pointerButtonFlags(0, false, modifiersOf(_leftPress.heldModifiers),
                                             _terminal->mouse().mouseMode),
                          calculateMouseHitLocked(_leftPress.point));
        _leftPress.reported = true;
        _leftPress.selecting = false;
      }
    });
    if (completed) signalDirty();
    if (openLinkAtRelease(event->position(), event->modifiers())) return endPress();
    const Qt::KeyboardModifiers held = event->modifiers();
    SemanticPromptClickModifiers promptModifiers;
    if (held.testFlag(Qt::ShiftModifier))
      promptModifiers.rawValue |= SemanticPromptClickModifiers::shift;
    if (held.testFlag(Qt::ControlModifier))
      promptModifiers.rawValue |= SemanticPromptClickModifiers::control;
    if (held.testFlag(Qt::AltModifier))
      promptModifiers.rawValue |= SemanticPromptClickModifiers::option;
    if (held.testFlag(Qt::MetaModifier))
      promptModifiers.rawValue |= SemanticPromptClickModifiers::command;
    const Position released = _terminal->terminalLock().with([&] {
      const PointerHit hit = calculateMouseHitLocked(event->position());
      return Position{hit.col, hit.row};
    });
    // A click with modifiers goes to the prompt before it is reported; a plain one after.
    if (promptModifiers.rawValue != 0 && routeSemanticPromptClick(released, promptModifiers))
      return endPress();
    bool selected = false;
    bool reported = false;
    _terminal->terminalLock().with([&] {
      if (_leftPress.reported) {
        // Set even when no release packet goes out, so a click the program had does not reach the
        // plain prompt step.
        reported = true;
        if (reportsMouseLocked(event->modifiers()) &&
            sendButtonRelease(_terminal->mouse().mouseMode))
          reportMouseLocked(pointerButtonFlags(0, true, modifiersOf(event->modifiers()),
                                               _terminal->mouse().mouseMode),
                            calculateMouseHitLocked(event->position()));
        return;
      }
      // A plain click leaves no range, so it does not replace the primary selection.
      selected = _leftPress.selecting && _selection->active() && _selection->hasSelectionRange();
    });
    if (!reported && promptModifiers.rawValue == 0 && routeSemanticPromptClick(released, {}))
      return endPress();
    endPress();
    if (selected) selectionBecomesPrimary();
    return;
  }
  if (number == 1 || number == 2) {
    bool reported = false;
    _terminal->terminalLock().with([&] {
      reported = _allowMouseReporting && !shiftBypassesMouseReportingLocked(event->modifiers()) &&
                 sendButtonRelease(_terminal->mouse().mouseMode);
    });
    if (reported) {
      reportMouseEvent(event, number, true);
      event->accept();
      return;
    }
    if (number == 2) {
      event->accept();
      return;
    }
  }
  QWidget::mouseReleaseEvent(event);
}

// A drag is a change of screen cell or enough movement inside one. An 8 by 16 cell gives a
// threshold of 4 pixels, a 5 by 10 one 2.5, raised to 3; moving by (3, 3) is about 4.2 and passes
// both.
bool TerminalView::isSelectionDragLocked(const PointerHit& hit, QPointF point) {
  const Position screen{hit.col, hit.row - _terminal->buffer().yDisp()};
  if (screen != _leftPress.screenGrid) return true;
  const double threshold =
      std::max(std::min(_cellDimension->width, _cellDimension->height) * 0.5, 3.0);
  const QPointF moved = point - _leftPress.point;
  return std::hypot(moved.x(), moved.y()) >= threshold;
}

void TerminalView::dragSelectionToLocked(Position at) {
  TerminalSelection& selection = *_selection;
  if (_leftPress.heldAlt) {
    // The held Alt click becomes a local block selection; the program hears nothing of it.
    _leftPress.heldAlt = false;
    selection.startBlockSelection(_leftPress.grid);
  } else if (!selection.active() && _leftPress.clicks == 1 && !selection.isBlock) {
    // After a plain press the selection is still inactive and is started here. Word, line and
    // block selections skip this step and keep the start and pivot they already have.
    selection.startSelection();
    selection.pivot = selection.start;
  }
  _leftPress.dragged = true;
  selection.dragExtend(at);
}

bool TerminalView::routeSemanticPromptClick(Position at, SemanticPromptClickModifiers modifiers) {
  // These tests already fix didDrag, clickCount and the eligibility in the snapshot below, which
  // is why those are constants.
  if (_leftPress.clicks != 1 || _leftPress.dragged || !_leftPress.promptEligible) return false;
  bool handled = false;
  _terminal->terminalLock().with([&] {
    SemanticPromptPointerSnapshot snapshot;
    snapshot.selectionWasActive = _leftPress.selectionWasActive;
    snapshot.selectionIsActiveAtRelease = _selection->active();
    snapshot.didDrag = false;
    snapshot.clickCount = 1;
    snapshot.pressWasSemanticEligible = true;
    if (!_terminal->mightRouteSemanticPromptClick(modifiers, snapshot) || _selection->active())
      return;
    handled = _terminal->handleSemanticPromptClick(at, modifiers);
  });
  if (handled) signalDirty();
  return handled;
}

// ----- Wheel
// ----------------------------------------------------------------------------------------

void TerminalView::wheelEvent(QWheelEvent* event) {
  // Chooses a route under the lock, turns the delta into whole lines, then sends mouse reports,
  // sends cursor keys or scrolls locally. Positive lines mean up, towards older output.
  event->accept();
  if (!_terminal || !_cellDimension || _cellDimension->height <= 0) return;
  // Pixel deltas come from devices that scroll smoothly; otherwise the angle is used, 120 units to
  // a notch, so 240 is 2.
  const bool precise = !event->pixelDelta().isNull();
  // Deltas come as the desktop delivers them: with natural scrolling (inverted()) they are
  // already reversed, so the content follows the fingers as everywhere else.
  const double d = precise ? event->pixelDelta().y() : event->angleDelta().y() / 120.0;
  if (d == 0) return;
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  WheelRoute route = WheelRoute::none;
  _terminal->terminalLock().with([&] {
    const bool alternate = _terminal->isCurrentBufferAlternate();
    // An uncaptured Shift, or Alt, asks for local scrolling. On the alternate buffer that route is
    // not offered, so there the event is dropped.
    if (shiftBypassesMouseReportingLocked(modifiers) || modifiers.testFlag(Qt::AltModifier)) {
      route = alternate ? WheelRoute::none : WheelRoute::localScrollback;
    } else if (_allowMouseReporting && _terminal->mouse().mouseMode != MouseMode::off) {
      route = WheelRoute::mouse;
    } else if (alternate) {
      route = _terminal->modes().alternateScrollMode ? WheelRoute::cursorKeys : WheelRoute::none;
    } else {
      route = WheelRoute::localScrollback;
    }
  });
  if (route == WheelRoute::none) {
    _scrollAccumulator.reset();
    return;
  }
  const double delta = d * _scrollSensitivity;
  // VANTREL_MOUSE_LOG=1: one line per wheel event, for diagnosing devices.
  static const bool logging = [] {
    // Evaluated once, at the first event that gets this far; a later change of the variable has no
    // effect.
    const char* value = std::getenv("VANTREL_MOUSE_LOG");
    return value && std::string_view(value) == "1";
  }();
  const auto log = [&](std::int64_t lines, const std::string& detail) {
    if (!logging) return;
    char line[256];
    std::snprintf(line, sizeof line,
                  "Vantrel mouse scroll: deltaY=%g scrollingDeltaY=%g precise=%s inverted=%s "
                  "accumulated=%g lines=%lld route=%s",
                  static_cast<double>(precise ? event->pixelDelta().y() : event->angleDelta().y()),
                  d, precise ? "true" : "false", event->inverted() ? "true" : "false",
                  precise ? _scrollAccumulator.remainder : 0.0, static_cast<long long>(lines),
                  detail.c_str());
    pellmoor::log::write("vantrel", "mouse", pellmoor::log::Level::debug, line);
  };
  std::int64_t lines = 0;
  if (precise) {
    // A small movement may give no whole line yet. The event then ends without resetting the
    // accumulator, so small steps can add up.
    lines = _scrollAccumulator.take(route, delta, _cellDimension->height);
    if (lines == 0) {
      log(0, route == WheelRoute::mouse        ? "mouse"
             : route == WheelRoute::cursorKeys ? "cursorKeys"
                                               : "localScrollback");
      return;
    }
  } else {
    _scrollAccumulator.reset();
    // A notch moves the scrollback by the desktop's wheel-scroll lines; programs get one
    // report or key per notch.
    const double perNotch =
        route == WheelRoute::localScrollback ? std::max(QApplication::wheelScrollLines(), 1) : 1;
    // One notch at sensitivity 1 and 3 wheel lines is 3. A quarter notch sent to a program is
    // 0.25, rounds to 0 and is raised to 1 by the next line, so a small turn still has an effect.
    lines = static_cast<std::int64_t>(std::round(delta * perNotch));
    if (lines == 0) lines = d > 0 ? 1 : -1;
  }
  const bool up = lines > 0;
  const std::int64_t count = std::abs(lines);
  switch (route) {
  case WheelRoute::mouse:
    log(lines, std::string("mouse button=") + (up ? "4" : "5"));
    break;
  case WheelRoute::cursorKeys:
    log(lines, std::string("alternate key=") + (up ? "up" : "down"));
    break;
  default:
    log(lines, std::string("scrollback direction=") + (up ? "up" : "down"));
    break;
  }
  switch (route) {
  case WheelRoute::mouse:
    _terminal->terminalLock().with([&] {
      const PointerHit hit = calculateMouseHitLocked(event->position());
      const MouseMode mode = _terminal->mouse().mouseMode;
      // Wheel up is 64 and down 65, with the same modifier bits as in sendMouseEvent: Shift and
      // Ctrl with wheel down give 65 | 4 | 16 = 85.
      std::int64_t b = up ? 64 : 65;
      if (sendsModifiers(mode)) {
        const PointerModifiers m = modifiersOf(modifiers);
        if (m.shift) b |= 4;
        if (m.meta) b |= 8;
        if (m.control) b |= 16;
      }
      // A precise event asks for up to 6 reports, a notch event for one, however many lines it
      // came to. The budget gets the present time, and its answer sets how many go out.
      const std::int64_t n =
          _wheelReportBudget.take(precise ? std::min<std::int64_t>(count, 6) : 1, _clock());
      for (std::int64_t i = 0; i < n; ++i) reportMouseLocked(b, hit);
    });
    break;
  case WheelRoute::cursorKeys: {
    const std::int64_t n = _wheelReportBudget.take(std::min<std::int64_t>(count, 6), _clock());
    for (std::int64_t i = 0; i < n; ++i) {
      bool application = false;
      // Read again for each key, with the lock let go before send, so a program that switches
      // cursor mode between two keys gets the form it now expects.
      _terminal->terminalLock().with([&] { application = _terminal->modes().applicationCursor; });
      send(std::string_view(application ? (up ? "\x1bOA" : "\x1bOB") : (up ? "\x1b[A" : "\x1b[B")));
    }
    break;
  }
  case WheelRoute::localScrollback: {
    std::int64_t target = 0;
    _terminal->terminalLock().with([&] {
      Buffer& buffer = _terminal->buffer();
      // With 200 lines and 24 rows the bottom is 176: 3 down from 175 gives min(176, 178) = 176. 3
      // up from 2 gives -1, which the max below turns into 0.
      target = up ? buffer.yDisp() - count
                  : std::min(buffer.lines().count() - _terminal->rows(), buffer.yDisp() + count);
    });
    // scrollTo shows the overlay scroller when the viewport moved; a wheel at either end
    // flashes nothing.
    scrollTo(std::max<std::int64_t>(target, 0), true);
    break;
  }
  case WheelRoute::none:
    break;
  }
}

} // namespace vantrel
