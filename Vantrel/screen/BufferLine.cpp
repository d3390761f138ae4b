#include "Vantrel/screen/BufferLine.hpp"

#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/Diagnostics.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vantrel {

namespace {

uint64_t nextRenderIdentity() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool sortedByColumn(const std::vector<SemanticMark>& marks) {
  return std::is_sorted(
      marks.begin(), marks.end(),
      [](const SemanticMark& a, const SemanticMark& b) { return a.column < b.column; });
}

void stableSortByColumn(std::vector<SemanticMark>& marks) {
  std::stable_sort(marks.begin(), marks.end(), [](const SemanticMark& a, const SemanticMark& b) {
    return a.column < b.column;
  });
}

} // namespace

BufferLine::BufferLine(int64_t cols, const std::optional<CharData>& fillData, bool isWrapped,
                       BidiPresentationState bidiState)
    : _renderIdentity(nextRenderIdentity()), _bidiState(bidiState), _isWrapped(isWrapped) {
  auto arena = CellArena::make();
  const CharData& data = fillData ? *fillData : CharData::null();
  const auto fill = arena->pack(data);
  if (!fill) std::abort(); // fill values come from the parser and control functions
  const PackedCell blank = arena->blankCell(data.attribute);
  _storage = CellStoragePage(cols, *fill, std::move(arena));
  if (*fill == blank) {
    _usedLength = 0;
    _usedStart = count();
    _tailBlankCell = *fill;
  } else {
    _usedLength = count();
    _usedStart = 0;
    _tailBlankCell = PackedCell();
  }
}

BufferLine::BufferLine(int64_t cols, PackedCell fill, bool isWrapped,
                       BidiPresentationState bidiState, std::shared_ptr<CellArena> arena)
    : _renderIdentity(nextRenderIdentity()), _storage(cols, fill, std::move(arena)), _usedLength(0),
      _tailBlankCell(fill), _bidiState(bidiState), _isWrapped(isWrapped) {
  _usedStart = count();
}

BufferLine::BufferLine(const BufferLine& other, int)
    : _renderIdentity(nextRenderIdentity()), _storage(CellStoragePage::initCopy(other._storage)),
      _usedLength(other._usedLength), _usedStart(other._usedStart),
      _tailBlankCell(other._tailBlankCell), _bidiState(other._bidiState),
      _isWrapped(other._isWrapped), _renderMode(other._renderMode) {
  if (other._extras) {
    Extras& copy = extras();
    copy.marks = other._extras->marks;
    copy.continuationGroup = other._extras->continuationGroup;
    if (other._extras->images) copy.images = std::make_unique<ImageList>(*other._extras->images);
  }
}

BufferLine::Extras& BufferLine::extras() {
  if (!_extras) _extras = std::make_unique<Extras>();
  return *_extras;
}

const std::vector<SemanticMark>& BufferLine::semanticMarks() const {
  static const std::vector<SemanticMark> none;
  return _extras ? _extras->marks : none;
}

std::shared_ptr<BufferLine> BufferLine::copyOf(const BufferLine& line) {
  // make_shared cannot reach the private copy constructor; one extra allocation is fine here.
  return std::shared_ptr<BufferLine>(new BufferLine(line, 0));
}

void BufferLine::setIsWrapped(bool value) {
  if (_isWrapped == value) return;
  _isWrapped = value;
  _generation += contentStep;
}

void BufferLine::setBidiState(BidiPresentationState value) {
  if (_bidiState == value) return;
  _bidiState = value;
  _generation += contentStep;
}

void BufferLine::setRenderMode(RenderLineMode mode) {
  if (_renderMode == mode) return;
  _renderMode = mode;
  _generation += metadataStep;
}

void BufferLine::setSemanticHardContinuationGroup(std::optional<uint64_t> group) {
  if (semanticHardContinuationGroup() == group) return;
  extras().continuationGroup = group;
  _generation += metadataStep;
}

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

void BufferLine::setPackedCellOutside(int64_t col, PackedCell cell) {
  if (count() == 0) return;
  if (col < 0) col = 0;
  if (col < count()) {
    _storage[col] = cell;
    widenUsedRange(col, col + 1);
  } else {
    reportStorageAssertion("BufferLine: You passed an index out of range, adjusting to prevent "
                           "crash, but you should debug");
    _storage[count() - 1] = cell;
    _usedLength = count();
    _usedStart = std::min(_usedStart, count() - 1);
  }
  _generation += contentStep;
}

