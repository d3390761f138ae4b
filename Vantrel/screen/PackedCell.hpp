// One screen cell as a 64-bit word. Bits from the least significant:
//   0     1 for a background-only blank, 0 for a character cell
// A character cell:
//   1-21  code: a scalar up to U+10FFFF, above that a cluster id plus clusterBase
//   22-41 attribute id (0 = default attribute)
// A cell whose only attribute is a background colour (its colour inline, so erasing under a
// coloured background, or text on one colour per cell, needs no attribute at all; it has no
// attribute id):
//   1     0 palette index, 1 RGB colour
//   2-25  palette index or RGB colour
//   26-41 a scalar of one column below U+10000, 0 for a blank (which reads as a background
//         kind; with a character the cell reads as a scalar)
// Every cell:
//   42-43 width code: 0 one column, 1 wide first half, 2 (and 3) zero columns
//   44    protected from selective erase (DECSCA)
//   45-60 payload atom code (0 = none)
//   61-63 semantic code 0-6 (7 is never stored)
// The all-zero word is the empty cell of the default attribute. Scalars and clusters share one
// code field so that the attribute id gets 20 bits: a scrollback full of distinct colours
// keeps every one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vantrel {

// The index of an interned attribute; cells hold 20 bits of it.
using AttributeId = uint32_t;

// The columns a cell takes: one, the first half of a wide character, or none (the second half
// of a wide character is `trailingHalf`; `zero` is the code no writer stores).
enum class CellWidth : uint8_t { single = 0, leadHalf = 1, trailingHalf = 2, zero = 3 };

struct PackedCell {
  enum class Kind : uint8_t { scalar = 0, cluster = 1, paletteBackground = 2, rgbBackground = 3 };

  // The fields of a cell by name; what is left out is 0 (no attribute, atom or semantic code,
  // one column, not protected). Background kinds ignore the attribute id.
  struct Fields {
    Kind kind = Kind::scalar;
    uint32_t payload = 0;
    AttributeId attributeId = 0;
    CellWidth width = CellWidth::single;
    bool isProtected = false;
    uint16_t atom = 0;
    uint8_t semanticCode = 0;
  };

  static constexpr uint64_t backgroundBit = 1;
  static constexpr int codeShift = 1;
  static constexpr uint64_t codeMask = 0x1FFFFF;
  static constexpr uint32_t maximumScalar = 0x10FFFF;
  // A cluster's code is its id plus this, so ids run from 1 to maximumClusterId.
  static constexpr uint32_t clusterBase = maximumScalar;
  static constexpr uint32_t maximumClusterId = static_cast<uint32_t>(codeMask) - clusterBase;
  static constexpr int backgroundPayloadShift = 2;
  static constexpr uint64_t backgroundPayloadMask = 0xFFFFFF;
  static constexpr int inlineScalarShift = 26;
  static constexpr uint64_t inlineScalarMask = 0xFFFF;
  static constexpr int attributeShift = 22;
  static constexpr uint64_t attributeMask = 0xFFFFF;
  static constexpr AttributeId maximumAttributeId = static_cast<AttributeId>(attributeMask);
  static constexpr int widthShift = 42;
  static constexpr int protectedShift = 44;
  static constexpr int atomShift = 45;
  static constexpr int semanticShift = 61;
  // Bits 0-21 and 42-43 of a character cell: clearing them leaves an empty one-column cell
  // with its attribute, protection, atom and semantic code.
  static constexpr uint64_t characterMask = 0x3FFFFFull | (3ull << 42);
  // Bits 0-41 and 42-43 of a background-only blank: its colour has no attribute to keep.
  static constexpr uint64_t backgroundMask = 0x3FFFFFFFFFFull | (3ull << 42);

  uint64_t rawValue = 0;

  constexpr PackedCell() = default;
  constexpr explicit PackedCell(uint64_t raw) : rawValue(raw) {}

  // Assembles a word from its fields; each field is masked to its width.
  static constexpr PackedCell make(const Fields& f) {
    uint64_t low = 0;
    switch (f.kind) {
    case Kind::scalar:
      low = (static_cast<uint64_t>(f.payload) & codeMask) << codeShift;
      break;
    case Kind::cluster:
      low = (static_cast<uint64_t>(f.payload + clusterBase) & codeMask) << codeShift;
      break;
    case Kind::paletteBackground:
    case Kind::rgbBackground:
      return PackedCell(
          backgroundBit | (f.kind == Kind::rgbBackground ? 2u : 0u) |
          ((static_cast<uint64_t>(f.payload) & backgroundPayloadMask) << backgroundPayloadShift) |
          upperBits(f));
    }
    return PackedCell(low |
                      ((static_cast<uint64_t>(f.attributeId) & attributeMask) << attributeShift) |
                      upperBits(f));
  }

