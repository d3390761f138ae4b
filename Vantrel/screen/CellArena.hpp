// Interned attributes and grapheme clusters behind packed cells. One arena per terminal is
// shared by its buffers; cells name its records by small ids. When a table fills up and the
// owner has said how to find the ids still in use, the ids nothing refers to are reclaimed
// and handed out again; a renderer's snapshot copy can be brought up to date by copying only
// what was added until a reclamation, after which it needs a fresh copy. Not thread-safe:
// used under the terminal lock.
#pragma once

#include "Vantrel/screen/Attribute.hpp"
#include "Vantrel/screen/CharData.hpp"
#include "Vantrel/screen/PackedCell.hpp"
#include "Vantrel/screen/Unicode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantrel {

// The identity of an Attribute for interning: colours as 26-bit codes, style and underline.
//   word0: fg code (0-25), bg code (26-51), style (52-59), underline style (60-63)
//   word1: underline colour code (0-25), 1 when an underline colour is present (26)
struct InternedAttributeKey {
  uint64_t word0 = 0;
  uint64_t word1 = 0;

  static InternedAttributeKey make(const Attribute& attribute);
  // defaultColor 0, defaultInvertedColor 0x1000000, ansi256 0x2000000|i, trueColor 0x3000000|rgb.
  static uint32_t colorCode(const Attribute::Color& color);
  // Inline: SGR decodes a colour every time a program changes one.
  static Attribute::Color colorFromCode(uint32_t code) {
    switch (code >> 24) {
    case 1:
      return Attribute::Color::defaultInvertedColor();
    case 2:
      return Attribute::Color::ansi256(static_cast<uint8_t>(code & 0xFF));
    case 3:
      return Attribute::Color::trueColor(static_cast<uint8_t>(code >> 16),
                                         static_cast<uint8_t>(code >> 8),
                                         static_cast<uint8_t>(code & 0xFF));
    default:
      return Attribute::Color::defaultColor();
    }
  }
  // The attribute this key was made from.
  Attribute attribute() const;

  static constexpr uint64_t colorMask = 0x3FFFFFF;
  static constexpr int backgroundShift = 26;
  static constexpr int styleShift = 52;
  static constexpr int underlineStyleShift = 60;
  static constexpr uint64_t underlineColorPresent = 1ull << 26;

  friend constexpr bool operator==(const InternedAttributeKey&,
                                   const InternedAttributeKey&) = default;
};

