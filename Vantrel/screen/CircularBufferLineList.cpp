/*
 * Keeps a buffer's lines in a ring, so that adding at the end or dropping from the front moves an
 * index instead of the lines. Logical index 0 is the oldest line and sits in slot _startIndex;
 * physical maps a logical index to its slot. Once attach has made the list live, lines handed to
 * it are moved to the owner's line context before they are stored, and some operations adjust the
 * owner's count of lines with images.
 */
#include "Vantrel/screen/CircularBufferLineList.hpp"

#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/Diagnostics.hpp"
#include "Vantrel/screen/ScreenHost.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace vantrel {

CircularBufferLineList::CircularBufferLineList(int64_t maxLength) {
  if (maxLength < 0) std::abort();
  _storage.resize(static_cast<size_t>(maxLength));
  _capacity = maxLength;
  _maxLength = maxLength;
}

// _isLive implies a set _owner, which adopt relies on without a test. Lines already in the ring
// are not adopted here.
void CircularBufferLineList::attach(Buffer& owner) {
  _owner = &owner;
  _isLive = true;
}

int64_t CircularBufferLineList::physicalSlow(int64_t index) const {
  if (_capacity <= 0) std::abort(); // the buffer never makes a ring without slots
  // The remainder can be negative: with 5 slots, start 0 and index -1 it is -1, which becomes slot
  // 4.
  const int64_t slot = (_startIndex + index) % _capacity;
  return slot < 0 ? slot + _capacity : slot;
}

void CircularBufferLineList::adopt(BufferLine& line) {
  line.moveToContext(_owner->lineContext());
}

void CircularBufferLineList::fillBlank(LinePtr& slot) {
  if (!_owner) std::abort();
  slot = _owner->makeBlankLine(PackedCell(), false);
}

void CircularBufferLineList::setLine(int64_t index, LinePtr line) {
  if (_isLive && line) adopt(*line);
  _storage[static_cast<size_t>(physical(index))] = std::move(line);
}

void CircularBufferLineList::push(LinePtr line) {
  // Read now, because the pointer is moved into its slot before the owner is told.
  const bool hasImages = line && line->hasImages();
  if (_isLive && line) adopt(*line);
  // In a full ring this is the oldest line's slot: with 3 slots and start 1, index 3 maps to (1 +
  // 3) % 3 = 1. Moving the start to 2 then makes the new line the last.
  _storage[static_cast<size_t>(physical(_count))] = std::move(line);
  if (_count == _capacity) {
    if (++_startIndex == _capacity) _startIndex = 0;
  } else {
    ++_count;
    if (_count > _maxLength) std::abort();
  }
  if (_isLive && hasImages) _owner->adjustLinesWithImagesCount(1);
}

void CircularBufferLineList::rotate() {
  if (_count != _capacity) std::abort();
  LinePtr& oldest = _storage[static_cast<size_t>(physical(0))];
  const bool hasImages = oldest && oldest->hasImages();
  if (_isLive && oldest) adopt(*oldest);
  // The line stays in its slot and only the start moves, so index 0 becomes index _count - 1. That
  // works only in a full ring, hence the abort above.
  if (++_startIndex == _capacity) _startIndex = 0;
  if (_isLive && hasImages) _owner->adjustLinesWithImagesCount(1);
}

void CircularBufferLineList::pop() {
  if (_count == 0) return;
  --_count;
  _storage[static_cast<size_t>(physical(_count))].reset();
}

void CircularBufferLineList::assign(std::vector<LinePtr> lines) {
  const auto n = static_cast<int64_t>(lines.size());
  if (n > _maxLength) std::abort();
  for (LinePtr& slot : _storage) slot.reset();
  for (int64_t i = 0; i < n; ++i) {
    LinePtr& line = lines[static_cast<size_t>(i)];
    if (_isLive && line) adopt(*line);
    _storage[static_cast<size_t>(i)] = std::move(line);
  }
  _startIndex = 0;
  _count = n;
}

void CircularBufferLineList::trimStart(int64_t n) {
  // With 5 slots, start 4 and 3 lines, trimming 2 gives start (4 + 2) % 5 = 1 and leaves 1 line.
  // The dropped slots keep their pointers until they are overwritten or reset.
  if (_capacity > 0) _startIndex = (_startIndex + std::min(n, _count)) % _capacity;
  _count = std::max<int64_t>(_count - n, 0);
}

void CircularBufferLineList::resizeStorage(int64_t n) {
  std::vector<LinePtr> storage(static_cast<size_t>(n));
  const int64_t kept = std::min(_capacity, n);
  // physical still needs the old start and capacity, so both change only after this loop. Lines
  // are unrolled to begin at slot 0, and a smaller n keeps the lowest logical indexes.
  for (int64_t i = 0; i < kept; ++i)
    storage[static_cast<size_t>(i)] = std::move(_storage[static_cast<size_t>(physical(i))]);
  _storage = std::move(storage);
  _capacity = n;
  _startIndex = 0;
}

void CircularBufferLineList::setMaxLength(int64_t n) {
  if (n < 0) std::abort();
  const int64_t previous = _maxLength;
  _maxLength = n;
  if (n == previous) return;
  resizeStorage(n);
}

void CircularBufferLineList::reset(int64_t n) {
  if (n < 0) std::abort();
  if (_isLive) {
    // Runs before the slots are resized or cleared, while the lines can still be asked.
    for (const LinePtr& line : _storage) {
      if (line && line->hasImages()) _owner->adjustLinesWithImagesCount(-1);
    }
  }
  _startIndex = 0;
  _count = 0;
  if (n != _maxLength) {
    _maxLength = n;
    resizeStorage(n);
  }
  for (LinePtr& slot : _storage) slot.reset();
}

