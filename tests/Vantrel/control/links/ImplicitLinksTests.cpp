// Implicit link matching: a table of URLs and paths, the lookup under a character, the seam
// test, the link character set, and differential runs against ICU executing the original
// pattern over the table and over thousands of generated strings.
#include "IcuLinkPattern.hpp"
#include "Vantrel/control/links/ImplicitLinkLine.hpp"
#include "Vantrel/control/links/ImplicitLinks.hpp"
#include "Vantrel/control/links/WordCharacter.hpp"
#include "Vantrel/core/unicode/GraphemeBreak.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace vantrel::links {
namespace {

using testing::icuFindImplicitLinks;

// Makes a text printable for failure messages: control characters are spelled out as escapes, so a
// tab or newline in a failing case stays visible, and the rest is written as UTF-8.
std::string utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x20 || c == 0x7F)
      out += "\\x" + std::to_string(static_cast<unsigned>(c));
    else
      UnicodeUtil::appendUtf8(out, c);
  }
  return out;
}

// Copies the matched pieces out so they can be compared with a table row. Spans are half-open, and
// a start beyond the text would make substr throw.
std::vector<std::u32string> texts(std::u32string_view text, const std::vector<LinkSpan>& spans) {
  std::vector<std::u32string> out;
  for (const LinkSpan& s : spans) out.emplace_back(text.substr(s.start, s.size()));
  return out;
}

// Gives for example "[ <./a> @0 <./b> @4 ]", and "[ ]" without matches. The start offset tells
// apart equal link texts found at different places.
std::string describe(std::u32string_view text, const std::vector<LinkSpan>& spans) {
  std::string out = "[";
  for (const LinkSpan& s : spans)
    out += " <" + utf8(text.substr(s.start, s.size())) + "> @" + std::to_string(s.start);
  return out + " ]";
}

// The expected links stand in the order a left-to-right search finds them; an empty list means
// that nothing in the text may match. The views refer to string literals, so they stay valid for
// the whole run.
struct MatchCase {
  std::u32string_view text;
  std::vector<std::u32string_view> links;
};

const std::vector<MatchCase>& matchCases() {
  static const std::vector<MatchCase> cases{
      // URLs: schemes, trailing punctuation, brackets, IPv6 hosts.
      {U"see https://example.com/path?q=1.", {U"https://example.com/path?q=1"}},
      {U"https://example.com, then", {U"https://example.com"}},
      {U"http://a.b/c.,.,", {U"http://a.b/c"}},
      {U"(https://en.wikipedia.org/wiki/Foo_(bar))", {U"https://en.wikipedia.org/wiki/Foo_(bar)"}},
      {U"https://example.com/a_(b)_c[d]e", {U"https://example.com/a_(b)_c[d]e"}},
      {U"https://x.org/a(b c)", {U"https://x.org/a"}},
      {U"http://[2001:db8::1]/index.html", {U"http://[2001:db8::1]/index.html"}},
      {U"http://[::1]:8080/x", {U"http://[::1]:8080/x"}},
      {U"http://[::1]:80(abc)", {U"http://[::1]:80"}},
      {U"http://[::1](abc)", {U"http://[::1]"}},
      {U"http://[zz]/", {}},
      {U"ssh://git@host:repo.git", {U"ssh://git@host:repo.git"}},
      {U"mailto:me@example.com.", {U"mailto:me@example.com"}},
      {U"tel:+1-555-0100", {U"tel:+1-555-0100"}},
      {U"news:comp.lang.c++", {U"news:comp.lang.c++"}},
      {U"git://host/repo.git.", {U"git://host/repo.git"}},
      {U"file:,", {}},
      {U"xhttps://a.b", {U"https://a.b"}},
      {U"HTTP://A.B", {}},
      {U"visit http://a.com and ./b.txt", {U"http://a.com", U"./b.txt"}},
      // Paths with start markers.
      {U"./build/app.log", {U"./build/app.log"}},
      {U"../src/main.cpp:42", {U"../src/main.cpp:42"}},
      {U"../src/main.cpp: error", {U"../src/main.cpp"}},
      {U"~/notes.txt", {U"~/notes.txt"}},
      {U"a~/x.txt", {}},
      {U"$HOME/.config/app.toml", {U"$HOME/.config/app.toml"}},
      {U"a/b/$HOME/c", {U"a/b/$HOME/c"}},
      {U"x$HOME/c", {}},
      {U".hidden/file", {U".hidden/file"}},
      {U"/usr/local/bin", {U"/usr/local/bin"}},
      {U"//comment", {}},
      {U"a//b", {}},
      {U"./x::", {U"./x"}},
      {U"/::", {}},
      // Relative paths need a "." and a "/".
      {U"src/main.cpp", {U"src/main.cpp"}},
      {U"foo/bar", {}},
      {U"word", {}},
      {U"a../b.txt", {U"a../b.txt"}},
      {U"./caf\u00e9/na\u00efve.txt", {U"./caf\u00e9/na\u00efve.txt"}},
      {U"./\u65e5\u672c/\u6587\u4ef6.txt", {U"./\u65e5\u672c/\u6587\u4ef6.txt"}},
      // Paths with spaces: plain parts continue over single spaces, dotted ones need an
      // ending "/" or ".".
      {U"/path with spaces/file.txt", {U"/path with spaces/file.txt"}},
      {U"./My Documents/report.pdf", {U"./My Documents/report.pdf"}},
      {U"./a.txt dir/ x", {U"./a.txt dir/"}},
      {U"./a.txt b.txt c", {U"./a.txt b."}},
      {U"./a b://c", {U"./a"}},
      {U"./a ./b", {U"./a", U"./b"}},
      {U"./a ~/b", {U"./a", U"~/b"}},
      {U"./a: b", {U"./a"}},
      {U"./a  b", {U"./a"}},
      // Trailing spaces belong to the match only when nothing else follows.
      {U"./a.txt   ", {U"./a.txt   "}},
      {U"./a.txt   x", {U"./a.txt"}},
      {U"./a.txt  \n", {U"./a.txt  "}},
      {U"./a.txt  \r\n", {U"./a.txt  "}},
      {U"./a.txt  \n\n", {U"./a.txt"}},
  };
  return cases;
}