void BufferLine::setByteCells(int64_t col, std::span<const uint8_t> bytes,
                              PackedCell cellTemplate) {
  const int64_t start = std::clamp<int64_t>(col, 0, count());
  const int64_t stop = std::min(start + static_cast<int64_t>(bytes.size()), count());
  if (start >= stop) return;
  // The template is a character cell; its code field takes each byte.
  const uint64_t base = cellTemplate.rawValue & ~(PackedCell::codeMask << PackedCell::codeShift);
  PackedCell* cells = _storage.data() + start;
  for (int64_t i = 0; i < stop - start; ++i)
    cells[i] =
        PackedCell(base | (uint64_t{bytes[static_cast<size_t>(i)]} << PackedCell::codeShift));
  widenUsedRange(start, stop);
  _generation += contentStep;
}

void BufferLine::setCharData(int64_t col, const CharData& data) {
  setPackedCell(col, encode(data));
}

std::vector<CharData> BufferLine::getData() const {
  std::vector<CharData> out;
  out.reserve(static_cast<size_t>(count()));
  for (int64_t col = 0; col < count(); ++col) out.push_back(arena()->unpack(_storage[col]));
  return out;
}

int BufferLine::getWidth(int64_t index) const {
  return packedCell(index).columns();
}

bool BufferLine::hasContent(int64_t index) const {
  const PackedCell cell = packedCell(index);
  if (cell.kind() == PackedCell::Kind::paletteBackground ||
      cell.kind() == PackedCell::Kind::rgbBackground) {
    return true;
  }
  // Id 0 is the default attribute; the default key never interns to any other id.
  return cell.attributeId() != 0 || arena()->hasCharacter(cell);
}

bool BufferLine::hasAnyContent() const {
  const bool tailVisible = _usedStart > 0 || _usedLength < count();
  if (tailVisible && count() > 0) {
    const PackedCell tail = _tailBlankCell;
    if (tail.kind() != PackedCell::Kind::scalar || tail.attributeId() != 0 || tail.payload() != 0)
      return true;
  }
  for (int64_t col = std::max<int64_t>(_usedStart, 0); col < std::min(_usedLength, count());
       ++col) {
    if (hasContent(col)) return true;
  }
  return false;
}

