// Buffer resize and reflow: rows move between screen and scrollback around the cursor, and on a
// buffer with scrollback soft-wrapped lines are re-wrapped at the new width. Reflow works inside
// the existing line objects and only allocates the continuation lines a narrower width needs.
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/Diagnostics.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace vantrel {

namespace {

using LinePtr = BufferLinePtr;

constexpr PackedCell fillCell{}; // every cell resize creates or clears

// Width codes of PackedCell.
constexpr uint8_t wideLead = 1;

// Columns of a group line that belong to the text at the old width. The last line counts up
// to its last character; the others are full, except when a wide character that did not fit
// left the last column empty and started the next line.
int64_t wrappedLength(const std::vector<LinePtr>& group, size_t index, int64_t oldCols) {
  const BufferLine& line = *group[index];
  if (index + 1 == group.size()) return line.getTrimmedLength();
  const PackedCell last = line.packedCell(oldCols - 1);
  if (!line.hasContent(oldCols - 1) && last.widthCode() == 0 &&
      group[index + 1]->packedCell(0).widthCode() == wideLead) {
    return oldCols - 1;
  }
  return oldCols;
}

// The ring index an old index moves to when lines are removed at the given sorted ranges. An
// index inside a removed range lands on the line before it (whose text it joined).
struct RemovedRange {
  int64_t start;
  int64_t count;
};

int64_t indexAfterRemoval(int64_t index, const std::vector<RemovedRange>& removed) {
  int64_t shift = 0;
  for (const RemovedRange& range : removed) {
    if (index >= range.start + range.count) {
      shift += range.count;
    } else if (index >= range.start) {
      return range.start - 1 - shift;
    }
  }
  return index - shift;
}

// Continuation lines queued by a narrower reflow: inserted after old ring index `afterIndex`.
// `start` is their index in the final ring counting the lines queued by later groups.
struct InsertionSet {
  std::vector<LinePtr> lines;
  int64_t start = 0;
  int64_t afterIndex = 0;
};

} // namespace

BufferLinePtr Buffer::makeBlankLineOfWidth(int64_t cols, bool isWrapped,
                                           BidiPresentationState bidiState) {
  return BufferLine::make(cols, fillCell, isWrapped, bidiState, _lineContext);
}

void Buffer::resize(int64_t newCols, int64_t newRows) {
  const int64_t oldCols = _cols;
  const int64_t oldRows = _rows;
  _marginLeft = 0;
  _marginRight = newCols - 1;

  int64_t newMax = newRows;
  if (_hasScrollback) {
    const int64_t history = std::max<int64_t>(_scrollback.value_or(0), 0);
    newMax = history > maximumRingLength - newRows ? maximumRingLength
                                                   : std::min(newRows + history, maximumRingLength);
  }
  if (_lines.maxLength() < newMax) _lines.setMaxLength(newMax);

  if (_lines.count() > 0) {
    if (oldCols < newCols) _lines.resizeLines(newCols);

    int64_t pulled = 0;
    if (oldRows < newRows) {
      for (int64_t row = oldRows; row < newRows; ++row) {
        if (_lines.count() >= newRows + _yBase) continue;
        if (_yBase > 0 && _yBase + _y + pulled + 1 >= _lines.count()) {
          // The cursor is on the last line: show one more line of history above it.
          --_yBase;
          ++pulled;
          if (_yDisp > 0) --_yDisp;
        } else {
          _lines.push(makeBlankLineOfWidth(newCols, false, defaultBidiState));
        }
      }
    } else if (oldRows > newRows) {
      for (int64_t row = newRows; row < oldRows; ++row) {
        if (newRows + _yBase >= _lines.count()) continue;
        if (_yBase + _y + 1 < _lines.count()) {
          // Lines below the cursor go first, whatever they hold.
          _lines.pop();
        } else {
          ++_yBase;
          ++_yDisp;
        }
      }
    }

    if (newMax < _lines.maxLength()) {
      const int64_t excess = _lines.count() - newMax;
      if (excess > 0) {
        _lines.trimStart(excess);
        _yBase = std::max<int64_t>(_yBase - excess, 0);
        _yDisp = std::max<int64_t>(_yDisp - excess, 0);
        savedY = std::max<int64_t>(savedY - excess, 0);
      }
      _lines.setMaxLength(newMax);
    }

    _x = std::min(_x, newCols - 1);
    _y = std::min(_y, newRows - 1) + pulled;
    savedX = std::min(savedX, newCols - 1);
    _scrollTop = 0;
  } else if (newMax < _lines.maxLength()) {
    // A buffer whose screen was never filled (the alternate one before first use) still takes
    // the ring of its new size, or its first screenful would scroll into a history it lacks.
    _lines.setMaxLength(newMax);
  }
  _scrollBottom = newRows - 1;

  // The terminal's tab-stop set-up runs next and trims the extra entry.
  const auto stops = static_cast<int64_t>(_tabStops.size());
  if (stops > newCols) {
    _tabStops.resize(static_cast<size_t>(newCols + 1));
  } else if (stops < newCols) {
    _tabStops.resize(static_cast<size_t>(newCols), false);
  }

  const bool reflows = isReflowEnabled() && newCols != oldCols;
  if (reflows) {
    if (oldCols < newCols) {
      reflowWider(oldCols, newCols, newRows);
    } else {
      reflowNarrower(oldCols, newCols, newRows);
      _lines.resizeLines(newCols);
    }
  }
  if (_lines.count() > 0) keepScreenInsideRing(newCols, newRows);
  // Rows dropped above and the lines reflow removed took their images with them.
  int64_t withImages = 0;
  for (int64_t i = 0; i < _lines.count(); ++i) {
    const BufferLine* line = _lines.peek(i);
    if (line && line->hasImages()) ++withImages;
  }
  _linesWithImagesCount = withImages;

  for (int64_t i = 0; i < _lines.count(); ++i) {
    const int64_t cells = _lines[i].count();
    if (cells < newCols) {
      reportStorageAssertion("stop here newCols=" + std::to_string(newCols) +
                             " but the element has: " + std::to_string(cells));
      reportStorageAssertion("A resized line is shorter than the buffer width");
      std::abort();
    }
  }

  _rows = newRows;
  _cols = newCols;
}

void Buffer::keepScreenInsideRing(int64_t newCols, int64_t newRows) {
  // Re-wrapping more lines than a ring with no history to spare holds can leave the screen
  // hanging past the ring's end, and every later scroll would fail. Move the screen up with the
  // cursor and saved cursor staying on their lines, and pad a ring shorter than the screen.
  const int64_t excess = _yBase + newRows - _lines.count();
  if (excess <= 0) return;
  const int64_t shift = std::min(excess, _yBase);
  _yBase -= shift;
  _yDisp = std::min(_yDisp, _yBase);
  _y = std::min(_y + shift, newRows - 1);
  savedY = std::min(savedY + shift, newRows - 1);
  while (_lines.count() < _yBase + newRows && _lines.count() < _lines.maxLength())
    _lines.push(makeBlankLineOfWidth(newCols, false, defaultBidiState));
}

void Buffer::reflowWider(int64_t oldCols, int64_t newCols, int64_t newRows) {
  const int64_t count = _lines.count();
  const int64_t cursorRow = _yBase + _y;
  const int64_t savedRow = _yBase + savedY;
  std::vector<RemovedRange> removed;
  std::vector<LinePtr> group;
  std::vector<int64_t> lengths;

  int64_t n = 0;
  while (n < count - 1) {
    if (!_lines[n + 1].isWrapped()) {
      ++n;
      continue;
    }
    int64_t end = n + 1;
    while (end < count && _lines[end].isWrapped()) ++end;
    if (cursorRow >= n && cursorRow < end) {
      n = end;
      continue;
    }

    group.clear();
    for (int64_t i = n; i < end; ++i) group.push_back(_lines.lineAt(i));
    const auto size = static_cast<int64_t>(group.size());
    // Lengths are taken before any copy: the pull-up overwrites lines it has already read.
    lengths.clear();
    for (size_t i = 0; i < group.size(); ++i) lengths.push_back(wrappedLength(group, i, oldCols));

    int64_t dst = 0;
    int64_t dstCol = lengths[0];
    int64_t src = 1;
    int64_t srcCol = 0;
    while (src < size) {
      const int64_t srcLength = lengths[static_cast<size_t>(src)];
      const int64_t cells = std::min(newCols - dstCol, srcLength - srcCol);
      if (cells > 0) {
        group[static_cast<size_t>(dst)]->copyFrom(*group[static_cast<size_t>(src)], srcCol, dstCol,
                                                  cells);
      }
      dstCol += cells;
      srcCol += cells;
      if (dstCol == newCols) {
        ++dst;
        dstCol = 0;
        // A wide character may not end a line: it starts the next one instead.
        BufferLine& previous = *group[static_cast<size_t>(dst - 1)];
        if (dst < size && previous.packedCell(newCols - 1).widthCode() == wideLead) {
          group[static_cast<size_t>(dst)]->copyFrom(previous, newCols - 1, 0, 1);
          previous.fillRange(newCols - 1, newCols, fillCell);
          dstCol = 1;
        }
      }
      if (srcCol >= srcLength) {
        ++src;
        srcCol = 0;
      }
    }
    if (dst < size) group[static_cast<size_t>(dst)]->fillRange(dstCol, newCols, fillCell);

    int64_t emptyTail = 0;
    for (int64_t i = size - 1; i > 0; --i) {
      if (i > dst || group[static_cast<size_t>(i)]->getTrimmedLength() == 0) {
        ++emptyTail;
      } else {
        break;
      }
    }
    if (emptyTail > 0) removed.push_back(RemovedRange{n + size - emptyTail, emptyTail});
    n = end;
  }
  if (removed.empty()) return;

  std::vector<LinePtr> kept;
  kept.reserve(static_cast<size_t>(count));
  size_t next = 0;
  int64_t removedAbove = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (next < removed.size() && i >= removed[next].start) {
      if (i < cursorRow) ++removedAbove;
      if (i + 1 == removed[next].start + removed[next].count) ++next;
      continue;
    }
    kept.push_back(_lines.lineAt(i));
  }
  _lines.assign(std::move(kept));

  // Lines removed above the cursor move its text up; lines removed below it leave the cursor
  // where it is and make room at the bottom.
  for (int64_t i = 0; i < removedAbove; ++i) {
    if (_yBase > 0) {
      if (_yDisp == _yBase) _yDisp = _yBase - 1;
      --_yBase;
    } else if (_y > 0) {
      --_y;
    }
  }
  while (_lines.count() < _yBase + newRows && _lines.count() < _lines.maxLength())
    _lines.push(makeBlankLineOfWidth(newCols, false, defaultBidiState));

  savedY = std::clamp<int64_t>(indexAfterRemoval(savedRow, removed) - _yBase, 0, newRows - 1);
}

