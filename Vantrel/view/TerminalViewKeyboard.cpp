// The view's keyboard side: the key encoder's host, key presses and releases, focus and its
// reports to the program, and input-method composition with its marked-text overlay.
#include "Vantrel/text/TerminalBidi.hpp"
#include "Vantrel/view/CaretWidget.hpp"
#include "Vantrel/view/KeyboardInput.hpp"
#include "Vantrel/view/MarkedTextOverlay.hpp"
#include "Vantrel/view/TerminalView.hpp"
#include "Vantrel/view/ViewColors.hpp"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <algorithm>

namespace vantrel {

using namespace view;

// Each callback holds the view through a QPointer, so a call made after the view is gone does
// nothing or returns a default. The last step locks _terminal without a test, so a terminal must
// be in place before this runs.
void TerminalView::setupKeyboard() {
  QPointer<TerminalView> self(this);
  view::KeyboardInput::Host host;
  host.readState = [self] {
    view::KeyboardState state;
    if (!self || !self->_terminal) return state;
    // The flags and the three modes are read in one locked section, so the encoder gets values
    // from the same moment.
    self->_terminal->terminalLock().with([&] {
      const ViewTerminal& t = *self->_terminal;
      state.flags = t.keyboardEnhancementFlags();
      state.applicationCursor = t.modes().applicationCursor;
      state.applicationKeypad = t.modes().applicationKeypad;
      state.backarrowKeyMode = t.modes().backarrowKeyMode;
    });
    return state;
  };
  host.send = [self](std::span<const std::uint8_t> bytes) {
    if (self) self->send(bytes);
  };
  host.pageUp = [self] {
    if (self) self->pageUp();
  };
  host.pageDown = [self] {
    if (self) self->pageDown();
  };
  // Handles a scrolling key locally and returns whether it did; on the alternate buffer it returns
  // false. With the view at row 100, 24 rows and a bottom of 110, page up goes to 76 and page down
  // to min(124, 110) = 110. Keys other than the page keys and Home go to the bottom.
  host.scrollKey = [self](KittyFunctionalKey key) {
    if (!self) return false;
    ViewTerminal& t = *self->_terminal;
    std::optional<std::int64_t> target =
        t.terminalLock().with([&]() -> std::optional<std::int64_t> {
          if (t.isCurrentBufferAlternate()) return std::nullopt;
          const std::int64_t bottom = std::max<std::int64_t>(self->maxScrollLocked(), 0);
          const std::int64_t at = t.buffer().yDisp();
          switch (key) {
          case KittyFunctionalKey::pageUp:
            return std::max<std::int64_t>(at - t.rows(), 0);
          case KittyFunctionalKey::pageDown:
            return std::min(at + t.rows(), bottom);
          case KittyFunctionalKey::home:
            return 0;
          default:
            return bottom;
          }
        });
    if (!target) return false;
    self->scrollTo(*target, true);
    return true;
  };
  // The view is the timer's context object, so Qt drops a pending step when the view is destroyed.
  host.after = [self](int ms, std::function<void()> step) {
    if (self) QTimer::singleShot(ms, self.data(), std::move(step));
  };
  host.swapsHorizontalArrows = [self] { return self && self->cursorRowSwapsArrows(); };
  _keyboard = std::make_unique<view::KeyboardInput>(std::move(host));
  // Until the view has focus the program is told so when it asks for focus reports.
  _terminal->terminalLock().with([&] { _terminal->setTerminalFocus(false); });
}

// Tells whether the cursor's row runs right to left. With the swap mode off, or the cursor row
// outside the buffer, the answer is false. An explicit row gives its own fallback direction; an
// implicit one takes the base direction of its paragraph, from a ready result or from a job
// resolved here.
bool TerminalView::cursorRowSwapsArrows() {
  std::optional<TerminalBidi::ParagraphJob> job;
  bool rightToLeft = false;
  _terminal->terminalLock().with([&] {
    if (!_terminal->modes().bidiArrowKeySwap) return;
    Buffer& buffer = _terminal->buffer();
    const std::int64_t row = buffer.yBase() + buffer.y();
    if (row < 0 || row >= buffer.lines().count()) return;
    const BidiPresentationState state = buffer.lines()[row].bidiState();
    if (state.supportMode == BidiSupportMode::explicitMode) {
      rightToLeft = state.fallbackDirection == BidiDirection::rightToLeft;
      return;
    }
    TerminalBidi::ParagraphOutcome outcome = TerminalBidi::implicitParagraph(
        row, buffer, _terminal->cols(), _terminal->options().maximumBidiParagraphRows);
    if (auto* ready = std::get_if<TerminalBidi::ParagraphResultPtr>(&outcome)) {
      rightToLeft = *ready && (*ready)->baseDirection == BidiDirection::rightToLeft;
    } else {
      job = std::move(std::get<TerminalBidi::ParagraphJob>(outcome));
    }
  });
  // Ordering a paragraph waits until the lock is released.
  if (job) {
    const TerminalBidi::ParagraphResultPtr result = TerminalBidi::resolveParagraph(*job);
    rightToLeft = result && result->baseDirection == BidiDirection::rightToLeft;
  }
  return rightToLeft;
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
  event->accept();
  // Ctrl changes the link state before the key is encoded; auto-repeats are skipped because they
  // belong to the same press.
  if (event->key() == Qt::Key_Control && !event->isAutoRepeat()) commandKeyChanged(true);
  // A typed key ends the selection; a modifier on its own does not.
  switch (event->key()) {
  case Qt::Key_Shift:
  case Qt::Key_Control:
  case Qt::Key_Alt:
  case Qt::Key_AltGr:
  case Qt::Key_Meta:
  case Qt::Key_Super_L:
  case Qt::Key_Super_R:
  case Qt::Key_Hyper_L:
  case Qt::Key_Hyper_R:
  case Qt::Key_CapsLock:
  case Qt::Key_NumLock:
  case Qt::Key_ScrollLock:
    break;
  default:
    if (selectionActive()) selectNone();
  }
  _keyboard->keyPress(*event);
}

void TerminalView::keyReleaseEvent(QKeyEvent* event) {
  event->accept();
  // Some platforms deliver a release and a press for an auto-repeat; without the test a held Ctrl
  // would switch the link preview off and on.
  if (event->key() == Qt::Key_Control && !event->isAutoRepeat()) commandKeyChanged(false);
  _keyboard->keyRelease(*event);
}

// Both conditions count: a view that holds the focus inside an inactive window is treated as
// unfocused.
bool TerminalView::terminalHasFocus() const {
  const QWidget* top = window();
  return hasFocus() && top && top->isActiveWindow();
}

void TerminalView::updateFocusState() {
  if (_uiShutdownState != UiShutdownState::active) return;
  const bool focused = terminalHasFocus();
  if (!focused) _keyboard->focusLost();
  if (_caret) _caret->setFocused(focused);
  reportFocusToTerminal();
}

// Takes the lock for a bounded time and, failing that, calls itself again later. The focus is read
// after the lock is won, so a retry reports the state of that moment: focus lost and regained in
// between sends nothing.
void TerminalView::reportFocusToTerminal() {
  if (!_terminal || _uiShutdownState != UiShutdownState::active) return;
  TerminalLock& lock = _terminal->terminalLock();
  // A terminal busy with one long sequence hears of the change a little later; the window does
  // not wait for it.
  if (!lock.tryLockFor(TerminalRenderOwner::frameLockPatience)) {
    QTimer::singleShot(focusReportRetry, this, [this] { reportFocusToTerminal(); });
    return;
  }
  const bool focused = terminalHasFocus();
  // Report a change once: a second loss of focus says nothing new.
  if (_terminal->reportedFocus() != focused) _terminal->setTerminalFocus(focused);
  // The lock was taken by tryLockFor and not by with, so it has to be released by hand; a return
  // added between the two would leave it held.
  lock.unlock();
}

void TerminalView::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  updateFocusState();
}

