// The 64-bit cell layout: every field lands on its documented bits and reads back.
#include "Vantrel/screen/PackedCell.hpp"

#include <array>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using Kind = PackedCell::Kind;

// Each row is used in both directions: its fields must encode to raw, and raw must decode to the
// same fields. A row can therefore hold only values that survive the round trip; the background
// rows keep attributeId 0, because those bits belong to the colour there.
struct LayoutCase {
  const char* name;
  Kind kind;
  uint32_t payload;
  AttributeId attributeId;
  uint8_t widthCode;
  bool isProtected;
  uint16_t atom;
  uint8_t semanticCode;
  uint64_t raw;
};

// A cluster's code is its id above the last scalar.
constexpr uint64_t clusterCode(uint64_t id) {
  // The shift leaves bit 0 clear, which marks a cell whose character sits at bit 1. Id 7 becomes
  // 0x110006 before the shift. Ids have to start at 1, since id 0 would give 0x10FFFF, the code of
  // the last scalar.
  return (0x10FFFF + id) << 1;
}

// Read together, the rows pin the layout: character code in bits 1 to 21, attribute in 22 to 41,
// width in 42 and 43, protected in 44, atom in 45 to 60, semantic code in 61 to 63. With bit 0 set
// the cell has a background of its own: bit 1 tells rgb from palette and the colour starts at bit
// 2. The fields touch without gaps, so widening one breaks its neighbour.
constexpr std::array layoutCases = {
    LayoutCase{"empty", Kind::scalar, 0, 0, 0, false, 0, 0, 0},
    LayoutCase{"letter A", Kind::scalar, 0x41, 0, 0, false, 0, 0, 0x41ull << 1},
    LayoutCase{"max scalar", Kind::scalar, 0x10FFFF, 0, 0, false, 0, 0, 0x10FFFFull << 1},
    LayoutCase{"cluster id 7", Kind::cluster, 7, 0, 0, false, 0, 0, clusterCode(7)},
    LayoutCase{"last cluster id", Kind::cluster, PackedCell::maximumClusterId, 0, 0, false, 0, 0,
               0x1FFFFFull << 1},
    LayoutCase{"palette 196", Kind::paletteBackground, 196, 0, 0, false, 0, 0, 1 | (196ull << 2)},
    LayoutCase{"rgb 12 34 56", Kind::rgbBackground, 0x563412, 0, 0, false, 0, 0,
               3 | (0x563412ull << 2)},
    LayoutCase{"attribute 0xFFFFF", Kind::scalar, 0, 0xFFFFF, 0, false, 0, 0, 0xFFFFFull << 22},
    LayoutCase{"wide first half", Kind::scalar, 0, 0, 1, false, 0, 0, 1ull << 42},
    LayoutCase{"spacer", Kind::scalar, 0, 0, 2, false, 0, 0, 2ull << 42},
    LayoutCase{"width code 3", Kind::scalar, 0, 0, 3, false, 0, 0, 3ull << 42},
    LayoutCase{"protected", Kind::scalar, 0, 0, 0, true, 0, 0, 1ull << 44},
    LayoutCase{"atom 0xFFFF", Kind::scalar, 0, 0, 0, false, 0xFFFF, 0, 0xFFFFull << 45},
    LayoutCase{"semantic output", Kind::scalar, 0, 0, 0, false, 0, 6, 6ull << 61},
    LayoutCase{"all fields", Kind::cluster, 0xABCDE, 0x91234, 1, true, 0x8001, 5,
               clusterCode(0xABCDE) | (0x91234ull << 22) | (1ull << 42) | (1ull << 44) |
                   (0x8001ull << 45) | (5ull << 61)},
    LayoutCase{"background with marks", Kind::rgbBackground, 0xFFFFFF, 0, 1, true, 0x8001, 5,
               3 | (0xFFFFFFull << 2) | (1ull << 42) | (1ull << 44) | (0x8001ull << 45) |
                   (5ull << 61)},
};

