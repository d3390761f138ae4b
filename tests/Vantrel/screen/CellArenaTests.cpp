// Attribute and cluster interning, the encode/decode rules and snapshot copies.
#include "Vantrel/screen/CellArena.hpp"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace vantrel {
namespace {

using Kind = PackedCell::Kind;
using AColor = Attribute::Color;

// Everything but the foreground stays at its default, so two results differ exactly when their
// colours do. The interning tests rely on this to get one new id per colour.
Attribute withFg(AColor fg) {
  Attribute attribute;
  attribute.fg = fg;
  return attribute;
}

// An attribute with nothing but a background matters on its own: a blank cell with such a palette
// or RGB background needs no attribute id, as BlankCellEncodings checks, while any text cell does.
Attribute withBg(AColor bg) {
  Attribute attribute;
  attribute.bg = bg;
  return attribute;
}

// The code is signed and passed on unchecked, so a test can build cells that pack must refuse,
// such as -1 or 0x110000.
CharData cell(int32_t code, const Attribute& attribute = {}) {
  CharData data;
  data.code = code;
  data.attribute = attribute;
  return data;
}

TEST(CellArenaTests, DefaultAttributeIsIdZeroAndNeverStored) {
  CellArena arena;
  EXPECT_EQ(arena.internAttribute(Attribute{}), 0);
  // The count includes the default attribute, so a new arena already reports 1 although nothing
  // has been interned.
  EXPECT_EQ(arena.attributeCount(), 1);
  // The two "default" flavours differ: empty() has an inverted background.
  EXPECT_NE(arena.internAttribute(Attribute::empty()), 0);
}

TEST(CellArenaTests, InterningIsStableAcrossCacheCollisions) {
  CellArena arena;
  // Find two attributes that share a direct-mapped cache slot, so the second evicts the first.
  auto slotOf = [](const Attribute& attribute) {
    const auto key = InternedAttributeKey::make(attribute);
    // The shift by 54 keeps the top 10 bits of the 64-bit product, giving slots 0 to 1023. The
    // collision is only exercised while this matches the arena's own slot calculation; if that
    // changes, this copy has to change with it, because the id checks below could still pass
    // without any eviction.
    return ((key.word0 ^ (key.word1 * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull) >> 54;
  };
  const Attribute first = withFg(AColor::trueColor(0, 0, 1));
  std::optional<Attribute> second;
  // Starts at 2 because colour 1 is the first attribute, and stops at the end of the 24-bit colour
  // range. With 1024 slots, a hash that spreads well gives a match after about a thousand
  // candidates.
  for (uint32_t v = 2; v < 0x1000000 && !second; ++v) {
    const Attribute candidate =
        withFg(AColor::trueColor(uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)));
    if (slotOf(candidate) == slotOf(first)) second = candidate;
  }
  ASSERT_TRUE(second);
  const auto a = arena.internAttribute(first);
  const auto b = arena.internAttribute(*second);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The second attribute took the shared slot, so this lookup has to be answered by the full
  // table, and it in turn displaces the second one before the next line asks for it.
  EXPECT_EQ(arena.internAttribute(first), a);
  EXPECT_EQ(arena.internAttribute(*second), b);
  // Three is the default plus the two new attributes; a lookup that missed the cache and stored
  // its attribute again would make it larger.
  EXPECT_EQ(arena.attributeCount(), 3);
  EXPECT_EQ(arena.attribute(*b), *second);
}

TEST(CellArenaTests, AttributeTableLimit) {
  CellArena arena(3, 10);
  // Ids are handed out in order from 1, so the palette index doubles as the expected id. The
  // capacity of 3 does not count the default attribute, which is why all three fit.
  for (uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(arena.internAttribute(withFg(AColor::ansi256(i))), i);
  EXPECT_EQ(arena.internAttribute(withFg(AColor::ansi256(99))), std::nullopt);
  EXPECT_EQ(arena.attributeExhaustionCount(), 1u);
  // Attributes already stored keep their ids.
  EXPECT_EQ(arena.internAttribute(withFg(AColor::ansi256(2))), 2);
  // A new attribute on a full table keeps the character and loses the styling.
  const auto packed = arena.pack(cell('x', withFg(AColor::ansi256(200))));
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->payload(), uint32_t('x'));
  EXPECT_EQ(packed->attributeId(), 0);
  // Only refused new attributes are counted: colour 99 and then colour 200 through pack. The
  // lookup of colour 2 between them found its id and added nothing.
  EXPECT_EQ(arena.attributeExhaustionCount(), 2u);

  // With no room at all even the first attribute is refused, yet the default still gets id 0
  // because it takes up no entry.
  CellArena none(0, 0);
  EXPECT_EQ(none.internAttribute(withFg(AColor::ansi256(1))), std::nullopt);
  EXPECT_EQ(none.internAttribute(Attribute{}), 0);
}

TEST(CellArenaTests, StandardCapacitiesHandOutEveryAttributeId) {
  CellArena arena;
  EXPECT_EQ(arena.attributeCapacity(), 65535);
  int64_t handed = 0;
  // Green and blue carry the two bytes of v while red stays 0, so all 65535 colours are distinct.
  // Red 1 further down is therefore certain to be a new colour that meets a full table.
  for (uint32_t v = 1; v <= 65535; ++v) {
    if (arena.internAttribute(withFg(AColor::trueColor(0, uint8_t(v >> 8), uint8_t(v))))) ++handed;
  }
  EXPECT_EQ(handed, 65535);
  // One more than the capacity, since the count also includes the default attribute at id 0.
  EXPECT_EQ(arena.attributeCount(), 65536);
  EXPECT_EQ(arena.internAttribute(withFg(AColor::trueColor(1, 0, 0))), std::nullopt);
  EXPECT_EQ(arena.attributeExhaustionCount(), 1u);
}

// Far more attributes than the slot cache holds, some told apart only by underline colour:
// every one keeps its id through the id table's growth, and a lookup never hands out another.
TEST(CellArenaTests, EveryAttributeKeepsItsIdAsTheTableGrows) {
  CellArena arena;
  std::vector<Attribute> attributes;
  for (uint32_t v = 0; v < 6000; ++v) {
    Attribute attribute = withBg(AColor::trueColor(uint8_t(v >> 8), uint8_t(v), 7));
    // The remainder of v by 3 varies the kind of underline colour: v = 3 has none, v = 4 has
    // palette entry 4, and v = 5 has true colour (0, 5, 7). Each kind has to survive being stored
    // and read back.
    if (v % 3 == 1) attribute.underlineColor = AColor::ansi256(uint8_t(v % 256));
    if (v % 3 == 2) attribute.underlineColor = AColor::trueColor(uint8_t(v >> 8), uint8_t(v), 7);
    attributes.push_back(attribute);
  }
  for (size_t i = 0; i < attributes.size(); ++i)
    ASSERT_EQ(arena.internAttribute(attributes[i]), static_cast<uint16_t>(i + 1));
  // Walks back from the newest attribute to the oldest. The test comes before the decrement, so
  // index 0 is visited and the unsigned index never wraps inside the body.
  for (size_t i = attributes.size(); i-- > 0;) {
    ASSERT_EQ(arena.internAttribute(attributes[i]), static_cast<uint16_t>(i + 1));
    EXPECT_EQ(arena.attribute(static_cast<uint16_t>(i + 1)), attributes[i]);
  }
  EXPECT_EQ(arena.attributeCount(), 6001);
}

// Hundreds of thousands of colours in one table: many slots share their hash bits with
// another key on the way, and every key still finds its own id.
TEST(CellArenaTests, LargeTablesFindEachKeyItsOwnId) {
  // The default capacity stops at 65535 ids, so 300,000 colours need the widest table. Ids here go
  // beyond 16 bits, which is why they are compared with v + 1 without a narrowing cast.
  CellArena arena(CellArena::widestAttributeCapacity);
  constexpr uint32_t count = 300'000;
  auto attributeOf = [](uint32_t v) {
    Attribute attribute = withBg(AColor::trueColor(uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)));
    // Odd values also get a palette foreground, so keys differ in more than their background: v =
    // 257 has background (0, 1, 1) and foreground entry 1.
    if (v % 2 == 1) attribute.fg = AColor::ansi256(uint8_t(v % 256));
    return attribute;
  };
  for (uint32_t v = 0; v < count; ++v) ASSERT_EQ(arena.internAttribute(attributeOf(v)), v + 1);
  for (uint32_t v = count; v-- > 0;) {
    ASSERT_EQ(arena.internAttribute(attributeOf(v)), v + 1);
    ASSERT_EQ(arena.attribute(v + 1), attributeOf(v));
  }
}

TEST(CellArenaTests, ClusterInterning) {
  CellArena arena;
  const ScalarList family = {0x1F468, 0x200D, 0x1F469};
  const ScalarList accent = {'e', 0x301};
  // Cluster ids start at 1 in order of first use. Unlike attributeCount, graphemeCount has no
  // default entry in it, so two clusters give a count of 2.
  EXPECT_EQ(arena.internGrapheme(family), 1u);
  EXPECT_EQ(arena.internGrapheme(accent), 2u);
  EXPECT_EQ(arena.internGrapheme(family), 1u);
  EXPECT_EQ(arena.graphemeCount(), 2u);
  EXPECT_EQ(arena.internGrapheme(ScalarList{}), std::nullopt);
  ASSERT_NE(arena.grapheme(2), nullptr);
  EXPECT_EQ(*arena.grapheme(2), accent);
  // Asking for an id past the last one handed out gives a null pointer, so callers have to check
  // before dereferencing.
  EXPECT_EQ(arena.grapheme(3), nullptr);

  // Blocks of 256 are allocated on first use.
  EXPECT_EQ(arena.allocatedGraphemeBlockCount(), 1);
  // The marks run from 0x300 to 0x3FE after an 'a', so none of these repeats the two clusters
  // above. That makes 2 + 255 = 257 entries, just enough to need a second block of 256.
  for (uint32_t i = 0; i < 255; ++i) arena.internGrapheme(ScalarList{'a', 0x300 + i});
  EXPECT_EQ(arena.graphemeCount(), 257u);
  EXPECT_EQ(arena.allocatedGraphemeBlockCount(), 2);
}

// More clusters than the recent-cluster cache holds, including prefixes of one another: a
// repeated cluster gets its own id back whether the cache or the map answers.
TEST(CellArenaTests, RepeatedClustersGetTheirOwnIds) {
  CellArena arena;
  std::vector<ScalarList> clusters;
  for (uint32_t i = 0; i < 600; ++i) {
    // Letter and mark are the remainder and quotient of i by 26, so every i gives a different
    // pair. For example, i = 27 gives 'b', 0x301 and, being odd, a trailing joiner.
    ScalarList list{'a' + i % 26, 0x300 + i / 26};
    if (i % 2) list.push_back(0x200D);
    clusters.push_back(list);
  }
  for (size_t i = 0; i < clusters.size(); ++i)
    ASSERT_EQ(arena.internGrapheme(clusters[i]), static_cast<uint32_t>(i + 1));
  // The second pass asks for the highest ids right after the first has finished with the lowest,
  // so recently used clusters are not the ones wanted next.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = clusters.size(); i-- > 0;)
      ASSERT_EQ(arena.internGrapheme(clusters[i]), static_cast<uint32_t>(i + 1));
  }
  EXPECT_EQ(arena.graphemeCount(), 600u);
}

