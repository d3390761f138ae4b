// The screen model's UTF-8 conversions: malformed input yields one U+FFFD per bad byte.
#include "Vantrel/screen/Unicode.hpp"

#include <array>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(UnicodeTests, ScalarsFromUtf8) {
  struct Case {
    const char* name;
    std::string_view text;
    ScalarList scalars;
    bool wellFormed;
  };
  // After a failure decoding resumes at the very next byte. In E4 61 B8 the lead byte finds no
  // continuation and gives U+FFFD, the 0x61 is then read as a letter, and B8 alone gives another
  // U+FFFD. Some literals are split because a hex escape would otherwise swallow the letter a as a
  // further digit.
  const std::array cases{
      Case{"ascii and every length",
           "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
           {0x61, 0xE9, 0x4E2D, 0x1F600},
           true},
      Case{"empty", "", {}, true},
      Case{"overlong two bytes", "\xC0\x80", {0xFFFD, 0xFFFD}, false},
      Case{"overlong three bytes", "\xE0\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}, false},
      Case{"encoded surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, false},
      Case{"past U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, false},
      Case{"lead byte F5",
           "\xF5"
           "a",
           {0xFFFD, 0x61},
           false},
      Case{"lone continuation",
           "\xBF"
           "a",
           {0xFFFD, 0x61},
           false},
      Case{"cut off at the end", "a\xE4\xB8", {0x61, 0xFFFD, 0xFFFD}, false},
      Case{"bad continuation",
           "\xE4"
           "a\xB8",
           {0xFFFD, 0x61, 0xFFFD},
           false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag starts as the opposite of what is expected, so a call that never writes it fails.
    bool wellFormed = !c.wellFormed;
    EXPECT_EQ(scalarsFromUtf8(c.text, &wellFormed), c.scalars);
    EXPECT_EQ(wellFormed, c.wellFormed);
    // The flag pointer may be left out, and the scalars stay the same.
    EXPECT_EQ(scalarsFromUtf8(c.text), c.scalars);
  }
}

TEST(UnicodeTests, Utf8FromScalars) {
  EXPECT_EQ(utf8FromScalars({0x61, 0xE9, 0x4E2D, 0x1F600}),
            "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8FromScalars({}), "");
  std::string out = "x";
  // 0x7FF is the largest two-byte scalar and 0x10FFFF the largest four-byte one; both are added
  // behind the text already there.
  appendUtf8(out, 0x7FF);
  appendUtf8(out, 0x10FFFF);
  EXPECT_EQ(out, "x\xDF\xBF\xF4\x8F\xBF\xBF");
}

} // namespace
} // namespace vantrel