TEST(ImplicitLinksTest, MatchesTheTableOfCases) {
  for (const MatchCase& c : matchCases()) {
    SCOPED_TRACE(utf8(c.text));
    const auto found = findImplicitLinks(c.text);
    // The table holds views while texts() returns strings, so the row is converted to the same
    // type before the comparison.
    std::vector<std::u32string> expected(c.links.begin(), c.links.end());
    EXPECT_EQ(texts(c.text, found), expected) << describe(c.text, found);
    // The check above compares link texts; this one compares offsets as well, so the right text
    // found at the wrong place still fails. It also exposes a table row that disagrees with the
    // pattern.
    const auto icu = icuFindImplicitLinks(c.text);
    EXPECT_EQ(found, icu) << "ICU: " << describe(c.text, icu);
  }
}

// Offsets are scalar indexes and a link's end is exclusive: the URL in the first rows covers 5 to
// 19, so 19 hits and 20 misses. In "$$HOME/x.txt" the match starts at the second "$", and the "$"
// before it hides the link. An offset equal to the text length is allowed and finds nothing.
TEST(ImplicitLinksTest, FindsTheLinkUnderACharacter) {
  struct Case {
    std::u32string_view text;
    std::size_t offset;
    std::optional<std::u32string_view> link;
  };
  const std::array cases{
      Case{U"open https://a.org/x now", 5, U"https://a.org/x"},
      Case{U"open https://a.org/x now", 19, U"https://a.org/x"},
      Case{U"open https://a.org/x now", 20, std::nullopt},
      Case{U"open https://a.org/x now", 2, std::nullopt},
      Case{U"echo $$HOME/x.txt", 8, std::nullopt},
      Case{U"echo $HOME/x.txt", 8, U"$HOME/x.txt"},
      Case{U"x ./a.txt \"y\" src/b.txt", 19, U"src/b.txt"},
      Case{U"x ./a.txt \"y\" src/b.txt", 10, std::nullopt},
      Case{U"abc", 3, std::nullopt},
      Case{U"", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text) + " @" + std::to_string(c.offset));
    const auto span = implicitLinkAt(c.text, c.offset);
    // Stops the test on a mismatch, so that *c.link below is not read from an empty optional.
    ASSERT_EQ(span.has_value(), c.link.has_value());
    if (span) {
      EXPECT_EQ(c.text.substr(span->start, span->size()), *c.link);
    }
  }
}

