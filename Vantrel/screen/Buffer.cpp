/*
 * Sets up a screen's line ring and keeps its offsets, margins, tab stops and image accounting in
 * step with it. The constructor sizes the ring but leaves it empty, and clear empties it again, so
 * fillViewportRows has to follow either before rows are used. Blank lines are all built through
 * makeBlankLineWithBidiState and share one line context. When clearScrollback or changeHistorySize
 * removes the oldest lines, ring indices shift, so _yBase and _yDisp are moved with them.
 */
#include "Vantrel/screen/Buffer.hpp"

#include <algorithm>

namespace vantrel {

namespace {

int64_t initialRingLength(int64_t rows, std::optional<int64_t> scrollback) {
  // Clamped like every later ring size so a huge scrollback cannot ask for an absurd block.
  if (!scrollback) return rows;
  // A negative scrollback counts as zero, so the ring still has room for the screen rows.
  return std::min(rows + std::max<int64_t>(*scrollback, 0), Buffer::maximumRingLength);
}

} // namespace

// Members are initialised in declaration order, so _cellArena and _selfRef must stay declared
// ahead of _lineContext, which is made from both. Tab stops are laid out in the body because they
// need _cols.
Buffer::Buffer(int64_t cols, int64_t rows, int64_t tabStopWidth, std::optional<int64_t> scrollback,
               BidiPresentationState bidiState, std::shared_ptr<CellArena> arena)
    : defaultBidiState(bidiState), _lines(initialRingLength(rows, scrollback)),
      _cellArena(arena ? std::move(arena) : CellArena::make()),
      _selfRef(std::make_shared<BufferRef>(this)),
      _lineContext(LineContext::make(_cellArena, _selfRef)), _scrollBottom(rows - 1),
      _marginRight(cols - 1), _hasScrollback(scrollback.has_value()), _cols(cols), _rows(rows),
      _scrollback(scrollback) {
  _lines.attach(*this);
  setupTabStops(-1, tabStopWidth);
}

Buffer::~Buffer() {
  // Lines held elsewhere (snapshots, selections) must see that their buffer is gone.
  _selfRef->buffer = nullptr;
}

// With 24 rows and a scrollback of 1000 this gives 1024; without history it gives 24.
int64_t Buffer::getCorrectLength(int64_t rowCount) const {
  if (!_hasScrollback) return rowCount;
  return std::min(rowCount + _scrollback.value_or(0), maximumRingLength);
}

CharData Buffer::getNullCell(const std::optional<Attribute>& attribute) {
  CharData data;
  data.code = 32;
  data.attribute = attribute.value_or(Attribute{});
  return data;
}

// Both default background kinds map to the same cell, so the cell does not tell which one was
// passed. Any other background, or any style, underline or foreground colour, needs a cell from
// the arena.
PackedCell Buffer::blankCell(const Attribute& attribute) {
  const bool plain = attribute.fg == Attribute::Color::defaultColor() &&
                     attribute.style.isEmpty() &&
                     attribute.underlineStyle == UnderlineStyle::none && !attribute.underlineColor;
  const auto bgKind = attribute.bg.kind;
  if (plain && (bgKind == Attribute::Color::Kind::defaultColor ||
                bgKind == Attribute::Color::Kind::defaultInvertedColor)) {
    return PackedCell(); // the default attribute's empty cell
  }
  return _cellArena->blankCell(attribute);
}

BufferLinePtr Buffer::getBlankLine(const Attribute& attribute, bool isWrapped) {
  return makeBlankLineWithBidiState(blankCell(attribute), isWrapped, defaultBidiState);
}

BufferLinePtr Buffer::makeBlankLine(PackedCell fill, bool isWrapped) {
  return makeBlankLineWithBidiState(fill, isWrapped, defaultBidiState);
}

// The other line makers end here. The width is _cols at the time of the call, so lines made before
// a change of width keep their old one.
BufferLinePtr Buffer::makeBlankLineWithBidiState(PackedCell fill, bool isWrapped,
                                                 BidiPresentationState bidiState) {
  return BufferLine::make(_cols, fill, isWrapped, bidiState, _lineContext);
}

CharData Buffer::getCharAtBufferRelative(Position position) {
  if (position.row < 0 || position.row >= _lines.capacity()) return CharData::null();
  const BufferLine& line = *_lines.lineAt(position.row);
  if (position.col < 0 || position.col >= line.count()) return CharData::null();
  return line[position.col];
}

// With _yDisp at 100, row 5 reads ring index 105.
CharData Buffer::getChar(Position position) {
  return getCharAtBufferRelative(Position{position.col, _yDisp + position.row});
}

void Buffer::attachImage(std::shared_ptr<TerminalImage> image, int64_t index,
                         const std::function<bool(const TerminalImage&)>& replaces) {
  BufferLine& line = _lines[index];
  BufferLine::ImageList images;
  const bool hadImages = line.images() != nullptr;
  if (hadImages) {
    for (const std::shared_ptr<TerminalImage>& kept : *line.images())
      if (!replaces || !replaces(*kept)) images.push_back(kept);
    // Leaves room for the new image: with 64 kept, 64 - 64 + 1 = 1 is erased from the front, and
    // the append below brings the list back to 64.
    if (images.size() >= maximumImagesPerLine)
      images.erase(images.begin(), images.begin() + static_cast<std::ptrdiff_t>(
                                                        images.size() - maximumImagesPerLine + 1));
  }
  images.push_back(std::move(image));
  line.setImages(std::move(images));
  line.advanceGeneration(BufferLine::metadataStep);
  // Uses the state from before the edit: a line whose old images were all replaced is already
  // counted.
  if (!hadImages) _linesWithImagesCount += 1;
}

// Sums and prunes in one pass: entries whose picture has expired or holds no bytes leave the
// queue, so the call changes state although it reads like a query.
int64_t Buffer::imagePixelBytes() {
  int64_t total = 0;
  std::erase_if(_imagePixels, [&](const std::weak_ptr<TerminalImagePixels>& entry) {
    const std::shared_ptr<TerminalImagePixels> pixels = entry.lock();
    const int64_t bytes = pixels ? pixels->pixelBytes() : 0;
    total += bytes;
    return bytes == 0;
  });
  return total;
}

bool Buffer::admitImagePixels(const std::shared_ptr<TerminalImagePixels>& pixels,
                              int64_t limitBytes) {
  const int64_t bytes = pixels->pixelBytes();
  // Tested before anything is evicted, so an oversized picture costs the others nothing. It also
  // means the loop below can always make room.
  if (bytes > limitBytes) return false;
  int64_t total = imagePixelBytes();
  // With a limit of 100, pictures of 40 and 50 held and a new one of 30, 90 + 30 is too much;
  // dropping the 40 leaves 50 + 30 = 80, which fits. The size is subtracted before the pixels are
  // discarded.
  while (!_imagePixels.empty() &&
         (total + bytes > limitBytes || _imagePixels.size() >= maximumImagePictures)) {
    if (const std::shared_ptr<TerminalImagePixels> oldest = _imagePixels.front().lock()) {
      total -= oldest->pixelBytes();
      oldest->discardPixels();
    }
    _imagePixels.pop_front();
  }
  _imagePixels.push_back(pixels);
  return true;
}

// Tab stops, the saved cursor and the history setting are left as they are. Semantic group
// numbering starts again from zero.
void Buffer::clear() {
  _yDisp = 0;
  _linesTop = 0;
  xBase = 0;
  _x = 0;
  _y = 0;
  _yBase = 0;
  _lines.reset(getCorrectLength(_rows));
  _scrollTop = 0;
  _scrollBottom = _rows - 1;
  _marginLeft = 0;
  _marginRight = _cols - 1;
  semanticContent = SemanticContent::none();
  semanticInput = SemanticInputState::idle;
  semanticClickMode = SemanticPromptClickMode::none();
  semanticUsesSpecialCursorKeys = false;
  _semanticPromptStartLine.reset();
  _semanticGroupCounter = 0;
  _activeSemanticGroupID = 0;
}

// Only the left and right margins return to full width; the live cursor and the scroll region's
// top and bottom are not touched.
void Buffer::softReset() {
  savedAttr = Attribute{};
  savedY = 0;
  savedX = 0;
  savedWrapPending = false;
  savedCharset.reset();
  _marginRight = _cols - 1;
  _marginLeft = 0;
  savedOriginMode = false;
  savedMarginMode = false;
  savedCharacterProtection = false;
}

void Buffer::fillViewportRows(const std::optional<Attribute>& attribute) {
  if (_lines.count() != 0) return;
  const PackedCell fill = attribute ? blankCell(*attribute) : PackedCell();
  for (int64_t row = 0; row < _rows; ++row) _lines.push(makeBlankLine(fill, false));
}

void Buffer::clearScrollback() {
  if (_yBase <= 0) return;
  // _yBase is the number of lines above the screen, so trimming that many makes ring index 0 the
  // first screen row. The trim must come before _yBase is zeroed.
  _lines.trimStart(_yBase);
  savedY = std::max<int64_t>(savedY - _yBase, 0);
  _yBase = 0;
  _yDisp = 0;
}

void Buffer::changeHistorySize(std::optional<int64_t> scrollback) {
  _scrollback = scrollback;
  _hasScrollback = scrollback.has_value();
  const int64_t newMax = scrollback ? std::min(_rows + *scrollback, maximumRingLength) : _rows;
  // An absent scrollback and one of 0 give the same ring size but differ in _hasScrollback, so
  // both settings are stored before this early return.
  if (newMax == _lines.maxLength()) return;
  // Going from 1000 to 100 lines of history with 24 rows and a full ring of 1024, newMax is 124,
  // excess is 900 and _yBase falls from 1000 to 100. Lines are trimmed first, so the ring already
  // fits when its maximum is lowered.
  if (newMax < _lines.maxLength() && _lines.count() > newMax) {
    const int64_t excess = _lines.count() - newMax;
    _lines.trimStart(excess);
    _yBase = std::max<int64_t>(_yBase - excess, 0);
    _yDisp = std::max<int64_t>(_yDisp - excess, 0);
    savedY = std::max<int64_t>(savedY - excess, 0);
  }
  _lines.setMaxLength(newMax);
}

void Buffer::clearLineImages(int64_t index) {
  // Counterpart of the increment in attachImage: the count falls only when dropImages returns
  // true.
  if (_lines.lineAt(index)->dropImages()) --_linesWithImagesCount;
}

void Buffer::setupTabStops(int64_t start, int64_t tabWidth) {
  int64_t fillStart = 0;
  if (start == -1) {
    _tabStops.assign(static_cast<size_t>(std::max<int64_t>(_cols, 0)), false);
  } else {
    _tabStops.resize(static_cast<size_t>(std::max<int64_t>(_cols, 0)), false);
    const int64_t c = std::min(_cols - 1, start);
    // Continues the existing rhythm: widening from 80 to 100 columns with start 80 and width 8
    // finds no stop at 80, goes back to the one at 72 and then sets 72, 80, 88 and 96.
    fillStart = (c >= 0 && _tabStops[static_cast<size_t>(c)]) ? start : previousTabStop(c);
  }
  if (tabWidth <= 0) return; // options never supply it; refuse rather than loop forever
  for (int64_t col = fillStart; col < _cols; col += tabWidth) {
    if (col >= 0) _tabStops[static_cast<size_t>(col)] = true;
  }
}

// With stops every 8 on 80 columns, column 5 gives 8 and column 75 gives 79, since no stop lies
// before the limit. A column already at or past the limit also gives the limit.
int64_t Buffer::nextTabStop(bool limitToMargin, int64_t col) const {
  const int64_t limit = limitToMargin ? _marginRight : _cols - 1;
  if (col == -1) col = _x;
  if (col >= limit) return limit;
  const auto size = static_cast<int64_t>(_tabStops.size());
  for (int64_t i = std::max<int64_t>(col + 1, 0); i < limit && i < size; ++i) {
    if (_tabStops[static_cast<size_t>(i)]) return i;
  }
  return limit;
}

// Looks strictly to the left: with stops every 8, column 9 gives 8 but column 8 gives 0. Column 0
// is the answer when no stop is found.
int64_t Buffer::previousTabStop(int64_t col) const {
  if (col == -1) col = _x;
  if (col <= 0) return 0;
  for (int64_t i = std::min<int64_t>(col - 1, static_cast<int64_t>(_tabStops.size()) - 1); i >= 0;
       --i) {
    // Capped so that a stop table longer than the width cannot yield a column off the screen.
    if (_tabStops[static_cast<size_t>(i)]) return std::min(i, _cols - 1);
  }
  return 0;
}

// A column outside the table is ignored rather than growing it; clearTabStop does the same.
void Buffer::setTabStop(int64_t col) {
  if (col >= 0 && col < static_cast<int64_t>(_tabStops.size()))
    _tabStops[static_cast<size_t>(col)] = true;
}

void Buffer::clearTabStop(int64_t col) {
  if (col >= 0 && col < static_cast<int64_t>(_tabStops.size()))
    _tabStops[static_cast<size_t>(col)] = false;
}

} // namespace vantrel