TEST(PackedCellTests, FieldsMapToTheirBitsBothWays) {
  for (const auto& c : layoutCases) {
    SCOPED_TRACE(c.name);
    const PackedCell cell = PackedCell::make({.kind = c.kind,
                                              .payload = c.payload,
                                              .attributeId = c.attributeId,
                                              .width = static_cast<CellWidth>(c.widthCode),
                                              .isProtected = c.isProtected,
                                              .atom = c.atom,
                                              .semanticCode = c.semanticCode});
    EXPECT_EQ(cell.rawValue, c.raw);
    // Decoding starts from the literal and not from the cell built above, so the same mistake in
    // packing and unpacking cannot cancel out.
    const PackedCell decoded(c.raw);
    EXPECT_EQ(decoded.kind(), c.kind);
    EXPECT_EQ(decoded.payload(), c.payload);
    EXPECT_EQ(decoded.attributeId(), c.attributeId);
    EXPECT_EQ(decoded.widthCode(), c.widthCode);
    EXPECT_EQ(decoded.isProtected(), c.isProtected);
    EXPECT_EQ(decoded.atom(), c.atom);
    EXPECT_EQ(decoded.semanticCode(), c.semanticCode);
  }
}

// The lead half counts for both columns and the spacer for none, so adding up a wide pair gives 2
// + 0 = 2. Code 3 also counts as zero columns.
TEST(PackedCellTests, ColumnsByWidthCode) {
  constexpr std::array<int, 4> expected = {1, 2, 0, 0};
  for (uint8_t code = 0; code < 4; ++code) {
    EXPECT_EQ(PackedCell::make({.payload = 0x41, .width = static_cast<CellWidth>(code)}).columns(),
              expected[code]);
  }
}

// The constructor takes any 64 bits as they are, so a raw value has to be checked with isValid()
// separately.
TEST(PackedCellTests, Validity) {
  struct Case {
    const char* name;
    uint64_t raw;
    bool valid;
  };
  // The rows sit on both sides of each limit. A palette index has eight bits from bit 2, so 0x100
  // sets bit 10 and is refused, while rgb may use all 24 bits. A character on a background starts
  // at bit 26, must not be a surrogate and must be one column wide. Semantic code 7 fits its three
  // bits but is still refused.
  constexpr std::array cases = {
      Case{"empty", 0, true},
      Case{"max scalar", 0x10FFFFull << 1, true},
      Case{"surrogate low end", 0xD800ull << 1, false},
      Case{"surrogate high end", 0xDFFFull << 1, false},
      Case{"after surrogates", 0xE000ull << 1, true},
      Case{"cluster id 1", clusterCode(1), true},
      Case{"palette index 255", 1 | (255ull << 2), true},
      Case{"palette with high payload bits", 1 | (0x100ull << 2), false},
      Case{"rgb anything", 3 | (0xFFFFFFull << 2), true},
      Case{"rgb with a letter", 3 | (0x41ull << 26), true},
      Case{"rgb with a surrogate", 3 | (0xD800ull << 26), false},
      Case{"palette with a letter", 1 | (7ull << 2) | (0x41ull << 26), true},
      Case{"palette with a letter and high payload bits", 1 | (0x100ull << 2) | (0x41ull << 26),
           false},
      Case{"background letter two columns wide", 3 | (0x41ull << 26) | (1ull << 42), false},
      Case{"semantic 7", 7ull << 61, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackedCell(c.raw).isValid(), c.valid);
  }
}

TEST(PackedCellTests, ClearingCharacterKeepsStyleAndMarks) {
  // Every field gets a value other than its default, so a field that is wrongly kept or wrongly
  // lost shows up below.
  const PackedCell wide = PackedCell::make({.kind = Kind::cluster,
                                            .payload = 9,
                                            .attributeId = 42,
                                            .width = CellWidth::leadHalf,
                                            .isProtected = true,
                                            .atom = 77,
                                            .semanticCode = 5});
  const PackedCell cleared = wide.clearingCharacter();
  EXPECT_EQ(cleared.kind(), Kind::scalar);
  EXPECT_EQ(cleared.payload(), 0u);
  // The width belongs to the character and goes with it; a blank left as a lead half would still
  // claim two columns.
  EXPECT_EQ(cleared.widthCode(), 0);
  EXPECT_EQ(cleared.attributeId(), 42);
  EXPECT_TRUE(cleared.isProtected());
  EXPECT_EQ(cleared.atom(), 77);
  EXPECT_EQ(cleared.semanticCode(), 5);
}

