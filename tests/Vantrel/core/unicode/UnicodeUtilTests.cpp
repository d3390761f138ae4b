// Width classes, grapheme property bytes, range tables and emoji presentation helpers.
#include "Vantrel/core/unicode/UnicodeUtil.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>

namespace vantrel::UnicodeUtil {
namespace {

// Holds the Unicode lookups to hand-written expectations for chosen scalars, then sweeps the
// values below scalarLimit to compare derived tables with the rules behind them. widthClass and
// graphemeProperty are pinned by case tables first, and the batch class sweep then computes its
// expected values from those two. The range tables are checked for order as well as content, since
// bisearch depends on it. Failures in the sweeps and most tables are labelled through hexScalar,
// which pads to at least four digits, so 0x41 reads U+0041.
std::string hexScalar(char32_t s) {
  // Room for the longest result: U+ with eight hex digits and the terminator takes 11 bytes, as
  // for the 0xFFFFFFFF row.
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(s));
  return buf;
}

struct WidthCase {
  char32_t scalar;
  // Columns plus one: 0 is not printable, 1 zero width, 2 narrow and 3 wide.
  std::uint8_t widthClass;
  const char* why;
};

// Many rows sit on an edge or on a clash of two rules. U+3099 and U+16FF0 are marks inside wide
// blocks, and being a mark wins. U+1100 is wide while the vowels and finals from U+1160 are zero
// width, so a syllable spelled L V T adds up to two columns.
constexpr std::array widthCases{
    WidthCase{0x0000, 1, "NUL is zero width"},
    WidthCase{0x0007, 0, "C0 control"},
    WidthCase{0x001F, 0, "last C0 control"},
    WidthCase{0x0020, 2, "space"},
    WidthCase{0x0041, 2, "ASCII letter"},
    WidthCase{0x007F, 0, "DEL"},
    WidthCase{0x0080, 0, "first C1 control"},
    WidthCase{0x009F, 0, "last C1 control"},
    WidthCase{0x00A0, 2, "no-break space"},
    WidthCase{0x00AD, 2, "soft hyphen takes a column"},
    WidthCase{0x00A1, 2, "ambiguous counts as one column"},
    WidthCase{0x03B1, 2, "Greek alpha, ambiguous"},
    WidthCase{0x0300, 1, "combining grave, Mn"},
    WidthCase{0x0488, 1, "enclosing mark, Me"},
    WidthCase{0x0600, 2, "Arabic number sign, prepended format character"},
    WidthCase{0x0903, 1, "Devanagari visarga, Mc"},
    WidthCase{0x0E33, 2, "Thai sara am, Lo though a spacing mark for clusters"},
    WidthCase{0x1100, 3, "Hangul leading consonant"},
    WidthCase{0x1160, 1, "Hangul medial vowel"},
    WidthCase{0x11FF, 1, "Hangul final consonant"},
    WidthCase{0x200B, 1, "zero width space, Cf"},
    WidthCase{0x200D, 1, "ZWJ"},
    WidthCase{0x2028, 1, "line separator, Zl"},
    WidthCase{0x2029, 1, "paragraph separator, Zp"},
    WidthCase{0x231A, 3, "watch, emoji presentation"},
    WidthCase{0x2600, 2, "sun, text presentation"},
    WidthCase{0x2764, 2, "heavy black heart, text presentation"},
    WidthCase{0x3000, 3, "ideographic space, F"},
    WidthCase{0x3099, 1, "combining kana mark wins over W"},
    WidthCase{0x4E00, 3, "CJK ideograph"},
    WidthCase{0xAC00, 3, "Hangul syllable"},
    WidthCase{0xD7B0, 1, "Hangul jamo extended-B vowel"},
    WidthCase{0xE000, 2, "private use"},
    WidthCase{0xFE0E, 1, "VS15"},
    WidthCase{0xFE0F, 1, "VS16"},
    WidthCase{0xFF01, 3, "fullwidth exclamation"},
    WidthCase{0xFF61, 2, "halfwidth ideographic full stop"},
    WidthCase{0xFFFD, 2, "replacement character, ambiguous"},
    WidthCase{0x110BD, 2, "Kaithi number sign, prepended format character"},
    WidthCase{0x16FF0, 1, "Vietnamese reading mark, Mc inside a W block"},
    WidthCase{0x1F1E6, 3, "regional indicator"},
    WidthCase{0x1F1FF, 3, "last regional indicator"},
    WidthCase{0x1F321, 2, "thermometer, text presentation"},
    WidthCase{0x1F3FB, 3, "emoji modifier"},
    WidthCase{0x1F600, 3, "grinning face"},
    WidthCase{0x1FAE9, 3, "face with bags under eyes"},
    WidthCase{0x20000, 3, "CJK extension B"},
    // Characters new in Unicode 17.0.
    WidthCase{0x1F6D8, 3, "landslide, emoji"},
    WidthCase{0x1FAEA, 3, "distorted face, emoji"},
    WidthCase{0x16FF2, 3, "Chinese small simplified er"},
    WidthCase{0x18D80, 3, "Tangut component"},
    WidthCase{0x1AE0, 1, "combining left tack above, Mn"},
    WidthCase{0x11B61, 1, "Sharada vowel sign OOE, Mc"},
    WidthCase{0x1FAF9, 2, "still unassigned in an emoji block"},
    WidthCase{0x2FFFD, 3, "unassigned, W by default"},
    WidthCase{0x3FFFD, 3, "unassigned, W by default"},
    WidthCase{0x50000, 2, "unassigned outside the W ranges"},
    WidthCase{0xE0001, 1, "language tag, Cf"},
    WidthCase{0xE0100, 1, "variation selector 17"},
    WidthCase{0xF0000, 2, "supplementary private use"},
    WidthCase{0x10FFFF, 2, "last scalar"},
    WidthCase{0x110000, 0, "not a scalar"},
    WidthCase{0xFFFFFFFF, 0, "not a scalar"},
};

TEST(UnicodeWidth, ClassesFollowTheRules) {
  for (const auto& c : widthCases) {
    SCOPED_TRACE(hexScalar(c.scalar) + " " + c.why);
    EXPECT_EQ(widthClass(c.scalar), c.widthClass);
    // Class 0 must give -1, which keeps a control such as U+0007 distinct from a zero-width scalar
    // such as NUL.
    EXPECT_EQ(width(c.scalar), int(c.widthClass) - 1);
  }
}

TEST(UnicodeWidth, PrintableAsciiIsOneColumn) {
  // Stops before 0x7F because DEL is a control of class 0.
  for (char32_t s = 0x20; s < 0x7F; ++s) ASSERT_EQ(widthClass(s), widthClassNarrow) << hexScalar(s);
}

TEST(UnicodeWidth, EveryNonspacingMarkOfTheGraphemeExtendSetIsZeroWidth) {
  // Extend marks that are not format or Hangul characters must never take a column, or a
  // combining sequence would drift the cursor.
  std::size_t checked = 0;
  for (char32_t s = 0; s < scalarLimit; ++s) {
    const std::uint8_t p = graphemeProperty(s);
    // The Indic bits share the byte, so Extend has to be read through the mask: U+0300 is 0xD0,
    // U+094D is 0x90 and ZWNJ is 0x10, and all three are Extend. Emoji modifiers are exempt
    // because they are Extend and still wide when they stand alone.
    if ((p & propertyMarkMask) == propertyExtend && s != 0x200C && s != zeroWidthJoiner &&
        !isEmojiModifier(s) && widthClass(s) != widthClassZero) {
      // Halfwidth katakana sound marks (U+FF9E, U+FF9F) are Extend but Lm and visible.
      EXPECT_TRUE(s == 0xFF9E || s == 0xFF9F) << hexScalar(s);
    }
    checked += (p & propertyMarkMask) == propertyExtend;
  }
  // Shows that the sweep really met Extend marks; with a broken mask or an empty table the loop
  // would pass without testing a thing.
  EXPECT_GT(checked, 2000u);
}

struct PropertyCase {
  char32_t scalar;
  // The low values 1 to 5 are the Hangul types and 6 is a control; 0x08, 0x10 and 0x20 are
  // Prepend, Extend and SpacingMark. The top two bits hold the Indic class: 0x40 consonant, 0x80
  // linker, 0xC0 extend. The virama is thus 0x80 + 0x10 = 0x90, and a combining grave 0xC0 + 0x10
  // = 0xD0.
  std::uint8_t property;
  const char* why;
};

// Regional indicators and emoji read as 0x00, just like a letter, so code that cares about them
// has to ask isRegionalIndicator or isExtendedPictographic as well.
constexpr std::array propertyCases{
    PropertyCase{0x0041, 0x00, "letter"},
    PropertyCase{0x000A, 0x06, "LF is a control"},
    PropertyCase{0x000D, 0x06, "CR is a control"},
    PropertyCase{0x0085, 0x06, "C1 control"},
    PropertyCase{0x0600, 0x08, "Prepend"},
    PropertyCase{0x0300, 0xD0, "Extend, Indic extend"},
    PropertyCase{0x0903, 0x20, "SpacingMark"},
    PropertyCase{0x094D, 0x90, "virama: Extend and linker"},
    PropertyCase{0x0915, 0x40, "Devanagari KA: Indic consonant"},
    PropertyCase{0x1100, 0x01, "Hangul L"},
    PropertyCase{0x1161, 0x02, "Hangul V"},
    PropertyCase{0x11A8, 0x03, "Hangul T"},
    PropertyCase{0xAC00, 0x04, "Hangul LV"},
    PropertyCase{0xAC01, 0x05, "Hangul LVT"},
    PropertyCase{0x200C, 0x10, "ZWNJ: Extend without an Indic class"},
    PropertyCase{0x200D, 0xD0, "ZWJ: Extend and Indic extend"},
    PropertyCase{0x1F1E6, 0x00, "regional indicators are not in the byte"},
    PropertyCase{0x1F3FB, 0xD0, "emoji modifier is Extend"},
    PropertyCase{0x1F600, 0x00, "emoji"},
    PropertyCase{0x10FFFF, 0x00, "last scalar"},
    PropertyCase{0x110000, 0x00, "not a scalar"},
};

TEST(UnicodeProperty, BytesFollowTheRules) {
  for (const auto& c : propertyCases) {
    SCOPED_TRACE(hexScalar(c.scalar) + " " + c.why);
    EXPECT_EQ(graphemeProperty(c.scalar), c.property);
  }
}

TEST(UnicodeProperty, OnlyTheDocumentedByteValuesOccur) {
  // One counter for each value a byte can take, so no property can index past the end.
  std::array<std::size_t, 256> counts{};
  for (char32_t s = 0; s < scalarLimit; ++s) ++counts[graphemeProperty(s)];
  for (std::size_t b = 0; b < 256; ++b) {
    // The fields combine in few ways: an Indic linker or extend occurs only together with Extend,
    // and a consonant only by itself. A new combination, such as 0x50 for a consonant that is also
    // Extend, fails here and needs a look at the code that reads the byte.
    const bool documented =
        b <= 6 || b == 0x08 || b == 0x10 || b == 0x20 || b == 0x40 || b == 0x90 || b == 0xD0;
    if (!documented) {
      EXPECT_EQ(counts[b], 0u) << "byte 0x" << std::hex << b;
    }
  }
  EXPECT_EQ(counts[1], 125u);   // Hangul L
  // 19 leading consonants times 21 vowels.
  EXPECT_EQ(counts[4], 399u);   // Hangul LV
  // Each of the 399 LV syllables has 27 forms with a final consonant: 399 * 27 = 10773.
  EXPECT_EQ(counts[5], 10773u); // Hangul LVT
}

// The batch table is built from shared blocks; a block reused where the ranges of regional
// indicators or emoji modifiers lie would let them into a batch.
TEST(UnicodeBatchClasses, AgreeWithTheWidthAndPropertyRulesForEveryScalar) {
  const BatchClasses& classes = BatchClasses::instance();
  for (char32_t s = 0; s < scalarLimit; ++s) {
    const std::uint8_t property = graphemeProperty(s);
    // True for scalars without a cluster property and for finished Hangul syllables. A leading
    // consonant such as U+1100 is left out although it is wide, because a vowel may still join it.
    const bool alone = property == 0 || property == propertyTypeLV || property == propertyTypeLVT;
    const std::uint8_t cls = widthClass(s);
    // A batch class is the width class itself, 2 or 3, and 0 keeps the scalar out of a batch. The
    // regional indicator test is needed because U+1F1E6 has property 0 and class 3 and would
    // otherwise be expected in one.
    const std::uint8_t expected =
        alone && !isRegionalIndicator(s) && !isEmojiModifier(s) && cls >= widthClassNarrow ? cls
                                                                                           : 0;
    // Stops at the first mismatch; a shifted block could otherwise report thousands.
    ASSERT_EQ(classes.of(s), expected) << hexScalar(s);
  }
  // Fixed answers back up the sweep, whose expected values come from the same library and could be
  // wrong along with the table.
  EXPECT_EQ(classes.of(0x4E2D), widthClassWide) << "CJK ideograph";
  EXPECT_EQ(classes.of(0xD55C), widthClassWide) << "Hangul LV syllable";
  EXPECT_EQ(classes.of(0x1F1EF), 0) << "regional indicator";
  EXPECT_EQ(classes.of(0x1F3FD), 0) << "emoji modifier";
  EXPECT_EQ(classes.of(0x0301), 0) << "combining mark";
  EXPECT_EQ(classes.of(0x110000), 0) << "beyond the last scalar";
}

// The per-scalar bits are built from the range table: a range cut at a block edge or a block
// given another's bits would change which emoji a joiner holds together.
TEST(UnicodeExtendedPictographic, BitsAgreeWithTheRangeTableForEveryScalar) {
  // Runs two values past the limit, so the lookup must also answer correctly outside its table.
  for (char32_t s = 0; s < scalarLimit + 2; ++s)
    ASSERT_EQ(isExtendedPictographic(s), bisearch(s, extendedPictographic)) << hexScalar(s);
  EXPECT_TRUE(isExtendedPictographic(0x1F469)) << "woman";
  EXPECT_TRUE(isExtendedPictographic(0xA9)) << "copyright sign";
  EXPECT_FALSE(isExtendedPictographic(0x1F1E6)) << "regional indicator";
}

// bisearch halves its interval by comparing with single ranges, so one range out of order could
// hide others that are present.
TEST(UnicodeRanges, TablesAreSortedAndDisjoint) {
  const std::array<std::pair<const char*, std::span<const LH>>, 6> tables{{
      {"spacingMarks", spacingMarks},
      {"viramas", viramas},
      {"emojiVariationBases", emojiVariationBases},
      {"emojiModifierBases", emojiModifierBases},
      {"emojiTextPresentation", emojiTextPresentation},
      {"extendedPictographic", extendedPictographic},
  }};
  for (const auto& [name, table] : tables) {
    SCOPED_TRACE(name);
    // An empty table would pass the loop below without a single check.
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_LE(table[i].lo, table[i].hi);
      // The first range has no neighbour before it. After a range ending at 0x20 the next must
      // start at 0x22 or later; a start at 0x21 should have been merged into it.
      if (i > 0) {
        EXPECT_GT(table[i].lo, table[i - 1].hi + 1); // merged: no adjacent ranges
      }
    }
  }
}