TEST(CellArenaTests, ClusterTableLimit) {
  CellArena arena(10, 2);
  EXPECT_EQ(arena.internGrapheme(ScalarList{'a', 0x301}), 1u);
  EXPECT_EQ(arena.internGrapheme(ScalarList{'b', 0x301}), 2u);
  EXPECT_EQ(arena.internGrapheme(ScalarList{'c', 0x301}), std::nullopt);
  EXPECT_EQ(arena.graphemeExhaustionCount(), 1u);
  // A full table refuses only new clusters; one already stored is still found.
  EXPECT_EQ(arena.internGrapheme(ScalarList{'a', 0x301}), 1u);

  CharData data = cell('c');
  data.graphemeScalarValues = ScalarList{'c', 0x301};
  const auto packed = arena.pack(data);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->kind(), Kind::scalar);
  EXPECT_EQ(packed->payload(), uint32_t('c'));
  // With no valid scalar in the cluster the cell becomes U+FFFD.
  data.graphemeScalarValues = ScalarList{0xD800, 0x110000};
  // The code of this cell is still 'c', so the replacement character shows that the fallback
  // scalar comes from the cluster and not from the code. 0xD800 is a surrogate and 0x110000 lies
  // one past the last code point.
  EXPECT_EQ(arena.pack(data)->payload(), 0xFFFDu);
  // Text takes the same fallback: "d" with a combining accent finds no room in the table and keeps
  // only its base letter.
  const auto fromText = arena.packCharacter(Attribute{}, "d\xCC\x81", 0, 0, 0, false);
  ASSERT_TRUE(fromText);
  EXPECT_EQ(fromText->kind(), Kind::scalar);
  EXPECT_EQ(fromText->payload(), uint32_t('d'));
}

