// One row of a screen buffer or its scrollback: packed cells plus the row state that the
// emulator and renderers need (wrap flag, bidi setting, line size mode, prompt marks, images, a
// render identity and a change counter). Every edit advances `generation`: by 1 for cell
// content, the wrap flag and the bidi state, by 1 << 40 for the other metadata, so renderers
// can tell what kind of change a row saw.
//
// Scrollback is mostly lines, so a line is one allocation: a 56-byte header followed by its
// cells, shared through a count inside it. A line made by `make` keeps its cells in that block;
// one constructed directly, or grown past its block, keeps them in a separate one.
#pragma once

#include "Vantrel/screen/BidiPresentationState.hpp"
#include "Vantrel/screen/BufferRef.hpp"
#include "Vantrel/screen/CellArena.hpp"
#include "Vantrel/screen/CellStoragePage.hpp"
#include "Vantrel/screen/CharData.hpp"
#include "Vantrel/screen/IntrusiveRef.hpp"
#include "Vantrel/screen/PackedCell.hpp"
#include "Vantrel/screen/SemanticContent.hpp"
#include "Vantrel/screen/TerminalImage.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

class BufferLine;

// What the lines of one buffer have in common: the arena decoding their cells and the
// back-reference to the buffer. Lines point at a shared one instead of holding both.
struct LineContext {
  LineContext(std::shared_ptr<CellArena> cellArena, std::shared_ptr<BufferRef> ownerRef)
      : arena(std::move(cellArena)), owner(std::move(ownerRef)) {}

  static IntrusiveRef<LineContext> make(std::shared_ptr<CellArena> arena,
                                        std::shared_ptr<BufferRef> owner) {
    return IntrusiveRef<LineContext>(new LineContext(std::move(arena), std::move(owner)));
  }

  const std::shared_ptr<CellArena> arena;
  const std::shared_ptr<BufferRef> owner;
  mutable std::atomic<uint32_t> references{0};
};