void CircularBufferLineList::resizeLines(int64_t cols) {
  for (int64_t i = 0; i < _count; ++i) {
    LinePtr& slot = _storage[static_cast<size_t>(physical(i))];
    if (!slot) fillBlank(slot);
    slot = BufferLine::resizeToFit(std::move(slot), cols, CharData::null());
  }
}

std::vector<CircularBufferLineList::LinePtr> CircularBufferLineList::storageSlots() const {
  return _storage;
}

bool CircularBufferLineList::shiftElements(int64_t start, int64_t count, int64_t offset) {
  const char* failure = nullptr;
  if (count < 0) {
    failure = "count < 0";
  } else if (start < 0) {
    failure = "start < 0";
  } else if (start >= _count) {
    failure = "start >= self.count";
  } else if (start + offset <= 0) {
    failure = "start+offset <= 0";
  }
  if (failure) {
    reportStorageAssertion("Assertion at start=" + std::to_string(start) +
                           " count=" + std::to_string(count) + " offset=" + std::to_string(offset) +
                           ": " + failure);
    return false;
  }
  auto copy = [this](int64_t from, int64_t to) {
    _storage[static_cast<size_t>(physical(to))] = _storage[static_cast<size_t>(physical(from))];
  };
  if (offset <= 0) {
    for (int64_t i = 0; i < count; ++i) copy(start + i, start + i + offset);
  } else {
    // Highest first when shifting up: start 2, count 3, offset 1 copies 4 to 5, 3 to 4, then 2 to
    // 3. The other order would overwrite 3 before it was read.
    for (int64_t i = count - 1; i >= 0; --i) copy(start + i, start + i + offset);
    const int64_t end = start + count + offset;
    if (end > _count) {
      if (end > _maxLength) {
        // The overrun has wrapped onto the oldest slots, so the start moves past them: by 3 when
        // _maxLength is 10 and end is 13.
        _startIndex = (_startIndex + (end - _maxLength)) % _capacity;
        _count = _maxLength;
      } else {
        _count = end;
      }
    }
  }
  return true;
}

std::optional<bool> CircularBufferLineList::recycleRegionLine(int64_t top, int64_t bottom,
                                                              PackedCell fill, bool isWrapped,
                                                              BidiPresentationState bidiState) {
  const char* failure = nullptr;
  if (top < 0) {
    failure = "top < 0";
  } else if (bottom < top) {
    failure = "bottom < top";
  } else if (bottom >= _count) {
    failure = "bottom >= count";
  }
  if (failure) {
    reportStorageAssertion("Assertion at top=" + std::to_string(top) +
                           " bottom=" + std::to_string(bottom) + ": " + failure);
    return std::nullopt;
  }
  const int64_t first = physical(top);
  const int64_t last = physical(bottom);
  LinePtr taken = std::move(_storage[static_cast<size_t>(first)]);
  if (first <= last) {
    // The run does not wrap: one block move.
    std::move(_storage.begin() + first + 1, _storage.begin() + last + 1, _storage.begin() + first);
  } else {
    // With 5 slots and start 3, indexes 0 to 3 lie in slots 3, 4, 0 and 1, so the indexes are
    // mapped one by one.
    for (int64_t i = top; i < bottom; ++i) {
      _storage[static_cast<size_t>(physical(i))] =
          std::move(_storage[static_cast<size_t>(physical(i + 1))]);
    }
  }
  if (!taken) {
    if (!_owner) std::abort();
    taken = _owner->makeBlankLine(PackedCell(), false);
  }
  // The top line is reused at the bottom, so _count and the indexes outside the region do not
  // change. The image count is not adjusted here; the caller gets the flag instead.
  const bool hadImages = taken->recycle(fill, isWrapped, bidiState);
  _storage[static_cast<size_t>(last)] = std::move(taken);
  return hadImages;
}

void CircularBufferLineList::splice(int64_t start, int64_t deleteCount,
                                    std::span<const LinePtr> lines, ScreenHost* host) {
  auto report = [host](int64_t index) {
    if (host) host->reportRowChanged(index);
  };
  auto slot = [this](int64_t index) -> LinePtr& {
    return _storage[static_cast<size_t>(physical(index))];
  };
  if (deleteCount > 0) {
    for (int64_t j = start; j < _count - deleteCount; ++j) {
      slot(j) = slot(j + deleteCount);
      report(j);
    }
    _count -= deleteCount;
  }
  const auto n = static_cast<int64_t>(lines.size());
  if (n > 0) {
    // Highest first, since going upward from start would copy lines over ones not yet moved. Rows
    // are reported by their index before the start moves below.
    for (int64_t i = _count - 1; i >= start; --i) {
      slot(i + n) = slot(i);
      report(i + n);
    }
  }
  for (int64_t j = 0; j < n; ++j) {
    report(start + j);
    const LinePtr& line = lines[static_cast<size_t>(j)];
    if (_isLive && line) adopt(*line);
    slot(start + j) = line;
  }
  const int64_t total = _count + n;
  if (total > _capacity) {
    // With 10 slots and a total of 12 the start moves on by 2, so the two lowest indexes drop out.
    _startIndex = (_startIndex + (total - _capacity)) % _capacity;
    _count = _capacity;
  } else {
    _count = total;
  }
}

} // namespace vantrel