  constexpr bool isBackground() const { return (rawValue & backgroundBit) != 0; }
  // The code field of a character cell (a scalar, or a cluster id plus clusterBase).
  constexpr uint32_t code() const {
    return static_cast<uint32_t>((rawValue >> codeShift) & codeMask);
  }
  // The character of a cell with an inline background (0 for a blank or any other cell).
  constexpr uint32_t inlineScalar() const {
    return isBackground()
               ? static_cast<uint32_t>((rawValue >> inlineScalarShift) & inlineScalarMask)
               : 0;
  }
  // The inline colour of a background cell, with or without a character: a palette index or
  // red | green << 8 | blue << 16.
  constexpr uint32_t backgroundPayload() const {
    return static_cast<uint32_t>((rawValue >> backgroundPayloadShift) & backgroundPayloadMask);
  }
  constexpr bool hasRgbBackground() const { return isBackground() && (rawValue & 2) != 0; }
  constexpr bool isScalar() const { return kind() == Kind::scalar; }
  constexpr bool isCluster() const { return kind() == Kind::cluster; }
  constexpr Kind kind() const {
    if (isBackground()) {
      if (inlineScalar() != 0) return Kind::scalar;
      return (rawValue & 2) ? Kind::rgbBackground : Kind::paletteBackground;
    }
    return code() > maximumScalar ? Kind::cluster : Kind::scalar;
  }
  // The scalar, cluster id, palette index or RGB colour, by kind.
  constexpr uint32_t payload() const {
    if (isBackground()) {
      const uint32_t scalar = inlineScalar();
      return scalar != 0 ? scalar : backgroundPayload();
    }
    const uint32_t value = code();
    return value > maximumScalar ? value - clusterBase : value;
  }
  // 0 for a cell with an inline background, whose colour bits overlap the field.
  constexpr AttributeId attributeId() const {
    const auto id = static_cast<AttributeId>((rawValue >> attributeShift) & attributeMask);
    return isBackground() ? 0 : id;
  }
  // The bits that name the cell's character: kind and payload, without the attribute (a
  // character on an inline background gives the bits of the same character without it).
  constexpr uint32_t characterBits() const {
    if (const uint32_t scalar = inlineScalar(); scalar != 0) return scalar << codeShift;
    return static_cast<uint32_t>(rawValue & (isBackground() ? 0x3FFFFFFull : 0x3FFFFFull));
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
  // The cell with its character cleared (an empty scalar, width code 0); attribute,
  // protection, atom and semantic code are kept (a background-only blank keeps no colour; a
  // character on an inline background leaves that background's blank, as its attribute would).
  constexpr PackedCell clearingCharacter() const {
    if (inlineScalar() != 0)
      return PackedCell(rawValue & ~((inlineScalarMask << inlineScalarShift) | (3ull << 42)));
    return PackedCell(rawValue & ~(isBackground() ? backgroundMask : characterMask));
  }
  // A background cell (a blank of its colour) holding a scalar of one column below U+10000.
  constexpr PackedCell withInlineScalar(uint32_t scalar) const {
    return PackedCell((rawValue & ~((inlineScalarMask << inlineScalarShift) | (3ull << 42))) |
                      (static_cast<uint64_t>(scalar & inlineScalarMask) << inlineScalarShift));
  }

  constexpr bool isValid() const {
    if (semanticCode() >= 7) return false;
    if (const uint32_t scalar = inlineScalar(); scalar != 0) {
      const bool palette = (rawValue & 2) == 0;
      return !(scalar >= 0xD800 && scalar <= 0xDFFF) && widthCode() == 0 &&
             (!palette || (backgroundPayload() & 0xFFFF00) == 0);
    }
    switch (kind()) {
    case Kind::scalar: {
      const uint32_t value = payload();
      return !(value >= 0xD800 && value <= 0xDFFF);
    }
    case Kind::cluster:
      return true;
    case Kind::paletteBackground:
      return (payload() & 0xFFFF00) == 0 && ((rawValue >> 26) & 0xFFFF) == 0;
    case Kind::rgbBackground:
      return ((rawValue >> 26) & 0xFFFF) == 0;
    }
    return false;
  }

  friend constexpr bool operator==(PackedCell, PackedCell) = default;

private:
  static constexpr uint64_t upperBits(const Fields& f) {
    return (static_cast<uint64_t>(static_cast<uint8_t>(f.width) & 3) << widthShift) |
           (static_cast<uint64_t>(f.isProtected ? 1 : 0) << protectedShift) |
           (static_cast<uint64_t>(f.atom) << atomShift) |
           (static_cast<uint64_t>(f.semanticCode & 7) << semanticShift);
  }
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
