// Cluster segmentation: the whole Unicode GraphemeBreakTest, then the sequences the print
// path depends on.
#include "Vantrel/core/unicode/GraphemeBreak.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::UnicodeUtil {
namespace {

// One line of the test file: the scalars and, for each gap between them, whether it breaks.
struct BreakCase {
  // Holds the text after any replacement from changedLines, so failure traces show the answer
  // being tested.
  std::string line;
  std::u32string scalars;
  std::vector<bool> breaks; // breaks[i]: a boundary before scalars[i + 1]
};

// The file is the Unicode 16.0 test; these lines have another answer under the 17.0 tables.
// U+2701 left Extended_Pictographic, so a ZWJ no longer joins what follows it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> changedLines{{
    {"\xC3\xB7 2701 \xC3\x97 200D \xC3\x97 2701 \xC3\xB7",
     "\xC3\xB7 2701 \xC3\x97 200D \xC3\xB7 2701 \xC3\xB7"},
}};

// The file is the UCD test as JSON: an array of strings such as "÷ 0020 × 0308 ÷".
std::vector<BreakCase> loadBreakCases() {
  // The macro must expand to a string literal, because it is joined to the path by literal
  // concatenation.
  std::ifstream in(PELLMOOR_TEST_DATA_DIR "/unicode/GraphemeBreakTest.json");
  // ASSERT macros cannot be used in a function that returns a value. With the file missing, the
  // list comes back empty and the size check in the test stops the run.
  EXPECT_TRUE(in) << "missing tests/data/unicode/GraphemeBreakTest.json";
  std::vector<BreakCase> cases;
  std::string text;
  while (std::getline(in, text)) {
    const auto open = text.find('"');
    const auto close = text.rfind('"');
    // Drops lines without a pair of quotes, such as the array brackets; a single quote gives close
    // == open. The loader relies on one string per physical line.
    if (open == std::string::npos || close <= open) continue;
    BreakCase c;
    c.line = text.substr(open + 1, close - open - 1);
    if (!c.line.starts_with("\xC3\xB7")) // the key, not a case
      continue;
    // Replaced before parsing, so the breaks are built from the new answer too.
    for (const auto& [was, now] : changedLines) {
      if (c.line == was) c.line = now;
    }
    std::istringstream tokens(c.line);
    std::string token;
    // Remembers the latest mark until the scalar after it arrives, since a mark describes the gap
    // in front of that scalar.
    bool pendingBreak = false;
    bool first = true;
    while (tokens >> token) {
      if (token == "\xC3\xB7") { // ÷
        pendingBreak = true;
      } else if (token == "\xC3\x97") { // ×
        pendingBreak = false;
      } else {
        // Throws on a token that is not a number, so an unexpected format ends the test instead of
        // being skipped.
        c.scalars.push_back(static_cast<char32_t>(std::stoul(token, nullptr, 16)));
        // The leading mark has no gap to describe and the closing one has no scalar after it. "÷
        // 0020 × 0308 ÷" therefore yields two scalars and a single false, keeping breaks one
        // shorter than scalars.
        if (!first) c.breaks.push_back(pendingBreak);
        first = false;
      }
    }
    if (!c.scalars.empty()) cases.push_back(std::move(c));
  }
  return cases;
}

// Each line is checked three ways: gap by gap with isGraphemeBreak, by total with
// graphemeClusterCount, and by walking with nextGraphemeBoundary.
TEST(GraphemeBreak, PassesEveryLineOfTheUnicodeTest) {
  const auto cases = loadBreakCases();
  // Without this, a missing or misread file would pass with no cases run.
  ASSERT_GT(cases.size(), 1000u);
  for (const auto& [was, now] : changedLines) {
    EXPECT_TRUE(
        std::ranges::any_of(cases, [&line = now](const BreakCase& c) { return c.line == line; }))
        << "no line " << was << ": drop it from changedLines";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // One state serves all gaps of a line, asked from left to right, and a new one starts with
    // each line. Two neighbouring scalars are not enough to know whether a regional indicator is
    // the second or the third in its run.
    GraphemeBreakState state;
    // Starts at one because n breaks separate n + 1 clusters, and the loader keeps no case without
    // scalars.
    std::size_t expectedClusters = 1;
    for (std::size_t i = 0; i + 1 < c.scalars.size(); ++i) {
      EXPECT_EQ(isGraphemeBreak(state, c.scalars[i], c.scalars[i + 1]), c.breaks[i]) << "gap " << i;
      expectedClusters += c.breaks[i];
    }
    EXPECT_EQ(graphemeClusterCount(c.scalars), expectedClusters);

    // Walking by boundaries finds the same gaps.
    std::size_t at = 0;
    std::size_t clusters = 0;
    while (at < c.scalars.size()) {
      const std::size_t next = nextGraphemeBoundary(c.scalars, at);
      // An assertion rather than an expectation: a boundary that did not advance would loop
      // forever.
      ASSERT_GT(next, at);
      // Gap i - 1 lies before scalar i. Walking from 0 to 2 requires breaks[0] to be false, and
      // then breaks[1] to be true.
      for (std::size_t i = at + 1; i < next; ++i)
        EXPECT_FALSE(c.breaks[i - 1]) << "joined gap " << i - 1;
      // The end of the text is a boundary too, but breaks has no entry for it.
      if (next < c.scalars.size()) {
        EXPECT_TRUE(c.breaks[next - 1]) << "boundary " << next;
      }
      at = next;
      ++clusters;
    }
    EXPECT_EQ(clusters, expectedClusters);
  }
}

