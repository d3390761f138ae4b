/*
 * Copies a terminal's line ring into plain strings and paints them as two columns of text, one by
 * storage slot and one in logical order. The copy is made inside the terminal lock and kept in
 * _latestSnapshot, so painting works from strings alone and does not hold the lock while drawing.
 * refresh replaces the copy and schedules a repaint; paintEvent takes one itself only when there
 * is none yet. The end of the file holds the two TerminalView methods that link a view to its
 * debug widget.
 */
#include "Vantrel/view/TerminalDebugView.hpp"

#include "Vantrel/view/TerminalView.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <algorithm>
#include <cstdio>

namespace vantrel::view {

namespace {

// Reads at most cols cells, so cells a line holds beyond the terminal's width are left out. An
// unset cell, or one whose grapheme text is empty, becomes one space rather than nothing, so the
// text after it keeps its place: "a", an unset cell and "b" give "a b". A null line gives
// "<empty>", which tells a missing line from a blank one.
std::string lineText(const BufferLine* line, std::int64_t cols) {
  if (!line) return "<empty>";
  std::string text;
  const std::int64_t n = std::min(line->count(), cols);
  for (std::int64_t col = 0; col < n; ++col) {
    const CharData cell = (*line)[col];
    const bool blank = cell.code == 0 || (cell.graphemeScalarValues && cell.getText().empty());
    text += blank ? std::string(" ") : cell.getCharacter();
  }
  return text;
}

} // namespace

TerminalDebugView::TerminalDebugView(TerminalView& terminalView, QWidget* parent)
    : QWidget(parent), _terminalView(&terminalView), _font(chooseFont()) {
  _dbg = new QLabel(QStringLiteral("WAITING"), this);
  _dbg->setFont(_font);
  placeStatus();
  terminalView.setDebugView(this);
  const QFontMetricsF metrics(_font);
  _height = metrics.ascent() + metrics.descent();
}

QFont TerminalDebugView::chooseFont() {
  for (const char* family : {"Lucida Sans Typewriter", "Courier"}) {
    if (QFontDatabase::hasFamily(QString::fromLatin1(family))) {
      QFont font(QString::fromLatin1(family));
      font.setPointSizeF(8);
      return font;
    }
  }
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(8);
  return font;
}

TerminalDebugView::DebugSnapshot TerminalDebugView::copyDebugSnapshot(Terminal& terminal) {
  Buffer& buffer = terminal.buffer();
  auto& ring = buffer.lines();
  const std::int64_t capacity = ring.capacity();
  const std::int64_t start = ring.startIndex();
  const std::int64_t cols = terminal.cols();
  // The storage in slot order, before a blank line is made for a missing logical one.
  // Lines stay alive while the lock is held, so the copy keeps plain pointers.
  std::vector<const BufferLine*> storage(static_cast<std::size_t>(capacity));
  // Turns a slot back into its logical index. Adding capacity after the subtraction keeps the left
  // side of the remainder from going negative: with capacity 5 and start 7, slot 0 gives (0 - 2 +
  // 5) % 5 = 3, and below (3 + 7) % 5 leads back to slot 0. With capacity 0 the loop body does not
  // run, so there is no division by zero.
  for (std::int64_t slot = 0; slot < capacity; ++slot)
    storage[static_cast<std::size_t>(slot)] =
        ring.peek((slot - start % capacity + capacity) % capacity);
  DebugSnapshot snapshot;
  const std::int64_t count = ring.count();
  for (std::int64_t i = 0; i < count; ++i) {
    DebugRow row;
    row.logicalIndex = i;
    row.cyclicIndex = capacity > 0 ? (i + start) % capacity : 0;
    row.isDisplayRow = i == buffer.yDisp();
    row.isBaseRow = i == buffer.yBase();
    // Here i is used as a slot number, so the two texts of a row belong to the same line only when
    // the ring starts at slot 0.
    row.physicalText =
        lineText(i < capacity ? storage[static_cast<std::size_t>(i)] : nullptr, cols);
    row.logicalText = lineText(ring.lineAt(i).get(), cols);
    snapshot.rows.push_back(std::move(row));
  }
  snapshot.status = "x: " + std::to_string(buffer.x()) + " y: " + std::to_string(buffer.y()) +
                    " yDisp: " + std::to_string(buffer.yDisp()) + " " +
                    "yBase: " + std::to_string(buffer.yBase()) +
                    " clc: " + std::to_string(storage.size()) + " " +
                    "startIndex: " + std::to_string(start);
  return snapshot;
}

QString TerminalDebugView::rowPrefix(const DebugRow& row, bool withSlot) {
  // Large enough for the longest case: two 64-bit numbers of 20 characters, three punctuation
  // marks and the terminator make 44. The width of 3 is a minimum, so an index of 1000 or more
  // makes the prefix wider.
  char numbers[48];
  if (withSlot)
    std::snprintf(numbers, sizeof numbers, "[%03lld:%03lld]",
                  static_cast<long long>(row.logicalIndex),
                  static_cast<long long>(row.cyclicIndex));
  else
    std::snprintf(numbers, sizeof numbers, "[%03lld]", static_cast<long long>(row.logicalIndex));
  return QString::fromLatin1(numbers) + QChar(row.isDisplayRow ? u'D' : u' ') +
         QChar(row.isBaseRow ? u'B' : u' ');
}

void TerminalDebugView::refresh() {
  // The pointer turns null when the terminal view is destroyed; the last snapshot then stays on
  // show.
  if (!_terminalView) return;
  const std::shared_ptr<ViewTerminal>& terminal = _terminalView->terminal();
  _latestSnapshot = terminal->terminalLock().with([&] { return copyDebugSnapshot(*terminal); });
  update();
  _dbg->setText(QString::fromStdString(_latestSnapshot->status));
}

void TerminalDebugView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  if (!_latestSnapshot && _terminalView) {
    const std::shared_ptr<ViewTerminal>& terminal = _terminalView->terminal();
    _latestSnapshot = terminal->terminalLock().with([&] { return copyDebugSnapshot(*terminal); });
  }
  if (!_latestSnapshot) return;
  painter.setFont(_font);
  painter.setPen(Qt::black);
  painter.setBackground(Qt::white);
  painter.setBackgroundMode(Qt::OpaqueMode);
  const QFontMetricsF metrics(_font);
  for (const DebugRow& row : _latestSnapshot->rows) {
    // The first row's baseline lies two line heights down, which leaves one line free above it.
    // Rows come in logical order, so the first one whose top is past the bottom edge ends the
    // loop.
    const double baseline = static_cast<double>(row.logicalIndex + 2) * _height;
    if (baseline - _height > height()) break;
    const QString physical = rowPrefix(row, true) + QString::fromStdString(row.physicalText);
    const QString logical = rowPrefix(row, false) + QString::fromStdString(row.logicalText);
    painter.drawText(QPointF(0, baseline), physical);
    // The logical column starts where this row's physical text ends, so its left edge varies from
    // row to row.
    painter.drawText(QPointF(metrics.horizontalAdvance(physical), baseline), logical);
  }
}

void TerminalDebugView::resizeEvent(QResizeEvent*) {
  placeStatus();
}

void TerminalDebugView::placeStatus() {
  // 8 px above the bottom edge, below the rows that fill the view from the top.
  _dbg->setGeometry(0, height() - 8 - 14, width(), 14);
}

} // namespace vantrel::view

namespace vantrel {

view::TerminalDebugView* TerminalView::debugView() const {
  return _debug.data();
}

void TerminalView::setDebugView(view::TerminalDebugView* debug) {
  _debug = debug;
}

} // namespace vantrel
