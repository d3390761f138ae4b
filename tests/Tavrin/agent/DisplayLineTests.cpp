// Outside text made fit for one line of the interface.
#include "Tavrin/agent/DisplayLine.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// Compares displayLine's result with exact bytes, row by row: embeddings, overrides, isolates and
// other controls vanish, line breaks and tabs become one blank each, and the remaining text passes
// through unchanged.
TEST(DisplayLineTest, DropsReorderingControlsAndShowsLineBreaksAsSpaces) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // In the row of other controls only the escape byte goes, so "[31m" stays as plain text. Its "c"
  // is appended separately because \x7Fc would be read as a single hex escape.
  const Case cases[] = {
      {"right-to-left override", "\u202Eexe.txt evil", "exe.txt evil"},
      {"every embedding and override", "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef", "abcdef"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "abc"},
      {"marks stay", "a\u200Eb\u200Fc", "a\u200Eb\u200Fc"},
      {"line feed", "first\nsecond", "first second"},
      {"carriage return and line feed are one break", "first\r\nsecond", "first second"},
      {"lone carriage return, tab, vertical tab, form feed", "a\rb\tc\vd\fe", "a b c d e"},
      {"next line, line and paragraph separators", "a\u0085b\u2028c\u2029d", "a b c d"},
      {"other controls", std::string("a\x01\x1B[31mb\x7F", 9) + "c", "a[31mbc"},
      {"neighbours of the controls stay", "\u2027\u202F\u2065\u206A\u00A0",
       "\u2027\u202F\u2065\u206A\u00A0"},
      {"invalid UTF-8 passes for the view to repair", "a\xE2\x80", "a\xE2\x80"},
      {"plain text", "api \xF0\x9F\x9A\x80", "api \xF0\x9F\x9A\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayLine(c.text), c.shown);
  }
}

} // namespace
} // namespace tavrin
