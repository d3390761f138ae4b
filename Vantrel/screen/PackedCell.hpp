// One screen cell as a 64-bit word. Bits from the least significant:
//   0-1   kind: scalar, cluster, paletteBackground, rgbBackground
//   2-25  payload: code point, cluster id, palette index or RGB colour (by kind)
//   26-41 attribute id (0 = default attribute; unused by the two background kinds)
//   42-43 width code: 0 one column, 1 wide first half, 2 (and 3) zero columns
//   44    protected from selective erase (DECSCA)
//   45-60 payload atom code (0 = none)
//   61-63 semantic code 0-6 (7 is never stored)
// The all-zero word is the empty cell of the default attribute. Background-only blanks carry
// their colour inline so erasing under a coloured background needs no attribute at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vantrel {

// The columns a cell takes: one, the first half of a wide character, or none (the second half
// of a wide character is `trailingHalf`; `zero` is the code no writer stores).
enum class CellWidth : uint8_t { single = 0, leadHalf = 1, trailingHalf = 2, zero = 3 };

struct PackedCell {
  enum class Kind : uint8_t { scalar = 0, cluster = 1, paletteBackground = 2, rgbBackground = 3 };

  // The fields of a cell by name; what is left out is 0 (no attribute, atom or semantic code,
  // one column, not protected).
  struct Fields {
    Kind kind = Kind::scalar;
    uint32_t payload = 0;
    uint16_t attributeId = 0;
    CellWidth width = CellWidth::single;
    bool isProtected = false;
    uint16_t atom = 0;
    uint8_t semanticCode = 0;
  };

  static constexpr uint64_t payloadMask = 0xFFFFFF;
  static constexpr int payloadShift = 2;
  static constexpr int attributeShift = 26;
  static constexpr int widthShift = 42;
  static constexpr int protectedShift = 44;
  static constexpr int atomShift = 45;
  static constexpr int semanticShift = 61;
  // Bits 0-25 and 42-43: clearing them leaves an empty one-column cell with its attribute,
  // protection, atom and semantic code.
  static constexpr uint64_t characterMask = 0x3FFFFFFull | (3ull << 42);

  uint64_t rawValue = 0;

  constexpr PackedCell() = default;
  constexpr explicit PackedCell(uint64_t raw) : rawValue(raw) {}

  // Assembles a word from its fields; each field is masked to its width.
  static constexpr PackedCell make(const Fields& f) {
    return PackedCell(static_cast<uint64_t>(f.kind) |
                      (static_cast<uint64_t>(f.payload & payloadMask) << payloadShift) |
                      (static_cast<uint64_t>(f.attributeId) << attributeShift) |
                      (static_cast<uint64_t>(static_cast<uint8_t>(f.width) & 3) << widthShift) |
                      (static_cast<uint64_t>(f.isProtected ? 1 : 0) << protectedShift) |
                      (static_cast<uint64_t>(f.atom) << atomShift) |
                      (static_cast<uint64_t>(f.semanticCode & 7) << semanticShift));
  }

  constexpr Kind kind() const { return static_cast<Kind>(rawValue & 3); }
  constexpr uint32_t payload() const {
    return static_cast<uint32_t>((rawValue >> payloadShift) & payloadMask);
  }
  constexpr uint16_t attributeId() const {
    return static_cast<uint16_t>(rawValue >> attributeShift);
  }
  constexpr CellWidth width() const { return static_cast<CellWidth>(widthCode()); }
  // The width as its two stored bits.
  constexpr uint8_t widthCode() const { return static_cast<uint8_t>((rawValue >> widthShift) & 3); }
  constexpr bool isProtected() const { return ((rawValue >> protectedShift) & 1) != 0; }
  constexpr uint16_t atom() const { return static_cast<uint16_t>(rawValue >> atomShift); }
  constexpr uint8_t semanticCode() const { return static_cast<uint8_t>(rawValue >> semanticShift); }

  // Columns the cell occupies when decoded: 1, 2, 0, 0 for width codes 0-3.
  constexpr int columns() const {
    constexpr int table[4] = {1, 2, 0, 0};
    return table[widthCode()];
  }

  constexpr PackedCell withWidthCode(uint8_t code) const {
    return PackedCell((rawValue & ~(3ull << widthShift)) |
                      (static_cast<uint64_t>(code & 3) << widthShift));
  }
  constexpr PackedCell withWidth(CellWidth width) const {
    return withWidthCode(static_cast<uint8_t>(width));
  }
  constexpr PackedCell withSemanticCode(uint8_t code) const {
    return PackedCell((rawValue & ~(7ull << semanticShift)) |
                      (static_cast<uint64_t>(code & 7) << semanticShift));
  }
  constexpr PackedCell withAtom(uint16_t atom) const {
    return PackedCell((rawValue & ~(0xFFFFull << atomShift)) |
                      (static_cast<uint64_t>(atom) << atomShift));
  }
  constexpr PackedCell withProtected(bool value) const {
    return PackedCell((rawValue & ~(1ull << protectedShift)) |
                      (static_cast<uint64_t>(value ? 1 : 0) << protectedShift));
  }
  // The cell with its character cleared (kind 0, code 0, width code 0); the rest is kept.
  constexpr PackedCell clearingCharacter() const { return PackedCell(rawValue & ~characterMask); }

  constexpr bool isValid() const {
    if (semanticCode() >= 7) return false;
    switch (kind()) {
    case Kind::scalar: {
      const uint32_t value = payload();
      return value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
    }
    case Kind::cluster:
      return payload() != 0;
    case Kind::paletteBackground:
      return (payload() & 0xFFFF00) == 0;
    case Kind::rgbBackground:
      return true;
    }
    return false;
  }

  friend constexpr bool operator==(PackedCell, PackedCell) = default;
};

static_assert(sizeof(PackedCell) == 8, "a cell is one machine word");

// A compact attribute key for the text-run builder's caches; how its value is derived is up
// to that builder.
struct PackedAttributeKey {
  uint32_t rawValue = 0;
  friend constexpr bool operator==(PackedAttributeKey, PackedAttributeKey) = default;
};

static_assert(sizeof(PackedAttributeKey) == 4);

} // namespace vantrel

template <> struct std::hash<vantrel::PackedCell> {
  size_t operator()(vantrel::PackedCell cell) const { return std::hash<uint64_t>{}(cell.rawValue); }
};
template <> struct std::hash<vantrel::PackedAttributeKey> {
  size_t operator()(vantrel::PackedAttributeKey key) const {
    return std::hash<uint32_t>{}(key.rawValue);
  }
};