// Character starts of a text segmented into grapheme clusters.
std::vector<std::uint32_t> clusterStarts(std::u32string_view text) {
  // One entry per cluster, holding the index of its first scalar, with no closing entry for the
  // end of the text. The last cluster therefore runs to text.size(), which users of the list must
  // handle themselves.
  std::vector<std::uint32_t> starts;
  for (std::size_t i = 0; i < text.size(); i = UnicodeUtil::nextGraphemeBoundary(text, i))
    starts.push_back(static_cast<std::uint32_t>(i));
  return starts;
}

TEST(ImplicitLinksTest, CountsClustersAsOneCharacter) {
  // "e" + combining acute is one character; the link and the lookup are in characters.
  const std::u32string text = U"see ./e\u0301.txt";
  // Twelve scalars make eleven characters: the accent at index 7 gets no start, so the starts run
  // 0 to 6 and then 8 to 11. The match covers scalars 4 to 12 (exclusive), which is 4 to 11 in
  // characters.
  const auto starts = clusterStarts(text);
  ASSERT_EQ(starts.size(), 11u);
  EXPECT_EQ(implicitLinkAt(text, starts, 6), (LinkSpan{4, 11}));
  EXPECT_EQ(implicitLinkAt(text, starts, 3), std::nullopt);
  EXPECT_EQ(implicitLinkAt(text, starts, 11), std::nullopt);
  // A match that ends inside a character is no link: an emoji modifier joins the "a" before
  // it but is no word character, so the match "./a" ends inside that character.
  const std::u32string split = U"./a\U0001F3FB";
  // The match ends at scalar 3, but the clusters start at 0, 1 and 2. The lookup by scalars
  // accepts it and the lookup by characters refuses it.
  EXPECT_EQ(findImplicitLinks(split), (std::vector<LinkSpan>{{0, 3}}));
  EXPECT_EQ(implicitLinkAt(split, 2), (LinkSpan{0, 3}));
  EXPECT_EQ(implicitLinkAt(split, clusterStarts(split), 2), std::nullopt);
  // Only a "$" that is a character of its own hides the match after it.
  const std::u32string dollar = U"\u0600$./x";
  // U+0600 is a prepending character and forms one cluster with the "$" after it, so the starts
  // are 0, 2, 3 and 4. By scalars the match at 2 follows a "$" and is hidden; by characters it
  // follows a cluster that is more than a "$", and is found as 1 to 4.
  EXPECT_EQ(implicitLinkAt(dollar, 2), std::nullopt);
  EXPECT_EQ(implicitLinkAt(dollar, clusterStarts(dollar), 1), (LinkSpan{1, 4}));
}

// A logical line from rows of text: each row is (row, first column, text); a "\t" in a row's
// text stands for the right half of the wide character before it.
ImplicitLinkLine lineOf(std::initializer_list<std::tuple<int, int, std::u32string_view>> rows,
                        int row, int column) {
  // row and column are the position pointed at, which need not lie on a cell of the line. Cells
  // are appended in reading order, so the rows must be passed from top to bottom.
  ImplicitLinkLine line;
  line.row = row;
  line.column = column;
  for (const auto& [r, firstColumn, text] : rows) {
    int col = firstColumn;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool wide = i + 1 < text.size() && text[i + 1] == U'\t';
      line.append(text.substr(i, 1), {r, col, wide ? 2 : 1});
      col += wide ? 2 : 1;
      i += wide ? 1 : 0;
    }
  }
  return line;
}