TEST(CellArenaTests, BlankCellEncodings) {
  CellArena arena;
  // The interned flag states whether the packed cell must carry a non-zero attribute id. A blank
  // cell avoids one only if its attribute is the default or nothing but a palette or RGB
  // background.
  struct Case {
    const char* name;
    Attribute attribute;
    Kind kind;
    uint32_t payload;
    bool interned;
  };
  Attribute boldOnPalette = withBg(AColor::ansi256(196));
  boldOnPalette.style.insert(CharacterStyle::bold);
  Attribute underlineColored = withBg(AColor::ansi256(196));
  underlineColored.underlineColor = AColor::ansi256(3);
  Attribute redOnPalette = withBg(AColor::ansi256(196));
  redOnPalette.fg = AColor::ansi256(1);
  // An RGB background is stored with red in the lowest byte: 0x12, 0x34, 0x56 becomes 0x12 + (0x34
  // << 8) + (0x56 << 16) = 0x563412. An inverted default background is no such colour, so it needs
  // an id like the styled cases.
  const std::array cases = {
      Case{"default", Attribute{}, Kind::scalar, 0, false},
      Case{"palette background", withBg(AColor::ansi256(196)), Kind::paletteBackground, 196, false},
      Case{"rgb background", withBg(AColor::trueColor(0x12, 0x34, 0x56)), Kind::rgbBackground,
           0x563412, false},
      Case{"inverted default background", withBg(AColor::defaultInvertedColor()), Kind::scalar, 0,
           true},
      Case{"bold on palette", boldOnPalette, Kind::scalar, 0, true},
      Case{"underline colour", underlineColored, Kind::scalar, 0, true},
      Case{"non-default foreground", redOnPalette, Kind::scalar, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packed = arena.pack(cell(0, c.attribute));
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->kind(), c.kind);
    EXPECT_EQ(packed->payload(), c.payload);
    EXPECT_EQ(packed->attributeId() != 0, c.interned);
    // Whichever encoding was chosen, unpacking has to give back the same attribute, so a colour
    // held in the payload must not be lost.
    EXPECT_EQ(arena.unpack(*packed).attribute, c.attribute);
  }
  EXPECT_EQ(arena.pack(CharData::null())->rawValue, 0u);
}

