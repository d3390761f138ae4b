// Interned attributes and grapheme clusters behind packed cells. One arena per terminal is
// shared by its buffers; cells name its records by small ids that are never reclaimed, so an
// id keeps its meaning for the arena's life and a renderer's snapshot copy can be brought up
// to date by copying only what was added. Not thread-safe: used under the terminal lock.
#pragma once

#include "Vantrel/screen/Attribute.hpp"
#include "Vantrel/screen/CharData.hpp"
#include "Vantrel/screen/PackedCell.hpp"
#include "Vantrel/screen/Unicode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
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

  // A direct-mapped cache slot; identifierPlusOne 0 marks an empty slot.
  struct AttributeCacheEntry {
    uint64_t word0 = 0;
    uint64_t word1 = 0;
    uint32_t identifierPlusOne = 0;
  };

  static constexpr int64_t standardCapacity = 65535;
  static constexpr int64_t attributeCacheSize = 1024;
  static constexpr int64_t graphemeBlockSize = 256;

  // Capacities are clamped to 0...65,535 (attributes) and 0...16,777,215 (clusters).
  CellArena(int64_t attributeCapacity = standardCapacity,
            int64_t graphemeCapacity = standardCapacity);
  CellArena(const CellArena&) = delete;
  CellArena& operator=(const CellArena&) = delete;

  static std::shared_ptr<CellArena> make(int64_t attributeCapacity = standardCapacity,
                                         int64_t graphemeCapacity = standardCapacity) {
    return std::make_shared<CellArena>(attributeCapacity, graphemeCapacity);
  }

  // The id of an attribute; nothing when the table is full or this is a snapshot copy.
  std::optional<uint16_t> internAttribute(const Attribute& attribute);
  // The 1-based id of a cluster; nothing for an empty list, a full table or a snapshot copy.
  std::optional<uint32_t> internGrapheme(std::span<const uint32_t> scalars);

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
  // The attribute a cell stands for (the inline background for the two background kinds).
  Attribute cellAttribute(PackedCell cell) const;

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

  const Attribute& attribute(uint16_t id) const { return _attributes[id]; }
  // The cluster stored under an id; nullptr for an id never handed out or an empty slot.
  const ScalarList* grapheme(uint32_t id) const;

  int64_t attributeCapacity() const { return _attributeCapacity; }
  int64_t graphemeCapacity() const { return _graphemeCapacity; }
  int64_t attributeCount() const { return _attributeCountValue; }
  uint32_t graphemeCount() const { return _graphemeCountValue; }
  int64_t allocatedGraphemeBlockCount() const { return _allocatedGraphemeBlockCount; }
  bool isSnapshotCopy() const { return _isSnapshotCopy; }
  const std::shared_ptr<const Identity>& identity() const { return _identity; }

  // How often a new attribute or cluster was refused because its table was full. Ids are
  // never reclaimed, so a long-lived terminal can exhaust them; the terminal reports these.
  uint64_t attributeExhaustionCount() const { return _attributeExhaustionCount; }
  uint64_t graphemeExhaustionCount() const { return _graphemeExhaustionCount; }

private:
  using GraphemeBlock = std::array<std::optional<ScalarList>, graphemeBlockSize>;

  std::optional<uint32_t> internOrFallback(std::span<const uint32_t> scalars, uint32_t& fallback);

  std::shared_ptr<const Identity> _identity;
  int64_t _attributeCapacity = 0;
  // Records in use; grows as ids are handed out (stand-alone lines each own an arena, so the
  // full table is not reserved up front).
  std::vector<Attribute> _attributes;
  int64_t _attributeCountValue = 1;
  // Ids by key in an open-addressed table (linear probing, at most half full) of 4-byte
  // slots: small enough to stay in cache when every cell brings a new colour.
  std::optional<uint16_t> findAttributeIdentifier(const InternedAttributeKey& key) const;
  void insertAttributeIdentifier(const InternedAttributeKey& key, uint16_t id);
  std::vector<uint32_t> _attributeIdentifierSlots;
  size_t _attributeIdentifierCount = 0;
  std::vector<std::unique_ptr<GraphemeBlock>> _graphemeBlocks; // grown on demand, null until used
  int64_t _graphemeCapacity = 0;
  int64_t _graphemeBlockCapacity = 1;
  int64_t _allocatedGraphemeBlockCount = 0;
  uint32_t _graphemeCountValue = 0;
  std::unordered_map<ScalarList, uint32_t, ScalarListHash, ScalarListEqual> _graphemeIdentifiers;
  // Direct-mapped ids of recently interned clusters (0: empty), checked against the stored
  // cluster: text repeats a handful of clusters, and this skips the map for them.
  static constexpr size_t graphemeCacheSize = 256;
  std::unique_ptr<std::array<uint32_t, graphemeCacheSize>> _graphemeCache; // made on first use
  std::unique_ptr<std::array<AttributeCacheEntry, attributeCacheSize>>
      _attributeCache; // made on first use
  std::shared_ptr<const Identity> _snapshotSourceIdentity;
  bool _isSnapshotCopy = false;
  uint64_t _attributeExhaustionCount = 0;
  uint64_t _graphemeExhaustionCount = 0;
};

} // namespace vantrel
