/*
 * Stores one row of terminal cells as packed values and edits, copies, resizes and recycles them.
 * The ids inside a cell have meaning only in the arena reached through the line's context, so a
 * change of arena goes with re-encoding the cells or with an arena that holds the same ids. The
 * used range, from `_usedStart` up to but not including `_usedLength`, bounds the cells that may
 * differ from `_tailBlankCell`; cells outside it equal that value. Edits therefore write cells,
 * widen the range and then add a content or metadata step to `_generation`. Marks, images, the
 * continuation group and oversized cell storage live in `Extras`, allocated on first need.
 */
#include "Vantrel/screen/BufferLine.hpp"

#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/Diagnostics.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vantrel {

// Inline cells begin at `this + 1`, so this size is also the offset of the first cell. A field
// that grows the header to 64 bytes would stop the build here and cost 8 more bytes on each line.
static_assert(sizeof(BufferLine) == 56, "a scrollback line's header is its cost beyond the cells");

namespace {

// Ids start at 1, since the first call reads 0 and adds one. Relaxed order is enough because only
// the uniqueness of the number matters, not its order against other memory.
uint64_t nextRenderIdentity() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool sortedByColumn(const std::vector<SemanticMark>& marks) {
  return std::is_sorted(
      marks.begin(), marks.end(),
      [](const SemanticMark& a, const SemanticMark& b) { return a.column < b.column; });
}

// Stable, so marks that share a column keep the order in which they were added.
void stableSortByColumn(std::vector<SemanticMark>& marks) {
  std::stable_sort(marks.begin(), marks.end(), [](const SemanticMark& a, const SemanticMark& b) {
    return a.column < b.column;
  });
}

// Two cells a store: a recycled line was last touched a whole scrollback ago, and half as many
// stores into it wait half as often.
void fillPairs(PackedCell* cells, int64_t n, PackedCell fill) {
  // With n = 5 the loop stores pairs at 0 and 2, and the last test writes cell 4 alone. A count of
  // zero or less writes nothing.
  const uint64_t pair[2] = {fill.rawValue, fill.rawValue};
  int64_t k = 0;
  for (; k + 2 <= n; k += 2) std::memcpy(cells + k, pair, sizeof pair);
  if (k < n) cells[k] = fill;
}

} // namespace