void Buffer::reflowNarrower(int64_t oldCols, int64_t newCols, int64_t newRows) {
  const int64_t count = _lines.count();
  const int64_t maxLength = _lines.maxLength();
  const int64_t cursorRow = _yBase + _y;
  const int64_t savedRow = _yBase + savedY;
  std::vector<InsertionSet> insertions; // from the last group to the first
  int64_t queued = 0;
  // Lines to drop from the bottom once the new lines are in: rows below the cursor that no
  // longer fit the screen, as when the screen gets shorter.
  int64_t dropped = 0;
  std::vector<LinePtr> group;
  std::vector<int64_t> lengths;
  std::vector<int64_t> newLengths;

  for (int64_t n = count - 1; n >= 0;) {
    BufferLine& last = _lines[n];
    if (!last.isWrapped() && last.getTrimmedLength() <= newCols) {
      --n;
      continue;
    }
    int64_t d = n;
    while (d > 0 && _lines[d].isWrapped()) --d;
    const int64_t size = n - d + 1;
    if (cursorRow >= d && cursorRow <= n) {
      n = d - 1;
      continue;
    }

    group.clear();
    for (int64_t i = d; i <= n; ++i) group.push_back(_lines.lineAt(i));
    const int64_t lastLength = group.back()->getTrimmedLength();
    lengths.clear();
    int64_t cellsNeeded = 0;
    for (size_t i = 0; i < group.size(); ++i) {
      lengths.push_back(wrappedLength(group, i, oldCols));
      cellsNeeded += lengths.back();
    }

    newLengths.clear();
    {
      int64_t available = 0;
      int64_t srcLine = 0;
      int64_t srcCol = 0;
      while (available < cellsNeeded) {
        if (cellsNeeded - available < newCols) {
          newLengths.push_back(cellsNeeded - available);
          break;
        }
        srcCol += newCols;
        if (srcLine < size && srcCol > lengths[static_cast<size_t>(srcLine)]) {
          srcCol -= lengths[static_cast<size_t>(srcLine)];
          ++srcLine;
        }
        int64_t length = newCols;
        if (srcLine < size && srcCol > 0 &&
            group[static_cast<size_t>(srcLine)]->packedCell(srcCol - 1).widthCode() == wideLead) {
          --srcCol;
          length = newCols - 1;
        }
        newLengths.push_back(length);
        available += length;
      }
    }
    const int64_t linesToAdd = static_cast<int64_t>(newLengths.size()) - size;
    if (newLengths.empty() || linesToAdd < 0) {
      n = d - 1;
      continue;
    }

    const int64_t live = count - dropped;
    const int64_t trimmedLines = (_yBase == 0 && _y != live - 1)
                                     ? std::max<int64_t>(0, _y - maxLength + linesToAdd)
                                     : std::max<int64_t>(0, live - maxLength + linesToAdd);

    const BidiPresentationState bidi = group.front()->bidiState();
    for (const LinePtr& line : group) line->setBidiState(bidi);
    if (linesToAdd > 0) {
      InsertionSet set;
      for (int64_t i = 0; i < linesToAdd; ++i)
        set.lines.push_back(makeBlankLineOfWidth(oldCols, true, bidi));
      set.start = d + size + queued;
      set.afterIndex = n;
      group.insert(group.end(), set.lines.begin(), set.lines.end());
      insertions.push_back(std::move(set));
      queued += linesToAdd;
    }

    // Copy backwards so no cell is overwritten before it is read.
    auto dst = static_cast<int64_t>(newLengths.size()) - 1;
    if (newLengths[static_cast<size_t>(dst)] == 0) --dst;
    int64_t dstCol = dst >= 0 ? newLengths[static_cast<size_t>(dst)] : 0;
    int64_t src = size - 1;
    int64_t srcCol = lastLength;
    while (src >= 0 && dst >= 0) {
      const int64_t cells = std::min(srcCol, dstCol);
      if (cells > 0) {
        group[static_cast<size_t>(dst)]->copyFrom(*group[static_cast<size_t>(src)], srcCol - cells,
                                                  dstCol - cells, cells);
      }
      srcCol -= cells;
      dstCol -= cells;
      if (dstCol == 0) {
        --dst;
        if (dst >= 0) dstCol = newLengths[static_cast<size_t>(dst)];
      }
      if (srcCol == 0) {
        --src;
        if (src >= 0) srcCol = lengths[static_cast<size_t>(src)];
      }
    }
    for (size_t i = 0; i < group.size(); ++i) {
      const int64_t length = newLengths[i];
      if (length < newCols) {
        BufferLine& line = *group[i];
        const int64_t col = std::min(length, line.count() - 1);
        line.fillRange(col, col + 1, fillCell);
      }
    }

    if (n < cursorRow) {
      // New lines above the cursor push its text down.
      for (int64_t i = 0; i < linesToAdd - trimmedLines; ++i) {
        if (_yBase == 0) {
          if (_y < newRows - 1) {
            ++_y;
            ++dropped;
          } else {
            _yBase = 1;
            ++_yDisp;
          }
        } else if (_yBase < std::min(count - dropped + queued, maxLength) - newRows) {
          if (_yDisp == _yBase) ++_yDisp;
          ++_yBase;
        }
      }
    } else {
      // Below the cursor: the cursor stays on its text and the bottom gives way.
      dropped += linesToAdd;
    }
    n = d - 1;
  }
  if (insertions.empty()) return;

  // One backward pass builds the final order; the bottom rows that no longer fit and, on a
  // full ring, the oldest lines are left out.
  const int64_t total = count + queued;
  std::vector<LinePtr> out(static_cast<size_t>(total));
  int64_t oldIndex = count - 1;
  int64_t inserted = 0;
  size_t next = 0;
  for (int64_t i = total - 1; i >= 0;) {
    if (next < insertions.size() && oldIndex + inserted < insertions[next].start) {
      const std::vector<LinePtr>& lines = insertions[next].lines;
      for (auto it = lines.rbegin(); it != lines.rend() && i >= 0; ++it)
        out[static_cast<size_t>(i--)] = *it;
      inserted += static_cast<int64_t>(lines.size());
      ++next;
    } else {
      out[static_cast<size_t>(i--)] = _lines.lineAt(oldIndex--);
    }
  }
  const int64_t kept = std::max<int64_t>(total - dropped, 0);
  out.resize(static_cast<size_t>(kept));
  const int64_t trimmedTop = std::max<int64_t>(kept - maxLength, 0);
  if (trimmedTop > 0) out.erase(out.begin(), out.begin() + trimmedTop);
  _lines.assign(std::move(out));

  int64_t savedIndex = savedRow;
  for (const InsertionSet& set : insertions) {
    if (set.afterIndex < savedRow) savedIndex += static_cast<int64_t>(set.lines.size());
  }
  savedY = std::clamp<int64_t>(savedIndex - trimmedTop - _yBase, 0, newRows - 1);
}

} // namespace vantrel
