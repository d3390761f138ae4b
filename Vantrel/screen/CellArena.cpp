#include "Vantrel/screen/CellArena.hpp"

#include "Log/Log.hpp"
#include "Vantrel/screen/CellText.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <sys/mman.h>

namespace vantrel {

namespace {

constexpr uint32_t maximumClusterId = PackedCell::maximumClusterId;

bool isPlainExceptBackground(const Attribute& attribute) {
  return attribute.fg == Attribute::Color::defaultColor() && attribute.style.isEmpty() &&
         attribute.underlineStyle == UnderlineStyle::none && !attribute.underlineColor;
}

Attribute backgroundOnlyAttribute(PackedCell cell) {
  Attribute attribute;
  const uint32_t payload = cell.backgroundPayload();
  if (!cell.hasRgbBackground()) {
    attribute.bg = Attribute::Color::ansi256(static_cast<uint8_t>(payload & 0xFF));
  } else {
    attribute.bg = Attribute::Color::trueColor(static_cast<uint8_t>(payload & 0xFF),
                                               static_cast<uint8_t>((payload >> 8) & 0xFF),
                                               static_cast<uint8_t>((payload >> 16) & 0xFF));
  }
  return attribute;
}

// The first valid scalar of a list, U+FFFD when there is none: what a cluster degrades to
// when the cluster table is full.
uint32_t firstValidScalar(std::span<const uint32_t> scalars) {
  for (uint32_t scalar : scalars) {
    if (isValidScalar(scalar)) return scalar;
  }
  return 0xFFFD;
}

// Asks for large pages under a table that programs colouring every cell probe at random: with
// hundreds of thousands of colours on screen and in scrollback, every lookup misses the cache,
// and small pages add a page walk to each miss. Called before the memory is first touched.
void adviseLargePages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t largePage = uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<uintptr_t>(data) + largePage - 1) & ~(largePage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(largePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Makes room for `size` elements, doubling, on large pages: a program that colours every cell
// anew holds an id per cell of screen and scrollback, close to a million, and on small pages
// the faults of first touching each grown table cost more than filling it. A table that grows
// past a megabyte is reserved at once for the `most` elements it can hold: pages not yet
// touched cost nothing, and each doubling would copy the table into fresh pages again.
template <typename T> void reserveOnLargePages(std::vector<T>& table, size_t size, size_t most) {
  constexpr size_t wholeReserveBytes = size_t{1} << 20;
  if (size <= table.capacity()) return;
  size_t capacity = std::max(size, table.capacity() * 2);
  if (capacity * sizeof(T) >= wholeReserveBytes) capacity = std::max(size, most);
  std::vector<T> grown;
  grown.reserve(capacity);
  adviseLargePages(grown.data(), capacity * sizeof(T));
  grown.assign(table.begin(), table.end());
  table = std::move(grown);
}

bool allValid(std::span<const uint32_t> scalars) {
  return std::all_of(scalars.begin(), scalars.end(), [](uint32_t s) { return isValidScalar(s); });
}

} // namespace

uint32_t InternedAttributeKey::colorCode(const Attribute::Color& color) {
  switch (color.kind) {
  case Attribute::Color::Kind::defaultColor:
    return 0;
  case Attribute::Color::Kind::defaultInvertedColor:
    return 0x1000000;
  case Attribute::Color::Kind::ansi256:
    return 0x2000000 | color.code;
  case Attribute::Color::Kind::trueColor:
    return 0x3000000 | (static_cast<uint32_t>(color.red) << 16) |
           (static_cast<uint32_t>(color.green) << 8) | color.blue;
  }
  return 0;
}

Attribute InternedAttributeKey::attribute() const {
  Attribute attribute;
  attribute.fg = colorFromCode(static_cast<uint32_t>(word0 & colorMask));
  attribute.bg = colorFromCode(static_cast<uint32_t>((word0 >> backgroundShift) & colorMask));
  attribute.style = CharacterStyle(static_cast<uint8_t>(word0 >> styleShift));
  attribute.underlineStyle = static_cast<UnderlineStyle>(word0 >> underlineStyleShift);
  if (word1 & underlineColorPresent)
    attribute.underlineColor = colorFromCode(static_cast<uint32_t>(word1 & colorMask));
  return attribute;
}

InternedAttributeKey InternedAttributeKey::make(const Attribute& attribute) {
  InternedAttributeKey key;
  key.word0 = static_cast<uint64_t>(colorCode(attribute.fg)) |
              (static_cast<uint64_t>(colorCode(attribute.bg)) << 26) |
              (static_cast<uint64_t>(attribute.style.rawValue) << 52) |
              (static_cast<uint64_t>(attribute.underlineStyle) << 60);
  if (attribute.underlineColor) {
    key.word1 = static_cast<uint64_t>(colorCode(*attribute.underlineColor)) | (1ull << 26);
  }
  return key;
}

size_t InternedAttributeKeyHash::operator()(const InternedAttributeKey& key) const {
  uint64_t h = key.word0 ^ (key.word1 * 0x9E3779B97F4A7C15ull);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<size_t>(h);
}

size_t ScalarListHash::operator()(std::span<const uint32_t> scalars) const {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint32_t scalar : scalars) {
    h ^= scalar;
    h *= 0x100000001B3ull;
  }
  return static_cast<size_t>(h);
}

CellArena::CellArena(int64_t attributeCapacity, int64_t graphemeCapacity)
    : _identity(std::make_shared<Identity>()),
      _attributeCapacity(std::clamp<int64_t>(attributeCapacity, 0, widestAttributeCapacity)),
      _attributeLimit(std::min(_attributeCapacity, standardCapacity)),
      _graphemeCapacity(std::clamp<int64_t>(graphemeCapacity, 0, maximumClusterId)),
      _graphemeLimit(std::min(_graphemeCapacity, standardCapacity)) {
  _graphemeBlockCapacity =
      _graphemeCapacity == 0 ? 1 : (_graphemeCapacity + graphemeBlockSize - 1) / graphemeBlockSize;
  _attributeKeys.emplace_back();
}

AttributeId CellArena::findAttributeIdentifier(const InternedAttributeKey& key,
                                               uint64_t hash) const {
  if (_attributeIdentifierSlots.empty()) return 0;
  if (filtersAttributeSlots()) {
    if (!filterMayHold(hash)) return 0;
    if (_pendingAttributeSlots) {
      const PendingSlots& pending = *_pendingAttributeSlots;
      for (size_t k = 0; k < pending.count; ++k)
        if (pending.hashes[k] == hash && _attributeKeys[pending.ids[k]] == key)
          return pending.ids[k];
    }
  }
  const size_t mask = _attributeIdentifierSlots.size() - 1;
  const uint32_t check = slotCheck(hash, _attributeSlotShift);
  size_t i = hash >> _attributeSlotShift;
  for (size_t distance = 0;; ++distance, i = (i + 1) & mask) {
    const uint32_t slot = _attributeIdentifierSlots[i];
    if (slot == 0) return 0;
    if ((slot & ~slotIdMask) == (check | slotDistance(distance)) &&
        _attributeKeys[slot & slotIdMask] == key)
      return slot & slotIdMask;
  }
}

void CellArena::insertAttributeIdentifier(const InternedAttributeKey& key, AttributeId id) {
  if (_attributeKeys.size() <= id) _attributeKeys.resize(static_cast<size_t>(id) + 1);
  if ((_attributeIdentifierCount + 1) * 2 > _attributeIdentifierSlots.size()) growAttributeSlots();
  _attributeKeys[id] = key;
  ++_attributeIdentifierCount;
  const uint64_t hash = slotHash(key);
  if (!filtersAttributeSlots()) {
    placeAttributeSlot(_attributeIdentifierSlots, _attributeSlotShift, hash, id);
    return;
  }
  addToFilter(hash);
  if (!_pendingAttributeSlots) _pendingAttributeSlots = std::make_unique<PendingSlots>();
  PendingSlots& pending = *_pendingAttributeSlots;
  pending.hashes[pending.count] = hash;
  pending.ids[pending.count] = id;
  if (++pending.count == pendingSlotCount) placePendingAttributeSlots();
}

void CellArena::placePendingAttributeSlots() {
  if (!_pendingAttributeSlots) return;
  PendingSlots& pending = *_pendingAttributeSlots;
  for (size_t k = 0; k < pending.count; ++k)
    __builtin_prefetch(&_attributeIdentifierSlots[pending.hashes[k] >> _attributeSlotShift]);
  for (size_t k = 0; k < pending.count; ++k)
    placeAttributeSlot(_attributeIdentifierSlots, _attributeSlotShift, pending.hashes[k],
                       pending.ids[k]);
  pending.count = 0;
}

void CellArena::growAttributeSlots() {
  const size_t size = std::max<size_t>(64, _attributeIdentifierSlots.size() * 2);
  const int shift = 64 - std::countr_zero(size);
  std::vector<uint32_t> grown;
  grown.reserve(size);
  adviseLargePages(grown.data(), size * sizeof(uint32_t));
  grown.resize(size);
  _attributeSlotShift = shift;
  _attributeFilter.clear();
  const bool filtered = size > orderedLookupSlots;
  if (filtered) _attributeFilter.resize((size << filterExtraBits) / 64);
  auto place = [&](AttributeId id) {
    const uint64_t hash = slotHash(_attributeKeys[id]);
    placeAttributeSlot(grown, shift, hash, id);
    if (filtered) addToFilter(hash);
  };
  const bool mostlyPairs = _colourPairIdCount * 2 > _attributeKeys.size();
  if (_attributeIdentifierCount > 0 && !mostlyPairs) {
    // By id, so the keys are read in order; a freed id keeps an empty key and is in no slot.
    // Keys waiting to be placed are among them.
    for (size_t id = 1; id < _attributeKeys.size(); ++id) {
      const InternedAttributeKey& key = _attributeKeys[id];
      if ((key.word0 == 0 && key.word1 == 0) || isColourPairId(id)) continue;
      place(static_cast<AttributeId>(id));
    }
  } else if (_attributeIdentifierCount > 0) {
    // Most ids are colour pairs, which have no slot: from the old slots and the waiting keys.
    for (const uint32_t slot : _attributeIdentifierSlots)
      if (slot != 0) place(slot & slotIdMask);
    if (_pendingAttributeSlots)
      for (size_t k = 0; k < _pendingAttributeSlots->count; ++k)
        place(_pendingAttributeSlots->ids[k]);
  }
  if (_pendingAttributeSlots) _pendingAttributeSlots->count = 0;
  _filterRemovedKeys = 0;
  _attributeIdentifierSlots = std::move(grown);
}

void CellArena::removeDeadAttributeSlots(const LiveIdentifiers& live) {
  // One pass in slot order instead of placing every live key again: a table of a million
  // keys re-placed at random costs a cache miss per key, on every reclamation. Starting
  // after an empty slot, so no run of slots wraps past the start, each dead slot is emptied
  // and each live key behind an emptied slot in the same run moves back to the first empty
  // slot from its own, which is never past where it was.
  placePendingAttributeSlots();
  const size_t size = _attributeIdentifierSlots.size();
  if (size == 0) return;
  const size_t mask = size - 1;
  // The filter keeps the bits of removed keys, which only let more lookups through to the
  // slots, until enough have gathered to be worth building it again here.
  const bool filtered =
      filtersAttributeSlots() && _filterRemovedKeys * 2 >= _attributeIdentifierCount;
  if (filtered) std::fill(_attributeFilter.begin(), _attributeFilter.end(), 0);
  size_t start = 0;
  while (_attributeIdentifierSlots[start] != 0) ++start;
  bool runHasHole = false;
  size_t removed = 0;
  for (size_t step = 1; step <= size; ++step) {
    const size_t i = (start + step) & mask;
    const uint32_t slot = _attributeIdentifierSlots[i];
    if (slot == 0) {
      runHasHole = false;
      continue;
    }
    const AttributeId id = slot & slotIdMask;
    if (!live.attributeIsLive(id)) {
      _attributeIdentifierSlots[i] = 0;
      ++removed;
      runHasHole = true;
      continue;
    }
    const uint32_t distance = (slot >> slotDistanceShift) & slotFarDistance;
    size_t home = (i - distance) & mask;
    if (distance == slotFarDistance) [[unlikely]]
      home = static_cast<size_t>(slotHash(_attributeKeys[id]) >> _attributeSlotShift);
    if (filtered) {
      const size_t bit = (home << filterExtraBits) | (slot >> (32 - filterExtraBits));
      _attributeFilter[bit >> 6] |= uint64_t{1} << (bit & 63);
    }
    if (!runHasHole || distance == 0) continue;
    _attributeIdentifierSlots[i] = 0;
    size_t j = home;
    size_t moved = 0;
    for (; _attributeIdentifierSlots[j] != 0; j = (j + 1) & mask) ++moved;
    _attributeIdentifierSlots[j] =
        (slot & ~(slotFarDistance << slotDistanceShift)) | slotDistance(moved);
  }
  _attributeIdentifierCount -= removed;
  _filterRemovedKeys = filtered ? 0 : _filterRemovedKeys + removed;
}

AttributeId CellArena::idInTable(const InternedAttributeKey& key) {
  // Programs cycle through a few colours: the last id seen for each of a thousand hashes
  // answers before the slots are probed. An id whose key was reclaimed or replaced no longer
  // matches its key, so the cache never needs clearing. The cache is small enough to stay in
  // the processor's nearest cache, so it is asked first.
  if (!_attributeCache) [[unlikely]]
    _attributeCache = std::make_unique<std::array<AttributeCacheEntry, attributeCacheSize>>();
  const uint64_t hash = slotHash(key);
  AttributeCacheEntry& cached = (*_attributeCache)[hash >> (64 - attributeCacheBits)];
  // Bits of the hash beside the id: a key that only shares the entry's place is told apart
  // without reading the entry's key, a cache miss of its own among tens of thousands of keys.
  const auto check = static_cast<uint32_t>(hash >> (32 - attributeCacheBits));
  if (cached.check == check && cached.id != 0 && cached.id < _attributeKeys.size() &&
      _attributeKeys[cached.id] == key)
    return _lastAttributeId = cached.id;
  // A program that redraws names its colours again in the order they first came, which is
  // the order their ids were handed out: once the table outgrows the cache, the id after the
  // last one is checked next, from keys already in cache, before a slot is read at random.
  if (_attributeIdentifierSlots.size() > orderedLookupSlots) {
    const size_t next = static_cast<size_t>(_lastAttributeId) + 1;
    if (next < _attributeKeys.size() && _attributeKeys[next] == key && !isColourPairId(next)) {
      cached = {static_cast<AttributeId>(next), check};
      return _lastAttributeId = cached.id;
    }
  }
  if (const AttributeId found = findAttributeIdentifier(key, hash); found != 0) {
    cached = {found, check};
    return _lastAttributeId = found;
  }
  const int32_t added = addAttribute(key);
  if (added < 0) return 0;
  cached = {static_cast<AttributeId>(added), check};
  return _lastAttributeId = cached.id;
}

std::optional<AttributeId> CellArena::internAttribute(const Attribute& attribute) {
  return internAttributeKey(InternedAttributeKey::make(attribute));
}

int32_t CellArena::addAttribute(const InternedAttributeKey& key) {
  const int32_t id = takeAttributeId();
  if (id >= 0) insertAttributeIdentifier(key, static_cast<AttributeId>(id));
  return id;
}

AttributeId CellArena::addColourPair(const InternedAttributeKey& key, uint64_t hash) {
  // A pair the cache forgot keeps the id a cell still holds.
  size_t at = 0;
  uint32_t place = 0;
  if (const AttributeId found = findColourPair(key.word0, hash, at, place); found != 0) {
    cacheColourPair(key.word0, found);
    return found;
  }
  // Whatever would call out goes to addColourPairSlowly, so this path saves no registers.
  if (!colourPairIndexHasRoom()) [[unlikely]]
    return addColourPairSlowly(key);
  AttributeId id = 0;
  if (!_freeAttributeIds.empty()) {
    id = _freeAttributeIds.back();
    // A freed id is below the id limit; _colourPairNewIdEnd is no more than the states' size.
    if (_colourPairCandidateCount >= _colourPairCandidates.size() || id >= _colourPairNewIdEnd ||
        _snapshotCopiesMade) [[unlikely]]
      return addColourPairSlowly(key);
    _freeAttributeIds.pop_back();
    ++_reusedIdsBase; // as noteReusedAttributeId does while no copy was made
    _attributeKeys[id] = key;
  } else {
    // One bound each for the candidate list and for the tables by id: every program that
    // colours each cell anew takes this path for each cell.
    const auto next = static_cast<size_t>(_attributeCountValue);
    if (_colourPairCandidateCount >= _colourPairCandidateStop || next >= _colourPairNewIdEnd ||
        _attributeKeys.size() != next || _attributeKeys.size() == _attributeKeys.capacity())
        [[unlikely]]
      return addColourPairSlowly(key);
    _attributeKeys.push_back(key);
    ++_attributeCountValue;
    id = static_cast<AttributeId>(next);
  }
  ++_requestsSinceReclaim;
  rememberColourPair(id);
  // The empty slot the lookup ended at: nothing was added or freed since.
  _colourPairIndex.get()[at] = place | id;
  ++_colourPairIndexCount;
  return id;
}

[[gnu::noinline]] AttributeId CellArena::addColourPairSlowly(const InternedAttributeKey& key) {
  if (_freeAttributeIds.empty() && _colourPairCandidateCount >= _colourPairSweepDue)
    sweepColourPairs(true);
  const int32_t id = takeAttributeId();
  if (id < 0) return 0;
  _attributeKeys[static_cast<size_t>(id)] = key;
  if (_colourPairStates.size() <= static_cast<size_t>(id)) {
    // Grown in steps, so new ids touch the table's pages in order and only as they come.
    const size_t size = std::max(_attributeKeys.size(), _colourPairStates.size() + 4096);
    reserveOnLargePages(_colourPairStates, size, attributeTableMost());
    _colourPairStates.resize(size);
  }
  makeRoomForColourPairCandidates(_colourPairCandidateCount + 1);
  rememberColourPair(static_cast<AttributeId>(id));
  insertColourPairSlot(key.word0, static_cast<AttributeId>(id));
  // Each of these only grows, so the bound stays safe until the fast path comes back here.
  _colourPairNewIdEnd =
      std::min(static_cast<size_t>(_attributeLimit) + 1, _colourPairStates.size());
  return static_cast<AttributeId>(id);
}

void CellArena::insertColourPairSlot(uint64_t word0, AttributeId id) {
  if (!colourPairIndexHasRoom()) growColourPairIndex();
  placeColourPairSlot(_colourPairIndex.get(), _colourPairIndexSize, _colourPairIndexShift,
                      colourPairHash(word0), id);
  ++_colourPairIndexCount;
}

void CellArena::placeColourPairSlot(uint32_t* slots, size_t size, int shift, uint64_t hash,
                                    AttributeId id) {
  const size_t mask = size - 1;
  size_t i = hash >> shift;
  size_t distance = 0;
  for (; slots[i] != 0; i = (i + 1) & mask) ++distance;
  slots[i] = slotCheck(hash, shift) | slotDistance(distance) | id;
}

void CellArena::removeColourPairSlot(uint64_t word0, AttributeId id) {
  const size_t size = _colourPairIndexSize;
  if (size == 0) return;
  uint32_t* const slots = _colourPairIndex.get();
  const size_t mask = size - 1;
  size_t i = colourPairHash(word0) >> _colourPairIndexShift;
  for (;; i = (i + 1) & mask) {
    const uint32_t slot = slots[i];
    if (slot == 0) return; // not indexed (a broken invariant): nothing to take out
    if ((slot & slotIdMask) == id) break;
  }
  // Each slot of the run behind the hole whose first slot is at or before the hole moves into
  // it, leaving a hole where it was; the others stay, as the hole does not lie on their path.
  slots[i] = 0;
  size_t hole = i;
  for (size_t next = (i + 1) & mask;; next = (next + 1) & mask) {
    const uint32_t slot = slots[next];
    if (slot == 0) break;
    size_t distance = (slot >> slotDistanceShift) & slotFarDistance;
    if (distance == slotFarDistance) [[unlikely]] {
      const size_t home = static_cast<size_t>(
          colourPairHash(_attributeKeys[slot & slotIdMask].word0) >> _colourPairIndexShift);
      distance = (next - home) & mask;
    }
    const size_t back = (next - hole) & mask;
    if (back > distance) continue;
    slots[hole] = (slot & ~(slotFarDistance << slotDistanceShift)) | slotDistance(distance - back);
    slots[next] = 0;
    hole = next;
  }
  --_colourPairIndexCount;
}

void CellArena::growColourPairIndex() {
  const size_t size = std::max<size_t>(4096, _colourPairIndexSize * 4);
  const int shift = 64 - std::countr_zero(size);
  auto* grown = static_cast<uint32_t*>(std::calloc(size, sizeof(uint32_t)));
  if (!grown) throw std::bad_alloc();
  adviseLargePages(grown, size * sizeof(uint32_t));
  const uint32_t* const slots = _colourPairIndex.get();
  for (size_t i = 0; i < _colourPairIndexSize; ++i)
    if (const uint32_t slot = slots[i]; slot != 0) {
      const AttributeId id = slot & slotIdMask;
      placeColourPairSlot(grown, size, shift, colourPairHash(_attributeKeys[id].word0), id);
    }
  _colourPairIndex.reset(grown);
  _colourPairIndexSize = size;
  _colourPairIndexShift = shift;
  _colourPairIndexRoom = size / 4;
}

void CellArena::growColourPairCandidates(size_t count) {
  const size_t size = std::max({count, _colourPairCandidates.size() * 2, size_t{1024}});
  reserveOnLargePages(_colourPairCandidates, size, attributeTableMost());
  _colourPairCandidates.resize(size);
  _colourPairCandidateStop = std::min(_colourPairCandidates.size(), _colourPairSweepDue);
}

void CellArena::setColourPairMarker(ColourPairMarker marker) {
  _colourPairMarker = std::move(marker);
  if (!_colourPairMarker) dropColourPairCandidates();
}

void CellArena::dropColourPairCandidates() {
  for (const AttributeId id : std::span(_colourPairCandidates).first(_colourPairCandidateCount))
    _colourPairStates[id] &= ~(colourPairCandidateBit | colourPairSeenBit);
  _colourPairCandidateCount = 0;
}

void CellArena::rememberStyledPaletteId(const InternedAttributeKey& key, int32_t place,
                                        AttributeId id) {
  if (_isSnapshotCopy) return;
  if (!_styledPalette) _styledPalette = std::make_unique<StyledPaletteTables>();
  AttributeId*& ids = _styledPalette->byCombination[key.word0 >> InternedAttributeKey::styleShift];
  if (!ids) {
    // Further combinations are looked up in the slots as before.
    if (_styledPalette->owned.size() == styledPaletteTableLimit) return;
    // Zeroed pages from the system, so a table costs memory only where colours are used.
    ids = static_cast<AttributeId*>(
        std::calloc(paletteColourCount * paletteColourCount, sizeof(AttributeId)));
    if (!ids) return;
    _styledPalette->owned.emplace_back(ids);
  }
  ids[place] = id;
}

void CellArena::forgetStyledPaletteId(const InternedAttributeKey& key, AttributeId id) {
  const int32_t place = styledPalettePlace(key);
  if (place < 0) return;
  AttributeId* ids = _styledPalette->byCombination[key.word0 >> InternedAttributeKey::styleShift];
  if (ids && ids[place] == id) ids[place] = 0;
}

void CellArena::logReusedAttributeId(AttributeId id) {
  // Bounded: past the table's size a copy gains more from copying it whole.
  if (_reusedAttributeIds.size() >= std::max<size_t>(4096, _attributeKeys.size())) {
    _reusedIdsBase += _reusedAttributeIds.size();
    _reusedAttributeIds.clear();
  }
  _reusedAttributeIds.push_back(id);
}

bool CellArena::sweepColourPairs(bool onlyWhenDue) {
  if (!_colourPairMarker || _reclaimBlockers > 0 || _isSnapshotCopy ||
      _colourPairCandidateCount == 0)
    return false;
  if (onlyWhenDue && _colourPairCandidateCount < _colourPairSweepDue) return false;
  ColourPairMarks marks(*this);
  marks.markAttribute(_pinnedAttributeId);
  _colourPairMarker(marks);
  size_t kept = 0;
  for (const AttributeId id : std::span(_colourPairCandidates).first(_colourPairCandidateCount)) {
    uint32_t& state = _colourPairStates[id];
    if ((state & colourPairReferenceMask) != 0) {
      // A counted line holds it; it comes back when freed.
      state &= ~(colourPairCandidateBit | colourPairSeenBit);
      continue;
    }
    if (state & colourPairSeenBit) {
      state &= ~colourPairSeenBit;
      _colourPairCandidates[kept++] = id;
      continue;
    }
    forgetColourPair(_attributeKeys[id].word0, id);
    _attributeKeys[id] = InternedAttributeKey{};
    state = 0;
    _freeAttributeIds.push_back(id);
    --_colourPairIdCount;
  }
  _colourPairCandidateCount = kept;
  // The next sweep waits for four times as many new candidates as this one's marker had work,
  // so the marker costs each dropped id at most a quarter of a cell's look.
  _colourPairSweepDue = kept + std::max(colourPairSweepMinimum, 4 * marks._cost);
  _colourPairCandidateStop = std::min(_colourPairCandidates.size(), _colourPairSweepDue);
  return true;
}

void CellArena::noteAttributeTableFull() {
  pellmoor::log::write(
      "vantrel", "storage", pellmoor::log::Level::warning,
      "The table of renditions is full: every id names a distinct rendition that cells on the "
      "screens or in the scrollback still hold. Text in any other new rendition is stored in the "
      "default rendition (its colours and styles are lost) until lines holding old ones leave "
      "the scrollback or are cleared.",
      {{"capacity", std::to_string(_attributeCapacity)}});
}

int32_t CellArena::takeAttributeIdSlowly() {
  if (_isSnapshotCopy) return -1;
  ++_requestsSinceReclaim;
  if (_freeAttributeIds.empty() && _attributeCountValue > _attributeLimit) {
    // Colour pairs nothing holds first: that sweep does not look at every cell. A full
    // reclamation when it cannot run, or finds nothing in a table at its capacity.
    const bool swept = sweepColourPairs(false);
    if (!swept || (_freeAttributeIds.empty() && _attributeLimit >= _attributeCapacity))
      reclaimWhenFull();
    // Mostly live (or not yet worth a scan): the screens need more ids than the limit gives.
    if (_freeAttributeIds.size() * 4 < static_cast<size_t>(_attributeLimit))
      _attributeLimit = std::min(_attributeCapacity, _attributeLimit * 2);
    if (_freeAttributeIds.empty() && _attributeCountValue > _attributeLimit) {
      if (_attributeExhaustionCount++ == 0) noteAttributeTableFull();
      return -1;
    }
  }
  if (!_freeAttributeIds.empty()) {
    const AttributeId id = _freeAttributeIds.back();
    _freeAttributeIds.pop_back();
    noteReusedAttributeId(id);
    return static_cast<int32_t>(id);
  }
  const auto id = static_cast<AttributeId>(_attributeCountValue);
  reserveOnLargePages(_attributeKeys, static_cast<size_t>(id) + 1, attributeTableMost());
  if (_attributeKeys.size() == id)
    _attributeKeys.emplace_back();
  else
    _attributeKeys.resize(static_cast<size_t>(id) + 1);
  ++_attributeCountValue;
  return static_cast<int32_t>(id);
}

std::optional<uint32_t> CellArena::internGrapheme(std::span<const uint32_t> scalars) {
  if (scalars.size() > maximumClusterScalars) scalars = scalars.first(maximumClusterScalars);
  if (!_graphemeIdentifiers.empty()) {
    const size_t hash = ScalarListHash{}(scalars);
    uint32_t* cached = nullptr;
    if (_graphemeCache) {
      cached = &(*_graphemeCache)[(hash * 0x9E3779B97F4A7C15ull) >> 56];
      if (const ScalarList* list = grapheme(*cached); list && ScalarListEqual{}(*list, scalars))
        return *cached;
    }
    if (auto found = _graphemeIdentifiers.find(scalars); found != _graphemeIdentifiers.end()) {
      if (cached) *cached = found->second;
      return found->second;
    }
  }
  if (_isSnapshotCopy || scalars.empty()) return std::nullopt;
  ++_requestsSinceReclaim;
  if (_freeGraphemeIds.empty() && static_cast<int64_t>(_graphemeCountValue) >= _graphemeLimit) {
    reclaimWhenFull();
    // Mostly live (or not yet worth a scan): the screens need more ids than the limit gives.
    if (_freeGraphemeIds.size() * 4 < static_cast<size_t>(_graphemeLimit))
      _graphemeLimit = std::min(_graphemeCapacity, _graphemeLimit * 2);
    if (_freeGraphemeIds.empty() && static_cast<int64_t>(_graphemeCountValue) >= _graphemeLimit) {
      ++_graphemeExhaustionCount;
      return std::nullopt;
    }
  }
  uint32_t id = _graphemeCountValue + 1;
  if (!_freeGraphemeIds.empty()) {
    id = _freeGraphemeIds.back();
    _freeGraphemeIds.pop_back();
  }
  const auto block = static_cast<size_t>((id - 1) / graphemeBlockSize);
  if (_graphemeBlocks.size() <= block) _graphemeBlocks.resize(block + 1);
  if (!_graphemeBlocks[block]) _graphemeBlocks[block] = std::make_unique<GraphemeBlock>();
  _allocatedGraphemeBlockCount =
      std::max<int64_t>(_allocatedGraphemeBlockCount, static_cast<int64_t>(block) + 1);
  ScalarList list(scalars.begin(), scalars.end());
  (*_graphemeBlocks[block])[(id - 1) % graphemeBlockSize] = list;
  _graphemeCountValue = std::max(_graphemeCountValue, id);
  if (!_graphemeCache) _graphemeCache = std::make_unique<std::array<uint32_t, graphemeCacheSize>>();
  (*_graphemeCache)[(ScalarListHash{}(list)*0x9E3779B97F4A7C15ull) >> 56] = id;
  _graphemeIdentifiers.emplace(std::move(list), id);
  return id;
}

uint32_t CellArena::internedGrapheme(std::span<const uint32_t> scalars) const {
  const auto found = _graphemeIdentifiers.find(scalars);
  return found == _graphemeIdentifiers.end() ? 0 : found->second;
}

bool CellArena::reclaimIsDue() const {
  // A scan costs its cells plus both tables; it waits for an eighth of that in requests.
  return _requestsSinceReclaim >= std::max<uint64_t>(1, _lastScanCost / 8);
}

bool CellArena::reclaimWhenFull() {
  return reclaimIsDue() && reclaim();
}

bool CellArena::reclaim() {
  if (!_marker || _reclaimBlockers > 0 || _isSnapshotCopy) return false;
  LiveIdentifiers live(static_cast<AttributeId>(_attributeCountValue), _graphemeCountValue + 1);
  live.markAttribute(0);
  live.markAttribute(_pinnedAttributeId);
  live.markCluster(_pinnedClusterId);
  _marker(live);

  removeDeadAttributeSlots(live);
  _freeAttributeIds.clear();
  if (_attributeKeys.size() < static_cast<size_t>(_attributeCountValue))
    _attributeKeys.resize(static_cast<size_t>(_attributeCountValue));
  // Colour pair ids are left to their own sweep, which knows the cells of counted lines.
  for (int64_t id = _attributeCountValue - 1; id >= 1; --id) {
    const auto at = static_cast<size_t>(id);
    if (live.attributeIsLive(static_cast<AttributeId>(id))) continue;
    if (isColourPairId(at)) {
      if (_colourPairMarker) continue;
      forgetColourPair(_attributeKeys[at].word0, static_cast<AttributeId>(id));
      _colourPairStates[at] = 0;
      --_colourPairIdCount;
    }
    if (_styledPalette) forgetStyledPaletteId(_attributeKeys[at], static_cast<AttributeId>(id));
    _attributeKeys[at] = InternedAttributeKey{};
    _freeAttributeIds.push_back(static_cast<AttributeId>(id));
  }

  // Ids listed for a sweep that will not run may have been freed above.
  if (!_colourPairMarker) dropColourPairCandidates();

  _freeGraphemeIds.clear();
  for (uint32_t id = _graphemeCountValue; id >= 1; --id) {
    const auto block = static_cast<size_t>((id - 1) / graphemeBlockSize);
    std::optional<ScalarList>* slot = block < _graphemeBlocks.size() && _graphemeBlocks[block]
                                          ? &(*_graphemeBlocks[block])[(id - 1) % graphemeBlockSize]
                                          : nullptr;
    if (live.clusterIsLive(id) && slot && *slot) continue;
    if (slot && *slot) {
      _graphemeIdentifiers.erase(**slot);
      slot->reset();
    }
    _freeGraphemeIds.push_back(id);
  }

  if (_graphemeCache) _graphemeCache->fill(0);
  // A freed id may come back as a colour pair, which the table's lookups must not answer with.
  if (_attributeCache) _attributeCache->fill({});
  ++_reclaimCount;
  _requestsSinceReclaim = 0;
  _lastScanCost =
      live.scanned() + static_cast<uint64_t>(_attributeCountValue) + _graphemeCountValue;
  return true;
}

const ScalarList* CellArena::grapheme(uint32_t id) const {
  if (id == 0 || id > _graphemeCountValue) return nullptr;
  const auto block = static_cast<size_t>((id - 1) / graphemeBlockSize);
  if (block >= _graphemeBlocks.size() || !_graphemeBlocks[block]) return nullptr;
  const auto& slot = (*_graphemeBlocks[block])[(id - 1) % graphemeBlockSize];
  return slot ? &*slot : nullptr;
}

PackedCell CellArena::blankCell(const Attribute& attribute) {
  if (isPlainExceptBackground(attribute)) {
    const Attribute::Color& bg = attribute.bg;
    if (bg.kind == Attribute::Color::Kind::ansi256) {
      return PackedCell::make({.kind = PackedCell::Kind::paletteBackground, .payload = bg.code});
    }
    if (bg.kind == Attribute::Color::Kind::trueColor) {
      const uint32_t rgb =
          bg.red | (static_cast<uint32_t>(bg.green) << 8) | (static_cast<uint32_t>(bg.blue) << 16);
      return PackedCell::make({.kind = PackedCell::Kind::rgbBackground, .payload = rgb});
    }
  }
  return PackedCell::make({.attributeId = internAttribute(attribute).value_or(0)});
}

Attribute CellArena::cellAttribute(PackedCell cell) const {
  if (cell.isBackground()) return backgroundOnlyAttribute(cell);
  const AttributeId id = cell.attributeId();
  // Ids come from this arena (or a snapshot's source); an id past the table is a broken
  // invariant, read as the default attribute rather than out of bounds.
  return attribute(id);
}

AttributeId CellArena::interningAttribute(PackedCell cell, uint32_t heldClusterId) {
  if (!cell.isBackground()) return cell.attributeId();
  _pinnedClusterId = heldClusterId;
  const AttributeId id = internAttribute(backgroundOnlyAttribute(cell)).value_or(0);
  _pinnedClusterId = 0;
  return id;
}

std::optional<uint32_t> CellArena::internOrFallback(std::span<const uint32_t> scalars,
                                                    uint32_t& fallback, AttributeId attributeId) {
  // The attribute id is in no cell yet: a reclamation here must keep it.
  _pinnedAttributeId = attributeId;
  auto id = internGrapheme(scalars);
  _pinnedAttributeId = 0;
  if (id) return id;
  fallback = firstValidScalar(scalars);
  return std::nullopt;
}

std::optional<PackedCell> CellArena::pack(const CharData& data) {
  const uint8_t widthCode = data.widthStateCode;
  const uint8_t semantic = (data.semanticContentCode >= 1 && data.semanticContentCode <= 6)
                               ? data.semanticContentCode
                               : 0;
  const uint16_t atom = data.payload.code;
  const bool isProtected = data.isProtected;
  if (widthCode > 3) return std::nullopt;

  if (data.graphemeScalarValues) {
    const AttributeId attributeId = internAttribute(data.attribute).value_or(0);
    uint32_t fallback = 0;
    if (auto id = internOrFallback(*data.graphemeScalarValues, fallback, attributeId)) {
      if (*id > maximumClusterId) return std::nullopt;
      const PackedCell cell = PackedCell::make({.kind = PackedCell::Kind::cluster,
                                                .payload = *id,
                                                .attributeId = attributeId,
                                                .width = static_cast<CellWidth>(widthCode),
                                                .isProtected = isProtected,
                                                .atom = atom,
                                                .semanticCode = semantic});
      if (!cell.isValid()) return std::nullopt;
      return cell;
    }
    return PackedCell::make({.payload = fallback,
                             .attributeId = attributeId,
                             .width = static_cast<CellWidth>(widthCode),
                             .isProtected = isProtected,
                             .atom = atom,
                             .semanticCode = semantic});
  }

  if (data.code < 0 || !isValidScalar(static_cast<uint32_t>(data.code))) return std::nullopt;
  if (data.code == 0) {
    return blankCell(data.attribute)
        .withWidthCode(widthCode)
        .withProtected(isProtected)
        .withAtom(atom)
        .withSemanticCode(semantic);
  }
  return PackedCell::make({.payload = static_cast<uint32_t>(data.code),
                           .attributeId = internAttribute(data.attribute).value_or(0),
                           .width = static_cast<CellWidth>(widthCode),
                           .isProtected = isProtected,
                           .atom = atom,
                           .semanticCode = semantic});
}

std::optional<PackedCell> CellArena::packCharacter(const Attribute& attribute,
                                                   std::string_view text, uint8_t widthCode,
                                                   uint16_t atom, uint8_t semanticCode,
                                                   bool isProtected) {
  if (semanticCode > 6 || widthCode > 3) return std::nullopt;
  bool wellFormed = true;
  const ScalarList scalars = scalarsFromUtf8(text, &wellFormed);
  if (scalars.size() == 1) {
    if (!wellFormed) return std::nullopt;
    if (scalars.front() == 0) {
      return blankCell(attribute)
          .withWidthCode(widthCode)
          .withProtected(isProtected)
          .withAtom(atom)
          .withSemanticCode(semanticCode);
    }
    return PackedCell::make({.payload = scalars.front(),
                             .attributeId = internAttribute(attribute).value_or(0),
                             .width = static_cast<CellWidth>(widthCode),
                             .isProtected = isProtected,
                             .atom = atom,
                             .semanticCode = semanticCode});
  }
  const AttributeId attributeId = internAttribute(attribute).value_or(0);
  if (scalars.empty() || !wellFormed) return std::nullopt;
  uint32_t fallback = 0;
  if (auto id = internOrFallback(scalars, fallback, attributeId)) {
    return PackedCell::make({.kind = PackedCell::Kind::cluster,
                             .payload = *id,
                             .attributeId = attributeId,
                             .width = static_cast<CellWidth>(widthCode),
                             .isProtected = isProtected,
                             .atom = atom,
                             .semanticCode = semanticCode});
  }
  return PackedCell::make({.payload = fallback,
                           .attributeId = attributeId,
                           .width = static_cast<CellWidth>(widthCode),
                           .isProtected = isProtected,
                           .atom = atom,
                           .semanticCode = semanticCode});
}

std::optional<PackedCell>
CellArena::replacingScalars(PackedCell cell, std::span<const uint32_t> scalars, uint8_t widthCode) {
  if (cell.semanticCode() == 7 || widthCode > 3) return std::nullopt;
  if (scalars.empty() || !allValid(scalars)) return std::nullopt;
  const AttributeId attributeId = interningAttribute(cell);
  auto rebuild = [&](PackedCell::Kind kind, uint32_t payload) {
    return PackedCell::make({.kind = kind,
                             .payload = payload,
                             .attributeId = attributeId,
                             .width = static_cast<CellWidth>(widthCode),
                             .isProtected = cell.isProtected(),
                             .atom = cell.atom(),
                             .semanticCode = cell.semanticCode()});
  };
  if (scalars.size() == 1) return rebuild(PackedCell::Kind::scalar, scalars.front());
  uint32_t fallback = 0;
  if (auto id = internOrFallback(scalars, fallback, attributeId))
    return rebuild(PackedCell::Kind::cluster, *id);
  return rebuild(PackedCell::Kind::scalar, fallback);
}

std::optional<PackedCell> CellArena::replacingCharacter(PackedCell cell, std::string_view text,
                                                        uint8_t widthCode) {
  if (cell.isBackground()) {
    return packCharacter(backgroundOnlyAttribute(cell), text, widthCode, cell.atom(),
                         cell.semanticCode(), cell.isProtected());
  }
  bool wellFormed = true;
  const ScalarList scalars = scalarsFromUtf8(text, &wellFormed);
  if (!wellFormed) return std::nullopt;
  return replacingScalars(cell, scalars, widthCode);
}

CharData CellArena::unpack(PackedCell cell) const {
  CharData data;
  const uint32_t payload = cell.payload();
  switch (cell.kind()) {
  case PackedCell::Kind::paletteBackground:
  case PackedCell::Kind::rgbBackground:
    data.attribute = backgroundOnlyAttribute(cell);
    break;
  case PackedCell::Kind::scalar:
    data.attribute = cellAttribute(cell);
    data.code = static_cast<int32_t>(payload);
    break;
  case PackedCell::Kind::cluster:
    data.attribute = cellAttribute(cell);
    if (const ScalarList* list = grapheme(payload)) {
      data.graphemeScalarValues = *list;
      data.code = list->empty() ? 0 : static_cast<int32_t>(list->front());
    }
    break;
  }
  data.widthStateCode = cell.widthCode();
  data.width = static_cast<int8_t>(cell.columns());
  data.payload = TinyAtom{cell.atom()};
  data.semanticContentCode = cell.semanticCode() == 7 ? 0 : cell.semanticCode();
  data.isProtected = cell.isProtected();
  return data;
}

std::string CellArena::text(PackedCell cell) const {
  return cellText(*this, cell, UnheldCluster::space);
}

ScalarList CellArena::scalars(PackedCell cell) const {
  ScalarList out;
  appendScalars(cell, out);
  return out;
}

void CellArena::appendScalars(PackedCell cell, ScalarList& out) const {
  switch (cell.kind()) {
  case PackedCell::Kind::scalar:
    out.push_back(cell.payload());
    return;
  case PackedCell::Kind::cluster:
    if (const ScalarList* list = grapheme(cell.payload()))
      out.insert(out.end(), list->begin(), list->end());
    return;
  case PackedCell::Kind::paletteBackground:
  case PackedCell::Kind::rgbBackground:
    return;
  }
}

ScalarList CellArena::scalarsAppending(PackedCell cell, uint32_t scalar) const {
  if (cell.kind() == PackedCell::Kind::cluster) {
    if (const ScalarList* list = grapheme(cell.payload())) {
      ScalarList out = *list;
      out.push_back(scalar);
      return out;
    }
  } else if (cell.kind() == PackedCell::Kind::scalar) {
    return ScalarList{cell.payload(), scalar};
  }
  return ScalarList{scalar};
}

bool CellArena::hasCharacter(PackedCell cell) const {
  if (cell.kind() == PackedCell::Kind::scalar) return cell.payload() != 0;
  if (cell.kind() == PackedCell::Kind::cluster) {
    const ScalarList* list = grapheme(cell.payload());
    return list && !list->empty() && list->front() != 0;
  }
  return false;
}

std::shared_ptr<CellArena> CellArena::makeSnapshotCopy(const CellArena& source) {
  auto copy = std::make_shared<CellArena>(source._attributeCapacity, source._graphemeCapacity);
  copy->_snapshotSourceIdentity = source._identity;
  copy->_isSnapshotCopy = true;
  copy->_attributeKeys = source._attributeKeys;
  copy->_snapshotReusedIdsPosition = source._reusedIdsBase + source._reusedAttributeIds.size();
  source._snapshotCopiesMade = true;
  copy->_attributeCountValue = source._attributeCountValue;
  copy->_graphemeBlocks.resize(source._graphemeBlocks.size());
  for (size_t b = 0; b < source._graphemeBlocks.size(); ++b) {
    if (source._graphemeBlocks[b])
      copy->_graphemeBlocks[b] = std::make_unique<GraphemeBlock>(*source._graphemeBlocks[b]);
  }
  copy->_allocatedGraphemeBlockCount = source._allocatedGraphemeBlockCount;
  copy->_graphemeCountValue = source._graphemeCountValue;
  copy->_snapshotReclaimCount = source._reclaimCount;
  return copy;
}

bool CellArena::isCurrentSnapshot(const CellArena& source, const CellArena& copy) {
  return copy._isSnapshotCopy && copy._snapshotSourceIdentity == source._identity &&
         copy._snapshotReclaimCount == source._reclaimCount &&
         copy._snapshotReusedIdsPosition ==
             source._reusedIdsBase + source._reusedAttributeIds.size() &&
         copy._attributeCountValue >= source._attributeCountValue &&
         copy._graphemeCountValue >= source._graphemeCountValue;
}

bool CellArena::syncSnapshot(const CellArena& source, CellArena& copy) {
  if (!copy._isSnapshotCopy || copy._snapshotSourceIdentity != source._identity) return false;
  // Ids reclaimed since the copy was made may mean something else now.
  if (copy._snapshotReclaimCount != source._reclaimCount) return false;
  if (copy._attributeCountValue > source._attributeCountValue) return false;
  if (copy._graphemeCountValue > source._graphemeCountValue) return false;
  if (copy._attributeCapacity + 1 < source._attributeCountValue) return false;
  if (copy._graphemeCapacity < static_cast<int64_t>(source._graphemeCountValue)) return false;

  // Ids handed out again since the last sync name other keys now.
  const uint64_t reusedEnd = source._reusedIdsBase + source._reusedAttributeIds.size();
  if (copy._snapshotReusedIdsPosition < source._reusedIdsBase) return false;
  for (uint64_t at = copy._snapshotReusedIdsPosition; at < reusedEnd; ++at) {
    const AttributeId id = source._reusedAttributeIds[at - source._reusedIdsBase];
    if (id < copy._attributeKeys.size()) copy._attributeKeys[id] = source._attributeKeys[id];
  }
  copy._snapshotReusedIdsPosition = reusedEnd;
  for (int64_t id = copy._attributeCountValue; id < source._attributeCountValue; ++id)
    copy._attributeKeys.push_back(source._attributeKeys[static_cast<size_t>(id)]);
  copy._attributeCountValue = source._attributeCountValue;

  for (uint32_t id = copy._graphemeCountValue + 1; id <= source._graphemeCountValue; ++id) {
    const auto block = static_cast<size_t>((id - 1) / graphemeBlockSize);
    if (copy._graphemeBlocks.size() <= block) copy._graphemeBlocks.resize(block + 1);
    if (!copy._graphemeBlocks[block])
      copy._graphemeBlocks[block] = std::make_unique<GraphemeBlock>();
    const auto slot = (id - 1) % graphemeBlockSize;
    if (block < source._graphemeBlocks.size() && source._graphemeBlocks[block]) {
      (*copy._graphemeBlocks[block])[slot] = (*source._graphemeBlocks[block])[slot];
    }
    copy._allocatedGraphemeBlockCount =
        std::max<int64_t>(copy._allocatedGraphemeBlockCount, static_cast<int64_t>(block) + 1);
  }
  copy._graphemeCountValue = source._graphemeCountValue;
  return true;
}

} // namespace vantrel
