// One row of a screen buffer or its scrollback: a page of packed cells plus the row state that
// the emulator and renderers need (wrap flag, bidi setting, line size mode, prompt marks,
// images, a render identity and a change counter). Every edit advances `generation`: by 1 for
// cell content, the wrap flag and the bidi state, by 1 << 40 for the other metadata, so
// renderers can tell what kind of change a row saw.
#pragma once

#include "Vantrel/screen/BidiPresentationState.hpp"
#include "Vantrel/screen/BufferRef.hpp"
#include "Vantrel/screen/CellArena.hpp"
#include "Vantrel/screen/CellStoragePage.hpp"
#include "Vantrel/screen/CharData.hpp"
#include "Vantrel/screen/PackedCell.hpp"
#include "Vantrel/screen/SemanticContent.hpp"
#include "Vantrel/screen/TerminalImage.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

class BufferLine : public std::enable_shared_from_this<BufferLine> {
public:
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
                      bool isWrapped = false, BidiPresentationState bidiState = {});
  // A blank line in a given arena: every cell is `fill`, the used range empty and the tail
  // blank cell the fill (how buffers make their blank lines).
  BufferLine(int64_t cols, PackedCell fill, bool isWrapped, BidiPresentationState bidiState,
             std::shared_ptr<CellArena> arena);
  BufferLine(const BufferLine&) = delete;
  BufferLine& operator=(const BufferLine&) = delete;

  template <typename... Args> static std::shared_ptr<BufferLine> make(Args&&... args) {
    return std::make_shared<BufferLine>(std::forward<Args>(args)...);
  }
  // A copy: new render identity, same arena, no owner, generations 0.
  static std::shared_ptr<BufferLine> copyOf(const BufferLine& line);

  int64_t count() const { return _storage.count(); }
  bool isWrapped() const { return _isWrapped; }
  void setIsWrapped(bool value);
  BidiPresentationState bidiState() const { return _bidiState; }
  void setBidiState(BidiPresentationState value);
  uint64_t generation() const { return _generation; }
  void advanceGeneration(uint64_t amount) { _generation += amount; }
  uint64_t renderIdentity() const { return _renderIdentity; }
  uint64_t recycleGeneration() const { return _recycleGeneration; }
  RenderLineMode renderMode() const { return _renderMode; }
  // Adds 1 << 40 when the mode changes.
  void setRenderMode(RenderLineMode mode);

  const std::vector<SemanticMark>& semanticMarks() const;
  std::optional<uint64_t> semanticHardContinuationGroup() const {
    return _extras ? _extras->continuationGroup : std::nullopt;
  }
  // Adds 1 << 40 when the group changes.
  void setSemanticHardContinuationGroup(std::optional<uint64_t> group);

  const std::shared_ptr<BufferRef>& owningBufferRef() const { return _owningBufferRef; }
  void setOwningBufferRef(std::shared_ptr<BufferRef> ref) { _owningBufferRef = std::move(ref); }
  // The buffer holding this line, or nullptr (none, or destroyed).
  Buffer* owningBuffer() const { return _owningBufferRef ? _owningBufferRef->buffer : nullptr; }

  const CellStoragePage& storage() const { return _storage; }
  const std::shared_ptr<CellArena>& arena() const { return _storage.arena(); }
  int64_t usedLength() const { return _usedLength; }
  int64_t usedStart() const { return _usedStart; }
  PackedCell tailBlankCell() const { return _tailBlankCell; }
  // Marks the arena ids this line's cells refer to.
  void markLiveCellIdentifiers(CellArena::LiveIdentifiers& live) const {
    live.markCells(_storage.cells());
    live.markCell(_tailBlankCell);
  }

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
    return _storage[std::clamp<int64_t>(col, 0, count() - 1)];
  }
  void setPackedCell(int64_t col, PackedCell cell) {
    if (col >= 0 && col < count()) [[likely]] {
      _storage[col] = cell;
      widenUsedRange(col, col + 1);
      _generation += contentStep;
      return;
    }
    setPackedCellOutside(col, cell);
  }
  // Stores one cell per byte from col on (clipped to the line): the template cell with the byte
  // as its character. One store for a whole run of printable ASCII, adding 1 once.
  void setByteCells(int64_t col, std::span<const uint8_t> bytes, PackedCell cellTemplate);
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
  BufferLine(const BufferLine& other, int); // copy used by copyOf

  PackedCell encode(const CharData& data) const;
  void storeSemanticMarks(std::vector<SemanticMark> marks);
  void widenUsedRange(int64_t start, int64_t end) {
    _usedStart = std::min(_usedStart, std::max<int64_t>(start, 0));
    _usedLength = std::max(_usedLength, std::min(end, count()));
  }
  // setPackedCell for a column outside the line (an empty line, or a caller's mistake).
  void setPackedCellOutside(int64_t col, PackedCell cell);
  void setWholeLineUsed();
  void clearCharacterAt(int64_t col);

  uint64_t _renderIdentity;
  CellStoragePage _storage;
  int64_t _usedLength = 0;
  int64_t _usedStart = 0;
  PackedCell _tailBlankCell;
  uint64_t _generation = 0;
  uint64_t _recycleGeneration = 0;
  std::shared_ptr<BufferRef> _owningBufferRef;
  // Rare row data lives out of line so a plain row stays small: at 80 columns the per-row
  // header is a noticeable share of the scrollback's bytes per cell.
  struct Extras {
    std::vector<SemanticMark> marks;
    std::optional<uint64_t> continuationGroup;
    std::unique_ptr<ImageList> images;
  };
  Extras& extras();
  std::unique_ptr<Extras> _extras;
  BidiPresentationState _bidiState;
  bool _isWrapped = false;
  RenderLineMode _renderMode = RenderLineMode::single;
};

} // namespace vantrel