void TerminalView::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  updateFocusState();
}

// One event can carry both a commit and a new preedit. The commit is handled first: the old marked
// text goes, the finished text is inserted, then the preedit starts the next composition and the
// last line shows it.
void TerminalView::inputMethodEvent(QInputMethodEvent* event) {
  event->accept();
  const QString commit = event->commitString();
  const QString preedit = event->preeditString();
  if (!commit.isEmpty()) {
    _markedText.clear();
    updateMarkedTextOverlay();
    _keyboard->insertText(commit.toStdString());
  }
  if (!preedit.isEmpty()) {
    _markedText = preedit;
    _keyboard->setComposing(true);
  } else if (commit.isEmpty()) {
    // Cancelled or emptied: the composition ends and nothing is sent.
    _markedText.clear();
    _keyboard->setComposing(false);
  }
  updateMarkedTextOverlay();
}

// A hidden overlay is kept for reuse, so its existence does not mean that text is being composed;
// callers get null unless it is visible.
QWidget* TerminalView::markedTextOverlay() const {
  return _markedOverlay && _markedOverlay->isVisible() ? _markedOverlay.data() : nullptr;
}

void TerminalView::updateMarkedTextOverlay() {
  if (_markedText.isEmpty()) {
    if (_markedOverlay) _markedOverlay->hide();
    return;
  }
  if (!_markedOverlay) _markedOverlay = new view::MarkedTextOverlay(this);
  // The caret cell's colours; inverse video exchanges them.
  QColor foreground = effectiveForeground();
  QColor background = effectiveBackground();
  _terminal->terminalLock().with([&] {
    Buffer& buffer = _terminal->buffer();
    // A cursor outside the grid, such as x equal to cols, has no cell to read; the default colours
    // stay.
    if (buffer.x() >= buffer.cols() || buffer.y() >= buffer.rows()) return;
    // getChar is given a row counted from the top of the view: y 5 with yBase 100 and yDisp 90 is
    // row 15.
    const CharData cell =
        buffer.getChar({buffer.x(), buffer.y() + buffer.yBase() - buffer.yDisp()});
    auto resolve = [&](const Attribute::Color& color, const QColor& fallback,
                       const QColor& inverted) {
      switch (color.kind) {
      case Attribute::Color::Kind::ansi256:
        return color.code < _terminal->ansiColors().size()
                   ? fromTerminalColor(_terminal->ansiColors()[color.code])
                   : fallback;
      case Attribute::Color::Kind::trueColor:
        return QColor(color.red, color.green, color.blue);
      case Attribute::Color::Kind::defaultInvertedColor:
        return inverted;
      default:
        return fallback;
      }
    };
    const Attribute& attribute = cell.attribute;
    if (attribute.style.rawValue & CharacterStyle::inverse) {
      foreground = resolve(attribute.bg, effectiveBackground(), effectiveForeground());
      background = resolve(attribute.fg, effectiveForeground(), effectiveBackground());
    } else {
      // Without inverse just the background comes from the cell; the text keeps the default
      // foreground.
      background = resolve(attribute.bg, effectiveBackground(), effectiveForeground());
    }
  });
  const QRectF caret = _caret ? QRectF(_caret->geometry())
                              : QRectF(0, 0, _cellDimension->width, _cellDimension->height);
  _markedOverlay->show(_markedText, _fontSet.normal, foreground, background, caret,
                       _cellDimension->width, width());
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
  case Qt::ImEnabled:
    return true;
  case Qt::ImCursorRectangle:
    // The candidate window follows the caret cell.
    return _caret ? QRectF(_caret->geometry()) : QRectF();
  case Qt::ImFont:
    return _fontSet.normal;
  // The view offers the input method no surrounding text, so position and anchor are 0 in an empty
  // string.
  case Qt::ImCursorPosition:
  case Qt::ImAnchorPosition:
    return 0;
  case Qt::ImSurroundingText:
  case Qt::ImCurrentSelection:
    return QString();
  case Qt::ImHints:
    return static_cast<int>(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  default:
    return QWidget::inputMethodQuery(query);
  }
}

} // namespace vantrel
