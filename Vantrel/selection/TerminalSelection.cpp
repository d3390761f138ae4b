// Selection state, extension, column ranges, text and in-place scrolls.
#include "Vantrel/selection/TerminalSelection.hpp"

#include "Vantrel/control/content/BufferText.hpp"

#include <algorithm>
#include <cstdlib>

namespace vantrel {

namespace {

bool before(const Position& a, const Position& b) {
  return Position::compare(a, b) == Position::CompareResult::before;
}

} // namespace

// Registers itself with the terminal here and unregisters in the destructor. The terminal is kept
// as a reference, so it must outlive the selection.
TerminalSelection::TerminalSelection(Terminal& terminal, bool exclusiveEnd)
    : _terminal(terminal), _exclusiveEnd(exclusiveEnd) {
  pivot = Position{0, 0};
  _terminal.registerSelection(*this);
}

TerminalSelection::~TerminalSelection() {
  _terminal.unregisterSelection(*this);
}

// The active state is set through the terminal and then read back, and the pivot is dropped
// whenever the selection ends up inactive. A later pivotExtend then returns at once instead of
// extending from an old point.
void TerminalSelection::setActive(bool value) {
  _terminal.setSelectionActive(*this, value);
  if (!isActive()) pivot.reset();
}

void TerminalSelection::activate() {
  if (isActive()) {
    _terminal.notifySelectionChanged();
  } else {
    _terminal.setSelectionActive(*this, true);
  }
}

// Clears the granularity, both anchors and the block flag, but not the pivot, so callers that want
// the pivot gone reset it themselves. _wordAnchorEnd may keep an old value, which is harmless
// because wordAnchor reads it only while wordSelectionAnchor is set.
void TerminalSelection::modeReset() {
  selectionMode = Mode::character;
  wordSelectionAnchor.reset();
  rowSelectionAnchor.reset();
  selectingRows = false;
  isBlock = false;
}

void TerminalSelection::deactivate() {
  setActive(false);
  modeReset();
}

std::optional<std::pair<Position, Position>> TerminalSelection::wordAnchor() const {
  if (!wordSelectionAnchor) return std::nullopt;
  return std::make_pair(*wordSelectionAnchor, _wordAnchorEnd);
}

// The largest column an endpoint may hold: with 80 columns it is 80 when the end is exclusive and
// 79 otherwise.
std::int64_t TerminalSelection::lastColumn() const {
  return _exclusiveEnd ? _terminal.cols() : _terminal.cols() - 1;
}

// The inner maximum keeps the upper bound from falling below the lower one, which std::clamp does
// not allow, and an empty buffer gives row 0.
Position TerminalSelection::clampPosition(std::int64_t col, std::int64_t row) const {
  const std::int64_t count = _terminal.buffer().lines().count();
  const std::int64_t largestRow = count <= 1 ? 0 : count - 1;
  return {std::clamp<std::int64_t>(col, 0, std::max<std::int64_t>(lastColumn(), 0)),
          std::clamp<std::int64_t>(row, 0, largestRow)};
}

// ----- Starting and extending ------------------------------------------------------------------

void TerminalSelection::startSelection(std::int64_t screenRow, std::int64_t col) {
  // The row arrives relative to the viewport; adding yDisp turns it into a buffer row, as the
  // endpoints need.
  start = end = {col, screenRow + _terminal.buffer().yDisp()};
  activate();
  modeReset();
  activate();
}

void TerminalSelection::startSelection() {
  end = start;
  modeReset();
  activate();
}

void TerminalSelection::startBlockSelection(Position at) {
  start = end = clampPosition(at.col, at.row);
  pivot.reset();
  modeReset();
  isBlock = true;
  activate();
}

// Both ends are clamped but not put in order, so start may lie after end; getSelectedText and
// columnRange sort them when they read.
void TerminalSelection::setSelection(Position from, Position to) {
  start = clampPosition(from.col, from.row);
  end = clampPosition(to.col, to.row);
  pivot.reset();
  modeReset();
  activate();
}

// Collapses the selection to one point without clamping it or resetting the mode, so the
// granularity, the anchors and the block flag carry over to the next extension.
void TerminalSelection::setSoftStart(Position at) {
  start = end = at;
  activate();
}

// Moves the end nearer to the pointer in block mode, extends by logical lines in row mode, and
// otherwise keeps start as the anchor, with the new end snapped to a word in word mode.
void TerminalSelection::shiftExtend(Position at) {
  if (isBlock) {
    const Position p = clampPosition(at.col, at.row);
    const std::int64_t minCol = std::min(start.col, end.col), maxCol = std::max(start.col, end.col);
    const std::int64_t minRow = std::min(start.row, end.row), maxRow = std::max(start.row, end.row);
    // The edge farther from the pointer becomes the anchor, separately for columns and rows, and a
    // tie goes to the smaller one. With columns 2 to 8 and a click at 10, the distances are 8 and
    // 2, so column 2 stays and the block grows to 10.
    start.col = std::abs(p.col - minCol) >= std::abs(p.col - maxCol) ? minCol : maxCol;
    start.row = std::abs(p.row - minRow) >= std::abs(p.row - maxRow) ? minRow : maxRow;
    end = p;
    activate();
    return;
  }
  if (selectionMode == Mode::row) {
    selectRows(rowSelectionAnchor.value_or(start.row), at.row);
    activate();
    return;
  }
  if (selectionMode == Mode::word) at = wordBoundary(at.col, at.row, before(at, start) ? -1 : 1);
  // A click beyond the anchor swaps the anchor to the far end, so the old range stays covered.
  // With start 5, end 9 and a click at 2 on one row, start becomes 9 and end 2, selecting 2 to 9
  // rather than 2 to 5.
  if ((before(start, end) && before(at, start)) || (before(end, start) && before(start, at)))
    start = end;
  end = at;
  activate();
}

// Rebuilds the range from the pivot on each call, so start never comes after end here, whichever
// side the pointer is on. Without a pivot it does nothing.
void TerminalSelection::pivotExtend(Position at) {
  if (!pivot) return;
  const Position p = *pivot;
  if (selectionMode == Mode::word) at = wordBoundary(at.col, at.row, before(at, p) ? -1 : 1);
  if (selectionMode == Mode::row) {
    selectRows(p.row, at.row);
    activate();
    return;
  }
  if (before(at, p)) {
    start = at;
    end = p;
  } else {
    start = p;
    end = at;
  }
  activate();
}

void TerminalSelection::dragExtend(Position at) {
  if (isBlock) {
    end = clampPosition(at.col, at.row);
    activate();
    return;
  }
  if (selectionMode == Mode::word) {
    // The word picked by the double click stays selected in full: a pointer before it moves only
    // start, one after it moves only end, and one inside brings the range back to that word.
    // Without an anchor the end alone snaps to a word boundary.
    if (auto anchor = wordAnchor()) {
      if (before(at, anchor->first)) {
        start = wordBoundary(at.col, at.row, -1);
        end = anchor->second;
      } else if (before(anchor->second, at)) {
        start = anchor->first;
        end = wordBoundary(at.col, at.row, 1);
      } else {
        start = anchor->first;
        end = anchor->second;
      }
      activate();
      return;
    }
    at = wordBoundary(at.col, at.row, before(at, start) ? -1 : 1);
  } else if (selectionMode == Mode::row) {
    selectRows(rowSelectionAnchor.value_or(start.row), at.row);
    activate();
    return;
  }
  end = at;
  activate();
}

void TerminalSelection::selectAll() {
  modeReset();
  pivot.reset();
  start = {0, 0};
  end = {lastColumn(), _terminal.buffer().lines().count() - 1};
  activate();
}

// A wrapped row continues the one above it, so the search goes up while the row itself is wrapped
// and down while the next one is. If rows 5 and 6 are wrapped and row 4 is not, each of the three
// gives {4, 6}. A row outside the buffer comes back unchanged.
std::pair<std::int64_t, std::int64_t> TerminalSelection::wrappedLineRange(std::int64_t row) const {
  auto& lines = _terminal.buffer().lines();
  const std::int64_t count = lines.count();
  if (row < 0 || row >= count) return {row, row};
  std::int64_t first = row;
  while (first > 0 && lines[first].isWrapped()) --first;
  std::int64_t last = row;
  while (last + 1 < count && lines[last + 1].isWrapped()) ++last;
  return {first, last};
}

// Accepts the two rows in either order and widens both to whole logical lines. It neither sets the
// mode nor notifies, so callers follow it with activate.
void TerminalSelection::selectRows(std::int64_t from, std::int64_t to) {
  start = {0, wrappedLineRange(std::min(from, to)).first};
  end = {lastColumn(), wrappedLineRange(std::max(from, to)).second};
}

void TerminalSelection::select(std::int64_t row) {
  selectingRows = true;
  selectionMode = Mode::row;
  wordSelectionAnchor.reset();
  // The anchor is the clicked row, not the first row of its logical line; dragExtend and
  // shiftExtend pass it to selectRows again, which finds the line's range anew.
  rowSelectionAnchor = row;
  isBlock = false;
  selectRows(row, row);
  activate();
}

void TerminalSelection::selectNone() {
  if (isActive()) deactivate();
}

// ----- Columns -------------------------------------------------------------------------------

std::optional<std::pair<std::int64_t, std::int64_t>>
TerminalSelection::columnRange(std::int64_t row, std::int64_t n) const {
  // Without an exclusive end, an endpoint in column n - 1 counts one cell more, since no endpoint
  // could otherwise reach the last cell. For n = 80, an end at 79 gives an upper bound of 80,
  // while an end at 40 stays 40.
  auto adj = [&](std::int64_t c) -> std::int64_t { return !_exclusiveEnd && c == n - 1 ? 1 : 0; };
  if (row < std::min(start.row, end.row) || row > std::max(start.row, end.row)) return std::nullopt;
  std::int64_t lower = 0, upper = 0;
  // A block uses the same columns on each of its rows, so equal columns select nothing however
  // many rows it spans.
  if (isBlock) {
    if (start.col == end.col) return std::nullopt;
    lower = std::min(start.col, end.col);
    const std::int64_t right = std::max(start.col, end.col);
    upper = right + adj(right);
  } else if (start.row == end.row) {
    if (start.col == end.col) return std::nullopt;
    if (start.col < end.col) {
      lower = start.col;
      upper = end.col + adj(end.col);
    } else {
      lower = end.col;
      upper = start.col;
    }
  } else {
    // On several rows, the top one runs from its column to the edge, the bottom one from 0 to its
    // column, and rows between are taken whole.
    const Position& top = start.row < end.row ? start : end;
    const Position& bottom = start.row < end.row ? end : start;
    if (row == top.row) {
      lower = top.col;
      upper = n;
    } else if (row == bottom.row) {
      lower = 0;
      upper = bottom.col + adj(bottom.col);
    } else {
      lower = 0;
      upper = n;
    }
  }
  lower = std::clamp<std::int64_t>(lower, 0, std::max<std::int64_t>(n, 0));
  upper = std::min(upper, n);
  // Also covers a bottom endpoint at column 0, which selects no cell on its row.
  if (upper <= lower) return std::nullopt;
  return std::make_pair(lower, upper);
}

// ----- In-place scrolls --------------------------------------------------------------------------

void TerminalSelection::adjustForInPlaceScroll(std::int64_t top, std::int64_t bottom,
                                               std::int64_t lines) {
  if (lines == 0 || !isActive()) return;
  const std::int64_t first = std::min(start.row, end.row);
  const std::int64_t last = std::max(start.row, end.row);
  // A selection entirely outside the scroll region does not move. One that straddles the region's
  // edge is dropped, because only part of its text moves.
  if (last < top || first > bottom) return;
  if (first < top || last > bottom) {
    deactivate();
    return;
  }
  bool left = false;
  // A positive count moves content up. In a region of rows 10 to 20 scrolled by 3, row 15 becomes
  // 12, while row 11 would become 8 and sets the left flag, which drops the whole selection. A row
  // outside the region keeps its number.
  auto shift = [&](std::int64_t row) {
    if (row < top || row > bottom) return row;
    const std::int64_t moved = row - lines;
    if (moved < top || moved > bottom) left = true;
    return moved;
  };
  // The new positions are gathered in locals and stored only once no row has left the region. The
  // pivot test below also compares with the old start and end, so these must not be overwritten
  // earlier.
  Position newStart{start.col, shift(start.row)};
  Position newEnd{end.col, shift(end.row)};
  std::optional<Position> newPivot = pivot;
  if (pivot && (_exclusiveEnd || *pivot == start || *pivot == end))
    newPivot = Position{pivot->col, shift(pivot->row)};
  std::optional<Position> newWordStart = wordSelectionAnchor;
  Position newWordEnd = _wordAnchorEnd;
  if (wordSelectionAnchor) {
    newWordStart = Position{wordSelectionAnchor->col, shift(wordSelectionAnchor->row)};
    newWordEnd = {_wordAnchorEnd.col, shift(_wordAnchorEnd.row)};
  }
  std::optional<std::int64_t> newRowAnchor = rowSelectionAnchor;
  if (rowSelectionAnchor) newRowAnchor = shift(*rowSelectionAnchor);
  if (left) {
    deactivate();
    return;
  }
  start = newStart;
  end = newEnd;
  pivot = newPivot;
  wordSelectionAnchor = newWordStart;
  _wordAnchorEnd = newWordEnd;
  rowSelectionAnchor = newRowAnchor;
  _terminal.notifySelectionChanged();
}

// ----- Pointer gestures of a host ----------------------------------------------------------------

std::pair<Position, Position> TerminalSelection::characterCellRange(std::int64_t col,
                                                                    std::int64_t row) const {
  Buffer& buffer = _terminal.buffer();
  const bool inBuffer = row >= 0 && row < buffer.lines().count();
  auto widthAt = [&](std::int64_t c) -> std::int64_t {
    if (!inBuffer || c < 0 || c >= buffer.cols()) return 1;
    return buffer.getCharAtBufferRelative({c, row}).width;
  };
  // The second cell of a wide character has width 0, so a hit there steps back to the first. For a
  // wide character in columns 4 and 5, a click on either gives 4 to 6, end exclusive.
  if (col > 0 && widthAt(col) == 0 && widthAt(col - 1) == 2) --col;
  const std::int64_t w = std::max<std::int64_t>(widthAt(col), 1);
  return {{col, row}, {std::min(col + w, _terminal.cols()), row}};
}

// Keeps the selection from cutting a wide character in half: a start on its second cell moves
// left, and an exclusive end between its cells moves right. For a character in columns 4 and 5, a
// start of 5 becomes 4 and an end of 5 becomes 6.
void TerminalSelection::snapToWideCharacters() {
  const std::int64_t cols = _terminal.cols();
  if (start.col < cols) start = characterCellRange(start.col, start.row).first;
  Buffer& buffer = _terminal.buffer();
  if (end.col > 0 && end.col < cols && end.row >= 0 && end.row < buffer.lines().count() &&
      buffer.getCharAtBufferRelative({end.col, end.row}).width == 0 &&
      buffer.getCharAtBufferRelative({end.col - 1, end.row}).width == 2) {
    ++end.col;
  }
}

// Selects everything from the pivot's cell to the pointer's cell, both included, in either
// direction. With the pivot in column 10, a pointer at 4 gives 4 to 11 and a pointer at 15 gives
// 10 to 16.
void TerminalSelection::pivotCellExtension(std::int64_t col, std::int64_t row) {
  const auto [p0, p1] = characterCellRange(col, row);
  const Position q = pivot.value_or(start);
  const auto [q0, q1] = characterCellRange(q.col, q.row);
  if (before(p0, q0)) {
    start = p0;
    end = q1;
  } else {
    start = q0;
    end = p1;
  }
  pivot = q0;
  activate();
}

void TerminalSelection::applyPointerGesture(std::int64_t col, std::int64_t row, bool isPress,
                                            std::uint32_t granularity) {
  const auto cell = characterCellRange(col, row);
  const Position p0 = cell.first, p1 = cell.second;
  auto extendFix = [&] {
    // wordBoundary returns the position itself for characters such as "(", which would leave the
    // cell under the pointer out of the exclusive end. The end then moves past that cell, unless
    // the pointer lies before start.
    if (selectionMode == Mode::word && end == p0 && !before(p0, start)) end = p1;
    snapToWideCharacters();
    activate();
  };
  if (!isPress) {
    if (!isActive()) return;
    if (selectionMode == Mode::character) {
      pivotCellExtension(col, row);
      return;
    }
    dragExtend(p0);
    extendFix();
    return;
  }
  if (granularity == 1) {
    pivot.reset();
    selectWordOrExpression(p0);
    // A character that belongs to no class leaves an empty range, so the pressed cell itself is
    // taken.
    if (start == end) {
      start = p0;
      end = p1;
    }
    snapToWideCharacters();
    // selectWordOrExpression has already stored anchors, but the range may have changed since, so
    // they are written again for later drags to keep the final range.
    wordSelectionAnchor = start;
    _wordAnchorEnd = end;
    activate();
    return;
  }
  if (granularity == 2) {
    pivot.reset();
    select(p0.row);
    activate();
    return;
  }
  // An extending press with nothing active falls through to the plain press below and starts a new
  // selection.
  if (granularity == 3 && isActive()) {
    if (selectionMode == Mode::character) {
      pivotCellExtension(col, row);
      return;
    }
    shiftExtend(p0);
    extendFix();
    return;
  }
  start = end = p0;
  activate();
  modeReset();
  // A plain press selects the pressed cell at once and keeps its first column as the pivot, from
  // which pivotCellExtension grows on later drags.
  end = p1;
  pivot = p0;
  activate();
}

// ----- Text
// ----------------------------------------------------------------------------------------

std::string TerminalSelection::getSelectedText() const {
  if (isBlock) return blockSelectedText();
  const Position s = before(end, start) ? end : start;
  const Position e = before(end, start) ? start : end;
  // Row mode reads up to the column count, because its stored end may be the last column itself,
  // and an exclusive end there would lose the final cell.
  const std::int64_t endCol = selectionMode == Mode::row ? _terminal.cols() : e.col;
  if (s == Position{endCol, e.row}) return {};
  Buffer& buffer = _terminal.buffer();
  const std::int64_t count = buffer.lines().count();
  if (s.row < 0 || s.row > count) return {};
  std::string text;
  for (const Line& line :
       getSelectedLines(s, Position{endCol, std::min(e.row, count - 1)}, buffer)) {
    for (const LineFragment& fragment : line.fragments())
      if (fragment.text) text += *fragment.text;
  }
  return text;
}

std::string TerminalSelection::blockSelectedText() const {
  Buffer& buffer = _terminal.buffer();
  const std::int64_t lo = std::max<std::int64_t>(0, std::min(start.row, end.row));
  const std::int64_t hi = std::min(std::max(start.row, end.row), buffer.lines().count() - 1);
  if (hi < lo) return {};
  // One row's range serves for all of them, since a block's columns do not depend on the row.
  const auto range = columnRange(lo, _terminal.cols());
  if (!range) return {};
  std::string text;
  for (std::int64_t row = lo; row <= hi; ++row) {
    const BufferLine& line = buffer.lines()[row];
    const std::int64_t cells = line.count();
    auto widthAt = [&](std::int64_t c) { return buffer.getCharAtBufferRelative({c, row}).width; };
    std::int64_t left = range->first;
    // A wide character cut by either edge of the block is copied whole: the left edge steps back
    // from its second cell, and the right edge steps over it.
    if (left > 0 && left < cells && widthAt(left) == 0 && widthAt(left - 1) == 2) --left;
    std::int64_t right = std::min(cells, range->second);
    if (right > 0 && right < cells && widthAt(right - 1) == 2) ++right;
    std::string rowString;
    if (left < right) {
      rowString = rowText(line, left, right);
      // Empty cells read as NUL and become spaces, so columns inside the row keep their place, and
      // trailing spaces are then removed. Cells "a", NUL, "b", NUL give "a b". A row shorter than
      // the block adds an empty line.
      std::replace(rowString.begin(), rowString.end(), '\0', ' ');
      while (!rowString.empty() && rowString.back() == ' ') rowString.pop_back();
    }
    if (row != lo) text += '\n';
    text += rowString;
  }
  return text;
}

std::string TerminalSelection::debugDescription() const {
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  return "[Selection (active=" + flag(isActive()) + ", start=" + start.debugDescription() +
         " end=" + end.debugDescription() + " hasSR=" + flag(hasSelectionRange()) +
         " pivot=" + (pivot ? pivot->debugDescription() : std::string("nil")) + "]";
}

} // namespace vantrel