TEST(ImplicitLinksTest, MapsTheLinkUnderACellToItsRows) {
  struct Case {
    const char* name;
    ImplicitLinkLine line;
    std::optional<ImplicitLinkHit> hit;
  };
  const std::array cases{
      Case{"URL soft-wrapped over two rows, pointed at on the second",
           lineOf({{5, 0, U"see https:"}, {6, 0, U"//a.b/c x"}}, 6, 2),
           ImplicitLinkHit{"https://a.b/c", {6, 0, 7}, {{5, 4, 10}, {6, 0, 7}}}},
      Case{"the same URL pointed at on the first row",
           lineOf({{5, 0, U"see https:"}, {6, 0, U"//a.b/c x"}}, 5, 9),
           ImplicitLinkHit{"https://a.b/c", {5, 4, 10}, {{5, 4, 10}, {6, 0, 7}}}},
      Case{"before the URL", lineOf({{5, 0, U"see https:"}, {6, 0, U"//a.b/c x"}}, 5, 1),
           std::nullopt},
      Case{"after the URL", lineOf({{5, 0, U"see https:"}, {6, 0, U"//a.b/c x"}}, 6, 8),
           std::nullopt},
      Case{"a position on no cell of the line", lineOf({{5, 0, U"./a.txt"}}, 5, 30), std::nullopt},
      Case{"continuation row whose leading spaces were skipped",
           lineOf({{1, 0, U"x ./src/ma"}, {2, 2, U"in.cpp"}}, 2, 3),
           ImplicitLinkHit{"./src/main.cpp", {2, 2, 8}, {{1, 2, 10}, {2, 2, 8}}}},
      Case{"right half of a wide character", lineOf({{0, 0, U"./\u65e5\t\u672c\t.txt"}}, 0, 3),
           ImplicitLinkHit{"./\u65e5\u672c.txt", {0, 0, 10}, {{0, 0, 10}}}},
      Case{"a relative path with an extension", lineOf({{0, 0, U"vi ./notes/todo.md"}}, 0, 12),
           ImplicitLinkHit{"./notes/todo.md", {0, 3, 18}, {{0, 3, 18}}}},
      Case{"a bare word", lineOf({{0, 0, U"make install"}}, 0, 2), std::nullopt},
      Case{"a URL followed by a full stop", lineOf({{0, 0, U"at http://a.io."}}, 0, 14),
           std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole optional, so a missing hit, an unexpected one and a wrong range all fail
    // here.
    EXPECT_EQ(findImplicitLink(c.line), c.hit);
  }
}

TEST(ImplicitLinksTest, MapsClusterCellsAsOneCharacter) {
  ImplicitLinkLine line;
  line.row = 3;
  line.column = 4;
  // One cell holds "e" and a combining mark; the last cell is empty and counts as a space.
  const std::array<std::u32string_view, 9> characters{U".", U"/", U"e\u0301", U".", U"t",
                                                      U"x", U"t", U" ",       U""};
  // Nine cells in columns 0 to 8 yield ten scalars, because the third cell adds two. The end
  // column 9 expected below shows that the hit is measured in cells.
  for (std::size_t i = 0; i < characters.size(); ++i)
    line.append(characters[i], {3, static_cast<int>(i), 1});
  ASSERT_EQ(line.text, U"./e\u0301.txt  ");
  // Nothing but spaces follows ".txt", so the pattern takes both into the match, including the one
  // that stands for the empty cell.
  const auto hit = findImplicitLink(line);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->text, "./e\u0301.txt  ");
  EXPECT_EQ(hit->range, (LinkRowRange{3, 0, 9}));
}

