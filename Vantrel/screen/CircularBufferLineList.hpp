// The ring of lines behind a screen buffer: scrollback followed by the visible rows, oldest
// first. Pushing onto a full ring drops the oldest line, which is how scrollback is trimmed.
// Scrolling moves shared line references, never cells; blank lines for never-written slots
// are made on first read.
#pragma once

#include "Vantrel/screen/BidiPresentationState.hpp"
#include "Vantrel/screen/BufferLine.hpp"
#include "Vantrel/screen/PackedCell.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vantrel {

class Buffer;
class ScreenHost;

class CircularBufferLineList {
public:
  using LinePtr = BufferLinePtr;

  // A ring of n empty slots (n >= 0), no owner.
  explicit CircularBufferLineList(int64_t maxLength);
  CircularBufferLineList(const CircularBufferLineList&) = delete;
  CircularBufferLineList& operator=(const CircularBufferLineList&) = delete;

  // Binds the ring to its buffer: blank lines, arena, BufferRef and image count come from it.
  void attach(Buffer& owner);

  int64_t count() const { return _count; }
  int64_t capacity() const { return _capacity; }
  int64_t maxLength() const { return _maxLength; }
  int64_t startIndex() const { return _startIndex; }
  bool isLive() const { return _isLive; }

  // The line at a logical index; an empty slot is filled with the owner's blank line first.
  const LinePtr& lineAt(int64_t index) {
    LinePtr& slot = _storage[static_cast<size_t>(physical(index))];
    if (!slot) [[unlikely]]
      fillBlank(slot);
    return slot;
  }
  BufferLine& operator[](int64_t index) { return *lineAt(index); }
  // The line in a slot without filling it: nullptr for a never-written slot.
  const BufferLine* peek(int64_t index) const {
    return _storage[static_cast<size_t>(physical(index))].get();
  }
  // Stores a line (moved into the owner's arena when live); count is unchanged.
  void setLine(int64_t index, LinePtr line);
  void push(LinePtr line);
  // Makes the oldest line of a full ring its newest, as pushing it again would, without a
  // reference taken and dropped: steady output recycles a line this way at every line feed.
  void rotate();
  // Drops the newest line and releases its slot; nothing on an empty ring. The image count is
  // the caller's to keep.
  void pop();
  void trimStart(int64_t n);
  // Re-sizes the storage; count is unchanged (callers trim first when shrinking).
  void setMaxLength(int64_t n);
  // Empties the ring and sets its size.
  void reset(int64_t n);
  // Replaces every line with `lines`, oldest first, from index 0 (at most maxLength of them;
  // more is fatal). A live ring rebinds them; the image count is the caller's to keep.
  void assign(std::vector<LinePtr> lines);
  // Gives every line `cols` cells (null() fills new ones); a line only the ring holds moves
  // into a block of the new width.
  void resizeLines(int64_t cols);
  // Marks the arena ids of every stored line.
  void markLiveCellIdentifiers(CellArena::LiveIdentifiers& live) const {
    for (const LinePtr& line : _storage)
      if (line) line->markLiveCellIdentifiers(live);
  }
  // For a sweep of colour pair ids: counts the lines before logical index `settled` (which
  // seldom change again) and marks the cells of every other stored line not counted; each
  // line's tail blank cell is marked. A line counted once is passed over until it changes.
  void markColourPairs(CellArena::ColourPairMarks& marks, int64_t settled) {
    // The logical index follows the slot, wrapping once, rather than a division per slot.
    const int64_t wrap = std::max<int64_t>(_capacity, 1);
    int64_t index = (_capacity - _startIndex) % wrap;
    for (size_t slot = 0; slot < _storage.size();
         ++slot, index = index + 1 == wrap ? 0 : index + 1) {
      BufferLine* line = _storage[slot].get();
      if (!line) continue;
      marks.markCell(line->tailBlankCell());
      if (line->countsColourPairs()) continue;
      if (index < settled) {
        line->countColourPairs();
        marks.noteCost(static_cast<size_t>(line->count()));
      } else {
        marks.markCells(line->cells());
      }
    }
    marks.noteCost(_storage.size());
  }
  // Every slot in physical order (for the debug view).
  std::vector<LinePtr> storageSlots() const;

  // Moves a run of lines by an offset (reverse index); false after a storage assertion.
  bool shiftElements(int64_t start, int64_t count, int64_t offset);
  // Rotates top...bottom up by one and clears the former top line in place at bottom.
  // Returns whether the recycled line carried images; nothing after a storage assertion.
  std::optional<bool> recycleRegionLine(int64_t top, int64_t bottom, PackedCell fill,
                                        bool isWrapped, BidiPresentationState bidiState);
  // Deletes and inserts lines at an index, reporting every written index to the host.
  void splice(int64_t start, int64_t deleteCount, std::span<const LinePtr> lines, ScreenHost* host);

private:
  // The slot of a logical index: one addition on the hot path (an index within the ring),
  // the division only for indices outside it.
  int64_t physical(int64_t index) const {
    const int64_t slot = _startIndex + index;
    if (index >= 0 && slot < _capacity) return slot;
    if (index >= 0 && index < _capacity) return slot - _capacity;
    return physicalSlow(index);
  }
  int64_t physicalSlow(int64_t index) const;
  void fillBlank(LinePtr& slot);
  void adopt(BufferLine& line);
  void resizeStorage(int64_t n);

  std::vector<LinePtr> _storage;
  int64_t _capacity = 0;
  int64_t _startIndex = 0;
  int64_t _count = 0;
  int64_t _maxLength = 0;
  Buffer* _owner = nullptr; // non-owning
  bool _isLive = false;
};

} // namespace vantrel
