// The text rules: characters are grapheme clusters, repair of invalid UTF-8, trimming, folding.
#include "MessageTestSupport.hpp"
#include "Ossel/protocol/TextUtil.hpp"

#include <gtest/gtest.h>

namespace ossel::text {
namespace {

using ossel::testing::repeat;

const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91"
                            "\xA7";                                // 👨‍👩‍👧
const std::string kFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";      // 🇩🇪
const std::string kThumbTone = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"; // 👍🏽
const std::string kECombining = "e\xCC\x81";                       // e + U+0301

TEST(TextUtilTest, CountsUserPerceivedCharacters) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\r\nb", 3},
      {kFamily, 1},
      {kFlag + kFlag, 2},
      {kThumbTone + "x", 2},
      {kECombining + kECombining, 2},
      {"\xE4\xB8\xAD\xE6\x96\x87", 2},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(graphemeCount(text), n) << text;
}

TEST(TextUtilTest, CutsWholeCharacters) {
  // 41 emoji of several code points each: the cut keeps 40 whole emoji, not 40 bytes.
  auto header = repeat(kFamily, 41);
  auto cut = cutGraphemes(header, 40);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.count, 40u);
  EXPECT_EQ(cut.kept, repeat(kFamily, 40));

  EXPECT_EQ(truncated(repeat(kECombining, 3), 2), repeat(kECombining, 2));
  EXPECT_EQ(truncated("abc", 3), "abc");
  EXPECT_FALSE(cutGraphemes("abc", 3).truncated);
  EXPECT_EQ(truncated("ab\r\ncd", 3), "ab\r\n");
  EXPECT_EQ(truncated(repeat(kFlag, 3000), 3000).size(), kFlag.size() * 3000);
}

TEST(TextUtilTest, RepairsInvalidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"}, // truncated sequence at the end
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                    // one maximal subpart, one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong "/"
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(repairUtf8(in), out);
    EXPECT_TRUE(isValidUtf8(repairUtf8(in)));
    EXPECT_EQ(repairUtf8IfPresent(in), std::optional<std::string>(out));
  }
  EXPECT_FALSE(isValidUtf8("\xFF"));
  EXPECT_EQ(repairUtf8IfPresent(std::nullopt), std::nullopt);
}

TEST(TextUtilTest, TrimsByCharacterSet) {
  // White space alone leaves line breaks; with newlines it takes the line and paragraph separators.
  EXPECT_EQ(trimWhitespace(" \t\xC2\xA0opus\xE2\x80\x83 "), "opus");
  EXPECT_EQ(trimWhitespace("opus\n"), "opus\n");
  EXPECT_EQ(trimWhitespaceAndNewlines("\r\n\t x \xE2\x80\xA8\xE2\x80\xA9\xC2\x85"), "x");
  EXPECT_EQ(trimWhitespaceAndNewlines(" \n "), "");
  EXPECT_EQ(splitOnWhitespaceAndNewlines("  a \t\tb\nc  "),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitOnWhitespaceAndNewlines(" \n").empty());
}

TEST(TextUtilTest, FoldsCaseAndDiacriticsWithoutALocale) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xC3\x89"
       "cole",
       "ecole"}, // École
      {"STRASSE", "strasse"},
      {"Stra\xC3\x9F"
       "e",
       "strasse"},                     // ß folds to ss
      {"\xC4\xB0stanbul", "istanbul"}, // İ: no Turkish rules
      {"\xC4\x90"
       "akovica",
       "dakovica"}, // Đ → đ → d
      {"\xC3\x85ngstr\xC3\xB6m", "angstrom"},
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"}, // Hangul jamo compose back
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(foldForSearch(in), out) << in;
}

} // namespace
} // namespace ossel::text
