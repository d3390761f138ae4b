// Strict UTF-8 decoding: sequence lengths, malformed forms and round trips.
#include "Vantrel/core/unicode/Utf8.hpp"

#include <array>
#include <gtest/gtest.h>

namespace vantrel::UnicodeUtil {
namespace {

// Checks the UTF-8 helpers from single lead bytes up to whole strings. The table of malformed text
// goes through both isValidUtf8 and decodeUtf8, so the two must agree on each row. The round trip
// then encodes with appendUtf8 and decodes the result as one string. The tests share no state.
TEST(Utf8, SequenceLengthByLeadByte) {
  struct Case {
    std::uint8_t lead;
    int length;
  };
  // Length 0 marks a byte that cannot start a sequence: 0x80 to 0xBF are continuations, 0xC0 and
  // 0xC1 could start only overlong forms, and 0xF5 upward would pass U+10FFFF.
  constexpr std::array cases{
      Case{0x00, 1}, Case{0x7F, 1}, Case{0x80, 0}, Case{0xBF, 0}, Case{0xC0, 0},
      Case{0xC1, 0}, Case{0xC2, 2}, Case{0xDF, 2}, Case{0xE0, 3}, Case{0xEF, 3},
      Case{0xF0, 4}, Case{0xF4, 4}, Case{0xF5, 0}, Case{0xFF, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8SequenceLength(c.lead), c.length) << std::hex << int(c.lead);
}

TEST(Utf8, DecodeRejectsMalformedText) {
  struct Case {
    std::string bytes;
    bool valid;
    const char* why;
  };
  const std::array cases{
      Case{"", true, "empty"},
      Case{"plain", true, "ASCII"},
      Case{"\xC3\xA9", true, "two bytes"},
      Case{"\xE2\x82\xAC", true, "euro, three bytes"},
      Case{"\xF0\x9F\x98\x80", true, "four bytes"},
      Case{"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
      Case{"\xEF\xBF\xBF", true, "noncharacter U+FFFF is a scalar"},
      Case{"\xC0\xAF", false, "overlong two bytes"},
      Case{"\xE0\x80\xAF", false, "overlong three bytes"},
      Case{"\xF0\x8F\xBF\xBF", false, "overlong four bytes"},
      Case{"\xED\xA0\x80", false, "surrogate"},
      Case{"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      Case{"\xE2\x82", false, "cut off"},
      Case{"\xE2\x41\x42", false, "bad continuation"},
      Case{"\x80", false, "lone continuation"},
      Case{"\xFF", false, "never a lead byte"},
      Case{"a\xC3\xA9z\xC3", false, "cut off at the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    EXPECT_EQ(decodeUtf8(c.bytes).has_value(), c.valid);
  }
}

TEST(Utf8, RoundTripAcrossTheScalarRange) {
  // The values sit on both sides of each change in encoded length (0x7F and 0x80, 0x7FF and 0x800,
  // 0xFFFF and 0x10000) and at both edges of the surrogate gap.
  const std::array<char32_t, 12> scalars{0x00,   0x41,   0x7F,   0x80,    0x7FF,   0x800,
                                         0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  std::string text;
  for (char32_t s : scalars) appendUtf8(text, s);
  const auto decoded = decodeUtf8(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::u32string(scalars.begin(), scalars.end()));

  std::string replaced;
  // Neither value is a scalar, so each is written as U+FFFD, the bytes EF BF BD, instead of being
  // dropped.
  appendUtf8(replaced, 0xD800);
  appendUtf8(replaced, 0x110000);
  EXPECT_EQ(replaced, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, Ascii) {
  EXPECT_TRUE(isAscii(""));
  EXPECT_TRUE(isAscii("abc\x7F"));
  EXPECT_FALSE(isAscii("ab\x80"));
}

} // namespace
} // namespace vantrel::UnicodeUtil