TEST(CellArenaTests, RoundTripsDecodedCells) {
  CellArena arena;
  CharData wide = cell(0x4E2D, withFg(AColor::ansi256(5)));
  wide.setValue(0x4E2D, 2);
  CharData spacer;
  spacer.setValue(0, 0);
  CharData cluster;
  cluster.assignCharacter("e\xCC\x81", 1);
  cluster.semanticContentCode = 5;
  cluster.payload = TinyAtom{300};
  cluster.isProtected = true;
  // A background-only cell with a semantic code and protection checks that this encoding still
  // carries the fields that lie outside the payload.
  CharData coloredBlank = cell(0, withBg(AColor::trueColor(1, 2, 3)));
  coloredBlank.semanticContentCode = 6;
  coloredBlank.isProtected = true;
  const std::array cases = {wide, spacer, cluster, coloredBlank, cell('Z', Attribute::empty())};
  for (const auto& data : cases) {
    SCOPED_TRACE(data.debugDescription());
    const auto packed = arena.pack(data);
    ASSERT_TRUE(packed);
    EXPECT_TRUE(packed->isValid());
    EXPECT_EQ(arena.unpack(*packed), data);
  }
  EXPECT_EQ(arena.unpack(*arena.pack(wide)).width, 2);
  EXPECT_EQ(arena.unpack(*arena.pack(spacer)).width, 0);
}