// A background-only blank has no attribute: its colour bits overlap the attribute field and
// must neither read as an id nor survive as one when the character is cleared.
TEST(PackedCellTests, BackgroundColourIsNeverAnAttribute) {
  // The rgb colour fills bits 2 to 25 and the attribute field starts at bit 22. With all colour
  // bits set, a decoder that ignored the kind would read 0xFFFFFF as attribute id 15.
  const PackedCell blank = PackedCell::make({.kind = Kind::rgbBackground,
                                             .payload = 0xFFFFFF,
                                             .attributeId = 5,
                                             .atom = 9,
                                             .semanticCode = 3});
  EXPECT_EQ(blank.payload(), 0xFFFFFFu);
  EXPECT_EQ(blank.attributeId(), 0u);
  const PackedCell cleared = blank.clearingCharacter();
  // Clearing a blank drops its colour too and leaves a plain scalar cell. In that kind bits 22 and
  // up are read as an attribute, so leftover colour bits would turn into an id.
  EXPECT_EQ(cleared.kind(), Kind::scalar);
  EXPECT_EQ(cleared.payload(), 0u);
  EXPECT_EQ(cleared.attributeId(), 0u);
  EXPECT_EQ(cleared.atom(), 9);
  EXPECT_EQ(cleared.semanticCode(), 3);
}

// A character on an inline background reads as that character, names the same character as
// it would with an attribute, and clearing it leaves the blank of its colour.
TEST(PackedCellTests, CharacterOnAnInlineBackground) {
  for (const Kind kind : {Kind::paletteBackground, Kind::rgbBackground}) {
    SCOPED_TRACE(kind == Kind::rgbBackground ? "rgb" : "palette");
    const uint32_t colour = kind == Kind::rgbBackground ? 0x563412 : 196;
    const PackedCell blank =
        PackedCell::make({.kind = kind, .payload = colour, .atom = 9, .semanticCode = 3});
    // The scalar goes in at bit 26, just above the 24 colour bits, and 0x20AC fits the 16 bits
    // left below the width field at bit 42.
    const PackedCell letter = blank.withInlineScalar(0x20AC);
    // kind() describes the character once there is one, so the background has to be asked for
    // through hasRgbBackground() and backgroundPayload().
    EXPECT_EQ(letter.kind(), Kind::scalar);
    EXPECT_TRUE(letter.isScalar());
    EXPECT_EQ(letter.payload(), 0x20ACu);
    // The inline character occupies bits of the attribute field, so such a cell has no attribute
    // to report.
    EXPECT_EQ(letter.attributeId(), 0u);
    EXPECT_EQ(letter.backgroundPayload(), colour);
    EXPECT_EQ(letter.hasRgbBackground(), kind == Kind::rgbBackground);
    EXPECT_EQ(letter.atom(), 9);
    EXPECT_EQ(letter.semanticCode(), 3);
    // The same character is stored at bit 26 here and at bit 1 in a plain cell. characterBits()
    // evens this out, so characters can be compared without looking at the background.
    EXPECT_EQ(letter.characterBits(), PackedCell::make({.payload = 0x20AC}).characterBits());
    EXPECT_TRUE(letter.isValid());
    // Clearing works in two stages: a letter goes back to the blank of its colour, and clearing
    // that blank, as in the test above, removes the colour.
    EXPECT_EQ(letter.clearingCharacter(), blank);
    EXPECT_EQ(letter.clearingCharacter().kind(), kind);
  }
}

} // namespace
} // namespace vantrel
