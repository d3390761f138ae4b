// Text extraction: the row-text rule, ranges as text and as fragments, whole buffers as bytes.
#include "Vantrel/control/content/BufferText.hpp"
#include "tests/Vantrel/control/terminal/TerminalFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace vantrel {
namespace {

using testing::TerminalFixture;

// Feeds text and escape sequences into small terminals and checks what comes back: single rows as
// strings, ranges as strings and as positioned fragments, and whole buffers as encoded bytes. The
// table tests build a new TerminalFixture for each case, so no case sees what an earlier one
// wrote. Expected rows and columns depend on the grid: a fixture made without arguments has 10
// columns and 5 rows, while the byte tests choose their own size and scrollback.
struct RowTextCase {
  const char* name;
  std::string_view input; // fed into a 10-column terminal; the first row is read
  std::int64_t startCol;
  // Exclusive. The cases pass -1 to read up to the last cell that holds text.
  std::int64_t endCol;
  std::string_view expected;
};

// Trimming drops empty cells at the end but keeps typed spaces. ESC[2C moves over two columns
// without writing, so b lands in column 3 and the gap reads as two spaces. A wide character in
// columns 0 and 1 keeps its text in the left cell: an end of 1 includes it, and a start of 1 goes
// on to x in column 2.
TEST(RowText, TrimsSkipsWideHalvesAndTurnsEmptyCellsIntoSpaces) {
  static constexpr std::array cases{
      RowTextCase{"trailing empty cells give nothing", "ab", 0, -1, "ab"},
      RowTextCase{"trailing spaces written as text stay", "ab  ", 0, -1, "ab  "},
      RowTextCase{"an empty cell inside is a space", "a\x1b[2Cb", 0, -1, "a  b"},
      RowTextCase{"the end column is exclusive", "hello world", 0, 5, "hello"},
      RowTextCase{"a start column inside the row", "hello", 2, -1, "llo"},
      RowTextCase{"a wide character gives one character",
                  "\xe4\xb8\xad"
                  "x",
                  0, -1,
                  "\xe4\xb8\xad"
                  "x"},
      RowTextCase{"a range ending on the right half includes the character",
                  "\xe4\xb8\xad"
                  "x",
                  0, 1, "\xe4\xb8\xad"},
      RowTextCase{"a range starting on the right half skips it",
                  "\xe4\xb8\xad"
                  "x",
                  1, -1, "x"},
      RowTextCase{"a wide last character counts two columns", "abcdefgh\xe4\xb8\xad", 0, -1,
                  "abcdefgh\xe4\xb8\xad"},
      RowTextCase{"a cluster is one cell of text", "e\xcc\x81!", 0, -1, "e\xcc\x81!"},
      RowTextCase{"a row of coloured blanks has no text", "\x1b[41m\x1b[2K", 0, -1, ""},
      RowTextCase{"an empty row", "", 0, -1, ""},
      RowTextCase{"a negative start reads from column 0", "abc", -3, -1, "abc"},
      RowTextCase{"a start past the text", "abc", 6, -1, ""},
  };
  for (const RowTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalFixture f;
    f.feed(c.input);
    EXPECT_EQ(rowText(*TerminalTestAccess(*f.terminal).core().getLine(LineOffset{0}), c.startCol,
                      c.endCol),
              c.expected);
  }
}

// Thirteen letters fill the 10 columns of row 0 and go on with KLM in row 1. The wrap flag sits on
// the continuation row, not on the row that overflowed.
TEST(RowText, WrappedRowsAreReadOneRowAtATime) {
  TerminalFixture f;
  f.feed("abcdefghijKLM");
  EXPECT_EQ(rowText(*TerminalTestAccess(*f.terminal).core().getLine(LineOffset{0})), "abcdefghij");
  EXPECT_EQ(rowText(*TerminalTestAccess(*f.terminal).core().getLine(LineOffset{1})), "KLM");
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).core().getLine(LineOffset{1})->isWrapped());
}

struct GetTextCase {
  const char* name;
  std::string_view input;
  Position start;
  Position end;
  std::string_view expected;
};

