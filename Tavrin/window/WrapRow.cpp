// WrapRow: one line when the buttons fit beside the texts' least width, two otherwise.
#include "Tavrin/window/WrapRow.hpp"

#include <algorithm>

namespace tavrin::window {

// Arranges two child layouts, lead and trail, on one line or on two, and stacks the trail's
// buttons when even a line of their own is too narrow. heightForWidth and setGeometry both go
// through layOut, the first only measuring, so the height asked for and the placement follow the
// same decisions. fitsOneLine makes the first of these decisions from the outer width. Both
// layouts must be non-null and without a parent when handed over; the row then owns them until
// takeAt gives one away.
WrapRow::WrapRow(QLayout* lead, QLayout* trail, QWidget* parent) : QLayout(parent) {
  addChildLayout(lead);
  addChildLayout(trail);
  _lead = lead;
  _trail = trail;
}

// An item removed with takeAt has left a null pointer here, and deleting null does nothing.
WrapRow::~WrapRow() {
  delete _lead;
  delete _trail;
}

// Qt hands over ownership with the call, so the item is deleted rather than leaked; the caller
// must not use it afterwards.
void WrapRow::addItem(QLayoutItem* item) {
  // Only the two given layouts belong here.
  delete item;
}

int WrapRow::count() const {
  return (_lead ? 1 : 0) + (_trail ? 1 : 0);
}

// Indices stay contiguous: once the lead has been taken, index 0 is the trail. Null past the end
// is what stops Qt's loops over the items.
QLayoutItem* WrapRow::itemAt(int index) const {
  QLayoutItem* items[] = {_lead, _trail};
  int seen = 0;
  for (QLayoutItem* item : items)
    if (item && seen++ == index) return item;
  return nullptr;
}

// The caller owns the returned item. An index out of range gives null and changes nothing.
QLayoutItem* WrapRow::takeAt(int index) {
  QLayoutItem* taken = itemAt(index);
  if (taken == _lead) _lead = nullptr;
  if (taken == _trail) _trail = nullptr;
  if (taken) invalidate();
  return taken;
}

QSize WrapRow::sizeHint() const {
  const QMargins m = contentsMargins();
  const QSize lead = _lead ? _lead->sizeHint() : QSize();
  const QSize trail = _trail ? _trail->sizeHint() : QSize();
  const int gap = trail.isEmpty() ? 0 : spacing();
  return {m.left() + lead.width() + gap + trail.width() + m.right(),
          m.top() + std::max(lead.height(), trail.height()) + m.bottom()};
}

// The height covers one line only; the extra height of a wrapped row is reported through
// heightForWidth.
QSize WrapRow::minimumSize() const {
  // Narrow enough for the lead's least width or the widest button, whichever is more: buttons
  // that do not fit on one line go one under another.
  const QMargins m = contentsMargins();
  const QSize lead = _lead ? _lead->minimumSize() : QSize();
  const QSize trail = _trail ? _trail->sizeHint() : QSize();
  return {m.left() + std::max(lead.width(), widestTrailItem()) + m.right(),
          m.top() + std::max(lead.height(), trail.height()) + m.bottom()};
}

// Hidden buttons and spacers count as empty and are passed over.
int WrapRow::widestTrailItem() const {
  int widest = 0;
  const QLayout* buttons = _trail ? _trail->layout() : nullptr;
  for (int i = 0; buttons && i < buttons->count(); ++i)
    if (QLayoutItem* item = buttons->itemAt(i); item && !item->isEmpty())
      widest = std::max(widest, item->sizeHint().width());
  return widest;
}

// With margins of 10, a lead of at least 200, a spacing of 8 and a trail of 150, the row needs 10
// + 200 + 8 + 150 + 10 = 378: it stays on one line at 378 and wraps at 377.
bool WrapRow::fitsOneLine(int width) const {
  const QMargins m = contentsMargins();
  const int trail = _trail ? _trail->sizeHint().width() : 0;
  if (trail == 0) return true;
  const int lead = _lead ? _lead->minimumSize().width() : 0;
  return m.left() + lead + spacing() + trail + m.right() <= width;
}

int WrapRow::heightForWidth(int width) const {
  return layOut(QRect(0, 0, width, 0), false);
}

void WrapRow::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  layOut(rect, true);
}

// Returns the outer height, margins included, and moves items only when apply is set. The result
// doesn't depend on the height of rect, so heightForWidth can pass 0.
int WrapRow::layOut(const QRect& rect, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect inner = rect.marginsRemoved(m);
  const QSize trail = _trail ? _trail->sizeHint() : QSize();
  auto leadHeight = [&](int width) {
    if (!_lead) return 0;
    return _lead->hasHeightForWidth() ? _lead->heightForWidth(width) : _lead->sizeHint().height();
  };
  if (fitsOneLine(rect.width())) {
    const int leadWidth = inner.width() - (trail.isEmpty() ? 0 : trail.width() + spacing());
    const int height = std::max(leadHeight(leadWidth), trail.height());
    if (apply) {
      // If the row is given more height than it needs, the lead fills it and the trail is centred:
      // 30 high in 60, it starts 15 down.
      const int tall = std::max(height, inner.height());
      if (_lead) _lead->setGeometry(QRect(inner.left(), inner.top(), leadWidth, tall));
      if (_trail)
        _trail->setGeometry(QRect(inner.right() + 1 - trail.width(),
                                  inner.top() + (tall - trail.height()) / 2, trail.width(),
                                  trail.height()));
    }
    return m.top() + height + m.bottom();
  }
  const int lead = leadHeight(inner.width());
  if (apply && _lead) _lead->setGeometry(QRect(inner.left(), inner.top(), inner.width(), lead));
  const QLayout* buttons = _trail ? _trail->layout() : nullptr;
  // QRect::right() is the last pixel inside, hence the + 1: from left 10 and width 300 it is 309,
  // so a trail of 100 starts at 210 and ends flush.
  if (trail.width() <= inner.width() || !buttons) {
    if (apply && _trail)
      _trail->setGeometry(QRect(inner.right() + 1 - trail.width(), inner.top() + lead + spacing(),
                                trail.width(), trail.height()));
    return m.top() + lead + spacing() + trail.height() + m.bottom();
  }
  // Even alone the buttons are too wide: one under another, each at the trailing edge.
  int top = inner.top() + lead;
  for (int i = 0; i < buttons->count(); ++i) {
    QLayoutItem* item = buttons->itemAt(i);
    if (!item || item->isEmpty()) continue;
    const QSize size = item->sizeHint();
    // A button wider than the row is cut to the row's width instead of sticking out at the left.
    const int width = std::min(size.width(), inner.width());
    top += spacing();
    if (apply) item->setGeometry(QRect(inner.right() + 1 - width, top, width, size.height()));
    top += size.height();
  }
  // A lead of 40 and two buttons of 30 with a spacing of 8 give 40 + 8 + 30 + 8 + 30 = 116, plus
  // the margins.
  return top - inner.top() + m.top() + m.bottom();
}

} // namespace tavrin::window
