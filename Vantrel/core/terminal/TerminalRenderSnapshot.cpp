// Building render snapshots: whole-screen invalidation on a metadata change, cursor damage,
// and a per-row cell cache so rows whose line is unchanged are not decoded again.
#include "Vantrel/core/terminal/TerminalRenderSnapshot.hpp"

#include "Vantrel/core/terminal/TerminalCore.hpp"

#include <algorithm>

namespace vantrel {

namespace {

bool blinks(CursorStyle style) {
  return style == CursorStyle::blinkBlock || style == CursorStyle::blinkUnderline ||
         style == CursorStyle::blinkBar;
}

// The result has cols entries whatever the line holds: cells past the line's own count, or all of
// them when line is null, stay default (narrow, width 1, no text). With cols 80 and a line of 60
// cells, entries 60 to 79 are blanks.
std::vector<RenderSnapshotCell> decodeCells(const CellArena& arena, BufferLine* line,
                                            std::int64_t cols) {
  std::vector<RenderSnapshotCell> cells(static_cast<std::size_t>(cols));
  if (!line) return cells;
  const std::int64_t count = std::min(cols, line->count());
  for (std::int64_t k = 0; k < count; ++k) {
    const PackedCell packed = line->packedCell(k);
    RenderSnapshotCell& cell = cells[static_cast<std::size_t>(k)];
    const std::uint8_t widthCode = packed.widthCode();
    // Both tables are indexed by the width code without a bounds check, so the code has to stay
    // within 0 to 3. Code 1 gives width 2 and wide; codes 2 and 3 are spacers of width 0.
    static constexpr std::uint8_t widths[4] = {1, 2, 0, 0};
    static constexpr RenderSnapshotWidthState states[4] = {
        RenderSnapshotWidthState::narrow, RenderSnapshotWidthState::wide,
        RenderSnapshotWidthState::spacerTail, RenderSnapshotWidthState::spacerHead};
    cell.width = widths[widthCode];
    cell.widthState = states[widthCode];
    const bool character =
        packed.kind() == PackedCell::Kind::scalar || packed.kind() == PackedCell::Kind::cluster;
    // Codes 2 and 3 are spacers and keep empty text. A cluster is turned into text only if the
    // arena has a grapheme for its payload; otherwise the cell stays empty but still gets its
    // attribute.
    if (widthCode < 2 && character && packed.payload() != 0) {
      if (packed.kind() == PackedCell::Kind::scalar || arena.grapheme(packed.payload()))
        cell.text = arena.text(packed);
    }
    cell.attribute = arena.cellAttribute(packed);
    cell.isProtected = packed.isProtected();
    if (packed.semanticCode() != 0)
      cell.semanticContent = SemanticContent::fromCode(packed.semanticCode());
    if (packed.atom() != 0) cell.payloadID = packed.atom();
  }
  return cells;
}

} // namespace

// The lock is held for the whole build, because the build reads the buffer and also rewrites the
// stored metadata, cursor and cell cache.
TerminalRenderSnapshot TerminalCore::makeRenderSnapshot(RenderSnapshotScope scope) {
  return _terminalLock.with([&] { return buildRenderSnapshot(scope); });
}

// Order matters: the metadata and cursor comparisons may widen the update range, so they come
// before getUpdateRange() is read. The caller must hold the terminal lock.
TerminalRenderSnapshot TerminalCore::buildRenderSnapshot(RenderSnapshotScope scope) {
  Buffer& buffer = *_buffer;
  CircularBufferLineList& ring = buffer.lines();
  const std::int64_t yDisp = buffer.yDisp();
  auto lineAt = [&](std::int64_t index) -> BufferLine* {
    if (index < 0 || index >= ring.count()) return nullptr;
    return ring.lineAt(index).get();
  };

  PortableRenderMetadata metadata;
  metadata.cols = _cols;
  metadata.rows = _rows;
  metadata.alternate = isCurrentBufferAlternate();
  metadata.yDisp = yDisp;
  metadata.linesTop = buffer.totalLinesTrimmed();
  metadata.foreground = _foregroundColor;
  metadata.background = _backgroundColor;
  metadata.cursorColor = _cursorColor;
  metadata.palette = _ansiColors;
  metadata.reverse = modes.reverseColors;
  // One mode per visible row, 0 where there is no line. As the modes are part of the comparison, a
  // changed render mode on a single row makes the whole screen dirty.
  metadata.modes.resize(static_cast<std::size_t>(_rows), 0);
  for (std::int64_t j = 0; j < _rows; ++j)
    if (BufferLine* line = lineAt(yDisp + j))
      metadata.modes[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(line->renderMode());
  if (!_portableRenderMetadata || !(*_portableRenderMetadata == metadata)) updateFullScreen();
  _portableRenderMetadata = metadata;

  // The cursor's row within the view, which may lie outside it when scrolled back. With yBase 100,
  // y 5 and 24 rows, yDisp 90 gives 15, while yDisp 70 gives 35: y is clamped to 23 and the cursor
  // is hidden.
  const std::int64_t viewRow = buffer.yBase() + buffer.y() - yDisp;
  RenderSnapshotCursor cursor;
  cursor.x = std::clamp<std::int64_t>(buffer.x(), 0, _cols);
  cursor.y = std::clamp<std::int64_t>(viewRow, 0, _rows - 1);
  cursor.hidden = modes.cursorHidden || viewRow < 0 || viewRow >= _rows;
  cursor.style = _options.cursorStyle;
  cursor.blink = blinks(cursor.style) || modes.cursorBlink;
  if (!_portableRenderCursor) {
    if (cursor.y < _rows) updateRange(cursor.y);
  } else if (!(*_portableRenderCursor == cursor)) {
    // Both the old and the new row are marked, so the cursor is erased where it was and drawn
    // where it is. The old row is checked because the screen may have fewer rows by now.
    if (_portableRenderCursor->y >= 0 && _portableRenderCursor->y < _rows)
      updateRange(_portableRenderCursor->y);
    updateRange(cursor.y);
  }
  _portableRenderCursor = cursor;

  TerminalRenderSnapshot snapshot;
  snapshot.cols = _cols;
  snapshot.rows = _rows;
  snapshot.isAlternateScreen = metadata.alternate;
  snapshot.foregroundColor = _foregroundColor;
  snapshot.backgroundColor = _backgroundColor;
  snapshot.cursorColor = _cursorColor;
  snapshot.palette = _ansiColors;
  snapshot.reverseVideo = modes.reverseColors;
  snapshot.synchronizedOutputActive = _synchronizedOutputActive;
  snapshot.cursor = cursor;

  // An empty range: if nothing below changes it, the row loop does not run and the snapshot stays
  // clean with no lines.
  std::int64_t start = 0;
  std::int64_t end = -1;
  if (scope == RenderSnapshotScope::full) {
    snapshot.dirtyKind = RenderSnapshotDirtyKind::full;
    snapshot.dirtyRange = RenderSnapshotRange{0, _rows - 1};
    end = _rows - 1;
  } else if (std::optional<RowRange> range = getUpdateRange();
             range && range->endY >= 0 && range->startY < _rows) {
    start = range->startY;
    end = std::min(range->endY, _rows - 1);
    // The range is clipped to the view. With 24 rows, -2 to 30 becomes 0 to 23 and counts as full,
    // while 3 to 30 becomes 3 to 23 and is partial.
    if (start <= 0) {
      start = 0;
      snapshot.dirtyKind =
          end == _rows - 1 ? RenderSnapshotDirtyKind::full : RenderSnapshotDirtyKind::partial;
    } else {
      snapshot.dirtyKind = RenderSnapshotDirtyKind::partial;
    }
    snapshot.dirtyRange = RenderSnapshotRange{start, end};
  }

  if (std::optional<RowRange> scrollRange = getScrollInvariantUpdateRange()) {
    std::int64_t scrollEnd = scrollRange->endY;
    // A range ending one past the last visible line is trimmed: with yDisp 100 and 24 rows, 100 to
    // 124 becomes 100 to 123.
    if (scrollRange->startY == yDisp && scrollEnd == yDisp + _rows) scrollEnd = yDisp + _rows - 1;
    snapshot.scrollDirtyRange = RenderSnapshotRange{scrollRange->startY, scrollEnd};
  }

  // The cache is indexed by screen row, so a new row count discards it and keeps j below within
  // bounds.
  if (static_cast<std::int64_t>(_portableRenderCells.size()) != _rows)
    _portableRenderCells.assign(static_cast<std::size_t>(_rows), PortableRenderCellCache{});

  for (std::int64_t j = start; j <= end; ++j) {
    BufferLine* line = lineAt(yDisp + j);
    PortableRenderCellCache& cache = _portableRenderCells[static_cast<std::size_t>(j)];
    // After scrolling, a screen row can show another line, hence the identity check; the
    // generation and the cell count catch changed content and a new width.
    const bool reusable = line && cache.identity == line->renderIdentity() &&
                          cache.generation == line->generation() &&
                          static_cast<std::int64_t>(cache.cells.size()) == _cols;
    if (!reusable) {
      cache.cells = decodeCells(*buffer.cellArena(), line, _cols);
      // An empty identity never equals a real one, so a row cached without a line is decoded once
      // a line appears.
      cache.identity = line ? std::optional<std::uint64_t>(line->renderIdentity()) : std::nullopt;
      cache.generation = line ? line->generation() : 0;
    }
    RenderSnapshotRow row;
    row.y = j;
    row.isWrapped = line && line->isWrapped();
    // For the bottom row this looks one line below the view.
    BufferLine* next = lineAt(yDisp + j + 1);
    row.wrapsToNext = next && next->isWrapped();
    row.renderMode = metadata.modes[static_cast<std::size_t>(j)];
    // Copied, since a later build may overwrite the cache.
    row.cells = cache.cells;
    snapshot.lines.push_back(std::move(row));
  }
  return snapshot;
}

} // namespace vantrel