// A link crosses when it starts in the upper row and ends in the lower one. A URL that stops
// exactly at the seam does not count, nor does a match right after a "$": "$$HO" with "ME/x.txt"
// is refused while "$HO" is accepted. With one row empty there is nothing to cross.
TEST(ImplicitLinksTest, FindsLinksAcrossARowSeam) {
  struct Case {
    std::u32string_view upper;
    std::u32string_view lower;
    bool crosses;
  };
  const std::array cases{
      Case{U"see https://exam", U"ple.com/x", true},
      Case{U"see https://example.com/", U" next", false},
      Case{U"hello", U"world", false},
      Case{U"./src/ma", U"in.cpp", true},
      Case{U"$$HO", U"ME/x.txt", false},
      Case{U"$HO", U"ME/x.txt", true},
      Case{U"a ./x", U"", false},
      Case{U"", U"./x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.upper) + " | " + utf8(c.lower));
    EXPECT_EQ(seamContainsImplicitLink(c.upper, c.lower), c.crosses);
  }
  // The upper row must reach column 64 of 80, or column 7 of 9.
  EXPECT_EQ(80 - implicitLinkNearEdgeMargin(80), 64);
  // The margins are 16, 2 and 2 columns for widths 80, 9 and 10. A fifth of 9 rounded down would
  // be 1, so this width catches a change in rounding that 80 and 10 would not show.
  EXPECT_EQ(9 - implicitLinkNearEdgeMargin(9), 7);
  EXPECT_EQ(10 - implicitLinkNearEdgeMargin(10), 8);
}

TEST(ImplicitLinksTest, LinkCharacterSetHoldsTheEightyFourCharacters) {
  int count = 0;
  // Sweeping far beyond ASCII makes an accented letter or foreign digit that slips into the set
  // change the count. The URL further down contains 22 different punctuation marks; with the 62
  // ASCII letters and digits that makes 84.
  for (char32_t c = 0; c < 0x3000; ++c) count += isImplicitLinkSetCharacter(c) ? 1 : 0;
  EXPECT_EQ(count, 84);
  EXPECT_FALSE(containsCharacterOutsideLinkSet(U""));
  EXPECT_FALSE(
      containsCharacterOutsideLinkSet(U"https://a.b/c?d=[e]&f=(g)%20~h;i,j!k*l+m$n@o#p_q-r"));
  EXPECT_TRUE(containsCharacterOutsideLinkSet(U"a b"));
  EXPECT_TRUE(containsCharacterOutsideLinkSet(U"caf\u00e9"));
  EXPECT_TRUE(containsCharacterOutsideLinkSet(U"a\"b"));
}

// The first list mixes ASCII controls with wider spaces such as the no-break space. The second
// holds zero-width characters, which look like spacing but lack the White_Space property.
TEST(ImplicitLinksTest, WhitespaceIsTheUnicodeProperty) {
  for (const char32_t c : {U'\t', U'\n', U'\r', U' ', char32_t{0x85}, char32_t{0xA0},
                           char32_t{0x2007}, char32_t{0x2028}, char32_t{0x3000}})
    EXPECT_TRUE(isUnicodeWhitespace(c)) << static_cast<unsigned>(c);
  for (const char32_t c :
       {U'a', U'_', char32_t{0x200B}, char32_t{0x200D}, char32_t{0xFEFF}, char32_t{0}})
    EXPECT_FALSE(isUnicodeWhitespace(c)) << static_cast<unsigned>(c);
}

// Our word table is newer than ICU's Unicode; every scalar ICU knows must agree.
TEST(ImplicitLinksTest, WordCharactersAgreeWithIcu) {
  const auto icuWord = testing::icuWordCharacters();
  // Indexed by scalar value, so the loop below needs no search in the list of word characters.
  std::vector<bool> isIcuWord(0x110000, false);
  for (const char32_t c : icuWord) isIcuWord[c] = true;
  int checked = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    // Surrogates must be skipped explicitly, since ICU reports them as assigned. Scalars
    // unassigned in ICU are left out because a newer table may rightly call them word characters.
    if ((c >= 0xD800 && c <= 0xDFFF) || !testing::icuIsAssigned(c)) continue;
    ++checked;
    EXPECT_EQ(isWordCharacter(c), isIcuWord[c]) << std::hex << static_cast<unsigned>(c);
  }
  // Guards against a pass that checked next to nothing, as would happen if icuIsAssigned returned
  // false throughout.
  EXPECT_GT(checked, 280000);
}

// Reference for the lookup under a character, from ICU's matches.
std::optional<LinkSpan> referenceLinkAt(std::u32string_view text,
                                        const std::vector<LinkSpan>& matches, std::size_t offset) {
  // Relies on the matches being in ascending order without overlap, as successive searches deliver
  // them, so the first one starting beyond the offset ends the search.
  for (const LinkSpan& m : matches) {
    if (m.start > offset) break;
    if (m.end <= offset) continue;
    // Same rule as in the lookup: a match directly after "$" is hidden. The test for start 0 comes
    // first and keeps the index from wrapping.
    if (m.start > 0 && text[m.start - 1] == U'$') continue;
    return m;
  }
  return std::nullopt;
}

bool referenceSeam(std::u32string_view joined, std::size_t seam,
                   const std::vector<LinkSpan>& matches) {
  // Both comparisons are strict, so a match that merely touches the seam from either side lies in
  // one row and does not count.
  for (const LinkSpan& m : matches) {
    if (m.start < seam && seam < m.end && (m.start == 0 || joined[m.start - 1] != U'$'))
      return true;
  }
  return false;
}

