// Scrolling while a selection is dragged past the top or bottom of the view: the further past
// the edge, the faster, and the selection follows the pointer as the lines move under it.
#include "Vantrel/view/TerminalView.hpp"

#include <QTimer>

namespace vantrel {

using namespace view;

void TerminalView::updateSelectionAutoScroll(QPointF point) {
  _lastSelectionDragPoint = point;
  _autoScrollDelta = 0;
  bool active = false;
  std::int64_t screenRow = 0;
  std::int64_t rows = 0;
  _terminal->terminalLock().with([&] {
    active = _selection->active();
    screenRow = calculateMouseHitLocked(point).row - _terminal->buffer().yDisp();
    rows = _terminal->rows();
  });
  // The top row itself already scrolls up; downwards only past the last row.
  if (active && screenRow <= 0) {
    _autoScrollDelta = -selectionAutoScrollSpeed(-screenRow, rows);
  } else if (active && screenRow >= rows) {
    _autoScrollDelta = selectionAutoScrollSpeed(screenRow - rows, rows);
  } else {
    return stopSelectionAutoScroll();
  }
  if (_autoScrollTimer) return;
  _autoScrollTimer = new QTimer(this);
  _autoScrollTimer->setInterval(50);
  connect(_autoScrollTimer, &QTimer::timeout, this, [this] { selectionAutoScrollTick(); });
  _autoScrollTimer->start();
}

void TerminalView::stopSelectionAutoScroll() {
  if (_autoScrollTimer) {
    _autoScrollTimer->stop();
    _autoScrollTimer->deleteLater();
    _autoScrollTimer = nullptr;
  }
  _autoScrollDelta = 0;
}

void TerminalView::selectionAutoScrollTick() {
  const std::int64_t delta = _autoScrollDelta;
  if (delta == 0 || !_terminal) return;
  std::int64_t target = 0;
  _terminal->terminalLock().with([&] {
    Buffer& buffer = _terminal->buffer();
    target = delta < 0
                 ? buffer.yDisp() + delta
                 : std::min(buffer.lines().count() - _terminal->rows(), buffer.yDisp() + delta);
  });
  scrollTo(std::max<std::int64_t>(target, 0), true);
  _terminal->terminalLock().with([&] {
    if (!_selection->active() || !_lastSelectionDragPoint) return;
    const PointerHit hit = calculateMouseHitLocked(*_lastSelectionDragPoint);
    _selection->dragExtend(Position{hit.col, hit.row});
  });
  signalDirty();
}

} // namespace vantrel