inline void intrusiveRetain(const LineContext* context) noexcept {
  context->references.fetch_add(1, std::memory_order_relaxed);
}
inline void intrusiveRelease(const LineContext* context) noexcept {
  if (context->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete context;
}

using LineContextRef = IntrusiveRef<LineContext>;
using BufferLinePtr = IntrusiveRef<BufferLine>;
using ConstBufferLinePtr = IntrusiveRef<const BufferLine>;

void intrusiveRetain(const BufferLine* line) noexcept;
void intrusiveRelease(const BufferLine* line) noexcept;

class BufferLine {
public:
  // Column counts are kept in 16 bits; the terminal never asks for wider lines.
  static constexpr int64_t maximumColumns = 65535;

  enum class RenderLineMode : uint8_t {
    single = 0,
    doubleWidth = 1,
    doubledTop = 2,
    doubledDown = 3
  };

  using ImageList = std::vector<std::shared_ptr<TerminalImage>>;
  // Maps a cell to its text for translateToString.
  using CellTextProvider = std::function<std::string(PackedCell)>;

  static constexpr uint64_t contentStep = 1;
  static constexpr uint64_t metadataStep = 1ull << 40;

  // A stand-alone line with its own new arena, filled with `fillData` (null() when absent).
  explicit BufferLine(int64_t cols, const std::optional<CharData>& fillData = std::nullopt,
                      bool isWrapped = false, BidiPresentationState bidiState = {})
      : BufferLine(Placement{0}, cols, fillData, isWrapped, bidiState) {}
  // A blank line in a given arena: every cell is `fill`, the used range empty and the tail
  // blank cell the fill (how buffers make their blank lines).
  BufferLine(int64_t cols, PackedCell fill, bool isWrapped, BidiPresentationState bidiState,
             std::shared_ptr<CellArena> arena)
      : BufferLine(Placement{0}, cols, fill, isWrapped, bidiState, std::move(arena)) {}
  ~BufferLine();
  BufferLine(const BufferLine&) = delete;
  BufferLine& operator=(const BufferLine&) = delete;

  // A shared line with its cells in its own block; the arguments are a constructor's (the
  // arena form also takes a LineContextRef, which shares the context).
  template <typename... Args> static BufferLinePtr make(int64_t cols, Args&&... args) {
    const int64_t capacity = clampColumns(cols);
    void* block = allocateBlock(capacity);
    try {
      return BufferLinePtr(new (block)
                               BufferLine(Placement{capacity}, cols, std::forward<Args>(args)...));
    } catch (...) {
      ::operator delete(block);
      throw;
    }
  }
  // A copy: new render identity, same arena, no owner, generations 0.
  static BufferLinePtr copyOf(const BufferLine& line);
  // resize, except that a line nobody else holds moves into a block of exactly the new width
  // (same identity and state), so a ring that changed width keeps no blocks of the old one.
  static BufferLinePtr resizeToFit(BufferLinePtr line, int64_t cols, const CharData& fillData);

  int64_t count() const { return _count; }
  bool isWrapped() const { return _isWrapped != 0; }
  void setIsWrapped(bool value);
  BidiPresentationState bidiState() const { return unpackBidi(_bidiBits); }
  void setBidiState(BidiPresentationState value);
  uint64_t generation() const { return _generation; }
  void advanceGeneration(uint64_t amount) { _generation += amount; }
  uint64_t renderIdentity() const { return _renderIdentity; }
  uint64_t recycleGeneration() const { return _recycleGeneration; }
  RenderLineMode renderMode() const { return static_cast<RenderLineMode>(_renderMode); }
  // Adds 1 << 40 when the mode changes.
  void setRenderMode(RenderLineMode mode);

  const std::vector<SemanticMark>& semanticMarks() const;
  std::optional<uint64_t> semanticHardContinuationGroup() const {
    return _extras ? _extras->continuationGroup : std::nullopt;
  }
  // Adds 1 << 40 when the group changes.
  void setSemanticHardContinuationGroup(std::optional<uint64_t> group);

  const std::shared_ptr<BufferRef>& owningBufferRef() const { return _context->owner; }
  void setOwningBufferRef(std::shared_ptr<BufferRef> ref) { bind(arena(), std::move(ref)); }
  // The buffer holding this line, or nullptr (none, or destroyed).
  Buffer* owningBuffer() const { return owningBufferRef() ? owningBufferRef()->buffer : nullptr; }
  const LineContextRef& context() const { return _context; }

  std::span<const PackedCell> cells() const { return {cellData(), static_cast<size_t>(_count)}; }
  const std::shared_ptr<CellArena>& arena() const { return _context->arena; }
  int64_t usedLength() const { return _usedLength; }
  int64_t usedStart() const { return _usedStart; }
  PackedCell tailBlankCell() const { return _tailBlankCell; }
  // Marks the arena ids this line's cells refer to.
  void markLiveCellIdentifiers(CellArena::LiveIdentifiers& live) const {
    live.markCells(cells());
    live.markCell(_tailBlankCell);
  }
  // Counts the colour pair ids of the cells in the arena, which keeps them while the line is
  // unchanged: for a line of scrollback, which the arena's sweep then need not look into. Any
  // change to the cells, moving to another arena or the end of the line takes them back.
  void countColourPairs() {
    if (_countsColourPairs) return;
    arena()->countColourPairs(cells());
    _countsColourPairs = 1;
  }
  bool countsColourPairs() const { return _countsColourPairs != 0; }
  // False only while no cell can be the second half of a wide character, so that a writer need
  // not look for one to heal: cleared when the whole line is filled with one-column cells, set
  // by every write but those that store only such cells.
  bool mayHoldTrailingHalf() const { return _mayHoldTrailingHalf != 0; }

  const ImageList* images() const { return _extras ? _extras->images.get() : nullptr; }
  bool hasImages() const { return images() != nullptr; }
  // Replaces the image list (absent drops it) without touching generation; the graphics code
  // accounts for the buffer's image-line count.
  void setImages(std::optional<ImageList> images);
  // Drops the image list; adds 1 << 40 and returns true when there was one.
  bool dropImages();

  // Cells. Reads clamp the column to the last cell; writes beyond the line report a storage
  // assertion and store into the last cell. Each write adds 1.
  CharData operator[](int64_t col) const;
  void setCharData(int64_t col, const CharData& data);
  // Inline: the print path reads and writes single cells for every character it places.
  PackedCell packedCell(int64_t col) const {
    if (count() == 0) return _tailBlankCell;
    return cellData()[std::clamp<int64_t>(col, 0, count() - 1)];
  }
  [[gnu::always_inline]] void setPackedCell(int64_t col, PackedCell cell) {
    if (col >= 0 && col < count()) [[likely]] {
      cellData()[col] = cell;
      // The column is inside the line, so it fits the 16-bit range fields as it is.
      if (col < _usedStart) _usedStart = static_cast<uint16_t>(col);
      if (col >= _usedLength) _usedLength = static_cast<uint16_t>(col + 1);
      _generation += contentStep;
      return;
    }
    setPackedCellOutside(col, cell);
  }
  // Stores one cell per byte from col on (clipped to the line): the template cell with the byte
  // as its character. One store for a whole run of printable ASCII, adding 1 once.
  [[gnu::always_inline]] void setByteCells(int64_t col, std::span<const uint8_t> bytes,
                                           PackedCell cellTemplate) {
    // One byte (a letter after each change of colour) is stored without a call.
    if (bytes.size() == 1 && col >= 0 && col < count()) {
      setLetterCell(col, bytes[0], cellTemplate);
      return;
    }
    setByteCellRun(col, bytes, cellTemplate);
  }
  // The template cell with one byte as its character.
  [[gnu::always_inline]] static PackedCell letterCell(uint8_t byte, PackedCell cellTemplate) {
    const int shift =
        cellTemplate.isBackground() ? PackedCell::inlineScalarShift : PackedCell::codeShift;
    const uint64_t cleared =
        cellTemplate.isBackground()
            ? cellTemplate.withInlineScalar(0).rawValue
            : cellTemplate.rawValue & ~(PackedCell::codeMask << PackedCell::codeShift);
    return PackedCell(cleared | uint64_t{byte} << shift);
  }
  // setByteCells for one byte at a column inside the line (0 <= col < count()), which the
  // caller has checked already.
  [[gnu::always_inline]] void setLetterCell(int64_t col, uint8_t byte, PackedCell cellTemplate) {
    narrowCellData()[col] = letterCell(byte, cellTemplate);
    if (col < _usedStart) _usedStart = static_cast<uint16_t>(col);
    if (col >= _usedLength) _usedLength = static_cast<uint16_t>(col + 1);
    _generation += contentStep;
  }
  // Runs up to this long are stored without a loop of their own length.
  static constexpr size_t shortByteRunCells = 8;
  // setByteCells for 1 to shortByteRunCells bytes lying wholly inside the line (col >= 0,
  // col + size <= count()), inline for a word after a cursor move: eight stores whatever the
  // length, the ones past the end repeating the last cell, since a loop of unforeseen length
  // mispredicts its exit on nearly every run.
  [[gnu::always_inline]] void setShortByteCells(int64_t col, std::span<const uint8_t> bytes,
                                                PackedCell cellTemplate) {
    const bool background = cellTemplate.isBackground();
    const int shift = background ? PackedCell::inlineScalarShift : PackedCell::codeShift;
    const uint64_t cleared =
        background ? cellTemplate.withInlineScalar(0).rawValue
                   : cellTemplate.rawValue & ~(PackedCell::codeMask << PackedCell::codeShift);
    PackedCell* cells = narrowCellData() + col;
    const size_t last = bytes.size() - 1;
    for (size_t i = 0; i < shortByteRunCells; ++i) {
      const size_t at = std::min(i, last);
      cells[at] = PackedCell(cleared | uint64_t{bytes[at]} << shift);
    }
    widenUsedRange(col, col + static_cast<int64_t>(bytes.size()));
    _generation += contentStep;
  }
  // For a writer that stores a run of cells itself: the cells, then the range [start, end)
  // it stored (inside the line), counted as one write.
  PackedCell* cellsForWriting() { return cellData(); }
  void noteWritten(int64_t start, int64_t end) {
    widenUsedRange(start, end);
    _generation += contentStep;
  }
  std::vector<CharData> getData() const;
  int getWidth(int64_t index) const;
  bool hasContent(int64_t index) const;
  bool hasAnyContent() const;
  int64_t getTrimmedLength() const;
  std::string translateToString(bool trimRight = false, int64_t startCol = 0, int64_t endCol = -1,
                                bool skipNullCellsFollowingWide = false,
                                const CellTextProvider& characterProvider = nullptr,
                                const CellTextProvider& textProvider = nullptr) const;
  std::string debugDescription() const;

  // Editing. The CharData forms encode the fill once with the line's arena.
  int64_t insertCells(int64_t pos, int64_t n, int64_t rightMargin, const CharData& fillData);
  int64_t insertCells(int64_t pos, int64_t n, int64_t rightMargin, PackedCell fill);
  int64_t deleteCells(int64_t pos, int64_t n, int64_t rightMargin, const CharData& fillData);
  int64_t deleteCells(int64_t pos, int64_t n, int64_t rightMargin, PackedCell fill);
  void replaceCells(int64_t start, int64_t end, const CharData& fillData);
  void fillRange(int64_t start, int64_t end, PackedCell fill);
  void fill(const CharData& fillData);
  void fill(PackedCell fill);
  int64_t fill(const CharData& fillData, int64_t atCol, int64_t len);
  int64_t fillCells(PackedCell fill, int64_t atCol, int64_t len);
  void resize(int64_t cols, const CharData& fillData);

  // Copies len cells (and the marks among them) from `source`, which may be this line.
  void copyFrom(BufferLine& source, int64_t srcCol, int64_t dstCol, int64_t len);
  // Makes this line a copy of `source`; the continuation group moves with it.
  void copyFrom(BufferLine& source);
  // Makes this renderer snapshot row a copy of a live line, bound to the snapshot arena.
  void copyFrom(const BufferLine& source, const std::shared_ptr<CellArena>& snapshotArena);
  // Re-encodes the line into another arena; generation unchanged.
  void moveToArena(const std::shared_ptr<CellArena>& target);
  // Moves the line into a buffer's context: its arena (re-encoding as moveToArena) and owner.
  void moveToContext(const LineContextRef& context);

  // Prompt marks: at most one per kind, sorted by column.
  void addSemanticMark(SemanticPromptKind kind, int64_t column, uint64_t group);
  void shiftSemanticMarks(int64_t start, int64_t offset, int64_t limit);
  void clampSemanticMarks(int64_t cols);
  // Sets the semantic code of prompt and input cells (1-5) to 0; output cells keep theirs.
  void clearSemanticContent();

  // Wide pairs.
  void splitWideCharacter(int64_t col);
  void repairWideEdges(int64_t start, PackedCell previousAtStart, int64_t end,
                       PackedCell previousAtEnd, int64_t limit);

  // Clears the line in place for reuse by the ring: fill, tail, empty used range, no images,
  // marks or group, the given wrap and bidi state, single mode; recycleGeneration and
  // generation grow by one. Returns whether the line carried images.
  bool recycle(PackedCell fill, bool isWrapped, BidiPresentationState bidiState);

private:
  friend void intrusiveRetain(const BufferLine* line) noexcept;
  friend void intrusiveRelease(const BufferLine* line) noexcept;

  // How many cells the line's own block holds after the header.
  struct Placement {
    int64_t capacity;
  };
  BufferLine(Placement placement, int64_t cols,
             const std::optional<CharData>& fillData = std::nullopt, bool isWrapped = false,
             BidiPresentationState bidiState = {});
  BufferLine(Placement placement, int64_t cols, PackedCell fill, bool isWrapped,
             BidiPresentationState bidiState, std::shared_ptr<CellArena> arena);
  BufferLine(Placement placement, int64_t cols, PackedCell fill, bool isWrapped,
             BidiPresentationState bidiState, LineContextRef context);
  BufferLine(Placement placement, const BufferLine& other); // copyOf
  // resizeToFit: takes over `other`'s state with `cols` cells, the new ones `fill`.
  BufferLine(Placement placement, BufferLine&& other, int64_t cols, PackedCell fill);

  static int64_t clampColumns(int64_t cols) { return std::clamp<int64_t>(cols, 0, maximumColumns); }
  static void* allocateBlock(int64_t capacity) {
    return ::operator new(sizeof(BufferLine) + static_cast<size_t>(capacity) * sizeof(PackedCell));
  }
  static uint8_t packBidi(BidiPresentationState state);
  static BidiPresentationState unpackBidi(uint64_t bits);

  // Cells sit right after the header unless they outgrew the block (or there is none). Every
  // change to the cells goes through here, through narrowCellData() or through page(), whose
  // callers call prepareForPageWrite().
  [[gnu::always_inline]] PackedCell* cellData() {
    _mayHoldTrailingHalf = 1;
    return narrowCellData();
  }
  // For writers that store only one-column cells. Both always inline: the one-letter print path
  // sits in the parser's large loop, where a call here would cost more than the work.
  [[gnu::always_inline]] PackedCell* narrowCellData() {
    if (_countsColourPairs) [[unlikely]]
      stopCountingColourPairs();
    return _cellsOutOfLine ? _extras->cells.get() : reinterpret_cast<PackedCell*>(this + 1);
  }
  void stopCountingColourPairs();
  void prepareForPageWrite() {
    stopCountingColourPairs();
    _mayHoldTrailingHalf = 1;
  }
  // A fill with `fill` over the whole line (whole) or part of it.
  void noteFilled(PackedCell fill, bool whole) {
    const bool half = fill.widthCode() >= 2;
    _mayHoldTrailingHalf = half || (!whole && _mayHoldTrailingHalf);
  }
  const PackedCell* cellData() const {
    return _cellsOutOfLine ? _extras->cells.get() : reinterpret_cast<const PackedCell*>(this + 1);
  }
  // The cells as a page (the arena decodes them); mutable for the copies this line makes.
  CellStoragePage page() const {
    return CellStoragePage(const_cast<PackedCell*>(cellData()), count(), arena().get());
  }
  // Changes the cell count; cells kept keep their value, new ones are `fill`.
  void setCellCount(int64_t cols, PackedCell fill);
  // The generation step of a resize to cols, after clamping the marks to it.
  uint64_t prepareResize(int64_t cols, PackedCell fill);
  // Re-encodes the cells and tail for another arena, leaving the context to the caller.
  void reencodeInto(const std::shared_ptr<CellArena>& target);
  // Points the line at the context for this arena and owner, sharing its buffer's when it can.
  void bind(const std::shared_ptr<CellArena>& arena, std::shared_ptr<BufferRef> owner);

  PackedCell encode(const CharData& data) const;
  void storeSemanticMarks(std::vector<SemanticMark> marks);
  void setByteCellRun(int64_t col, std::span<const uint8_t> bytes, PackedCell cellTemplate);
  void widenUsedRange(int64_t start, int64_t end) {
    const int64_t first = std::min<int64_t>(_usedStart, std::max<int64_t>(start, 0));
    _usedStart = static_cast<uint16_t>(first);
    const int64_t last = std::max<int64_t>(_usedLength, std::min(end, count()));
    _usedLength = static_cast<uint16_t>(last);
  }
  void setUsedRange(int64_t start, int64_t length) {
    _usedStart = static_cast<uint16_t>(std::clamp<int64_t>(start, 0, count()));
    _usedLength = static_cast<uint16_t>(std::clamp<int64_t>(length, 0, count()));
  }
  // setPackedCell for a column outside the line (an empty line, or a caller's mistake).
  void setPackedCellOutside(int64_t col, PackedCell cell);
  void setWholeLineUsed();
  void clearCharacterAt(int64_t col);

  // Rare row data lives out of line so a plain row stays small.
  struct Extras {
    std::vector<SemanticMark> marks;
    std::optional<uint64_t> continuationGroup;
    std::unique_ptr<ImageList> images;
    std::unique_ptr<PackedCell[]> cells; // cells that do not fit the line's own block
  };
  Extras& extras();

  // 56 bytes in all: at 80 columns the header is what a scrollback line costs beyond its cells.
  mutable std::atomic<uint32_t> _references{0};
  uint32_t _recycleGeneration = 0;
  uint16_t _count = 0;
  uint16_t _capacity = 0; // cells the line's own block holds
  uint16_t _usedStart = 0;
  uint16_t _usedLength = 0;
  PackedCell _tailBlankCell;
  uint64_t _generation = 0;
  uint64_t _renderIdentity : 48 = 0;
  uint64_t _bidiBits : 4 = 0;
  uint64_t _isWrapped : 1 = 0;
  uint64_t _renderMode : 2 = 0;
  uint64_t _cellsOutOfLine : 1 = 0;
  uint64_t _countsColourPairs : 1 = 0; // see countColourPairs
  uint64_t _mayHoldTrailingHalf : 1 = 1;
  std::unique_ptr<Extras> _extras;
  LineContextRef _context;
};

inline void intrusiveRetain(const BufferLine* line) noexcept {
  line->_references.fetch_add(1, std::memory_order_relaxed);
}

} // namespace vantrel