// The thread that takes the count from 1 to 0 destroys the line. The release half publishes each
// holder's writes, and the acquire half lets the last holder see them before the destructor runs.
// The line was built by placement new in a raw block that also holds its cells, so the destructor
// and the raw delete are separate steps; a plain `delete` would not match.
void intrusiveRelease(const BufferLine* line) noexcept {
  if (line->_references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto* owned = const_cast<BufferLine*>(line);
  owned->~BufferLine();
  ::operator delete(static_cast<void*>(owned));
}

// Packs the state into four bits: explicit mode with box mirroring alone gives 1 | 8 = 9.
// `unpackBidi` must read the same bits, so change the two together.
uint8_t BufferLine::packBidi(BidiPresentationState state) {
  return static_cast<uint8_t>((state.supportMode == BidiSupportMode::explicitMode ? 1 : 0) |
                              (state.autodetectDirection ? 2 : 0) |
                              (state.fallbackDirection == BidiDirection::rightToLeft ? 4 : 0) |
                              (state.boxMirroring ? 8 : 0));
}

// Reads only the low four bits. A clear mode or direction bit gives implicit mode or left to
// right.
BidiPresentationState BufferLine::unpackBidi(uint64_t bits) {
  BidiPresentationState state;
  state.supportMode = (bits & 1) ? BidiSupportMode::explicitMode : BidiSupportMode::implicit;
  state.autodetectDirection = (bits & 2) != 0;
  state.fallbackDirection = (bits & 4) ? BidiDirection::rightToLeft : BidiDirection::leftToRight;
  state.boxMirroring = (bits & 8) != 0;
  return state;
}

// Builds a line with an arena of its own and no owning buffer. Without fill data, the null
// character data is used.
BufferLine::BufferLine(Placement placement, int64_t cols, const std::optional<CharData>& fillData,
                       bool isWrapped, BidiPresentationState bidiState)
    : _capacity(static_cast<uint16_t>(placement.capacity)), _renderIdentity(nextRenderIdentity()),
      _bidiBits(packBidi(bidiState)), _isWrapped(isWrapped) {
  auto arena = CellArena::make();
  const CharData& data = fillData ? *fillData : CharData::null();
  const auto fill = arena->pack(data);
  if (!fill) std::abort(); // fill values come from the parser and control functions
  // Taken before the arena is moved into the context on the next line, after which the local
  // pointer is empty.
  const PackedCell blank = arena->blankCell(data.attribute);
  _context = LineContext::make(std::move(arena), nullptr);
  setCellCount(clampColumns(cols), *fill);
  noteFilled(*fill, true);
  // A plain blank fill can serve as the tail cell, so the used range starts empty. For another
  // fill the whole line counts as used, which leaves no cell outside the range for the tail value
  // to describe.
  if (*fill == blank) {
    setUsedRange(count(), 0);
    _tailBlankCell = *fill;
  } else {
    setWholeLineUsed();
    _tailBlankCell = PackedCell();
  }
}

BufferLine::BufferLine(Placement placement, int64_t cols, PackedCell fill, bool isWrapped,
                       BidiPresentationState bidiState, std::shared_ptr<CellArena> arena)
    : BufferLine(placement, cols, fill, isWrapped, bidiState,
                 LineContext::make(std::move(arena), nullptr)) {}

// The fill itself becomes the tail cell here, so the used range can start empty whatever the fill
// is.
BufferLine::BufferLine(Placement placement, int64_t cols, PackedCell fill, bool isWrapped,
                       BidiPresentationState bidiState, LineContextRef context)
    : _capacity(static_cast<uint16_t>(placement.capacity)), _tailBlankCell(fill),
      _renderIdentity(nextRenderIdentity()), _bidiBits(packBidi(bidiState)), _isWrapped(isWrapped),
      _context(std::move(context)) {
  setCellCount(clampColumns(cols), fill);
  noteFilled(fill, true);
  setUsedRange(count(), 0);
}

// Makes a separate line with its own render identity and an ownerless context on the same arena.
// Sharing the arena is what lets the cells be copied as raw bytes, ids included.
BufferLine::BufferLine(Placement placement, const BufferLine& other)
    : _capacity(static_cast<uint16_t>(placement.capacity)), _tailBlankCell(other._tailBlankCell),
      _renderIdentity(nextRenderIdentity()), _bidiBits(other._bidiBits),
      _isWrapped(other._isWrapped), _renderMode(other._renderMode),
      _context(LineContext::make(other.arena(), nullptr)) {
  // Sizes the storage first so that `cellData()` has room for the copy; the blank cells written
  // here are then overwritten.
  setCellCount(other.count(), PackedCell());
  if (count() > 0)
    std::memcpy(cellData(), other.cellData(), static_cast<size_t>(count()) * sizeof(PackedCell));
  _usedStart = other._usedStart;
  _usedLength = other._usedLength;
  // The cell block in `Extras` is left out on purpose of the field copies: `setCellCount` has
  // already given this line its own storage. Images are cloned, so neither line owns the other's
  // list.
  if (other._extras) {
    Extras& copy = extras();
    copy.marks = other._extras->marks;
    copy.continuationGroup = other._extras->continuationGroup;
    if (other._extras->images) copy.images = std::make_unique<ImageList>(*other._extras->images);
  }
}

// Takes over the other line's identity, generations, context and extras, but puts the cells into
// this line's storage. The other line is left without a context, so it must have stopped counting
// colour pairs first, or its destructor would reach for an arena it no longer has.
BufferLine::BufferLine(Placement placement, BufferLine&& other, int64_t cols, PackedCell fill)
    : _recycleGeneration(other._recycleGeneration),
      _capacity(static_cast<uint16_t>(placement.capacity)), _usedStart(other._usedStart),
      _usedLength(other._usedLength), _tailBlankCell(other._tailBlankCell),
      _generation(other._generation), _renderIdentity(other._renderIdentity),
      _bidiBits(other._bidiBits), _isWrapped(other._isWrapped), _renderMode(other._renderMode),
      _context(std::move(other._context)) {
  // Growing from 80 to 100 columns keeps 80 cells and fills 20; shrinking to 60 keeps 60 and fills
  // none.
  const int64_t kept = std::min(cols, other.count());
  _count = static_cast<uint16_t>(cols);
  if (cols > _capacity) {
    extras().cells = std::make_unique_for_overwrite<PackedCell[]>(static_cast<size_t>(cols));
    _cellsOutOfLine = 1;
  }
  PackedCell* cells = cellData();
  if (kept > 0)
    std::memcpy(cells, other.cellData(), static_cast<size_t>(kept) * sizeof(PackedCell));
  std::fill_n(cells + kept, cols - kept, fill);
  // The old cell block is freed only now, because the copy above may have read from it. Freeing it
  // before the extras change hands keeps an unused block from travelling along.
  if (other._extras) {
    other._extras->cells.reset();
    other._cellsOutOfLine = 0;
    // This line already has extras when its own cells are out of line. Replacing them whole would
    // free those cells, so the fields move one by one.
    if (_extras) {
      _extras->marks = std::move(other._extras->marks);
      _extras->continuationGroup = other._extras->continuationGroup;
      _extras->images = std::move(other._extras->images);
    } else {
      _extras = std::move(other._extras);
    }
  }
}

// Runs while the cells and the context still exist, as the arena needs both to take this line's
// colour pairs out of its counts.
BufferLine::~BufferLine() {
  if (_countsColourPairs) arena()->uncountColourPairs(cells());
}

// Must run while the context still names the arena that did the counting and the cells still hold
// its ids. The cleared flag keeps the destructor from subtracting the same pairs again.
void BufferLine::stopCountingColourPairs() {
  if (!_countsColourPairs) return;
  _countsColourPairs = 0;
  arena()->uncountColourPairs(cells());
}

BufferLine::Extras& BufferLine::extras() {
  if (!_extras) _extras = std::make_unique<Extras>();
  return *_extras;
}

// A line without extras returns one shared empty vector, so reading marks never allocates extras.
const std::vector<SemanticMark>& BufferLine::semanticMarks() const {
  static const std::vector<SemanticMark> none;
  return _extras ? _extras->marks : none;
}

// The block is sized to the current count, so the copy's cells are inline even when the source's
// are not. Placement new does not free memory when the constructor throws, hence the catch.
BufferLinePtr BufferLine::copyOf(const BufferLine& line) {
  void* block = allocateBlock(line.count());
  try {
    return BufferLinePtr(new (block) BufferLine(Placement{line.count()}, line));
  } catch (...) {
    ::operator delete(block);
    throw;
  }
}

// Changes the column count, keeps the cells both sizes share and fills the rest. Cells are inline
// while they fit the fixed capacity and otherwise sit in a heap block. With capacity 80, going to
// 100 allocates a block, copies 80 and fills 20; going on to 60 copies 60 back inline and frees
// the block. The generation is left to the caller.
void BufferLine::setCellCount(int64_t cols, PackedCell fill) {
  const int64_t old = count();
  const int64_t kept = std::min(old, cols);
  PackedCell* cells = cellData();
  if (cols <= _capacity) {
    auto* own = reinterpret_cast<PackedCell*>(this + 1);
    if (_cellsOutOfLine) {
      // `cells` points into the heap block here, so the copy has to come before the reset.
      std::copy_n(cells, kept, own);
      _extras->cells.reset();
      _cellsOutOfLine = 0;
    }
    std::fill_n(own + kept, cols - kept, fill);
  } else {
    auto block = std::make_unique_for_overwrite<PackedCell[]>(static_cast<size_t>(cols));
    std::copy_n(cells, kept, block.get());
    std::fill_n(block.get() + kept, cols - kept, fill);
    extras().cells = std::move(block);
    _cellsOutOfLine = 1;
  }
  _count = static_cast<uint16_t>(cols);
  // Both bounds are cut to the new count, so a shrunken line never has a used range past its last
  // cell.
  _usedStart = static_cast<uint16_t>(std::min<int64_t>(_usedStart, cols));
  _usedLength = static_cast<uint16_t>(std::min<int64_t>(_usedLength, cols));
}

// Changes only the context and leaves the cells as they are, so their ids must already be valid in
// `arena` or be made so by the caller.
void BufferLine::bind(const std::shared_ptr<CellArena>& arena, std::shared_ptr<BufferRef> owner) {
  if (_context && _context->arena == arena && _context->owner == owner) return;
  // The counts belong to the old arena and can be taken back only while the context still leads to
  // it.
  if (_context && _context->arena != arena) stopCountingColourPairs();
  // Lines of one buffer share its context when arena and owner both match, which saves an
  // allocation for each line. Otherwise the line gets a context of its own.
  if (owner && owner->buffer) {
    const LineContextRef& shared = owner->buffer->lineContext();
    if (shared->arena == arena && shared->owner == owner) {
      _context = shared;
      return;
    }
  }
  _context = LineContext::make(arena, std::move(owner));
}

// Wrapping and bidi state count as content changes, while render mode and continuation group below
// take the metadata step. Setting an equal value leaves the generation alone.
void BufferLine::setIsWrapped(bool value) {
  if (isWrapped() == value) return;
  _isWrapped = value;
  _generation += contentStep;
}

void BufferLine::setBidiState(BidiPresentationState value) {
  if (bidiState() == value) return;
  _bidiBits = packBidi(value);
  _generation += contentStep;
}

void BufferLine::setRenderMode(RenderLineMode mode) {
  if (renderMode() == mode) return;
  _renderMode = static_cast<uint8_t>(mode);
  _generation += metadataStep;
}

void BufferLine::setSemanticHardContinuationGroup(std::optional<uint64_t> group) {
  if (semanticHardContinuationGroup() == group) return;
  extras().continuationGroup = group;
  _generation += metadataStep;
}

// Clearing images on a line without extras returns early, so no extras are allocated just to hold
// nothing.
void BufferLine::setImages(std::optional<ImageList> images) {
  if (!images && !_extras) return;
  extras().images = images ? std::make_unique<ImageList>(std::move(*images)) : nullptr;
}

bool BufferLine::dropImages() {
  if (!hasImages()) return false;
  _extras->images.reset();
  _generation += metadataStep;
  return true;
}

PackedCell BufferLine::encode(const CharData& data) const {
  const auto packed = arena()->pack(data);
  if (!packed) std::abort(); // callers only pass values the parser and control functions built
  return *packed;
}

// --- Cells -----------------------------------------------------------------------------------

CharData BufferLine::operator[](int64_t col) const {
  return arena()->unpack(packedCell(col));
}

// Clamps the column instead of failing. On 80 columns, -3 writes column 0, while 85 reports an
// assertion, writes column 79 and extends the used range to the end. An empty line has no cell to
// clamp to and is left unchanged.
void BufferLine::setPackedCellOutside(int64_t col, PackedCell cell) {
  if (count() == 0) return;
  if (col < 0) col = 0;
  if (col < count()) {
    cellData()[col] = cell;
    widenUsedRange(col, col + 1);
  } else {
    reportStorageAssertion("BufferLine: You passed an index out of range, adjusting to prevent "
                           "crash, but you should debug");
    cellData()[count() - 1] = cell;
    setUsedRange(std::min<int64_t>(_usedStart, count() - 1), count());
  }
  _generation += contentStep;
}

// Writes one cell per byte and drops bytes past the end: five bytes at column 78 of 80 write two
// cells. Nothing changes, not even the generation, when no byte lands on the line.
void BufferLine::setByteCellRun(int64_t col, std::span<const uint8_t> bytes,
                                PackedCell cellTemplate) {
  const int64_t start = std::clamp<int64_t>(col, 0, count());
  const int64_t stop = std::min(start + static_cast<int64_t>(bytes.size()), count());
  if (start >= stop) return;
  if (stop - start <= static_cast<int64_t>(shortByteRunCells)) {
    setShortByteCells(start, bytes.first(static_cast<size_t>(stop - start)), cellTemplate);
    return;
  }
  // The template is a character cell, whose code field takes each byte, or a background cell
  // (one column), whose inline character does. A constant shift keeps each loop vectorised.
  PackedCell* cells = narrowCellData() + start;
  // Each byte is ORed in, so the target field of `base` must be zero. Both calls below clear it
  // first; leftover bits would mix with the byte.
  const auto fill = [&]<int shift>(uint64_t base) {
    for (int64_t i = 0; i < stop - start; ++i)
      cells[i] = PackedCell(base | (uint64_t{bytes[static_cast<size_t>(i)]} << shift));
  };
  if (cellTemplate.isBackground())
    fill.operator()<PackedCell::inlineScalarShift>(cellTemplate.withInlineScalar(0).rawValue);
  else
    fill.operator()<PackedCell::codeShift>(cellTemplate.rawValue &
                                           ~(PackedCell::codeMask << PackedCell::codeShift));
  widenUsedRange(start, stop);
  _generation += contentStep;
}

void BufferLine::setCharData(int64_t col, const CharData& data) {
  setPackedCell(col, encode(data));
}

std::vector<CharData> BufferLine::getData() const {
  std::vector<CharData> out;
  out.reserve(static_cast<size_t>(count()));
  for (int64_t col = 0; col < count(); ++col) out.push_back(arena()->unpack(cellData()[col]));
  return out;
}

int BufferLine::getWidth(int64_t index) const {
  return packedCell(index).columns();
}

// A background cell or a non-default attribute counts as content even when there is no character.
bool BufferLine::hasContent(int64_t index) const {
  const PackedCell cell = packedCell(index);
  if (cell.isBackground()) return true;
  // Id 0 is the default attribute; the default key never interns to any other id.
  return cell.attributeId() != 0 || arena()->hasCharacter(cell);
}

// Tests the tail cell once on behalf of all the cells outside the used range, then visits only the
// range. With 80 columns and a range of 0 to 10, one test covers 70 cells and at most ten more are
// read.
bool BufferLine::hasAnyContent() const {
  const bool tailVisible = _usedStart > 0 || _usedLength < count();
  // True when at least one cell may lie outside the used range; with the whole line used, the tail
  // value shows nowhere and must not count.
  if (tailVisible && count() > 0) {
    const PackedCell tail = _tailBlankCell;
    if (tail.kind() != PackedCell::Kind::scalar || tail.attributeId() != 0 || tail.payload() != 0)
      return true;
  }
  for (int64_t col = std::max<int64_t>(_usedStart, 0);
       col < std::min<int64_t>(_usedLength, count()); ++col) {
    if (hasContent(col)) return true;
  }
  return false;
}

int64_t BufferLine::getTrimmedLength() const {
  // Cells outside the used range are the tail blank cell, which never holds a character.
  for (int64_t col = std::min<int64_t>(_usedLength, count()) - 1;
       col >= std::max<int64_t>(_usedStart, 0); --col) {
    const PackedCell cell = cellData()[col];
    if (!arena()->hasCharacter(cell)) continue;
    // Code 0 takes one column and code 1 is the left half of a wide character, so a wide character
    // at column 4 gives a length of 6.
    switch (cell.widthCode()) {
    case 0:
      return col + 1;
    case 1:
      return col + 2;
    default:
      return col;
    }
  }
  return 0;
}

// Joins the text of the cells from `startCol` up to `endCol`, where -1 stands for the end of the
// line. `textProvider` wins over `characterProvider`, and the arena's own text is the fallback.
// One mode emits text for each cell in turn; the other passes over the empty cell that follows a
// wide character.
std::string BufferLine::translateToString(bool trimRight, int64_t startCol, int64_t endCol,
                                          bool skipNullCellsFollowingWide,
                                          const CellTextProvider& characterProvider,
                                          const CellTextProvider& textProvider) const {
  auto cellText = [&](PackedCell cell) {
    if (textProvider) return textProvider(cell);
    if (characterProvider) return characterProvider(cell);
    return arena()->text(cell);
  };
  std::string out;
  int64_t end = endCol == -1 ? count() : endCol;
  if (!skipNullCellsFollowingWide) {
    // The outer `max` keeps the end from falling below the start when the text stops before
    // `startCol`.
    if (trimRight) end = std::max(startCol, std::min(end, getTrimmedLength()));
    for (int64_t col = startCol; col < end; ++col) out += cellText(packedCell(col));
    return out;
  }

  if (trimRight) {
    int64_t last = -1;
    for (int64_t col = count() - 1; col >= 0; --col) {
      if (arena()->hasCharacter(cellData()[col])) {
        last = col;
        break;
      }
    }
    if (last >= 0) {
      // Keeps both halves of a trailing wide character, but a left half in the last column counts
      // as one column so the end stays on the line.
      const int64_t width = std::min<int64_t>(cellData()[last].columns(), count() - last);
      end = std::min(end, last + width);
    } else {
      // No cell holds a character, so the end drops to zero or below and the result is empty.
      end = std::min<int64_t>(end, 0);
    }
  }
  if (end < startCol) return out;
  int64_t col = startCol;
  // A spacer at the start of the range belongs to a wide character left of it.
  if (col > 0 && col < end && packedCell(col - 1).widthCode() == 1 &&
      !arena()->hasCharacter(packedCell(col)))
    ++col;
  while (col < end) {
    const PackedCell cell = packedCell(col);
    out += cellText(cell);
    // After a wide character at column 4, an empty column 5 is skipped and reading goes on at 6.
    // If column 5 holds a character of its own, it is read as usual.
    if (cell.widthCode() == 1 && col + 1 < end && !arena()->hasCharacter(packedCell(col + 1))) {
      col += 2;
    } else {
      ++col;
    }
  }
  return out;
}

std::string BufferLine::debugDescription() const {
  std::string out;
  for (int64_t col = 0; col < count(); ++col) out += arena()->text(cellData()[col]);
  return out;
}

// --- Editing -------------------------------------------------------------------------------

void BufferLine::setWholeLineUsed() {
  setUsedRange(0, count());
}

// Needs a column inside the line and leaves the generation to the caller.
void BufferLine::clearCharacterAt(int64_t col) {
  cellData()[col] = cellData()[col].clearingCharacter();
  widenUsedRange(col, col + 1);
}

// Treats `col` as the boundary between `col - 1` and `col`, and clears both halves of a wide
// character that straddles it. For col = 5 these are cells 4 and 5. A `col` equal to the count is
// valid and can clear only the last cell. Edits call this before moving cells, so that no half is
// left alone.
void BufferLine::splitWideCharacter(int64_t col) {
  if (col < 1 || col > count()) return;
  if (cellData()[col - 1].widthCode() != 1) return;
  clearCharacterAt(col - 1);
  if (col < count() && cellData()[col].widthCode() == 2) clearCharacterAt(col);
  _generation += contentStep;
}

// Cleans up after an overwrite of `start` through `end`, both inclusive, given the cells that
// stood there before. If columns 5 to 7 were written and 5 held a right half, the left half in 4
// is cleared; if 7 held a left half, the right half in 8 is cleared, provided 8 is below `limit`.
void BufferLine::repairWideEdges(int64_t start, PackedCell previousAtStart, int64_t end,
                                 PackedCell previousAtEnd, int64_t limit) {
  bool changed = false;
  if (previousAtStart.widthCode() == 2 && start > 0 && start - 1 < count() &&
      cellData()[start - 1].widthCode() == 1) {
    clearCharacterAt(start - 1);
    changed = true;
  }
  if (previousAtEnd.widthCode() == 1 && end + 1 < limit && end + 1 < count() && end + 1 >= 0 &&
      cellData()[end + 1].widthCode() == 2) {
    clearCharacterAt(end + 1);
    changed = true;
  }
  if (changed) _generation += contentStep;
}

int64_t BufferLine::insertCells(int64_t pos, int64_t n, int64_t rightMargin,
                                const CharData& fillData) {
  return insertCells(pos, n, rightMargin, encode(fillData));
}

// Shifts cells right within the margin and drops those pushed past it. With width 10, pos 2 and n
// 3, cells 2 to 6 move to 5 to 9 and 2 to 4 take the fill.
int64_t BufferLine::insertCells(int64_t pos, int64_t n, int64_t rightMargin, PackedCell fill) {
  // A margin past the line is clamped so no write leaves the page.
  rightMargin = std::min(rightMargin, count() - 1);
  const int64_t width = rightMargin + 1;
  if (width <= 0) return count();
  // Counts and positions below zero are outside the contract; keep them from moving memory
  // backwards past the page.
  n = std::max<int64_t>(n, 0);
  // Wraps the position into the width instead of rejecting it: with width 80, 82 becomes 2 and -1
  // becomes 79. The second modulo is needed because C++ keeps the sign of a negative remainder.
  pos = ((pos % width) + width) % width;
  splitWideCharacter(pos);
  // The margin is a boundary too: cells right of it stay put, so a wide character across it would
  // lose one half to the shift.
  splitWideCharacter(width);
  if (n < width - pos) {
    // Cells from `width - n` on fall off the margin, so a wide character across that boundary is
    // cleared before its left half moves.
    splitWideCharacter(width - n);
    std::memmove(cellData() + pos + n, cellData() + pos,
                 static_cast<size_t>(width - n - pos) * sizeof(PackedCell));
    std::fill_n(cellData() + pos, n, fill);
  } else {
    std::fill_n(cellData() + pos, width - pos, fill);
  }
  shiftSemanticMarks(pos, n, rightMargin);
  _generation += contentStep;
  // Shifted cells and the fill may differ from the tail cell anywhere on the line, so the whole
  // line now counts as used.
  setWholeLineUsed();
  return count();
}

int64_t BufferLine::deleteCells(int64_t pos, int64_t n, int64_t rightMargin,
                                const CharData& fillData) {
  return deleteCells(pos, n, rightMargin, encode(fillData));
}

// Shifts cells left over the deleted ones and fills at the margin. With width 10, pos 2 and n 3,
// cells 5 to 9 move to 2 to 6 and 7 to 9 take the fill.
int64_t BufferLine::deleteCells(int64_t pos, int64_t n, int64_t rightMargin, PackedCell fill) {
  rightMargin = std::min(rightMargin, count() - 1);
  const int64_t width = rightMargin + 1;
  // A position past the margin (never passed by callers) changes nothing.
  if (width <= 0 || pos < 0 || pos > rightMargin) return count();
  n = std::max<int64_t>(n, 0);
  // The three boundaries are the start of the deleted cells, their end and the margin. They are
  // split before the move, while the columns still refer to the old layout.
  splitWideCharacter(pos);
  splitWideCharacter(pos + n);
  splitWideCharacter(width);
  if (n < width - pos) {
    std::memmove(cellData() + pos, cellData() + pos + n,
                 static_cast<size_t>(width - pos - n) * sizeof(PackedCell));
    std::fill_n(cellData() + width - n, n, fill);
  } else {
    std::fill_n(cellData() + pos, width - pos, fill);
  }
  // Marks on deleted cells gather at `pos` rather than vanish, since the shift never moves a mark
  // left of its start.
  shiftSemanticMarks(pos, -n, rightMargin);
  _generation += contentStep;
  setWholeLineUsed();
  return count();
}

void BufferLine::replaceCells(int64_t start, int64_t end, const CharData& fillData) {
  fillRange(start, end, encode(fillData));
}

void BufferLine::fillRange(int64_t start, int64_t end, PackedCell fill) {
  start = std::max<int64_t>(start, 0);
  const int64_t stop = std::min(end, count());
  if (start < stop) std::fill_n(narrowCellData() + start, stop - start, fill);
  // The second argument says whether the fill covered the whole line, as it does in `fillCells`.
  noteFilled(fill, start == 0 && stop == count());
  setUsedRange(std::min<int64_t>(_usedStart, start), std::max<int64_t>(_usedLength, stop));
  _generation += contentStep;
}

void BufferLine::fill(const CharData& fillData) {
  fill(encode(fillData));
}

// Leaves the tail cell unchanged, which is why the whole line has to count as used. `recycle`
// makes the fill the new tail instead and can empty the range.
void BufferLine::fill(PackedCell fill) {
  std::fill_n(narrowCellData(), count(), fill);
  noteFilled(fill, true);
  setWholeLineUsed();
  _generation += contentStep;
}

int64_t BufferLine::fill(const CharData& fillData, int64_t atCol, int64_t len) {
  return fillCells(encode(fillData), atCol, len);
}

// Writes only inside the line but returns the column after the requested run: five cells at 78 of
// 80 write two and return 83.
int64_t BufferLine::fillCells(PackedCell fill, int64_t atCol, int64_t len) {
  const int64_t start = std::clamp<int64_t>(atCol, 0, count());
  const int64_t stop = std::clamp<int64_t>(atCol + len, start, count());
  std::fill_n(narrowCellData() + start, stop - start, fill);
  noteFilled(fill, start == 0 && stop == count());
  widenUsedRange(atCol, atCol + len);
  _generation += contentStep;
  return atCol + len;
}

// Must run before the cells change, as it inspects those about to be cut: 80 to 60 columns checks
// 60 to 79. The result is the step the caller adds afterwards, a content step only when a non-zero
// cell is lost or a non-zero fill is added.
uint64_t BufferLine::prepareResize(int64_t cols, PackedCell fill) {
  const int64_t old = count();
  uint64_t increment = metadataStep;
  if (cols < old) {
    const PackedCell* cells = cellData();
    for (int64_t col = cols; col < old; ++col) {
      if (cells[col].rawValue != 0) {
        increment = contentStep;
        break;
      }
    }
    clampSemanticMarks(cols);
  } else if (fill.rawValue != 0) {
    increment = contentStep;
  }
  return increment;
}

void BufferLine::resize(int64_t cols, const CharData& fillData) {
  cols = clampColumns(cols);
  // An unchanged width leaves cells and generation alone and only marks the whole line as used.
  if (cols == count()) {
    setWholeLineUsed();
    return;
  }
  const PackedCell fillCell = encode(fillData);
  const uint64_t increment = prepareResize(cols, fillCell);
  setCellCount(cols, fillCell);
  _generation += increment;
  setWholeLineUsed();
}

// May return a different line, so callers must go on with the result. A new block, sized exactly
// to `cols`, is made only when this pointer is the sole holder; with other holders the line is
// resized in place so that all of them see the change.
BufferLinePtr BufferLine::resizeToFit(BufferLinePtr line, int64_t cols, const CharData& fillData) {
  cols = clampColumns(cols);
  // Inline storage that already has the wanted capacity gains nothing from a new block.
  const bool fitted = !line->_cellsOutOfLine && line->_capacity == cols;
  if (cols == line->count() || fitted || line->_references.load(std::memory_order_acquire) != 1) {
    line->resize(cols, fillData);
    return line;
  }
  const PackedCell fillCell = line->encode(fillData);
  line->stopCountingColourPairs(); // the new line takes over the context
  // Comes before the move because it reads the old cells and clamps the marks that the new line
  // then takes over.
  const uint64_t increment = line->prepareResize(cols, fillCell);
  void* block = allocateBlock(cols);
  BufferLinePtr moved(new (block) BufferLine(Placement{cols}, std::move(*line), cols, fillCell));
  moved->_generation += increment;
  moved->setWholeLineUsed();
  return moved;
}

// --- Copies ----------------------------------------------------------------------------------

void BufferLine::copyFrom(BufferLine& source, int64_t srcCol, int64_t dstCol, int64_t len) {
  // Copies `len` cells, within one line or between two, but moves their semantic marks: the source
  // loses the marks that lie in the copied range.
  prepareForPageWrite();
  BufferLine& d = *this;
  BufferLine& s = source;
  // A copy that covers the whole destination from column 0 also carries the continuation group
  // across at the end.
  const bool fullCopy = srcCol == 0 && dstCol == 0 && len >= d.count();
  const std::optional<uint64_t> sourceGroup = s.semanticHardContinuationGroup();

  if (len > 0) {
    // Keep the cell copy inside both pages; callers stay in range, this guards memory.
    const int64_t cells = std::min({len, s.count() - srcCol, d.count() - dstCol});
    if (cells > 0 && srcCol >= 0 && dstCol >= 0)
      CellStoragePage::copyCells(s.page(), srcCol, dstCol, cells, d.page());
  }

  // Both ends are inclusive, so a length of zero gives an end before the start and matches no
  // mark.
  const int64_t srcEnd = srcCol + len - 1;
  const int64_t dstEnd = dstCol + len - 1;
  std::vector<SemanticMark> collected;
  for (const SemanticMark& mark : s.semanticMarks()) {
    if (mark.column >= srcCol && mark.column <= srcEnd) collected.push_back(mark);
  }
  Buffer* buffer = d.owningBuffer();
  std::optional<PromptStartMark> startMark;
  if (!collected.empty() && buffer) startMark = buffer->activePromptStartMark();

  auto without = [](const std::vector<SemanticMark>& marks, int64_t from, int64_t to, int64_t from2,
                    int64_t to2) {
    std::vector<SemanticMark> kept;
    for (const SemanticMark& mark : marks) {
      const bool inFirst = mark.column >= from && mark.column <= to;
      const bool inSecond = mark.column >= from2 && mark.column <= to2;
      if (!inFirst && !inSecond) kept.push_back(mark);
    }
    return kept;
  };
  // Within one line both ranges are cleared in a single pass. Between two lines each clears only
  // its own range, passed twice to fill both pairs of arguments.
  if (&s == &d) {
    d.storeSemanticMarks(without(d.semanticMarks(), srcCol, srcEnd, dstCol, dstEnd));
  } else {
    s.storeSemanticMarks(without(s.semanticMarks(), srcCol, srcEnd, srcCol, srcEnd));
    d.storeSemanticMarks(without(d.semanticMarks(), dstCol, dstEnd, dstCol, dstEnd));
  }

  if (!collected.empty()) {
    std::vector<SemanticMark> marks = d.semanticMarks();
    bool movedStart = false;
    for (const SemanticMark& mark : collected) {
      // The mark keeps its distance from the start of the copy: with srcCol 10 and dstCol 4, a
      // mark at 12 lands at 6.
      const SemanticMark moved{mark.kind, mark.column + dstCol - srcCol, mark.group};
      const bool isStartMark = startMark && startMark->line.get() == &s &&
                               startMark->kind == mark.kind && startMark->column == mark.column;
      auto existing = std::find_if(marks.begin(), marks.end(),
                                   [&](const SemanticMark& m) { return m.kind == mark.kind; });
      if (existing == marks.end()) {
        marks.push_back(moved);
        d.storeSemanticMarks(marks);
        movedStart = movedStart || isStartMark;
        continue;
      }
      // An existing mark of the kind wins, unless the incoming one is the active prompt's start.
      const bool dIsStartLine =
          startMark && startMark->line.get() == &d && startMark->kind == mark.kind;
      // The start mark can lie on source and destination at once only in a copy within one line.
      // The column test then leaves a mark that already stands at the start column in place.
      if (isStartMark && (!dIsStartLine || existing->column != startMark->column)) {
        *existing = moved;
        d.storeSemanticMarks(marks);
        movedStart = true;
      }
    }
    if (!sortedByColumn(marks)) {
      stableSortByColumn(marks);
      d.storeSemanticMarks(std::move(marks));
    }
    // The buffer refers to the prompt's start by line, so it has to follow when that mark moves to
    // another line.
    if (&s != &d && movedStart && buffer) {
      // Only a shared line can become the prompt's start line.
      if (d._references.load(std::memory_order_relaxed) > 0)
        buffer->setSemanticPromptStartLine(BufferLinePtr(&d));
    }
  }

  if (fullCopy) {
    d.setSemanticHardContinuationGroup(sourceGroup);
    if (&s != &d && s.semanticHardContinuationGroup())
      s.setSemanticHardContinuationGroup(std::nullopt);
  }

  d._generation += contentStep;
  if (len > 0) {
    const int64_t start = dstCol < d._usedStart ? std::max<int64_t>(dstCol, 0) : d._usedStart;
    d.setUsedRange(start, std::max<int64_t>(d._usedLength, std::min(d.count(), dstCol + len)));
  }
}

void BufferLine::copyFrom(BufferLine& source) {
  // Makes this line match the whole source, taking on its column count, and leaves the source and
  // its marks as they were.
  prepareForPageWrite();
  BufferLine& s = source;
  if (&s != this) {
    // With one arena the ids mean the same on both sides and raw bytes suffice. With two, the
    // cells are re-encoded and the tail cell is rebuilt from its attribute in this line's arena.
    if (s.arena() == arena()) {
      if (s.count() != count()) setCellCount(s.count(), PackedCell());
      if (count() > 0)
        std::memcpy(cellData(), s.cellData(), static_cast<size_t>(count()) * sizeof(PackedCell));
      _tailBlankCell = s._tailBlankCell;
    } else {
      setCellCount(s.count(), PackedCell());
      CellStoragePage::copyCells(s.page(), 0, 0, s.count(), page());
      _tailBlankCell = arena()->blankCell(s.arena()->cellAttribute(s._tailBlankCell));
    }
    // Set after `setCellCount`, which clamps the old range and would otherwise alter these values.
    _usedLength = s._usedLength;
    _usedStart = s._usedStart;
  }
  setIsWrapped(s.isWrapped());
  storeSemanticMarks(s.semanticMarks());
  setSemanticHardContinuationGroup(s.semanticHardContinuationGroup());
  setBidiState(s.bidiState());
  _generation += contentStep;
}

// Copies a line for use with a snapshot of the source's arena: the cells go over as raw bytes and
// the line is then bound to the snapshot, under its present owner. Marks, continuation group and
// images are dropped rather than copied.
void BufferLine::copyFrom(const BufferLine& source,
                          const std::shared_ptr<CellArena>& snapshotArena) {
  if (&source != this) {
    // A snapshot that does not hold every id of the source's arena would decode garbage.
    if (!snapshotArena || !CellArena::isCurrentSnapshot(*source.arena(), *snapshotArena))
      std::abort();
    if (source.count() != count()) setCellCount(source.count(), PackedCell());
    if (count() > 0)
      std::memcpy(cellData(), source.cellData(), static_cast<size_t>(count()) * sizeof(PackedCell));
    if (snapshotArena != arena()) bind(snapshotArena, owningBufferRef());
    _usedLength = source._usedLength;
    _usedStart = source._usedStart;
    _tailBlankCell = source._tailBlankCell;
  }
  setIsWrapped(source.isWrapped());
  setBidiState(source.bidiState());
  setRenderMode(source.renderMode());
  storeSemanticMarks({});
  setSemanticHardContinuationGroup(std::nullopt);
  dropImages();
  _generation += contentStep;
}

// Rewrites the cells and the tail cell with ids of `target` but leaves the context on the old
// arena. The caller must switch the context straight afterwards, or the new ids would be looked up
// in the wrong arena.
void BufferLine::reencodeInto(const std::shared_ptr<CellArena>& target) {
  prepareForPageWrite();
  const std::shared_ptr<CellArena> old = arena();
  // Lives until the method returns, so it spans both the cell pass and the new tail cell.
  CellArena::ReclaimBlocker blocker(*target);
  // Each cell is read before it is overwritten, so the re-encoding works in place.
  const CellStoragePage cells = page();
  CellStoragePage::copyCells(cells, 0, 0, count(),
                             CellStoragePage(cells.data(), count(), target.get()));
  _tailBlankCell = target->blankCell(old->cellAttribute(_tailBlankCell));
}

// Re-encodes first and binds second, because reading the cells needs the old arena that the
// context still names.
void BufferLine::moveToArena(const std::shared_ptr<CellArena>& target) {
  if (!target || arena() == target) return;
  reencodeInto(target);
  bind(target, owningBufferRef());
}

void BufferLine::moveToContext(const LineContextRef& context) {
  if (!context || _context == context) return;
  // Colour pairs are taken back before the re-encoding, while the cells still hold the old arena's
  // ids.
  if (arena() != context->arena) stopCountingColourPairs();
  if (arena() != context->arena) reencodeInto(context->arena);
  _context = context;
}

// --- Marks -----------------------------------------------------------------------------------

void BufferLine::storeSemanticMarks(std::vector<SemanticMark> marks) {
  // An equal list returns early, so storing no marks on a line without extras neither allocates
  // nor changes the generation.
  if (marks == semanticMarks()) return;
  extras().marks = std::move(marks);
  _generation += metadataStep;
}

// Keeps at most one mark of this kind by dropping the earlier ones. The new mark goes in last and
// the list is sorted only if needed: 0 and 10 with a new mark at 5 end as 0, 5, 10. Each store
// that changes the list adds a metadata step.
void BufferLine::addSemanticMark(SemanticPromptKind kind, int64_t column, uint64_t group) {
  std::vector<SemanticMark> marks = semanticMarks();
  std::erase_if(marks, [kind](const SemanticMark& mark) { return mark.kind == kind; });
  storeSemanticMarks(marks);
  marks.push_back(SemanticMark{kind, column, group});
  storeSemanticMarks(marks);
  if (!sortedByColumn(marks)) {
    stableSortByColumn(marks);
    storeSemanticMarks(std::move(marks));
  }
}

// Moves marks from `start` to `limit`, both inclusive, and holds them inside those bounds. With
// start 2, limit 9 and offset 3, a mark at 3 goes to 6 and one at 8 stops at 9; with offset -3,
// the mark at 3 stops at 2.
void BufferLine::shiftSemanticMarks(int64_t start, int64_t offset, int64_t limit) {
  if (offset == 0) return;
  std::vector<SemanticMark> marks = semanticMarks();
  for (SemanticMark& mark : marks) {
    if (mark.column >= start && mark.column <= limit)
      mark.column = std::min(limit, std::max(start, mark.column + offset));
  }
  storeSemanticMarks(std::move(marks));
}

// Marks beyond the new width move to the last column, so at 60 columns a mark at 75 becomes 59.
// With no columns left there is nowhere to put them and they are dropped.
void BufferLine::clampSemanticMarks(int64_t cols) {
  if (cols <= 0) {
    storeSemanticMarks({});
    return;
  }
  std::vector<SemanticMark> marks = semanticMarks();
  for (SemanticMark& mark : marks)
    mark.column = std::min(std::max<int64_t>(mark.column, 0), cols - 1);
  storeSemanticMarks(std::move(marks));
}

void BufferLine::clearSemanticContent() {
  for (int64_t col = 0; col < count(); ++col) {
    const uint8_t code = cellData()[col].semanticCode();
    // Only codes 1 to 5 are reset to 0; cells with other codes keep them and do not touch the
    // generation.
    if (code >= 1 && code <= 5) {
      cellData()[col] = cellData()[col].withSemanticCode(0);
      widenUsedRange(col, col + 1);
      _generation += contentStep;
    }
  }
}

// Resets the line for use as a new row without reallocating its cells, and returns whether it held
// images. When the fill equals the tail cell, only the used range is written: on an 80-column line
// with ten used cells, ten are stored instead of 80.
bool BufferLine::recycle(PackedCell fill, bool isWrapped, BidiPresentationState bidiState) {
  if (fill == _tailBlankCell) {
    const int64_t start = std::max<int64_t>(_usedStart, 0);
    const int64_t stop = std::min<int64_t>(_usedLength, count());
    if (start < stop) fillPairs(narrowCellData() + start, stop - start, fill);
  } else {
    fillPairs(narrowCellData(), count(), fill);
  }
  // Every cell is the fill now: those outside the used range already were.
  noteFilled(fill, true);
  // Follows the comparison above, which needs the old tail. With every cell now equal to the new
  // one, the used range can be empty.
  _tailBlankCell = fill;
  setUsedRange(count(), 0);
  const bool hadImages = hasImages();
  if (_extras) {
    _extras->images.reset();
    _extras->marks.clear(); // keeps its storage for the next prompt on this row
    _extras->continuationGroup.reset();
  }
  _isWrapped = isWrapped;
  _bidiBits = packBidi(bidiState);
  _renderMode = static_cast<uint8_t>(RenderLineMode::single);
  // The render identity survives recycling, so this counter is what tells the new use of the line
  // from the earlier one.
  ++_recycleGeneration;
  _generation += contentStep;
  return hadImages;
}

} // namespace vantrel
