// Attribute SGR text, colour equality and the decoded cell's text helpers.
#include "Vantrel/screen/Attribute.hpp"
#include "Vantrel/screen/CharData.hpp"

#include <array>
#include <gtest/gtest.h>
#include <unordered_set>

namespace vantrel {
namespace {

using AColor = Attribute::Color;

TEST(AttributeTests, SgrParameters) {
  struct Case {
    const char* name;
    Attribute attribute;
    const char* expected;
  };
  // Applies an edit to a default attribute, so that a table row can be a single expression.
  auto make = [](auto&& edit) {
    Attribute attribute;
    edit(attribute);
    return attribute;
  };
  // The expected strings all start with 0, a reset, so they do not depend on what was set before.
  // Colours 0-7 use the short codes (1 gives 30 + 1 = 31), 8-15 the bright ones (background 15
  // gives 100 + 7 = 107), and from 16 on the indexed form 38;5;n or 48;5;n. Underline colour has
  // no short form, so even 3 becomes 58;5;3. All eight style bits give 1-5 and 7-9, with no 6.
  const std::array cases = {
      Case{"default", Attribute{}, "0"},
      Case{"empty", Attribute::empty(), "0"},
      Case{"bold red on 16", make([](Attribute& a) {
             a.style.insert(CharacterStyle::bold);
             a.fg = AColor::ansi256(1);
             a.bg = AColor::ansi256(16);
           }),
           "0;1;31;48;5;16"},
      Case{"curly rgb underline colour", make([](Attribute& a) {
             a.underlineStyle = UnderlineStyle::curly;
             a.underlineColor = AColor::trueColor(1, 2, 3);
           }),
           "0;4:3;58;2;1;2;3"},
      Case{"bright foreground 8", make([](Attribute& a) { a.fg = AColor::ansi256(8); }), "0;90"},
      Case{"bright background 8", make([](Attribute& a) { a.bg = AColor::ansi256(8); }), "0;100"},
      Case{"bright background 15", make([](Attribute& a) { a.bg = AColor::ansi256(15); }), "0;107"},
      Case{"foreground 16", make([](Attribute& a) { a.fg = AColor::ansi256(16); }), "0;38;5;16"},
      Case{"truecolor foreground", make([](Attribute& a) { a.fg = AColor::trueColor(255, 0, 10); }),
           "0;38;2;255;0;10"},
      Case{"underline flag only",
           make([](Attribute& a) { a.style.insert(CharacterStyle::underline); }), "0;4"},
      Case{"double underline without flag",
           make([](Attribute& a) { a.underlineStyle = UnderlineStyle::doubled; }), "0;4:2"},
      Case{"inverted underline colour",
           make([](Attribute& a) { a.underlineColor = AColor::defaultInvertedColor(); }), "0;59"},
      Case{"small palette underline colour",
           make([](Attribute& a) { a.underlineColor = AColor::ansi256(3); }), "0;58;5;3"},
      Case{"every style flag", make([](Attribute& a) { a.style = CharacterStyle(0xFF); }),
           "0;1;2;3;4;5;7;8;9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.attribute.sgrParameters(), c.expected);
  }
  EXPECT_EQ(Attribute{}.sgrSequence(), "\x1b[0m");
}

TEST(AttributeTests, EqualityAndHashing) {
  // Both print as "0" in the table above yet differ, so equal SGR text does not mean equal
  // attributes.
  EXPECT_NE(Attribute{}, Attribute::empty());
  EXPECT_EQ(AColor::ansi256(4), AColor::ansi256(4));
  EXPECT_NE(AColor::ansi256(4), AColor::ansi256(5));
  EXPECT_NE(AColor::defaultColor(), AColor::defaultInvertedColor());
  Attribute withUnderlineColor;
  // An underline colour set to the default is not the same as none set.
  withUnderlineColor.underlineColor = AColor::defaultColor();
  EXPECT_NE(withUnderlineColor, Attribute{});
  const std::unordered_set<Attribute> set = {Attribute{}, Attribute::empty(), withUnderlineColor,
                                             Attribute{}};
  // Four entries, one repeated, leave three; this needs a hash that agrees with equality.
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(underlineStyleFromRaw(5), UnderlineStyle::dashed);
  EXPECT_EQ(underlineStyleFromRaw(6), std::nullopt);
  // The legacy form holds the style bits from bit 18 up; 0x09 has two bits set, which come out as
  // bold and inverse.
  EXPECT_EQ(CharacterStyle::fromLegacyAttribute(0x09u << 18).rawValue,
            CharacterStyle::bold | CharacterStyle::inverse);
}

TEST(CharDataTests, TextOfCells) {
  // A null cell's text is one NUL character, not an empty string, hence the counted constructor.
  EXPECT_EQ(CharData::null().getText(), std::string(1, '\0'));
  CharData surrogate;
  // A surrogate cannot be encoded as UTF-8, and one bad scalar turns the whole text into a space:
  // the 'a' is lost too.
  surrogate.graphemeScalarValues = ScalarList{'a', 0xD800};
  EXPECT_EQ(surrogate.getText(), " ");
  CharData emptyCluster;
  emptyCluster.graphemeScalarValues = ScalarList{};
  EXPECT_EQ(emptyCluster.getText(), "");
  EXPECT_EQ(emptyCluster.getCharacter(), " ");
  CharData invalid;
  // One past the last Unicode code point, 0x10FFFF; the description still prints the number in
  // decimal.
  invalid.code = 0x110000;
  EXPECT_EQ(invalid.getText(), " ");
  EXPECT_EQ(invalid.debugDescription(), "CharData: 1114112 ?");

  CharData assigned;
  // The three bytes decode to the single scalar U+4E2D, which fits in the code itself. Width 2 is
  // stored as state 1, and width 0, further down, as state 2.
  assigned.assignCharacter("\xE4\xB8\xAD", 2);
  EXPECT_EQ(assigned.code, 0x4E2D);
  EXPECT_TRUE(assigned.isSimpleRune());
  EXPECT_EQ(assigned.width, 2);
  EXPECT_EQ(assigned.widthStateCode, 1);
  // A letter plus a combining accent is two scalars, so it is kept as a cluster.
  assigned.assignCharacter("e\xCC\x81", 1);
  EXPECT_FALSE(assigned.isSimpleRune());
  EXPECT_EQ(assigned.getText(), "e\xCC\x81");
  // Setting a plain value must also drop the cluster left by the previous assignment.
  assigned.setValue('x', 0);
  EXPECT_TRUE(assigned.isSimpleRune());
  EXPECT_EQ(assigned.widthStateCode, 2);
  EXPECT_EQ(assigned.debugDescription(), "CharData: 120 x");
}

TEST(CharDataTests, SemanticContentOfCodes) {
  CharData data;
  data.semanticContentCode = 4;
  EXPECT_EQ(data.semanticContent(), SemanticContent::prompt(SemanticPromptKind::secondary));
  EXPECT_EQ(data.semanticContent().toString(), "prompt(secondary)");
  // Codes 0 to 6 survive the round trip below; 7 has no meaning assigned and falls back to none.
  data.semanticContentCode = 7;
  EXPECT_EQ(data.semanticContent(), SemanticContent::none());
  for (uint8_t code = 0; code < 7; ++code) EXPECT_EQ(SemanticContent::fromCode(code).code(), code);
}

} // namespace
} // namespace vantrel