int64_t BufferLine::getTrimmedLength() const {
  // Cells outside the used range are the tail blank cell, which never holds a character.
  for (int64_t col = std::min(_usedLength, count()) - 1; col >= std::max<int64_t>(_usedStart, 0);
       --col) {
    const PackedCell cell = _storage[col];
    if (!arena()->hasCharacter(cell)) continue;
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
    if (trimRight) end = std::max(startCol, std::min(end, getTrimmedLength()));
    for (int64_t col = startCol; col < end; ++col) out += cellText(packedCell(col));
    return out;
  }

  if (trimRight) {
    int64_t last = -1;
    for (int64_t col = count() - 1; col >= 0; --col) {
      if (arena()->hasCharacter(_storage[col])) {
        last = col;
        break;
      }
    }
    if (last >= 0) {
      const int64_t width = std::min<int64_t>(_storage[last].columns(), count() - last);
      end = std::min(end, last + width);
    } else {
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
  for (int64_t col = 0; col < count(); ++col) out += arena()->text(_storage[col]);
  return out;
}

// --- Editing -------------------------------------------------------------------------------

void BufferLine::setWholeLineUsed() {
  _usedStart = 0;
  _usedLength = count();
}

void BufferLine::clearCharacterAt(int64_t col) {
  _storage[col] = _storage[col].clearingCharacter();
  widenUsedRange(col, col + 1);
}

void BufferLine::splitWideCharacter(int64_t col) {
  if (col < 1 || col > count()) return;
  if (_storage[col - 1].widthCode() != 1) return;
  clearCharacterAt(col - 1);
  if (col < count() && _storage[col].widthCode() == 2) clearCharacterAt(col);
  _generation += contentStep;
}

void BufferLine::repairWideEdges(int64_t start, PackedCell previousAtStart, int64_t end,
                                 PackedCell previousAtEnd, int64_t limit) {
  bool changed = false;
  if (previousAtStart.widthCode() == 2 && start > 0 && start - 1 < count() &&
      _storage[start - 1].widthCode() == 1) {
    clearCharacterAt(start - 1);
    changed = true;
  }
  if (previousAtEnd.widthCode() == 1 && end + 1 < limit && end + 1 < count() && end + 1 >= 0 &&
      _storage[end + 1].widthCode() == 2) {
    clearCharacterAt(end + 1);
    changed = true;
  }
  if (changed) _generation += contentStep;
}

int64_t BufferLine::insertCells(int64_t pos, int64_t n, int64_t rightMargin,
                                const CharData& fillData) {
  return insertCells(pos, n, rightMargin, encode(fillData));
}

int64_t BufferLine::insertCells(int64_t pos, int64_t n, int64_t rightMargin, PackedCell fill) {
  // A margin past the line is clamped so no write leaves the page.
  rightMargin = std::min(rightMargin, count() - 1);
  const int64_t width = rightMargin + 1;
  if (width <= 0) return count();
  // Counts and positions below zero are outside the contract; keep them from moving memory
  // backwards past the page.
  n = std::max<int64_t>(n, 0);
  pos = ((pos % width) + width) % width;
  splitWideCharacter(pos);
  splitWideCharacter(width);
  if (n < width - pos) {
    splitWideCharacter(width - n);
    std::memmove(_storage.data() + pos + n, _storage.data() + pos,
                 static_cast<size_t>(width - n - pos) * sizeof(PackedCell));
    std::fill_n(_storage.data() + pos, n, fill);
  } else {
    std::fill_n(_storage.data() + pos, width - pos, fill);
  }
  shiftSemanticMarks(pos, n, rightMargin);
  _generation += contentStep;
  setWholeLineUsed();
  return count();
}

int64_t BufferLine::deleteCells(int64_t pos, int64_t n, int64_t rightMargin,
                                const CharData& fillData) {
  return deleteCells(pos, n, rightMargin, encode(fillData));
}

int64_t BufferLine::deleteCells(int64_t pos, int64_t n, int64_t rightMargin, PackedCell fill) {
  rightMargin = std::min(rightMargin, count() - 1);
  const int64_t width = rightMargin + 1;
  // A position past the margin (never passed by callers) changes nothing.
  if (width <= 0 || pos < 0 || pos > rightMargin) return count();
  n = std::max<int64_t>(n, 0);
  splitWideCharacter(pos);
  splitWideCharacter(pos + n);
  splitWideCharacter(width);
  if (n < width - pos) {
    std::memmove(_storage.data() + pos, _storage.data() + pos + n,
                 static_cast<size_t>(width - pos - n) * sizeof(PackedCell));
    std::fill_n(_storage.data() + width - n, n, fill);
  } else {
    std::fill_n(_storage.data() + pos, width - pos, fill);
  }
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
  if (start < stop) std::fill_n(_storage.data() + start, stop - start, fill);
  _usedStart = std::min(_usedStart, start);
  _usedLength = std::max(_usedLength, stop);
  _generation += contentStep;
}

void BufferLine::fill(const CharData& fillData) {
  fill(encode(fillData));
}

void BufferLine::fill(PackedCell fill) {
  std::fill_n(_storage.data(), count(), fill);
  setWholeLineUsed();
  _generation += contentStep;
}

int64_t BufferLine::fill(const CharData& fillData, int64_t atCol, int64_t len) {
  return fillCells(encode(fillData), atCol, len);
}

int64_t BufferLine::fillCells(PackedCell fill, int64_t atCol, int64_t len) {
  const int64_t start = std::clamp<int64_t>(atCol, 0, count());
  const int64_t stop = std::clamp<int64_t>(atCol + len, start, count());
  std::fill_n(_storage.data() + start, stop - start, fill);
  widenUsedRange(atCol, atCol + len);
  _generation += contentStep;
  return atCol + len;
}

void BufferLine::resize(int64_t cols, const CharData& fillData) {
  cols = std::max<int64_t>(cols, 0);
  const int64_t old = count();
  if (cols == old) {
    setWholeLineUsed();
    return;
  }
  const PackedCell fillCell = encode(fillData);
  CellStoragePage page(cols, fillCell, arena());
  CellStoragePage::copyCells(_storage, 0, 0, std::min(cols, old), page);
  uint64_t increment = metadataStep;
  if (cols < old) {
    for (int64_t col = cols; col < old; ++col) {
      if (_storage[col].rawValue != 0) {
        increment = contentStep;
        break;
      }
    }
    clampSemanticMarks(cols);
  } else if (fillCell.rawValue != 0) {
    increment = contentStep;
  }
  _storage = std::move(page);
  _generation += increment;
  setWholeLineUsed();
}

// --- Copies ----------------------------------------------------------------------------------

void BufferLine::copyFrom(BufferLine& source, int64_t srcCol, int64_t dstCol, int64_t len) {
  BufferLine& d = *this;
  BufferLine& s = source;
  const bool fullCopy = srcCol == 0 && dstCol == 0 && len >= d.count();
  const std::optional<uint64_t> sourceGroup = s.semanticHardContinuationGroup();

  if (len > 0) {
    // Keep the cell copy inside both pages; callers stay in range, this guards memory.
    const int64_t cells = std::min({len, s.count() - srcCol, d.count() - dstCol});
    if (cells > 0 && srcCol >= 0 && dstCol >= 0)
      CellStoragePage::copyCells(s._storage, srcCol, dstCol, cells, d._storage);
  }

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
    if (&s != &d && movedStart && buffer) {
      if (auto self = d.weak_from_this().lock())
        buffer->setSemanticPromptStartLine(std::move(self));
    }
  }

  if (fullCopy) {
    d.setSemanticHardContinuationGroup(sourceGroup);
    if (&s != &d && s.semanticHardContinuationGroup())
      s.setSemanticHardContinuationGroup(std::nullopt);
  }

  d._generation += contentStep;
  if (len > 0) {
    if (dstCol < d._usedStart) d._usedStart = std::max<int64_t>(dstCol, 0);
    d._usedLength = std::max(d._usedLength, std::min(d.count(), dstCol + len));
  }
}

void BufferLine::copyFrom(BufferLine& source) {
  BufferLine& s = source;
  if (&s != this) {
    if (s.arena() == arena()) {
      if (s.count() == count()) {
        if (count() > 0)
          std::memcpy(_storage.data(), s._storage.data(),
                      static_cast<size_t>(count()) * sizeof(PackedCell));
      } else {
        _storage = CellStoragePage::initCopy(s._storage);
      }
      _tailBlankCell = s._tailBlankCell;
    } else {
      CellStoragePage page(s.count(), PackedCell(), arena());
      CellStoragePage::copyCells(s._storage, 0, 0, s.count(), page);
      _storage = std::move(page);
      _tailBlankCell = arena()->blankCell(s.arena()->cellAttribute(s._tailBlankCell));
    }
    _usedLength = s._usedLength;
    _usedStart = s._usedStart;
  }
  setIsWrapped(s._isWrapped);
  storeSemanticMarks(s.semanticMarks());
  setSemanticHardContinuationGroup(s.semanticHardContinuationGroup());
  setBidiState(s._bidiState);
  _generation += contentStep;
}

void BufferLine::copyFrom(const BufferLine& source,
                          const std::shared_ptr<CellArena>& snapshotArena) {
  if (&source != this) {
    if (snapshotArena != arena() || source.count() != count()) {
      _storage = CellStoragePage::initSnapshotCopy(source._storage, snapshotArena);
    } else {
      if (!CellArena::isCurrentSnapshot(*source.arena(), *snapshotArena)) std::abort();
      if (count() > 0)
        std::memcpy(_storage.data(), source._storage.data(),
                    static_cast<size_t>(count()) * sizeof(PackedCell));
    }
    _usedLength = source._usedLength;
    _usedStart = source._usedStart;
    _tailBlankCell = source._tailBlankCell;
  }
  setIsWrapped(source._isWrapped);
  setBidiState(source._bidiState);
  setRenderMode(source._renderMode);
  storeSemanticMarks({});
  setSemanticHardContinuationGroup(std::nullopt);
  dropImages();
  _generation += contentStep;
}

void BufferLine::moveToArena(const std::shared_ptr<CellArena>& target) {
  if (!target || arena() == target) return;
  const std::shared_ptr<CellArena> old = arena();
  CellArena::ReclaimBlocker blocker(*target);
  CellStoragePage page(count(), PackedCell(), target);
  CellStoragePage::copyCells(_storage, 0, 0, count(), page);
  _tailBlankCell = target->blankCell(old->cellAttribute(_tailBlankCell));
  _storage = std::move(page);
}

// --- Marks -----------------------------------------------------------------------------------

void BufferLine::storeSemanticMarks(std::vector<SemanticMark> marks) {
  if (marks == semanticMarks()) return;
  extras().marks = std::move(marks);
  _generation += metadataStep;
}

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

void BufferLine::shiftSemanticMarks(int64_t start, int64_t offset, int64_t limit) {
  if (offset == 0) return;
  std::vector<SemanticMark> marks = semanticMarks();
  for (SemanticMark& mark : marks) {
    if (mark.column >= start && mark.column <= limit)
      mark.column = std::min(limit, std::max(start, mark.column + offset));
  }
  storeSemanticMarks(std::move(marks));
}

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
    const uint8_t code = _storage[col].semanticCode();
    if (code >= 1 && code <= 5) {
      _storage[col] = _storage[col].withSemanticCode(0);
      widenUsedRange(col, col + 1);
      _generation += contentStep;
    }
  }
}

bool BufferLine::recycle(PackedCell fill, bool isWrapped, BidiPresentationState bidiState) {
  if (fill == _tailBlankCell) {
    const int64_t start = std::max<int64_t>(_usedStart, 0);
    const int64_t stop = std::min(_usedLength, count());
    if (start < stop) std::fill_n(_storage.data() + start, stop - start, fill);
  } else {
    std::fill_n(_storage.data(), count(), fill);
  }
  _tailBlankCell = fill;
  _usedLength = 0;
  _usedStart = count();
  const bool hadImages = hasImages();
  if (_extras) {
    _extras->images.reset();
    _extras->marks.clear(); // keeps its storage for the next prompt on this row
    _extras->continuationGroup.reset();
  }
  _isWrapped = isWrapped;
  _bidiState = bidiState;
  _renderMode = RenderLineMode::single;
  ++_recycleGeneration;
  _generation += contentStep;
  return hadImages;
}

} // namespace vantrel
