// Printing: character widths, grapheme clusters, wrapping at the right edge, invalid UTF-8 and
// character sets, checked on a 10x5 terminal.
#include "TerminalFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>
#include <tuple>
#include <vector>

namespace vantrel::testing {
namespace {

// One row of the printing table: the bytes, the text expected in row 0 and the column where the
// cursor ends. The name becomes part of the test's name after punctuation and spaces turn into
// underscores, so two names that differ only there would clash.
struct PrintCase {
  const char* name;
  // String literals in the table are split after some bytes, as in "\x81" "A", because a hex
  // escape takes in every hex digit that follows it. The string is built from a plain literal, so
  // a zero byte inside it would end the input early.
  std::string input;
  // Blanks left of or between characters belong to this text, but those after the last one do not:
  // "hello" stands for the whole ten-column row. The right half of a wide character adds nothing
  // to it.
  std::string row0;
  // Counted from zero. In the case with a skin tone after a movement, the thumb takes columns 0
  // and 1, CR and CUF 2 put the cursor on column 2, and the tone takes 2 and 3, which gives 4. The
  // value 10 is one past the last column: the row is full and the cursor has not gone to the next
  // line.
  std::int64_t cursorX;
};

// clang-format off
const PrintCase printCases[] = {
    {"plain ASCII", "hello", "hello", 5},
    {"combining mark joins its base", "e\xCC\x81", "e\xCC\x81", 1},
    {"combining mark at column 0 is dropped", "\xCC\x81" "A", "A", 1},
    {"combining mark after CR and CUF joins the cell left of the cursor", "ab\r\x1b[C\xCC\x81", "a\xCC\x81" "b", 1},
    {"skin tone after a cursor movement starts a new cell", "\xF0\x9F\x91\x8D\r\x1b[2C\xF0\x9F\x8F\xBD",
     "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 4},
    {"skin tone after an emoji printed past a cursor movement and IRM joins it",
     "\b\xF0\x9F\x91\x8D\x1b[4h\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},
    {"ZWJ sequence after an emoji printed past a carriage return and DECAWM stays one cell",
     "\r\xF0\x9F\x91\xA8\x1b[?7l\xE2\x80\x8D\xE2\x9D\xA4", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xE2\x9D\xA4", 2},
    {"VS16 widens a text-presentation emoji", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4\xEF\xB8\x8F", 2},
    {"VS15 narrows a wide emoji and moves the cursor back", "\xE2\x8C\x9A\xEF\xB8\x8E", "\xE2\x8C\x9A\xEF\xB8\x8E", 1},
    {"VS16 after a letter is discarded", "A\xEF\xB8\x8F", "A", 1},
    {"two regional indicators form one flag", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},
    {"a third regional indicator starts a new cell", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB",
     "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", 4},
    {"modifier base and skin tone form one wide cell", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
     "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},
    {"skin tone after a letter stands alone", "A\xF0\x9F\x8F\xBD", "A\xF0\x9F\x8F\xBD", 3},
    {"ZWJ family is one wide cell",
     "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
     "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2},
    {"several joined cells in one run keep their own scalars",
     "e\xCC\x81" "a\xCC\x88\xCC\x81" "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9" "o\xCC\x81",
     "e\xCC\x81" "a\xCC\x88\xCC\x81" "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9" "o\xCC\x81", 5},
    {"letter after ZWJ keeps its own cell", "a\xE2\x80\x8D" "b", "a\xE2\x80\x8D" "b", 2},
    {"Devanagari KA with vowel sign AA is one wide cell", "\xE0\xA4\x95\xE0\xA4\xBE", "\xE0\xA4\x95\xE0\xA4\xBE", 2},
    {"Indic conjunct KA virama SSA is one wide cell", "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7",
     "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7", 2},
    {"Hangul L V T jamo form one wide cell", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8",
     "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 2},
    {"Hangul syllables print one wide cell each", "\xED\x95\x9C\xEA\xB5\xAD" "a",
     "\xED\x95\x9C\xEA\xB5\xAD" "a", 5},
    {"leading jamo joins the syllable after it", "\xE1\x84\x80\xEA\xB0\x80" "a",
     "\xE1\x84\x80\xEA\xB0\x80" "a", 3},
    {"trailing jamo joins the syllable before it", "\xED\x95\x9C\xEA\xB0\x80\xE1\x86\xA8" "b",
     "\xED\x95\x9C\xEA\xB0\x80\xE1\x86\xA8" "b", 5},
    {"CJK ideograph is two columns", "\xE4\xBD\xA0" "a", "\xE4\xBD\xA0" "a", 3},
    {"letters over the halves of two wide characters blank the halves left over",
     "\xE4\xBD\xA0\xE5\xA5\xBD\r\x1b[Cxy", " xy", 3},
    // One letter between two sequences takes a shorter road than a run; these must leave it.
    {"one letter over the right half of a wide character blanks the left half",
     "\xE4\xBD\xA0\r\x1b[Cx", " x", 2},
    {"one letter over the left half of a wide character blanks the right half",
     "\xE4\xBD\xA0" "b\rx\x1b[m", "x b", 1},
    {"one letter in insert mode moves the row right", "abc\r\x1b[4hX\x1b[m", "Xabc", 1},
    {"one letter in the line-drawing set", "\x1b(0q\x1b[m", "\xE2\x94\x80", 1},
    {"one letter after each colour change", "\x1b[31ma\x1b[38;5;9mb\x1b[48;2;1;2;3mc", "abc", 3},
    {"one letter between two sequences in the line-drawing set", "\x1b(0\x1b[mq\x1b[m", "\xE2\x94\x80", 1},
    {"one letter between two sequences past the edge without wraparound",
     "\x1b[?7l\x1b[1;9Hab\x1b[mc\x1b[m", "        ac", 10},
    {"a lead byte between two sequences is dropped by the second", "\x1b[m\xC3\x1b[mz", "z", 1},
    // So do a few letters (a word after a cursor move).
    {"a word ending on the left half of a wide character blanks the right half",
     "ab\xE4\xBD\xA0" "d\rxyz\x1b[m", "xyz d", 3},
    {"a word in insert mode moves the row right", "abc\r\x1b[4hXY\x1b[m", "XYabc", 2},
    {"a word in the line-drawing set", "\x1b(0qqx\x1b[m", "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x82", 3},
    {"a word in colour after a cursor move", "\x1b[1;3H\x1b[31mabcdefgh\x1b[m", "  abcdefgh", 10},
    {"letters before an emoji that cannot join them keep their cells",
     "ab\xF0\x9F\x91\x8D\xCC\x81" "c", "ab\xF0\x9F\x91\x8D\xCC\x81" "c", 5},
    {"stray byte FF prints as U+00FF", "\xFF", "\xC3\xBF", 1},
    {"stray C1 byte prints nothing", "\x85", "", 0},
    {"bad lead byte shows, the bytes after it are kept", "\xE2" "AB", "\xC3\xA2" "AB", 3},
    {"surrogate encoding shows its lead byte", "\xED\xA0\x80z", "\xC3\xAD\xC2\xA0z", 3},
    {"C1 bytes in ground are text, not controls", "\x9b" "5C", "5C", 2},
    {"0x9B after ESC introduces a CSI", "\x1b\x9b" "5C", "", 5},
    {"IND as a C1 byte in ground is not executed", "a\x84" "b", "ab", 2},
};
// clang-format on

class PrintTest : public ::testing::TestWithParam<PrintCase> {};

// Joining can alter a cell after the cursor has passed it, so text alone is not enough. A watch
// narrowed by VS15 must also pull the cursor back from column 2 to column 1.
TEST_P(PrintTest, RowAndCursor) {
  const PrintCase& c = GetParam();
  // A new terminal for each case, since several inputs leave insert mode, a character set or
  // wraparound changed at their end.
  TerminalFixture f;
  f.feed(c.input);
  EXPECT_EQ(f.row(0), c.row0);
  EXPECT_EQ(f.cursor().first, c.cursorX);
  // No case may leave the first row, even one that fills it: the wrap waits for the next printed
  // cell.
  EXPECT_EQ(f.cursor().second, 0);
}

// The last argument builds a readable test name from the case, in place of the bare index
// GoogleTest would use.
INSTANTIATE_TEST_SUITE_P(Cases, PrintTest, ::testing::ValuesIn(printCases),
                         [](const ::testing::TestParamInfo<PrintCase>& info) {
                           std::string name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "plain ASCII" becomes "plain_ASCII". The cast matters
                           // because isalnum is undefined for negative values, which a plain char
                           // may hold.
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// Looks at the cells themselves, as row text cannot show whether a joined cell takes one column or
// two.
TEST(PrintWidth, JoinedCellsCarryTheirWidthCode) {
  TerminalFixture f;
  // The bars fix the layout: the heart widened by VS16 takes columns 0 and 1, the first bar 2, the
  // watch narrowed by VS15 column 3 alone, and the second bar 4. A wrong width would shift the bar
  // behind it.
  f.feed("\xE2\x9D\xA4\xEF\xB8\x8F|\xE2\x8C\x9A\xEF\xB8\x8E|");
  EXPECT_EQ(f.cell(0, 0).widthCode(), 1); // heart became wide
  EXPECT_EQ(f.cell(1, 0).widthCode(), 2); // its spacer
  // A cell with one plain ASCII character holds the character's code as its payload, so it can be
  // compared without the arena.
  EXPECT_EQ(f.cell(2, 0).payload(), static_cast<std::uint32_t>('|'));
  EXPECT_EQ(f.cell(3, 0).widthCode(), 0); // watch became narrow
  EXPECT_EQ(f.cell(4, 0).payload(), static_cast<std::uint32_t>('|'));
}

// Builds the terminal directly so that it can set the option. One indicator then advances the
// cursor by one column, and the second, fed in its own call, brings it to 2, the same column where
// a flag ends in the table above.
TEST(PrintWidth, NarrowRegionalIndicatorOption) {
  TerminalOptions options;
  options.cols = 10;
  options.rows = 5;
  options.regionalIndicatorWidth = RegionalIndicatorWidth::narrow;
  Terminal terminal({}, options);
  terminal.feed("\xF0\x9F\x87\xA9");
  EXPECT_EQ(terminal.buffer().x(), 1);
  terminal.feed("\xF0\x9F\x87\xAA");
  EXPECT_EQ(terminal.buffer().x(), 2);
}

// One row of the right-edge table, run with wrapping on or off. The inputs hold no sequence that
// changes the mode; the test sets it before feeding.
struct EdgeCase {
  const char* name;
  bool wraparound;
  std::string input;
  // Rows from the top down; those past the end of the list are not checked. An empty string is a
  // real expectation: it demands that nothing spilled onto that row.
  std::vector<std::string> rows;
  // Column first, then row, both from zero, so {2, 1} is the third column of the second line.
  std::pair<std::int64_t, std::int64_t> cursor;
};

TEST(PrintWrap, WideCharactersAtTheRightEdge) {
  // Nine letters leave only column 9 free, one short of what a wide character needs. With wrapping
  // it moves down and the cursor ends at {2, 1}; without, it is dropped and the cursor stays at
  // {9, 0}. Narrow text without wrapping keeps replacing the last column: of "xyz" after nine
  // letters, "x" and "y" are overwritten and "z" remains.
  const EdgeCase cases[] = {
      {"wide at last column wraps first",
       true,
       "aaaaaaaaa\xE4\xBD\xA0",
       {"aaaaaaaaa", "\xE4\xBD\xA0"},
       {2, 1}},
      {"wide at last column without wraparound is dropped",
       false,
       "aaaaaaaaa\xE4\xBD\xA0",
       {"aaaaaaaaa", ""},
       {9, 0}},
      {"narrow overwrites the last column without wraparound",
       false,
       "aaaaaaaaaxyz",
       {"aaaaaaaaaz", ""},
       {10, 0}},
      {"pending wrap happens at the next printed cell",
       true,
       "aaaaaaaaaa",
       {"aaaaaaaaaa", ""},
       {10, 0}},
      {"printing after pending wrap continues below",
       true,
       "aaaaaaaaaab",
       {"aaaaaaaaaa", "b"},
       {1, 1}},
      {"VS16 at the last column moves the emoji to the next line",
       true,
       "aaaaaaaaa\xE2\x9D\xA4\xEF\xB8\x8F",
       {"aaaaaaaaa", "\xE2\x9D\xA4\xEF\xB8\x8F"},
       {2, 1}},
      {"VS16 at the last column without wraparound stays narrow",
       false,
       "aaaaaaaaa\xE2\x9D\xA4\xEF\xB8\x8F",
       {"aaaaaaaaa\xE2\x9D\xA4\xEF\xB8\x8F", ""},
       {10, 0}},
      // What would have joined a dropped wide character goes with it, not onto the cell left of it.
      {"skin-tone modifier after a dropped wide emoji is dropped too",
       false,
       "aaaaaaaaaa\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
       {"aaaaaaaaaa", ""},
       {10, 0}},
      {"Hangul vowel after a dropped wide leading consonant is dropped too",
       false,
       "aaaaaaaaaa\xE1\x84\x80\xE1\x85\xA1",
       {"aaaaaaaaaa", ""},
       {10, 0}},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalFixture f;
    // The core's modes and the buffer each hold a wraparound flag. The test writes them directly
    // rather than through an escape sequence, so it has to set both to keep them in agreement.
    TerminalTestAccess(*f.terminal).core().modes.wraparound = c.wraparound;
    f.terminal->buffer().wraparound = c.wraparound;
    f.feed(c.input);
    for (std::size_t r = 0; r < c.rows.size(); ++r)
      EXPECT_EQ(f.row(static_cast<std::int64_t>(r)), c.rows[r]);
    EXPECT_EQ(f.cursor(), c.cursor);
  }
}

// A cluster printed once is printed whole the next time its bytes come. Each case primes the
// terminal with a cluster, clears the screen and feeds the input in separate print calls; the
// screen must match a terminal that never saw the priming text.
TEST(PrintCluster, RememberedClustersPrintAsScalarByScalar) {
  // The table gives no expected screen, because the terminal that was never primed supplies it. A
  // new case therefore needs only the text to remember and the text to print afterwards.
  struct Case {
    const char* name;
    bool wraparound;
    // Printed first and then cleared away, so that its clusters are known when the feeds arrive.
    // None of these strings holds an escape sequence, so priming leaves modes and colours as they
    // were.
    std::string prime;
    // Each string is one call to feed. Splitting the text, as with a man and ZWJ in one call and a
    // woman in the next, tests joining across calls.
    std::vector<std::string> feeds;
  };
  // Two cases by their columns: in "ab" plus an ideograph, the ideograph holds columns 2 and 3; a
  // heart widened from column 1 covers 1 and 2, so the half left in column 3 must be blanked. In
  // insert mode, nine letters pushed by two no longer fit in ten columns, so the last one leaves
  // the row.
  const Case cases[] = {
      {"a wide cluster that does not fit leaves its mark to the cell before it",
       false,
       "\xE4\xB8\xAD\xCC\x81",
       {"aaaaaaaaaa\xE4\xB8\xAD\xCC\x81"}},
      {"a wide cluster at the last column wraps",
       true,
       "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
       {"aaaaaaaaa\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"}},
      {"the same bytes after a ZWJ join the cell before them",
       true,
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
       {"\xF0\x9F\x91\xA8\xE2\x80\x8D", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"}},
      {"VS16 kept narrow for want of room is not remembered as narrow",
       false,
       "aaaaaaaaa\xE2\x9D\xA4\xEF\xB8\x8F",
       {"\xE2\x9D\xA4\xEF\xB8\x8F"}},
      {"a mark in the next print call joins the remembered cluster",
       true,
       "e\xCC\x81",
       {"e\xCC\x81", "\xCC\x88x"}},
      // Longer than what is remembered at once: the part that is ends in a ZWJ.
      {"a remembered cluster ending in ZWJ takes the emoji after it",
       true,
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0"
       "\x9F\x91\xA6\xE2\x80\x8D\xF0\x9F\x91\xA6",
       {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0"
        "\x9F\x91\xA6\xE2\x80\x8D\xF0\x9F\x91\xA6"}},
      {"a remembered cluster after a cursor movement starts its own cell",
       true,
       "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
       {"\xF0\x9F\x87\xA9\x1b[C\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"}},
      // Clusters whose joiners widen a narrow base: VS16 and a conjunct with a vowel sign.
      {"a widened cluster splits the wide character it overlaps",
       true,
       "\xE2\x9D\xA4\xEF\xB8\x8F",
       {"ab\xE4\xB8\xAD\r\x1b[C\xE2\x9D\xA4\xEF\xB8\x8F"}},
      {"a widened cluster at the last column wraps",
       true,
       "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xBF",
       {"aaaaaaaaa\x1b[31m\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xBF"}},
      {"a widened cluster at the last column stays narrow with wrapping off",
       false,
       "\xE2\x9D\xA4\xEF\xB8\x8F",
       {"aaaaaaaaa\xE2\x9D\xA4\xEF\xB8\x8F"}},
      {"a widened cluster in insert mode pushes the line by two",
       true,
       "\xE2\x9D\xA4\xEF\xB8\x8F",
       {"abcdefghi\r\x1b[4h\xE2\x9D\xA4\xEF\xB8\x8F"}},
      {"a known join before remembered bytes still joins",
       true,
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 "
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
       {"\xF0\x9F\x91\xA8\xE2\x80\x8D", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"}},
      {"flags and a conjunct after remembered clusters start their own cells",
       true,
       "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"
       "e\xCC\x81\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7"
       "e\xCC\x81\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7",
       {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"
        "e\xCC\x81\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7"}},
      // Longer than what is remembered at once: the part that is ends in a virama, and the
      // consonant after it, known to join, joins it rather than start a remembered cluster.
      {"a conjunct cut off by the length limit takes its next consonant",
       true,
       "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA5\x8D\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\x95\xE0\xA5\x8D\xE0"
       "\xA4\x95\xE0\xA5\x8D"
       "\xE0\xA4\x95\xE0\xA5\x8D \xE0\xA4\x95\xE0\xA5\x8D",
       {"y\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA5\x8D\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\x95\xE0\xA5\x8D\xE0"
        "\xA4\x95\xE0\xA5\x8D"
        "\xE0\xA4\x95\xE0\xA5\x8Dx"}},
      // Remembered by their base and first joiner: one that is the start of another must not
      // stand for it, and two that share a start keep their own cells.
      {"clusters that share a base and first joiner keep their own cells",
       true,
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 "
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 "
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA6",
       {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA7"
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9x"}},
      {"a flag and a conjunct start their lines",
       true,
       "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 \xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7",
       {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5x\r\n\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7y"}},
      {"a widened cluster after a ZWJ joins the cell before it",
       true,
       "\xE2\x9D\xA4\xEF\xB8\x8F",
       {"\xF0\x9F\x91\xA8\xE2\x80\x8D", "\xE2\x9D\xA4\xEF\xB8\x8F"}},
  };
  // Text alone hides a cell's width; the attribute shows a blank left by a wrap.
  auto cells = [](TerminalFixture& f, std::int64_t r) {
    // Text, width code and attribute id of each cell. The ids come from each terminal's own arena,
    // so a case should make both terminals meet new renditions in the same order; a colour change
    // in a prime string could upset that.
    std::vector<std::tuple<std::string, int, AttributeId>> out;
    BufferLine* line = TerminalTestAccess(*f.terminal).core().getLine(LineOffset{r});
    // A null line ends the loop at once and yields an empty list, which still differs from a line
    // with cells in the other terminal.
    for (std::int64_t col = 0; line && col < line->count(); ++col) {
      const PackedCell cell = line->packedCell(col);
      out.emplace_back(TerminalTestAccess(*f.terminal).core().cellArena().text(cell),
                       cell.widthCode(), cell.attributeId());
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two terminals differ only in the priming text; mode, clearing and feeds are the same for
    // both.
    TerminalFixture primed;
    TerminalFixture fresh;
    for (TerminalFixture* f : {&primed, &fresh}) {
      // As in the edge cases, both copies of the flag are set, here before the priming text, so
      // that it is printed under the case's own mode too.
      TerminalTestAccess(*f->terminal).core().modes.wraparound = c.wraparound;
      f->terminal->buffer().wraparound = c.wraparound;
    }
    primed.feed(c.prime);
    for (TerminalFixture* f : {&primed, &fresh}) {
      // ED 2 clears the screen but does not move the cursor, so CUP must follow to send it home.
      // The unprimed terminal gets the same bytes, to keep the two histories alike from here on.
      f->feed("\x1b[2J\x1b[H");
      for (const std::string& bytes : c.feeds) f->feed(bytes);
    }
    // Wrapped clusters and the case with a line break reach the second row, so both rows are
    // compared.
    for (std::int64_t r = 0; r < 2; ++r) {
      EXPECT_EQ(primed.row(r), fresh.row(r)) << "row " << r;
      // Catches what the row text hides, such as a cluster remembered with the wrong width or a
      // missing spacer.
      EXPECT_EQ(cells(primed, r), cells(fresh, r)) << "row " << r;
    }
    EXPECT_EQ(primed.cursor(), fresh.cursor());
  }
}

// Joiners past a full cell are dropped, and what comes after them starts a cell or is dropped
// too as the stream's own grapheme decides. Fed in one call (where each scalar after a dropped
// one takes the short road) the screen, the cursor and the count of dropped scalars must be
// those of the same bytes fed a scalar per call; the first case is also checked outright.
TEST(PrintCluster, ScalarsAfterAFullCellAsFedOneByOne) {
  // Joins the given number of copies of the unit; zero gives an empty string.
  const auto repeat = [](const std::string& unit, int times) {
    std::string out;
    for (int k = 0; k < times; ++k) out += unit;
    return out;
  };
  const std::string woman = "\xF0\x9F\x91\xA9";
  const std::string zwj = "\xE2\x80\x8D";
  const std::string acute = "\xCC\x81";
  const std::string thumbs = "\xF0\x9F\x91\x8D";
  const std::string ka = "\xE0\xA4\x95";
  const std::string virama = "\xE0\xA5\x8D";
  // A cell holds 32 scalars, and each input must run past that to test anything. A woman with 40
  // further pairs of joiner and woman makes 81 scalars, "e" with 40 accents makes 41, and 20 pairs
  // of virama and consonant after the first consonant also make 41.
  const struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"emoji joined past the cap, then a letter", woman + repeat(zwj + woman, 40) + "x"},
      {"then a flag", woman + repeat(zwj + woman, 40) + "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5x"},
      {"a joiner before an ideograph does not hold it",
       woman + repeat(zwj + woman, 40) + zwj + "\xE4\xB8\xAD" + zwj + woman},
      {"a skin tone after a modifier base is dropped",
       thumbs + repeat(zwj + thumbs, 40) + "\xF0\x9F\x8F\xBDx"},
      {"a skin tone after marks starts a cell", "e" + repeat(acute, 40) + "\xF0\x9F\x8F\xBDx"},
      {"marks past the cap, then a joiner and an emoji", "e" + repeat(acute, 40) + zwj + woman},
      {"a conjunct past the cap takes its vowel sign",
       ka + repeat(virama + ka, 20) + "\xE0\xA4\xBF" + ka + "x"},
      {"leading jamo past the cap, then a vowel", repeat("\xE1\x84\x80", 40) + "\xE1\x85\xA1x"},
      {"a lone joiner and a control character after the cap",
       woman + repeat(zwj + woman, 40) + zwj + "\x01" + woman},
  };
  // Text and width code only: these inputs set no colours, so there is no attribute to compare.
  auto cells = [](TerminalFixture& f, std::int64_t r) {
    std::vector<std::pair<std::string, int>> out;
    BufferLine* line = TerminalTestAccess(*f.terminal).core().getLine(LineOffset{r});
    for (std::int64_t col = 0; line && col < line->count(); ++col) {
      const PackedCell cell = line->packedCell(col);
      out.emplace_back(TerminalTestAccess(*f.terminal).core().cellArena().text(cell),
                       cell.widthCode());
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twenty columns by three rows, wider than the terminal of the other printing tests.
    TerminalFixture whole(20, 3);
    TerminalFixture oneByOne(20, 3);
    whole.feed(c.input);
    // The loop has no step of its own; the position moves to the end of each slice in the body.
    for (std::size_t at = 0; at < c.input.size();) {
      std::size_t end = at + 1;
      // UTF-8 continuation bytes have 10 as their top two bits. From the lead byte F0 of the woman
      // emoji, the loop takes in 9F, 91 and A9 and stops at the next lead byte, so the slice is
      // four bytes long. A control byte or letter is a slice by itself.
      while (end < c.input.size() && (static_cast<unsigned char>(c.input[end]) & 0xC0) == 0x80)
        ++end;
      // Slices end between scalars, so no half-read character is carried from call to call, only
      // the state that decides on joining.
      oneByOne.feed(std::string_view(c.input).substr(at, end - at));
      at = end;
    }
    for (std::int64_t r = 0; r < 2; ++r) EXPECT_EQ(cells(whole, r), cells(oneByOne, r)) << r;
    EXPECT_EQ(whole.cursor(), oneByOne.cursor());
    // Two screens can look the same although a different number of scalars was dropped, so the
    // counts are compared as well.
    EXPECT_EQ(TerminalTestAccess(*whole.terminal).core().droppedJoinerCount(),
              TerminalTestAccess(*oneByOne.terminal).core().droppedJoinerCount());
  }
  // Agreement between the two ways of feeding would not show that the limit itself is right, so
  // the first case is also checked against fixed values, on a new terminal whose dropped count
  // starts afresh.
  TerminalFixture f(20, 3);
  f.feed(cases[0].input);
  // The cell keeps one woman, 15 pairs of joiner and woman, and one more joiner: 1 + 30 + 1 = 32
  // scalars. The "x" does not join although the kept text ends in a joiner, because the stream's
  // last scalar before it was a dropped woman.
  EXPECT_EQ(f.row(0), woman + repeat(zwj + woman, 15) + zwj + "x");
  // Two columns for the emoji and one for the "x".
  EXPECT_EQ(f.cursor(), std::make_pair(std::int64_t{3}, std::int64_t{0}));
  // Of the 81 scalars before the "x", 32 were kept, so 49 count as dropped.
  EXPECT_EQ(TerminalTestAccess(*f.terminal).core().droppedJoinerCount(), 81u - 32u);
}

// Ten digits fill the first line and "ab" goes on to the second. The mark belongs to the line that
// continues, not to the one that overflowed.
TEST(PrintWrap, WrappedLineIsMarkedAsContinuation) {
  TerminalFixture f;
  f.feed("0123456789ab");
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().getLine(LineOffset{0})->isWrapped());
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).core().getLine(LineOffset{1})->isWrapped());
  // An explicit line break moves to the third line, which must not be marked, since it begins new
  // text.
  f.feed("\r\n");
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).core().getLine(LineOffset{2})->isWrapped());
}

TEST(PrintWrap, OverwritingHalfOfAWideCharacterBlanksTheOtherHalf) {
  TerminalFixture f;
  // The ideographs take columns 0 to 1 and 2 to 3. CR and CUF 2 place "x" on column 2, and another
  // CR places "z" on column 0. The halves in columns 1 and 3 turn blank; the last blank is not
  // part of the row text.
  f.feed("\xE4\xBD\xA0\xE5\xA5\xBD\r\x1b[2Cx\rz");
  // "z" replaced the lead of the first ideograph, "x" the lead of the second.
  EXPECT_EQ(f.row(0), "z x");
}

TEST(PrintUtf8, SequenceSplitBetweenPrintRunsCompletes) {
  TerminalFixture f;
  f.feed("\xE2\x82");
  // The first two bytes of the euro sign are held back, so the cursor must not move until the
  // third arrives.
  EXPECT_EQ(f.cursor().first, 0);
  f.feed("\xAC");
  EXPECT_EQ(f.row(0), "\xE2\x82\xAC");
  EXPECT_EQ(f.cursor().first, 1);
}

TEST(PrintUtf8, SequenceSplitAroundAControlByteCompletes) {
  TerminalFixture f;
  // The carriage return is carried out in the middle of the character. When AC completes the euro
  // sign, the cursor is already back at column 0, so the sign replaces the "a".
  f.feed("a\xE2\x82\r\xAC");
  EXPECT_EQ(f.row(0), "\xE2\x82\xAC");
}

// A partial character does not survive an escape sequence: the sequence's start empties it,
// and the remaining continuation byte shows as a stray byte.
TEST(PrintUtf8, EscapeSequenceDropsAPartialCharacter) {
  TerminalFixture f;
  // CUF moves the cursor to column 1, which explains the blank in front. The lone AC then prints
  // as U+00AC, encoded as C2 AC.
  f.feed("\xE2\x82\x1b[C\xAC");
  EXPECT_EQ(f.row(0), " \xC2\xAC");
}

TEST(PrintCharsets, DesignationAndInvocation) {
  // A designation only fills one of the sets G0 to G3; it shows in the text once that set is
  // invoked. In the G1 case, "x" is a line-drawing bar after SO and a plain letter again after SI.
  const struct {
    const char* name;
    std::string input;
    std::string row0;
  } cases[] = {
      {"DEC special graphics in G0", "\x1b(0lqk\x1b(Blqk",
       "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90lqk"},
      {"G1 through SO and SI", "\x1b)0\x0ex\x0fx", "\xE2\x94\x82x"},
      {"ESC ( 2 acts as ESC ( 0", "\x1b(2q", "\xE2\x94\x80"},
      {"United Kingdom pound", "\x1b(A#", "\xC2\xA3"},
      {"G2 through LS2, G1 through LS1R", "\x1b*0\x1bna\x1b)A\x1b~#", "\xE2\x96\x92\xC2\xA3"},
      {"select default set", "\x1b(0\x1b%Gq", "q"},
      {"comma is not a designator", "\x1b,0q", "q"},
      {"unknown final is not a designation", "\x1b(1q", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Designations outlast a call to feed, so a shared terminal would carry one case's character
    // set into the next.
    TerminalFixture f;
    f.feed(c.input);
    EXPECT_EQ(f.row(0), c.row0);
  }
}

// A lone letter between two sequences is stored by a road of its own: left and right of what
// the line held, its cell must still widen the line's written range and count as a change.
TEST(PrintLetter, WidensTheWrittenRangeAndCountsAsAChange) {
  TerminalFixture f;
  // A line scrolled in holds no written cell yet.
  f.feed("\x1b[5;1H\n\x1b[5;5Hab");
  // Fetched after the scroll, when offset 4 is the new bottom line. The pointer is kept for the
  // rest of the test, which works because the later input stays on this line and does not scroll.
  BufferLine* line = TerminalTestAccess(*f.terminal).core().getLine(LineOffset{4});
  ASSERT_NE(line, nullptr);
  // Column 5 in the sequence is index 4, where "a" went. The used length is the index one past the
  // last written cell, 6 here, and not the number of cells written, which is 2.
  ASSERT_EQ(line->usedStart(), 4);
  ASSERT_EQ(line->usedLength(), 6);
  std::uint64_t generation = line->generation();
  // The closing SGR matters: with a sequence on both sides, the letter takes the road for lone
  // letters. Index 1 lies left of the written range, so its start must move from 4 to 1.
  f.feed("\x1b[5;2Hx\x1b[m");
  EXPECT_EQ(line->usedStart(), 1);
  EXPECT_GT(line->generation(), generation);
  // Read again so that the second letter has to raise the count by itself.
  generation = line->generation();
  // The same on the right: column 9 is index 8, so the used length must grow from 6 to 9.
  f.feed("\x1b[5;9Hy\x1b[m");
  EXPECT_EQ(line->usedLength(), 9);
  EXPECT_GT(line->generation(), generation);
  // Columns inside the widened range that were never written must read as blanks.
  EXPECT_EQ(f.row(4), " x  ab  y");
}

} // namespace
} // namespace vantrel::testing