// Pieces rich in what the pattern treats specially.
const std::vector<std::u32string_view>& pieces() {
  static const std::vector<std::u32string_view> list{
      U"a",
      U"Z",
      U"f",
      U"0",
      U"9",
      U"_",
      U"-",
      U".",
      U"~",
      U":",
      U"/",
      U"?",
      U"#",
      U"@",
      U"!",
      U"$",
      U"&",
      U"*",
      U"+",
      U",",
      U";",
      U"=",
      U"%",
      U"(",
      U")",
      U"[",
      U"]",
      U" ",
      U" ",
      U" ",
      U"\t",
      U"\"",
      U"'",
      U"<",
      U"|",
      U"\n",
      U"\r",
      U"\u00e9",
      U"\u4e2d",
      U"\u0301",
      U"\U0001D400",
      U"\U0001F600",
      U"\u00a0",
      U"\u200d",
      U"\u2028",
      U"\u0661",
      U"http://",
      U"https://",
      U"ssh:",
      U"ssh://",
      U"file:",
      U"ftp://",
      U"news:",
      U"mailto:",
      U"tel:",
      U"magnet:",
      U"ipfs://",
      U"gemini://",
      U"./",
      U"../",
      U"~/",
      U"$HOME/",
      U"$",
      U"::1",
      U"[::1]",
      U":8080",
      U".txt",
      U"foo",
      U"a.b",
      U"//",
      U"  ",
      U"(x)",
      U"[y]",
      U"dir/",
      U"x:",
      U"\r\n",
      U" ~/",
      U" ./",
      U" ../",
      U" a://",
      U"http://[::1]:80",
      U"http://a.b(c)",
      U"$HOME/x.txt",
      U"a/b/",
      U".d/",
      U"\u0085",
      U"\f",
  };
  return list;
}

// A text built from a handful of pieces, so that each text repeats and combines a few of them.
std::u32string randomText(std::mt19937& random, std::size_t maxPieces) {
  const auto& list = pieces();
  // The standard fixes the output of mt19937 but not the algorithm of the distributions, so a seed
  // reproduces the same texts just with the same standard library.
  std::uniform_int_distribution<std::size_t> pick(0, list.size() - 1);
  std::vector<std::u32string_view> chosen;
  for (std::size_t k = std::uniform_int_distribution<std::size_t>(2, 8)(random); k > 0; --k)
    chosen.push_back(list[pick(random)]);
  // At least two pieces were chosen above, so size() - 1 cannot wrap around.
  std::uniform_int_distribution<std::size_t> pickChosen(0, chosen.size() - 1);
  std::u32string text;
  for (std::size_t n = std::uniform_int_distribution<std::size_t>(1, maxPieces)(random); n > 0; --n)
    text += chosen[pickChosen(random)];
  return text;
}

// Compares the full match list first and then the lookup at each offset. A failed ASSERT returns
// from this helper alone, so a caller that wants to stop has to ask HasFatalFailure.
void expectSameAsIcu(std::u32string_view text) {
  const auto icu = icuFindImplicitLinks(text);
  const auto ours = findImplicitLinks(text);
  ASSERT_EQ(ours, icu) << utf8(text) << "\n ours " << describe(text, ours) << "\n ICU  "
                       << describe(text, icu);
  // Includes the offset one past the end, where both sides must find nothing.
  for (std::size_t offset = 0; offset <= text.size(); ++offset) {
    ASSERT_EQ(implicitLinkAt(text, offset), referenceLinkAt(text, icu, offset))
        << utf8(text) << " @" << offset;
  }
}