// An erased last row with a background colour still adds its line break, while plain empty rows at
// the end add nothing. The row limits differ on a 5-row buffer: a first row of 5 or -1 gives an
// empty string, but a second row of 50 is cut to row 4, where xyz stands.
TEST(GetText, RangesOfTheActiveBuffer) {
  static constexpr std::array cases{
      GetTextCase{"equal positions", "hello", {2, 0}, {2, 0}, ""},
      GetTextCase{"one row, end column exclusive", "hello world", {0, 0}, {5, 0}, "hello"},
      GetTextCase{"positions in reverse order", "hello world", {5, 0}, {0, 0}, "hello"},
      GetTextCase{"rows joined with line breaks", "ab\r\ncd", {0, 0}, {10, 1}, "ab\ncd"},
      GetTextCase{"the last row up to the end column", "ab\r\ncdef", {1, 0}, {2, 1}, "b\ncd"},
      GetTextCase{
          "empty rows between rows with content", "a\r\n\r\n\r\nb", {0, 0}, {10, 3}, "a\n\n\nb"},
      GetTextCase{"empty rows at the end add nothing", "a\r\n", {0, 0}, {10, 4}, "a"},
      GetTextCase{"a coloured blank last row adds a break but no text",
                  "a\r\n\x1b[44m\x1b[2K\x1b[0m",
                  {0, 0},
                  {10, 1},
                  "a\n"},
      GetTextCase{"an empty last row adds nothing", "a\r\n", {0, 0}, {10, 1}, "a"},
      GetTextCase{
          "a soft wrap joins without a break", "abcdefghijKLM", {0, 0}, {10, 1}, "abcdefghijKLM"},
      GetTextCase{"a wide character gives one character",
                  "\xe4\xb8\xad\xe6\x96\x87",
                  {0, 0},
                  {2, 0},
                  "\xe4\xb8\xad"},
      GetTextCase{"a first row past the buffer", "abc", {0, 5}, {3, 6}, ""},
      GetTextCase{"a negative first row", "abc", {0, -1}, {3, 0}, ""},
      GetTextCase{"a second row past the buffer reads to the last row",
                  "abc\r\n\r\n\r\n\r\nxyz",
                  {0, 0},
                  {10, 50},
                  "abc\n\n\n\nxyz"},
  };
  for (const GetTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalFixture f;
    f.feed(c.input);
    EXPECT_EQ(getText(*f.terminal, c.start, c.end), c.expected);
  }
}

// Fragments as (text, line, location, length), one vector per Line.
using FragmentList =
    std::vector<std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>>>;

FragmentList fragmentsOf(const std::vector<Line>& lines) {
  FragmentList out;
  for (const Line& line : lines) {
    auto& row = out.emplace_back();
    for (const LineFragment& f : line.fragments())
      row.emplace_back(f.text.value_or("<none>"), f.line, f.location, f.length);
  }
  return out;
}

// Soft-wrapped rows share one Line, yet each fragment keeps its own row: cdefghijkl carries row 2
// and MN row 3. A line break is a separate fragment with location -1 and length 1, so the third
// Line measures 10 + 2 + 1 = 13.
TEST(GetSelectedLines, FragmentsRememberTheirRowsAndColumns) {
  TerminalFixture f;
  // The literal is split before e, a hex digit that would otherwise be read as part of the \xad
  // escape.
  f.feed("xab\r\n\r\ncdefghijklMN\r\n\xe4\xb8\xad"
         "e\xcc\x81");
  // End column 3 covers columns 0 to 2 of row 4: two for the wide character, one for the accented
  // e. The fragment's length is still 2, as it counts characters and not columns.
  const std::vector<Line> lines = getSelectedLines({1, 0}, {3, 4}, f.terminal->buffer());
  const FragmentList expected{
      {{"ab", 0, 1, 2}, {"\n", 0, -1, 1}},
      {{"", 1, 0, 0}, {"\n", 1, -1, 1}},
      {{"cdefghijkl", 2, 0, 10}, {"MN", 3, 0, 2}, {"\n", 3, -1, 1}},
      {{"\xe4\xb8\xad"
        "e\xcc\x81",
        4, 0, 2}},
  };
  EXPECT_EQ(fragmentsOf(lines), expected);
  EXPECT_EQ(lines[2].length(), 13);
}

TEST(GetSelectedLines, OneRowDropsNothingAndEmptyStartRowAddsNothing) {
  TerminalFixture f;
  f.feed("\r\nabc");
  EXPECT_EQ(fragmentsOf(getSelectedLines({0, 1}, {2, 1}, f.terminal->buffer())),
            (FragmentList{{{"ab", 1, 0, 2}}}));
  // An empty start row gives no text fragment: alone it is a Line with nothing in it, and with
  // rows after it a Line with just the break. Empty rows in between do give an empty fragment.
  EXPECT_EQ(fragmentsOf(getSelectedLines({0, 0}, {3, 0}, f.terminal->buffer())),
            (FragmentList{{}}));
  EXPECT_EQ(fragmentsOf(getSelectedLines({0, 0}, {3, 1}, f.terminal->buffer())),
            (FragmentList{{{"\n", 0, -1, 1}}, {{"abc", 1, 0, 3}}}));
  // Rows outside the ring read as empty rows.
  EXPECT_EQ(fragmentsOf(getSelectedLines({0, -2}, {3, 1}, f.terminal->buffer())),
            (FragmentList{{{"\n", -2, -1, 1}},
                          {{"", -1, 0, 0}, {"\n", -1, -1, 1}},
                          {{"", 0, 0, 0}, {"\n", 0, -1, 1}},
                          {{"abc", 1, 0, 3}}}));
  EXPECT_EQ(fragmentsOf(getSelectedLines({0, 1}, {3, 40}, f.terminal->buffer())),
            (FragmentList{{{"abc", 1, 0, 3}}}));
}