TEST(GraphemeBreak, SequencesThePrintPathJoins) {
  struct Case {
    std::u32string text;
    std::size_t clusters;
    const char* why;
  };
  // These are cluster counts, which can differ from printed cells. A letter with a skin tone is
  // one cluster here but two cells in the print path, and a lone mark counts as a cluster though
  // it prints nothing.
  const std::array cases{
      Case{U"e\u0301", 1, "combining acute"},
      Case{U"\u0301", 1, "lone mark"},
      Case{U"\u2764\uFE0F", 1, "heart with VS16"},
      Case{U"\u231A\uFE0E", 1, "watch with VS15"},
      Case{U"\U0001F1E9\U0001F1EA", 1, "flag"},
      Case{U"\U0001F1E9\U0001F1EA\U0001F1EB", 2, "third regional indicator starts a cluster"},
      Case{U"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2, "two flags"},
      Case{U"\U0001F44D\U0001F3FD", 1, "modifier base and skin tone"},
      Case{U"A\U0001F3FD", 1, "a skin tone is Extend and joins a letter"},
      Case{U"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, "ZWJ family"},
      Case{U"\u200DA", 2, "ZWJ then a letter"},
      Case{U"A\u200D\U0001F469", 2, "ZWJ after a letter does not make an emoji sequence"},
      Case{U"\u0915\u093E", 1, "KA and vowel sign AA"},
      Case{U"\u0915\u094D\u0937", 1, "KA virama SSA conjunct"},
      Case{U"\u0915\u094D\u200D\u0937", 1, "conjunct with ZWJ"},
      Case{U"\u0915\u0937", 2, "two consonants"},
      Case{U"\u1100\u1161\u11A8", 1, "Hangul L V T"},
      Case{U"\uAC00\u1100", 2, "LV then L"},
      Case{U"\r\n", 1, "CR LF"},
      Case{U"\n\r", 2, "LF CR"},
      Case{U"\u0600\u0661", 1, "Prepend joins what follows"},
      // Characters and conjunct linkers new in Unicode 17.
      Case{U"e\u1AE0", 1, "combining mark new in Unicode 17 extends"},
      Case{U"\U00011191\U00011B61", 1, "new Sharada spacing mark joins its consonant"},
      Case{U"\u1780\u17D2\u1780", 1, "Khmer coeng links consonants into one cluster"},
      Case{U"\u1000\u1039\u1000", 1, "Myanmar virama links consonants"},
      Case{U"\u1B13\u1B44\u1B13", 1, "Balinese adeg adeg links consonants"},
      Case{U"\u1780\u1780", 2, "Khmer consonants without a coeng"},
      Case{U"\U00011A3A\U00011A00", 2, "Zanabazar square cluster-initial ra no longer prepends"},
      Case{U"\U0001F6D8\u200D\U0001F6D8", 1, "new emoji in a ZWJ sequence"},
      Case{U"", 0, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(graphemeClusterCount(c.text), c.clusters);
    // Empty text has zero clusters, so it must not count as a single one.
    EXPECT_EQ(isSingleGraphemeCluster(c.text), c.clusters == 1);
  }
}

TEST(GraphemeBreak, PropertyValues) {
  using P = GraphemeBreakProperty;
  struct Case {
    char32_t scalar;
    P property;
  };
  // ZWJ and the regional indicator need values of their own here, although the property byte
  // stores ZWJ as a plain Extend and leaves regional indicators out.
  const std::array cases{
      Case{U'A', P::other},     Case{0x0D, P::cr},
      Case{0x0A, P::lf},        Case{0x00, P::control},
      Case{0x200B, P::control}, Case{0x0300, P::extend},
      Case{0x200D, P::zwj},     Case{0x1F1E6, P::regionalIndicator},
      Case{0x0600, P::prepend}, Case{0x0903, P::spacingMark},
      Case{0x1100, P::l},       Case{0x1161, P::v},
      Case{0x11A8, P::t},       Case{0xAC00, P::lv},
      Case{0xAC01, P::lvt},     Case{0x1F600, P::other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(graphemeBreakProperty(c.scalar), c.property) << std::hex << unsigned(c.scalar);
  // Virama and nukta are both Extend for cluster breaks; this second property is what tells a
  // linker from a mark that merely sits in a conjunct.
  EXPECT_EQ(indicConjunctBreak(0x0915), IndicConjunctBreak::consonant);
  EXPECT_EQ(indicConjunctBreak(0x094D), IndicConjunctBreak::linker);
  EXPECT_EQ(indicConjunctBreak(0x093C), IndicConjunctBreak::extend);
  EXPECT_EQ(indicConjunctBreak(0x0041), IndicConjunctBreak::none);
}

} // namespace
} // namespace vantrel::UnicodeUtil