// Many short texts cover combinations of a few pieces; the fewer long ones, up to 200 pieces,
// cover many matches following one another. Both loops draw from one generator, so adding or
// removing a draw changes all later texts.
TEST(ImplicitLinksTest, AgreesWithIcuOnGeneratedText) {
  std::mt19937 random(20261212);
  for (int i = 0; i < 12000; ++i) {
    const std::u32string text = randomText(random, 16);
    expectSameAsIcu(text);
    // Ends the run at the first disagreement, instead of reporting thousands that may share one
    // cause.
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (int i = 0; i < 300; ++i) {
    expectSameAsIcu(randomText(random, 200));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Long lines of the shapes that make a backtracking engine work hardest.
TEST(ImplicitLinksTest, AgreesWithIcuOnLongLines) {
  // Appends whole units until at least 1500 characters are reached, so a line may be slightly
  // longer. The unit must not be empty, or the loop would not end.
  const auto repeat = [](std::u32string_view head, std::u32string_view unit) {
    std::u32string text(head);
    while (text.size() < 1500) text += unit;
    return text;
  };
  // In a run of ".a" each dot could begin a hidden directory, so the rest of the line is scanned
  // for a "/" that never comes. In "./a", spaces and "x", the trailing spaces are tried as part of
  // the match and given up at the "x".
  const std::array lines{
      repeat(U"", U"a"),
      repeat(U"", U".a"),
      repeat(U"", U"a/"),
      repeat(U"https://", U"a"),
      repeat(U"", U"http://,."),
      repeat(U"./a", U" b"),
      repeat(U"./a.b", U" c/"),
      repeat(U"./a", U" ") + U"x",
      repeat(U"http://x", U"a(b[c"),
      repeat(U"http://", U"[::1]:8"),
      repeat(U"", U"a/b/$HOME/c.d "),
      repeat(U"", U"see https://a.b/c, ./d.e and f/g.h:1: "),
  };
  for (const std::u32string& text : lines) {
    // The first 40 characters identify the shape without printing the whole line in the trace.
    SCOPED_TRACE(utf8(text.substr(0, 40)));
    expectSameAsIcu(text);
  }
}

TEST(ImplicitLinksTest, AgreesWithIcuOnClustersAndSeams) {
  std::mt19937 random(7);
  for (int i = 0; i < 1500; ++i) {
    const std::u32string text = randomText(random, 16);
    const auto icu = icuFindImplicitLinks(text);
    const auto starts = clusterStarts(text);
    // Reference: matches on character boundaries only, in character indexes.
    std::vector<LinkSpan> aligned;
    // Translates ICU's scalar spans into character indexes. A match is dropped when its start or
    // end falls inside a cluster, as with "./a" before an emoji modifier.
    for (const LinkSpan& m : icu) {
      const auto lo = std::find(starts.begin(), starts.end(), m.start);
      const auto hi =
          m.end == text.size() ? starts.end() : std::find(starts.begin(), starts.end(), m.end);
      // An end equal to the text length has no entry in starts, so hi == end() is valid in that
      // one case and means "inside a cluster" otherwise.
      if (lo == starts.end() || (hi == starts.end() && m.end != text.size())) continue;
      const auto l = static_cast<std::size_t>(lo - starts.begin());
      const auto h = static_cast<std::size_t>(hi - starts.begin());
      // The preceding character must be exactly one scalar long and be "$"; a "$" that shares its
      // cluster with another scalar does not hide the match.
      const bool afterDollar = l > 0 && starts[l - 1] + 1 == m.start && text[m.start - 1] == U'$';
      // A hidden match becomes the empty span {l, l}. The loop below needs an end beyond c, so it
      // can never pick one.
      aligned.push_back(afterDollar ? LinkSpan{l, l} : LinkSpan{l, h});
    }
    for (std::size_t c = 0; c < starts.size(); ++c) {
      std::optional<LinkSpan> expected;
      for (const LinkSpan& a : aligned) {
        if (a.start > c) break;
        if (a.end > c) {
          expected = a;
          break;
        }
      }
      ASSERT_EQ(implicitLinkAt(text, starts, c), expected) << utf8(text) << " char " << c;
    }
    // Seams are scalar positions, so some fall inside a cluster, and the first and last leave one
    // row empty.
    for (std::size_t seam = 0; seam <= text.size(); ++seam) {
      const std::u32string_view upper = std::u32string_view(text).substr(0, seam);
      const std::u32string_view lower = std::u32string_view(text).substr(seam);
      // The reference searches the undivided text, so splitting it into two rows must not change
      // which matches are found.
      const bool expected = !upper.empty() && !lower.empty() && referenceSeam(text, seam, icu);
      ASSERT_EQ(seamContainsImplicitLink(upper, lower), expected) << utf8(text) << " seam " << seam;
    }
  }
}

} // namespace
} // namespace vantrel::links