struct InternedAttributeKeyHash {
  size_t operator()(const InternedAttributeKey& key) const;
};
// Transparent, so a cluster is looked up from a span without building a list first.
struct ScalarListHash {
  using is_transparent = void;
  size_t operator()(std::span<const uint32_t> scalars) const;
  size_t operator()(const ScalarList& list) const {
    return (*this)(std::span<const uint32_t>(list));
  }
};
struct ScalarListEqual {
  using is_transparent = void;
  bool operator()(std::span<const uint32_t> a, std::span<const uint32_t> b) const {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

class CellArena {
public:
  // Names an arena; snapshot copies remember their source's identity.
  class Identity {};

  static constexpr int64_t standardCapacity = 65535;
  // The most attribute ids a cell can name: what a terminal asks for, so that a scrollback of
  // distinct colours keeps every one (the table grows only as ids are handed out).
  static constexpr int64_t widestAttributeCapacity = PackedCell::maximumAttributeId;
  // The same for clusters.
  static constexpr int64_t widestClusterCapacity = PackedCell::maximumClusterId;
  // The most scalars one cluster holds: joiners past it are dropped by the print path, so a
  // stream of marks on one base costs neither memory nor time beyond its first few.
  static constexpr size_t maximumClusterScalars = 32;
  // Ids left free when a reclamation is wanted ahead of time (see reclaimIfLow).
  static constexpr int64_t reclaimHeadroom = 4096;

  // The ids in use, as the owner's marker finds them during a reclamation.
  class LiveIdentifiers {
  public:
    void markAttribute(AttributeId id) {
      if (id < _attributeLimit) _attributes[id >> 6] |= 1ull << (id & 63);
    }
    void markCluster(uint32_t id) {
      if (id < _clusterLimit) _clusters[id >> 6] |= 1ull << (id & 63);
    }
    void markCell(PackedCell cell) {
      if (cell.isBackground()) return;
      markAttribute(cell.attributeId());
      if (cell.kind() == PackedCell::Kind::cluster) markCluster(cell.payload());
    }
    void markCells(std::span<const PackedCell> cells) {
      for (const PackedCell cell : cells) markCell(cell);
      _scanned += cells.size();
    }
    bool attributeIsLive(AttributeId id) const {
      return id < _attributeLimit && ((_attributes[id >> 6] >> (id & 63)) & 1);
    }
    bool clusterIsLive(uint32_t id) const {
      return id < _clusterLimit && ((_clusters[id >> 6] >> (id & 63)) & 1);
    }
    uint64_t scanned() const { return _scanned; }

  private:
    friend class CellArena;
    LiveIdentifiers(AttributeId attributeLimit, uint32_t clusterLimit)
        : _attributes((attributeLimit + 63) / 64), _clusters((clusterLimit + 63) / 64),
          _attributeLimit(attributeLimit), _clusterLimit(clusterLimit) {}
    std::vector<uint64_t> _attributes;
    std::vector<uint64_t> _clusters;
    AttributeId _attributeLimit = 0;
    uint32_t _clusterLimit = 0;
    uint64_t _scanned = 0;
  };
  // Marks every id the owner's cells and state refer to.
  using LiveIdentifierMarker = std::function<void(LiveIdentifiers&)>;

  // The ids of colour pairs that cells on a screen hold, as the owner's marker finds them when
  // ids of colour pairs no counted line holds are freed (lines of scrollback are counted).
  class ColourPairMarks {
  public:
    void markCells(std::span<const PackedCell> cells) {
      for (const PackedCell cell : cells) markCell(cell);
      _cost += cells.size();
    }
    void markCell(PackedCell cell) {
      if (!cell.isBackground()) markAttribute(cell.attributeId());
    }
    // Only candidates are marked, so the sweep, which visits each of them, clears every mark.
    void markAttribute(AttributeId id) {
      if (id >= _arena._colourPairStates.size()) return;
      uint32_t& state = _arena._colourPairStates[id];
      state |= (state >> 2) & (state >> 1) & colourPairSeenBit;
    }
    // Adds work the marker did besides marking cells (lines it looked at, cells it counted).
    void noteCost(size_t cost) { _cost += cost; }

  private:
    friend class CellArena;
    explicit ColourPairMarks(CellArena& arena) : _arena(arena) {}
    CellArena& _arena;
    size_t _cost = 0;
  };
  // Counts the lines that hold ids for good (BufferLine::countColourPairs) and marks the cells
  // of the others, and the ids the owner holds outside any line.
  using ColourPairMarker = std::function<void(ColourPairMarks&)>;
  // Lets colour pair ids be freed once no cell holds them; without a marker they are freed
  // only by a reclamation.
  void setColourPairMarker(ColourPairMarker marker);
  // A line's cells start or stop keeping their colour pair ids alive.
  void countColourPairs(std::span<const PackedCell> cells) {
    uint32_t* const states = _colourPairStates.data();
    const size_t stateCount = _colourPairStates.size();
    for (const PackedCell cell : cells)
      if (const AttributeId id = cell.attributeId();
          id < stateCount && (states[id] & colourPairBit))
        ++states[id];
  }
  void uncountColourPairs(std::span<const PackedCell> cells) {
    makeRoomForColourPairCandidates(_colourPairCandidateCount + cells.size());
    uint32_t* const states = _colourPairStates.data();
    const size_t stateCount = _colourPairStates.size();
    AttributeId* const candidates = _colourPairCandidates.data();
    size_t candidateCount = _colourPairCandidateCount;
    for (const PackedCell cell : cells) {
      const AttributeId id = cell.attributeId();
      if (id == 0 || id >= stateCount) continue;
      uint32_t state = states[id];
      // Not a pair, or never counted (a broken invariant): left alone.
      if (!(state & colourPairBit) || (state & colourPairReferenceMask) == 0) continue;
      --state;
      if ((state & colourPairReferenceMask) == 0 && !(state & colourPairCandidateBit)) {
        state |= colourPairCandidateBit;
        candidates[candidateCount++] = id;
      }
      states[id] = state;
    }
    _colourPairCandidateCount = candidateCount;
  }
  // Colour pair ids handed out and not freed since.
  size_t colourPairIdCount() const { return _colourPairIdCount; }

  // While one of these lives, tables that fill up refuse instead of reclaiming: for work that
  // holds encoded cells outside anything the marker sees.
  class ReclaimBlocker {
  public:
    explicit ReclaimBlocker(CellArena& arena) : _arena(arena) { ++_arena._reclaimBlockers; }
    ~ReclaimBlocker() { --_arena._reclaimBlockers; }
    ReclaimBlocker(const ReclaimBlocker&) = delete;
    ReclaimBlocker& operator=(const ReclaimBlocker&) = delete;

  private:
    CellArena& _arena;
  };
  static constexpr int64_t graphemeBlockSize = 256;

  // Capacities are clamped to 0...widestAttributeCapacity (attributes) and
  // 0...PackedCell::maximumClusterId (clusters).
  CellArena(int64_t attributeCapacity = standardCapacity,
            int64_t graphemeCapacity = standardCapacity);
  CellArena(const CellArena&) = delete;
  CellArena& operator=(const CellArena&) = delete;

  static std::shared_ptr<CellArena> make(int64_t attributeCapacity = standardCapacity,
                                         int64_t graphemeCapacity = standardCapacity) {
    return std::make_shared<CellArena>(attributeCapacity, graphemeCapacity);
  }

  // Lets full tables reclaim the ids the marker does not find. The marker must find every id
  // held anywhere outside the arena (apart from what a ReclaimBlocker covers).
  void setLiveIdentifierMarker(LiveIdentifierMarker marker) { _marker = std::move(marker); }
  // Reclaims now (false when there is no marker, this is a snapshot copy or reclaiming is
  // blocked). Call only where no encoded cell is held outside what the marker sees.
  bool reclaim();
  // Reclaims ahead of need when fewer than reclaimHeadroom ids of a table are free, so a
  // burst of new renditions or clusters after a safe point finds room. The work is amortised:
  // a reclamation waits until enough ids were asked for since the last one to pay for the
  // scan it makes (a table whose every id is live is not scanned again and again).
  void reclaimIfLow() {
    // Colour pairs are freed by their own sweep, which looks at only the lines that changed.
    if (attributeIdsLow() && !graphemeIdsLow() && sweepColourPairs(true)) return;
    if (_marker && (attributeIdsLow() || graphemeIdsLow()) && reclaimIsDue()) reclaim();
  }
  // Times ids were reclaimed; a snapshot copy made before the last one is out of date.
  uint64_t reclaimCount() const { return _reclaimCount; }

  // The id of an attribute; nothing when the table is full or this is a snapshot copy.
  std::optional<AttributeId> internAttribute(const Attribute& attribute);
  // The same by key: the attribute is only unpacked when the key is new.
  std::optional<AttributeId> internAttributeKey(const InternedAttributeKey& key) {
    if (key.word0 == 0 && key.word1 == 0) return 0;
    // Made once from a plain integer: optionals joined from several paths were stored in pieces
    // and read back whole, a stall on every lookup.
    const AttributeId id = interningKey(key);
    if (id == 0) return std::nullopt;
    return id;
  }
  // The id of the terminal's current rendition. One of only colours (a foreground, with
  // or without a background) comes from a direct-mapped cache of such keys and never enters the
  // table of keys: a program that colours every cell anew would otherwise fill that table with
  // keys that are soon overwritten. A colour pair the cache has forgotten is found in the index
  // of live pairs, so a pair has one id while any cell holds it. Other renditions are interned
  // as internAttributeKey does.
  std::optional<AttributeId> internRendition(const InternedAttributeKey& key) {
    if (!isColourOnly(key)) return internAttributeKey(key);
    // A snapshot copy never makes the cache, so only a lookup without one asks whether this is
    // a copy.
    if (!_colourPairCache) [[unlikely]] {
      if (_isSnapshotCopy) return internAttributeKey(key);
      _colourPairCache = std::make_unique<std::array<ColourPairSet, colourPairSetCount>>();
    }
    // A colour-only key is never 0, the word of an empty entry, and a key is in at most one
    // way of its set, so each way's id is picked without a branch and one branch asks whether
    // any matched: a branch per way would mispredict on which way holds the pair.
    const uint64_t hash = colourPairHash(key.word0); // picks the set and the index's slot
    const ColourPairSet& set = (*_colourPairCache)[colourPairSetOfHash(hash)];
    AttributeId id = 0;
    for (size_t way = 0; way < colourPairWays; ++way) {
      const AttributeId candidate = set.ids[way]; // read either way, so the pick is a move
      id = set.words[way] == key.word0 ? candidate : id;
    }
    if (id != 0) return id;
    if (const AttributeId added = addColourPair(key, hash); added != 0) return added;
    return std::nullopt;
  }
  // Whether a key holds a foreground colour, maybe a background, and nothing else (a
  // background alone is the erase rendition, whose id the terminal keeps outside any cell).
  static bool isColourOnly(const InternedAttributeKey& key) {
    return key.word1 == 0 && (key.word0 >> InternedAttributeKey::styleShift) == 0 &&
           (key.word0 & InternedAttributeKey::colorMask) != 0;
  }
  // The 1-based id of a cluster; nothing for an empty list, a full table or a snapshot copy.
  // Only the first maximumClusterScalars scalars are kept.
  std::optional<uint32_t> internGrapheme(std::span<const uint32_t> scalars);
  // The id of a cluster already interned; 0 when there is none. Never adds one.
  uint32_t internedGrapheme(std::span<const uint32_t> scalars) const;

  // Encodes a decoded cell; nothing when it cannot be encoded.
  std::optional<PackedCell> pack(const CharData& data);
  CharData unpack(PackedCell cell) const;
  // Encodes character text with its attribute and cell fields; nothing when not encodable.
  std::optional<PackedCell> packCharacter(const Attribute& attribute, std::string_view text,
                                          uint8_t widthCode, uint16_t atom, uint8_t semanticCode,
                                          bool isProtected);
  // The cell with a new character; attribute, protection, atom and semantic code are kept.
  std::optional<PackedCell> replacingCharacter(PackedCell cell, std::string_view text,
                                               uint8_t widthCode);
  std::optional<PackedCell> replacingScalars(PackedCell cell, std::span<const uint32_t> scalars,
                                             uint8_t widthCode);

  // The blank (fill and erase) cell of an attribute: a background-only cell inline when the
  // attribute is otherwise plain, else an empty cell with the interned attribute (id 0 when
  // the table is full).
  PackedCell blankCell(const Attribute& attribute);
  // The attribute a cell stands for (its inline background for a background cell).
  Attribute cellAttribute(PackedCell cell) const;
  // The id of a cell's attribute, interning an inline background (id 0 when the table is full).
  // A cluster id about to be stored with it is kept through any reclamation this makes.
  AttributeId interningAttribute(PackedCell cell, uint32_t heldClusterId = 0);

  std::string text(PackedCell cell) const;
  ScalarList scalars(PackedCell cell) const;
  // Appends the cell's scalars to a list the caller reuses.
  void appendScalars(PackedCell cell, ScalarList& out) const;
  ScalarList scalarsAppending(PackedCell cell, uint32_t scalar) const;
  // True when the cell holds a character (see BufferLine::hasContent for the wider test).
  bool hasCharacter(PackedCell cell) const;

  // A read-only copy for a renderer.
  static std::shared_ptr<CellArena> makeSnapshotCopy(const CellArena& source);
  static bool isCurrentSnapshot(const CellArena& source, const CellArena& copy);
  // Brings a copy up to date; false when it is not a copy of this source or cannot hold it.
  static bool syncSnapshot(const CellArena& source, CellArena& copy);

  // Decoded from the key each time: the table keeps no unpacked copy beside it.
  Attribute attribute(AttributeId id) const {
    return id < _attributeKeys.size() ? _attributeKeys[id].attribute() : Attribute{};
  }
  // The cluster stored under an id; nullptr for an id never handed out or an empty slot.
  const ScalarList* grapheme(uint32_t id) const;

  int64_t attributeCapacity() const { return _attributeCapacity; }
  int64_t graphemeCapacity() const { return _graphemeCapacity; }
  // Ids handed out so far (the highest id plus one for attributes, the highest id for
  // clusters), including reclaimed ones waiting to be handed out again.
  int64_t attributeCount() const { return _attributeCountValue; }
  uint32_t graphemeCount() const { return _graphemeCountValue; }
  // Ids in use: handed out and not reclaimed since.
  int64_t liveAttributeCount() const {
    return _attributeCountValue - static_cast<int64_t>(_freeAttributeIds.size());
  }
  int64_t liveGraphemeCount() const {
    return static_cast<int64_t>(_graphemeCountValue) -
           static_cast<int64_t>(_freeGraphemeIds.size());
  }
  int64_t allocatedGraphemeBlockCount() const { return _allocatedGraphemeBlockCount; }
  bool isSnapshotCopy() const { return _isSnapshotCopy; }
  const std::shared_ptr<const Identity>& identity() const { return _identity; }

  // How often a new attribute or cluster was refused because its table was full and nothing
  // could be reclaimed; the terminal reports these.
  uint64_t attributeExhaustionCount() const { return _attributeExhaustionCount; }
  uint64_t graphemeExhaustionCount() const { return _graphemeExhaustionCount; }

private:
  using GraphemeBlock = std::array<std::optional<ScalarList>, graphemeBlockSize>;

  std::optional<uint32_t> internOrFallback(std::span<const uint32_t> scalars, uint32_t& fallback,
                                           AttributeId attributeId);
  bool attributeIdsLow() const {
    return _attributeLimit + 1 - liveAttributeCount() <
           std::min<int64_t>(reclaimHeadroom, _attributeLimit / 2 + 1);
  }
  bool graphemeIdsLow() const {
    return _graphemeLimit - liveGraphemeCount() <
           std::min<int64_t>(reclaimHeadroom, _graphemeLimit / 2 + 1);
  }
  // Whether enough ids were asked for since the last reclamation to pay for another scan.
  bool reclaimIsDue() const;
  // A reclamation when a table is full: true when it freed something.
  bool reclaimWhenFull();

  std::shared_ptr<const Identity> _identity;
  int64_t _attributeCapacity = 0;
  // Ids are handed out up to this limit, which grows towards the capacity only when the
  // screens hold most of them: the table's memory follows the colours in use, not the most
  // a cell could name.
  int64_t _attributeLimit = 0;
  int64_t _attributeCountValue = 1;
  // Ids by key in an open-addressed table (linear probing, at most half full) of four-byte
  // slots: the id, how far the slot is from the key's first slot, and six more bits of the
  // key's hash; the key kept by id is compared only when both match. The slots stay small
  // enough to be cached when screens and scrollback hold hundreds of thousands of colours,
  // where slots that held their key missed on every lookup; keys are stored in the order they
  // first came, so colours that recur together are read together. The distance lets a
  // reclamation move keys back over emptied slots without reading the keys.
  static constexpr uint32_t slotIdMask = 0xFFFFF; // ids have 20 bits; 0 is an empty slot
  static constexpr int slotDistanceShift = 20;
  static constexpr uint32_t slotFarDistance = 63; // this far or further: the key tells
  static constexpr int slotCheckShift = 26;
  static_assert(PackedCell::maximumAttributeId <= slotIdMask);
  // The id of a key other than the default one; 0 when the table is full or this is a
  // snapshot copy.
  AttributeId interningKey(const InternedAttributeKey& key) {
    // A styled rendition of palette colours is found by its two colours in its style's table
    // with one load: among tens of thousands of such keys the attribute cache misses, and the
    // slots and the key they name are two more misses.
    const int32_t place = styledPalettePlace(key);
    if (place >= 0 && _styledPalette) {
      const AttributeId* ids =
          _styledPalette->byCombination[key.word0 >> InternedAttributeKey::styleShift];
      if (ids && ids[place] != 0) return _lastAttributeId = ids[place];
    }
    const AttributeId id = idInTable(key);
    if (place >= 0 && id != 0) rememberStyledPaletteId(key, place, id);
    return id;
  }
  // The id of a key as the table and its cache find or add it (0 as for interningKey). Out of
  // line, so the lookup by colours stays small enough to be inlined where SGR is applied.
  AttributeId idInTable(const InternedAttributeKey& key);

  // The id of a key in the table, 0 when it is not there (a plain integer: an optional
  // returned from here went through memory in pieces, a stall on every lookup).
  AttributeId findAttributeIdentifier(const InternedAttributeKey& key, uint64_t hash) const;
  // A new key's id; -1 when the table is full or this is a snapshot copy. A plain integer, as
  // an optional returned from a call is read back through memory after two partial stores.
  int32_t addAttribute(const InternedAttributeKey& key);
  // An id for a new key, reclaiming first when the table is full; -1 when none is left. A
  // freed id, or a new one the table has room for, is taken without a call.
  int32_t takeAttributeId() {
    if (!_isSnapshotCopy) {
      if (!_freeAttributeIds.empty()) {
        ++_requestsSinceReclaim;
        const AttributeId id = _freeAttributeIds.back();
        _freeAttributeIds.pop_back();
        noteReusedAttributeId(id);
        return static_cast<int32_t>(id);
      }
      const auto next = static_cast<size_t>(_attributeCountValue);
      if (_attributeCountValue <= _attributeLimit && _attributeKeys.size() == next &&
          next < _attributeKeys.capacity()) {
        ++_requestsSinceReclaim;
        _attributeKeys.emplace_back();
        ++_attributeCountValue;
        return static_cast<int32_t>(next);
      }
    }
    return takeAttributeIdSlowly();
  }
  int32_t takeAttributeIdSlowly();
  // A new id for a colour-only key, remembered in the colour pair cache; 0 when none is left
  // (a plain integer for the reason addAttribute gives). A program that colours every cell anew
  // comes here for every cell: a freed id or room in the tables is taken without a further
  // call, the rest is left to addColourPairSlowly. Out of line, so the lookup that finds a
  // pair stays as small as it was.
  AttributeId addColourPair(const InternedAttributeKey& key, uint64_t hash);
  AttributeId addColourPairSlowly(const InternedAttributeKey& key);
  // Marks a new colour pair id. The cache takes a pair when it comes again (found in the
  // index): a program that colours every cell anew never uses most of its pairs twice.
  void rememberColourPair(AttributeId id) {
    // No cell holds it yet: a candidate from the start, freed unless a cell takes it. Without a
    // marker no sweep runs, and a reclamation frees it.
    if (_colourPairMarker) {
      _colourPairStates[id] = colourPairBit | colourPairCandidateBit;
      _colourPairCandidates[_colourPairCandidateCount++] = id;
    } else {
      _colourPairStates[id] = colourPairBit;
    }
    ++_colourPairIdCount;
  }
  // Puts a pair in its key's set of the cache: the pair put in longest ago gives way, as if the
  // ways moved down one each time.
  void cacheColourPair(uint64_t word0, AttributeId id) {
    ColourPairSet& set = (*_colourPairCache)[colourPairSet(word0)];
    const size_t way = set.oldest;
    if (const AttributeId evicted = set.ids[way]; evicted != 0)
      _colourPairStates[evicted] &= ~colourPairCachedBit;
    _colourPairStates[id] |= colourPairCachedBit;
    set.words[way] = word0;
    set.ids[way] = id;
    set.oldest = static_cast<uint8_t>(way + 1 == colourPairWays ? 0 : way + 1);
  }
  // Records that an id handed out before now names another key, for snapshot copies.
  // Until a copy is made, the position advances without a log: no copy can ask for it.
  void noteReusedAttributeId(AttributeId id) {
    if (_snapshotCopiesMade)
      logReusedAttributeId(id);
    else
      ++_reusedIdsBase;
  }
  void logReusedAttributeId(AttributeId id);
  void insertAttributeIdentifier(const InternedAttributeKey& key, AttributeId id);
  // Doubles the slots, placing the keys again in the order of their ids.
  void growAttributeSlots();
  // Empties the slots of ids the marker did not find, keeping every live key findable.
  void removeDeadAttributeSlots(const LiveIdentifiers& live);
  // The hash of a key: two independent multiplies, a short chain whose top bits still spread
  // keys differing only in a colour's low bits. The top bits pick the first slot, the six
  // below them are the slot's check bits.
  static uint64_t slotHash(const InternedAttributeKey& key) {
    return key.word0 * 0x9E3779B97F4A7C15ull + key.word1 * 0xC2B2AE3D27D4EB4Full;
  }
  static uint32_t slotCheck(uint64_t hash, int shift) {
    return static_cast<uint32_t>(hash >> (shift - 6)) << slotCheckShift;
  }
  static uint32_t slotDistance(size_t distance) {
    return static_cast<uint32_t>(std::min<size_t>(distance, slotFarDistance)) << slotDistanceShift;
  }
  // Writes a key's slot at the first empty one from its first slot.
  static void placeAttributeSlot(std::vector<uint32_t>& table, int shift, uint64_t hash,
                                 AttributeId id) {
    const size_t mask = table.size() - 1;
    size_t i = hash >> shift;
    size_t distance = 0;
    for (; table[i] != 0; i = (i + 1) & mask) ++distance;
    table[i] = slotCheck(hash, shift) | slotDistance(distance) | id;
  }
  // Past orderedLookupSlots the slots no longer stay cached. A bit per slot and two bits of
  // the hash below it then tells most new colours apart from every key in the table: clear
  // when no key starts at that slot with those bits, so a colour never seen costs a read of
  // a table an eighth the size of the slots.
  static constexpr int filterExtraBits = 2;
  bool filtersAttributeSlots() const {
    return _attributeIdentifierSlots.size() > orderedLookupSlots;
  }
  bool filterMayHold(uint64_t hash) const {
    const uint64_t bit = hash >> (_attributeSlotShift - filterExtraBits);
    return (_attributeFilter[bit >> 6] >> (bit & 63)) & 1;
  }
  void addToFilter(uint64_t hash) {
    const uint64_t bit = hash >> (_attributeSlotShift - filterExtraBits);
    _attributeFilter[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  // New keys of a large table wait here to be placed together: their slots are read at once,
  // one cache miss's wait for the lot rather than one for every new colour.
  static constexpr size_t pendingSlotCount = 32;
  struct PendingSlots {
    std::array<uint64_t, pendingSlotCount> hashes;
    std::array<AttributeId, pendingSlotCount> ids;
    size_t count = 0;
  };
  void placePendingAttributeSlots();
  // Slot values by their index; `_attributeKeys[id]` is the key of id.
  std::vector<uint32_t> _attributeIdentifierSlots;
  std::vector<uint64_t> _attributeFilter;
  size_t _filterRemovedKeys = 0; // keys removed from the slots since the filter was built
  std::unique_ptr<PendingSlots> _pendingAttributeSlots; // made when first needed
  // Keys by id (the record of each id: an attribute is decoded from its key when read); grows
  // as ids are handed out, so stand-alone lines' arenas stay small.
  std::vector<InternedAttributeKey> _attributeKeys;
  // Colour-only keys by the top bits of their hash, with the ids last handed out for them: a set
  // of ways in one cache line, the oldest replaced first, so a lookup reads one line. 2,048 sets of
  // five (128 KiB, made on first use) keep the pairs of a theme or a dashboard of a few thousand:
  // with two ways per hash and half the entries a quarter of 4,096 pairs used in turn were
  // pushed out and took a new id on every use.
  static constexpr int colourPairSetBits = 11;
  static constexpr size_t colourPairSetCount = size_t{1} << colourPairSetBits;
  static constexpr size_t colourPairWays = 5;
  struct alignas(64) ColourPairSet {
    std::array<uint64_t, colourPairWays> words{};
    std::array<AttributeId, colourPairWays> ids{};
    uint8_t oldest = 0; // the way a new pair replaces: the ways are replaced in turn
  };
  static_assert(sizeof(ColourPairSet) == 64);
  // The set of a pair whose colourPairHash is `hash`.
  static size_t colourPairSetOfHash(uint64_t hash) {
    return static_cast<size_t>(hash >> (64 - colourPairSetBits));
  }
  static size_t colourPairSet(uint64_t word0) { return colourPairSetOfHash(colourPairHash(word0)); }
  // Forgets a freed id wherever its key's set holds it, and takes it out of the index.
  void forgetColourPair(uint64_t word0, AttributeId id) {
    if (_colourPairStates[id] & colourPairCachedBit) {
      ColourPairSet& set = (*_colourPairCache)[colourPairSet(word0)];
      for (size_t way = 0; way < colourPairWays; ++way)
        if (set.ids[way] == id) {
          set.words[way] = 0;
          set.ids[way] = 0;
        }
    }
    removeColourPairSlot(word0, id);
  }
  std::unique_ptr<std::array<ColourPairSet, colourPairSetCount>> _colourPairCache;
  // Every colour pair id handed out and not freed, by its key: the cache forgets pairs, and a
  // pair it forgot must find its id again, or scrollback keeps each copy alive until the ids run
  // out. Slots as those of the table of keys (id, distance from the first slot, check bits), at
  // most a quarter full, so that a new pair, which every cell of some programs is, finds an
  // empty slot at once; it grows fourfold, as each growth reads every key again. A freed id's
  // slot is refilled from the run behind it, so a stream of new pairs leaves no deleted marks
  // to probe past. Zeroed pages from the system, made when the first pair is added.
  struct FreeSlots {
    void operator()(uint32_t* index) const { std::free(index); }
  };
  std::unique_ptr<uint32_t, FreeSlots> _colourPairIndex;
  size_t _colourPairIndexSize = 0;
  int _colourPairIndexShift = 64;
  size_t _colourPairIndexCount = 0;
  // A colour-only key's word1 is 0, so this is slotHash of the key.
  static uint64_t colourPairHash(uint64_t word0) { return word0 * 0x9E3779B97F4A7C15ull; }
  // The id of a pair in the index, 0 when it is not there; then `at` is the empty slot its id
  // would take and `place` that slot's bits besides the id (at is the index's size when the
  // index was never made).
  AttributeId findColourPair(uint64_t word0, uint64_t hash, size_t& at, uint32_t& place) const {
    const size_t size = _colourPairIndexSize;
    at = size;
    if (size == 0) return 0;
    const uint32_t* const index = _colourPairIndex.get();
    const size_t mask = size - 1;
    const uint32_t check = slotCheck(hash, _colourPairIndexShift);
    size_t i = hash >> _colourPairIndexShift;
    for (size_t distance = 0;; ++distance, i = (i + 1) & mask) {
      const uint32_t slot = index[i];
      const uint32_t bits = check | slotDistance(distance);
      if (slot == 0) {
        at = i;
        place = bits;
        return 0;
      }
      if ((slot & ~slotIdMask) == bits && _attributeKeys[slot & slotIdMask].word0 == word0)
        return slot & slotIdMask;
    }
  }
  // Whether one more pair fits in the index without growing it.
  bool colourPairIndexHasRoom() const { return _colourPairIndexCount < _colourPairIndexRoom; }
  size_t _colourPairIndexRoom = 0; // a quarter of the slots
  void insertColourPairSlot(uint64_t word0, AttributeId id);
  void removeColourPairSlot(uint64_t word0, AttributeId id);
  void growColourPairIndex();
  // Writes an id's slot at the first empty one from its key's first slot.
  static void placeColourPairSlot(uint32_t* index, size_t size, int shift, uint64_t hash,
                                  AttributeId id);
  // Per id: colourPairBit for an id of the colour pair cache, whose key is in no slot; then
  // colourPairCandidateBit while it is in _colourPairCandidates, colourPairSeenBit while a sweep
  // under way found it on a screen, and the number of cells of counted lines that hold it.
  static constexpr uint32_t colourPairBit = 1u << 31;
  static constexpr uint32_t colourPairCandidateBit = 1u << 30;
  static constexpr uint32_t colourPairSeenBit = 1u << 29; // the two above, shifted, make it
  // While the cache holds the id: only then does freeing it look through its key's set.
  static constexpr uint32_t colourPairCachedBit = 1u << 28;
  static constexpr uint32_t colourPairReferenceMask = colourPairCachedBit - 1;
  static_assert((colourPairBit >> 2) == colourPairSeenBit &&
                (colourPairCandidateBit >> 1) == colourPairSeenBit);
  // The most elements a table by attribute id can need.
  size_t attributeTableMost() const { return static_cast<size_t>(_attributeCapacity) + 1; }
  std::vector<uint32_t> _colourPairStates;
  bool isColourPairId(size_t id) const {
    return id < _colourPairStates.size() && (_colourPairStates[id] & colourPairBit) != 0;
  }
  // Frees the candidates that no counted line holds and no screen shows; with onlyWhenDue,
  // only once enough have gathered to pay for the marker's work. True when it ran.
  bool sweepColourPairs(bool onlyWhenDue);
  // Ids that may have lost their last cell: new ones and those whose count fell to 0. The
  // first _colourPairCandidateCount entries; room is made before a batch is added, so adding
  // one is a plain store.
  std::vector<AttributeId> _colourPairCandidates;
  size_t _colourPairCandidateCount = 0;
  void makeRoomForColourPairCandidates(size_t count) {
    if (count > _colourPairCandidates.size()) [[unlikely]]
      growColourPairCandidates(count);
  }
  void growColourPairCandidates(size_t count);
  // Without a marker no sweep runs: the ids listed go back to a reclamation, so an id freed
  // there and listed again later is listed (and freed by a sweep) once.
  void dropColourPairCandidates();
  static constexpr size_t colourPairSweepMinimum = 4096;
  size_t _colourPairSweepDue = colourPairSweepMinimum;
  // The fewer of the candidate list's size and _colourPairSweepDue: a new id past it goes the
  // slow way.
  size_t _colourPairCandidateStop = 0;
  // A bound on new colour pair ids taken without a call: the fewer of the id limit and the
  // states' size when addColourPairSlowly last ran.
  size_t _colourPairNewIdEnd = 0;
  size_t _colourPairIdCount = 0;
  ColourPairMarker _colourPairMarker;
  // Ids given a new key since they were first handed out, in order, for snapshot copies to
  // follow; entries before _reusedIdsBase were dropped (a copy that needs them is out of date).
  std::vector<AttributeId> _reusedAttributeIds;
  uint64_t _reusedIdsBase = 0;
  uint64_t _snapshotReusedIdsPosition = 0; // in a snapshot copy: the source's log position
  mutable bool _snapshotCopiesMade = false;
  // The id last found or added (freed ids keep an empty key, so a stale one never matches).
  AttributeId _lastAttributeId = 0;
  // A thousand slots: the 256 palette colours of a program that colours every cell each get
  // their own (a quarter as many left a fifth of them evicting each other). Made on first use,
  // as most stand-alone lines never intern anything.
  static constexpr int attributeCacheBits = 10;
  static constexpr size_t attributeCacheSize = size_t{1} << attributeCacheBits;
  struct AttributeCacheEntry {
    AttributeId id = 0;
    uint32_t check = 0; // the 32 bits of the key's hash below those that place it
  };
  std::unique_ptr<std::array<AttributeCacheEntry, attributeCacheSize>> _attributeCache;
  // Ids of styled renditions (any style or underline, no underline colour) whose colours are
  // the default or palette ones, by style and underline, then by the two colours: one table of
  // 257 by 257 ids for each of a few combinations in use, whose pages are only touched by the
  // colours a program uses. Exact, so no key is compared: an entry is set when its key is
  // interned or found and cleared when its id is reclaimed. A snapshot copy has none.
  static constexpr size_t styleCombinationCount = size_t{1} << 12;
  static constexpr size_t paletteColourCount = 257; // the default colour and the palette
  static constexpr size_t styledPaletteTableLimit = 8;
  // The entry of a key in its combination's table; -1 for a key the tables do not hold.
  // Colour codes are as colorCode makes them: bit 24 marks the inverted default and RGB
  // colours, bit 25 palette colours.
  static int32_t styledPalettePlace(const InternedAttributeKey& key) {
    using Key = InternedAttributeKey;
    constexpr uint64_t others = uint64_t{0x1FFFF00} | (uint64_t{0x1FFFF00} << Key::backgroundShift);
    if (key.word1 != 0 || (key.word0 & others) != 0 || (key.word0 >> Key::styleShift) == 0)
      return -1;
    const auto colour = [](uint64_t code) {
      return static_cast<int32_t>((code & 0xFF) + ((code >> 25) & 1));
    };
    return colour(key.word0) * static_cast<int32_t>(paletteColourCount) +
           colour(key.word0 >> Key::backgroundShift);
  }
  void rememberStyledPaletteId(const InternedAttributeKey& key, int32_t place, AttributeId id);
  // Clears the entry of a freed id; only once a table was made.
  void forgetStyledPaletteId(const InternedAttributeKey& key, AttributeId id);
  struct FreeMemory {
    void operator()(AttributeId* ids) const { std::free(ids); }
  };
  struct StyledPaletteTables {
    std::array<AttributeId*, styleCombinationCount> byCombination{};
    std::vector<std::unique_ptr<AttributeId, FreeMemory>> owned;
  };
  // One pointer in every arena; the rest is made on first use.
  std::unique_ptr<StyledPaletteTables> _styledPalette;
  // Slots (a quarter of a megabyte) past which a probe is likely a cache miss.
  static constexpr size_t orderedLookupSlots = size_t{1} << 16;
  int _attributeSlotShift = 64; // 64 - log2 of the slot count
  size_t _attributeIdentifierCount = 0;
  std::vector<std::unique_ptr<GraphemeBlock>> _graphemeBlocks; // grown on demand, null until used
  int64_t _graphemeCapacity = 0;
  // As _attributeLimit: ids past it are handed out only when the screens hold most of them, so
  // clusters a join replaced are reclaimed before the table grows.
  int64_t _graphemeLimit = 0;
  int64_t _graphemeBlockCapacity = 1;
  int64_t _allocatedGraphemeBlockCount = 0;
  uint32_t _graphemeCountValue = 0;
  std::unordered_map<ScalarList, uint32_t, ScalarListHash, ScalarListEqual> _graphemeIdentifiers;
  // Direct-mapped ids of recently interned clusters (0: empty), checked against the stored
  // cluster: text repeats a handful of clusters, and this skips the map for them.
  static constexpr size_t graphemeCacheSize = 256;
  std::unique_ptr<std::array<uint32_t, graphemeCacheSize>> _graphemeCache; // made on first use
  std::shared_ptr<const Identity> _snapshotSourceIdentity;
  bool _isSnapshotCopy = false;
  uint64_t _attributeExhaustionCount = 0;
  // Says once, in the log, what a full table of renditions loses.
  void noteAttributeTableFull();
  uint64_t _graphemeExhaustionCount = 0;

  LiveIdentifierMarker _marker;
  int _reclaimBlockers = 0;
  uint64_t _reclaimCount = 0;
  // New ids and refusals since the last reclamation, and the cells that one scanned.
  uint64_t _requestsSinceReclaim = 0;
  uint64_t _lastScanCost = 0;
  std::vector<AttributeId> _freeAttributeIds;
  std::vector<uint32_t> _freeGraphemeIds;
  uint64_t _snapshotReclaimCount = 0;
  AttributeId _pinnedAttributeId = 0; // in a snapshot copy: the source's count when copied
  uint32_t _pinnedClusterId = 0;
};

} // namespace vantrel