TEST(CellArenaTests, RefusesUnencodableValues) {
  CellArena arena;
  // The three refused codes are the first surrogate, the value one past U+10FFFF and a negative
  // number.
  EXPECT_EQ(arena.pack(cell(0xD800)), std::nullopt);
  EXPECT_EQ(arena.pack(cell(0x110000)), std::nullopt);
  EXPECT_EQ(arena.pack(cell(-1)), std::nullopt);
  CharData badWidth = cell('a');
  badWidth.widthStateCode = 4;
  EXPECT_EQ(arena.pack(badWidth), std::nullopt);
  // Scalars of a cluster are not validated by pack...
  CharData surrogateCluster = cell('a');
  surrogateCluster.graphemeScalarValues = ScalarList{'a', 0xD800};
  EXPECT_TRUE(arena.pack(surrogateCluster));
  // ...but text encoders refuse ill-formed text, empty text and semantic code 7.
  EXPECT_EQ(arena.packCharacter(Attribute{}, "a\xED\xA0\x80", 0, 0, 0, false), std::nullopt);
  EXPECT_EQ(arena.packCharacter(Attribute{}, "", 0, 0, 0, false), std::nullopt);
  EXPECT_EQ(arena.packCharacter(Attribute{}, "a", 0, 0, 7, false), std::nullopt);
}

TEST(CellArenaTests, TextAndScalarsOfCells) {
  CellArena arena;
  // A blank cell yields one NUL character, not empty text. The expected string is built with a
  // count because a literal "\0" would convert to an empty string.
  EXPECT_EQ(arena.text(PackedCell()), std::string(1, '\0'));
  EXPECT_EQ(arena.text(PackedCell::make({.kind = Kind::paletteBackground, .payload = 4})),
            std::string(1, '\0'));
  // No cluster has been interned yet, so id 9 refers to nothing and its text falls back to a
  // single space.
  EXPECT_EQ(arena.text(PackedCell::make({.kind = Kind::cluster, .payload = 9})), " ");
  const auto cluster = arena.packCharacter(Attribute{}, "e\xCC\x81", 0, 0, 0, false);
  ASSERT_TRUE(cluster);
  EXPECT_EQ(arena.text(*cluster), "e\xCC\x81");
  EXPECT_EQ(arena.scalarsAppending(*cluster, 0x302), (ScalarList{'e', 0x301, 0x302}));
  EXPECT_EQ(arena.scalarsAppending(*arena.pack(cell('a')), 0x301), (ScalarList{'a', 0x301}));
  // A background-only cell has a colour in its payload, not a character. The result must hold just
  // the appended scalar and not treat payload 1 as text.
  EXPECT_EQ(
      arena.scalarsAppending(PackedCell::make({.kind = Kind::rgbBackground, .payload = 1}), 0x301),
      (ScalarList{0x301}));
  EXPECT_TRUE(
      arena.scalars(PackedCell::make({.kind = Kind::paletteBackground, .payload = 1})).empty());
  // A stored semantic code of 7 decodes as none.
  EXPECT_EQ(arena.unpack(PackedCell(7ull << 61)).semanticContentCode, 0);
}