// Copies by iterator, so the zero bytes of the UTF-16 and UTF-32 results stay in the string.
std::string bytesOf(const std::vector<std::uint8_t>& data) {
  return std::string(data.begin(), data.end());
}

TEST(GetBufferAsData, OneLineFeedPerRowScrollbackFirst) {
  // Five lines on a 3-row screen push one and two into the scrollback, which is written before the
  // screen rows.
  TerminalFixture f(10, 3, 100);
  f.feed("one\r\ntwo\r\nthree\r\na\x1b[2Cb  \r\n\xc3\xa9\xe4\xb8\xad");
  EXPECT_EQ(bytesOf(getBufferAsData(*f.terminal, Terminal::BufferKind::active, TextEncoding::utf8)),
            "one\ntwo\nthree\na  b  \n\xc3\xa9\xe4\xb8\xad\n");
}

TEST(GetBufferAsData, EmptyRowsAreLoneLineFeedsAndEachBufferCanBeChosen) {
  TerminalFixture f(10, 3, 100);
  // Mode 1049 switches to the alternate screen and ESC[H homes the cursor, so alt starts in column
  // 0. From here active and alt name the same buffer.
  f.feed("main\x1b[?1049h\x1b[Halt");
  EXPECT_EQ(bytesOf(getBufferAsData(*f.terminal, Terminal::BufferKind::active, TextEncoding::utf8)),
            "alt\n\n\n");
  EXPECT_EQ(bytesOf(getBufferAsData(*f.terminal, Terminal::BufferKind::alt, TextEncoding::utf8)),
            "alt\n\n\n");
  EXPECT_EQ(bytesOf(getBufferAsData(*f.terminal, Terminal::BufferKind::normal, TextEncoding::utf8)),
            "main\n\n\n");
}

// A row the encoding cannot represent keeps its line with a replacement character, so the
// rows after it do not move up.
TEST(GetBufferAsData, UnrepresentableCharactersAreReplacedAndRowsKept) {
  TerminalFixture f(10, 3, 100);
  f.feed("a\xc3\xa9\r\n\xe4\xb8\xad"
         "b\r\nc");
  EXPECT_EQ(
      bytesOf(getBufferAsData(*f.terminal, Terminal::BufferKind::active, TextEncoding::ascii)),
      "a?\n?b\nc\n");
  // Latin-1 has the accented e as byte 0xE9, so only the wide character is replaced, by one ? for
  // its two columns.
  EXPECT_EQ(
      bytesOf(getBufferAsData(*f.terminal, Terminal::BufferKind::active, TextEncoding::isoLatin1)),
      "a\xe9\n?b\nc\n");
}

TEST(EncodeText, UnicodeEncodingsWriteTheirOwnLineFeed) {
  TerminalFixture f(10, 2, 0);
  f.feed("a\xf0\x9f\x98\x80");
  using namespace std::string_literals;
  // U+1F600 becomes the surrogate pair D83D DE00, written low byte first as 3D D8 00 DE. The
  // second line feed belongs to the empty second row. The s suffix keeps the zero bytes, at which
  // a plain C string would end.
  EXPECT_EQ(bytesOf(getBufferAsData(*f.terminal, Terminal::BufferKind::active,
                                    TextEncoding::utf16LittleEndian)),
            "a\0\x3d\xd8\x00\xde\n\0\n\0"s);
  EXPECT_EQ(bytesOf(getBufferAsData(*f.terminal, Terminal::BufferKind::active,
                                    TextEncoding::utf16BigEndian)),
            "\0a\xd8\x3d\xde\x00\0\n\0\n"s);
  // encodeText adds no line feed and no byte order mark: one code point gives exactly four bytes.
  EXPECT_EQ(bytesOf(encodeText("\xf0\x9f\x98\x80", TextEncoding::utf32LittleEndian)),
            "\x00\xf6\x01\x00"s);
  EXPECT_EQ(bytesOf(encodeText("\xf0\x9f\x98\x80", TextEncoding::utf32BigEndian)),
            "\x00\x01\xf6\x00"s);
}

} // namespace
} // namespace vantrel