TEST(UnicodeRanges, Bisearch) {
  struct Case {
    char32_t scalar;
    std::span<const LH> table;
    bool found;
    const char* why;
  };
  // Hits at a table's first entry and misses just below the first or above the last try the ends
  // of the search, where an index error would show.
  const std::array cases{
      Case{0x1F44D, emojiModifierBases, true, "thumbs up takes a skin tone"},
      Case{0x261D, emojiModifierBases, true, "first modifier base"},
      Case{0x1F600, emojiModifierBases, false, "grinning face takes none"},
      Case{0x2764, emojiVariationBases, true, "heart has variation sequences"},
      Case{0x0023, emojiVariationBases, true, "number sign, first entry"},
      Case{0x0022, emojiVariationBases, false, "below the first entry"},
      Case{0x1F600, emojiVariationBases, false, "grinning face has none"},
      Case{0x0903, spacingMarks, true, "Devanagari visarga"},
      Case{0x0E33, spacingMarks, false, "Thai sara am is Lo"},
      Case{0x094D, viramas, true, "Devanagari virama"},
      Case{0x0D3B, viramas, true, "Malayalam vertical bar virama"},
      Case{0x17D2, viramas, true, "Khmer coeng"},
      Case{0x11D45, viramas, true, "Masaram Gondi virama"},
      Case{0x0915, viramas, false, "consonant"},
      Case{0x10FFFF, viramas, false, "above the last entry"},
      Case{0x1F600, extendedPictographic, true, "grinning face"},
      Case{0x00A9, extendedPictographic, true, "copyright sign"},
      Case{0x0041, extendedPictographic, false, "letter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hexScalar(c.scalar) + " " + c.why);
    EXPECT_EQ(bisearch(c.scalar, c.table), c.found);
  }
  // Both ends of a range belong to it: 0x10 and 0x20 are found, while their outer neighbours 0x0F
  // and 0x21 are not.
  const LH one[] = {{0x10, 0x20}};
  EXPECT_TRUE(bisearch(0x10, one, 0));
  EXPECT_TRUE(bisearch(0x20, one, 0));
  EXPECT_FALSE(bisearch(0x0F, one, 0));
  EXPECT_FALSE(bisearch(0x21, one, 0));
}

TEST(UnicodeEmoji, WithEmojiPresentation) {
  struct Case {
    std::string text;
    std::string expected;
    const char* why;
  };
  // A selector is added only to a text of exactly one scalar, at or above U+0100, that defaults to
  // text presentation. Everything else must come back byte for byte, including the last row, which
  // holds the first two of the heart's three UTF-8 bytes.
  const std::array cases{
      Case{"\u2764", "\u2764\uFE0F", "text-default heart gets VS16"},
      Case{"\u2600", "\u2600\uFE0F", "text-default sun gets VS16"},
      Case{"\U0001F600", "\U0001F600", "emoji-default face is unchanged"},
      Case{"A", "A", "letter"},
      Case{"#", "#", "text-default emoji below U+0100"},
      Case{"\u00A9", "\u00A9", "copyright sign is below U+0100"},
      Case{"\u2764\u2764", "\u2764\u2764", "two scalars"},
      Case{"\u2764\uFE0F", "\u2764\uFE0F", "already has a selector"},
      Case{"", "", "empty"},
      Case{"\xE2\x9D", "\xE2\x9D", "cut-off UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(withEmojiPresentation(c.text), c.expected);
    // The predicate has to agree with the conversion: true exactly for the rows whose text
    // changes, so a caller may use it to skip the copy.
    EXPECT_EQ(needsEmojiVariationSelector(c.text), c.expected != c.text);
  }
}

} // namespace
} // namespace vantrel::UnicodeUtil