TEST(CellArenaTests, ReplacingCharacters) {
  CellArena arena;
  // Each field has a non-default value, so one that a replacement dropped or reset would show up
  // in the checks below.
  const PackedCell marked =
      PackedCell::make({.payload = 'a',
                        .attributeId = *arena.internAttribute(withFg(AColor::ansi256(2))),
                        .isProtected = true,
                        .atom = 12,
                        .semanticCode = 5});
  const auto replaced = arena.replacingCharacter(marked, "\xE4\xB8\xAD", 1);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->payload(), 0x4E2Du);
  EXPECT_EQ(replaced->widthCode(), 1);
  EXPECT_EQ(replaced->attributeId(), marked.attributeId());
  EXPECT_TRUE(replaced->isProtected());
  EXPECT_EQ(replaced->atom(), 12);
  EXPECT_EQ(replaced->semanticCode(), 5);

  // More than one scalar does not fit in a scalar cell, so the result becomes a cluster cell whose
  // payload is an id in the table.
  const auto clustered = arena.replacingScalars(marked, ScalarList{'o', 0x308}, 0);
  ASSERT_TRUE(clustered);
  EXPECT_EQ(clustered->kind(), Kind::cluster);
  EXPECT_EQ(arena.replacingScalars(marked, ScalarList{}, 0), std::nullopt);
  EXPECT_EQ(arena.replacingScalars(marked, ScalarList{0xD800}, 0), std::nullopt);
  // Code 7 is refused even when it comes from the existing cell, unlike unpack, which reads it as
  // 0.
  EXPECT_EQ(arena.replacingCharacter(marked.withSemanticCode(7), "b", 0), std::nullopt);

  // A background-only cell gets a real attribute carrying its colour.
  const PackedCell blank = PackedCell::make(
      {.kind = Kind::paletteBackground, .payload = 33, .atom = 9, .semanticCode = 6});
  // The new character needs the payload that held palette colour 33, so the colour has to move
  // into an interned attribute or the background would vanish.
  const auto written = arena.replacingCharacter(blank, "q", 0);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->kind(), Kind::scalar);
  EXPECT_EQ(arena.unpack(*written).attribute, withBg(AColor::ansi256(33)));
  EXPECT_EQ(written->atom(), 9);
  EXPECT_EQ(written->semanticCode(), 6);
}

TEST(CellArenaTests, SnapshotCopiesCatchUpIncrementally) {
  CellArena live;
  const auto first = *live.pack(cell('a', withFg(AColor::ansi256(9))));
  auto copy = CellArena::makeSnapshotCopy(live);
  EXPECT_TRUE(copy->isSnapshotCopy());
  EXPECT_TRUE(CellArena::isCurrentSnapshot(live, *copy));
  EXPECT_EQ(copy->unpack(first), live.unpack(first));

  // This cell adds both a new attribute and a new cluster, so the copy falls behind in both tables
  // and one sync has to bring over each.
  CharData cluster = cell('e', withBg(AColor::trueColor(9, 9, 9)));
  cluster.graphemeScalarValues = ScalarList{'e', 0x301};
  const auto second = *live.pack(cluster);
  EXPECT_FALSE(CellArena::isCurrentSnapshot(live, *copy));
  EXPECT_TRUE(CellArena::syncSnapshot(live, *copy));
  EXPECT_TRUE(CellArena::isCurrentSnapshot(live, *copy));
  EXPECT_EQ(copy->unpack(second), live.unpack(second));
  // Syncing a copy that is already current succeeds too, so callers need not check first.
  EXPECT_TRUE(CellArena::syncSnapshot(live, *copy));

  // Copies never intern, except that the default attribute is always id 0.
  EXPECT_EQ(copy->internAttribute(withFg(AColor::ansi256(100))), std::nullopt);
  EXPECT_EQ(copy->internAttribute(Attribute{}), 0);
  // Clusters have no counterpart to the default attribute, so a copy refuses every new one.
  EXPECT_EQ(copy->internGrapheme(ScalarList{'x', 0x301}), std::nullopt);

  // A copy belongs to the arena it was made from. Another arena's ids could mean something else,
  // so syncing from it is refused and the copy never counts as current for it.
  CellArena other;
  EXPECT_FALSE(CellArena::syncSnapshot(other, *copy));
  EXPECT_FALSE(CellArena::isCurrentSnapshot(other, *copy));
}

} // namespace
} // namespace vantrel
