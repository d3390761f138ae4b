// Export then replay: a snapshot written as ANSI text and fed into a fresh terminal of the same
// width reproduces the captured rows: text, widths, attributes, wraps and blank runs.
#include "Vantrel/control/content/ContentCapture.hpp"
#include "tests/Vantrel/control/terminal/TerminalFixture.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace vantrel {
namespace {

using testing::TerminalFixture;

// What a cell looks like: a blank or a space shows only its background (and the styles that
// draw on blanks), so an erased cell and a space written in the same look compare equal.
struct VisibleCell {
  std::string text;
  std::int64_t width;
  std::string sgr;
  friend bool operator==(const VisibleCell&, const VisibleCell&) = default;
  friend std::ostream& operator<<(std::ostream& os, const VisibleCell& c) {
    return os << "[" << (c.text == std::string(1, '\0') ? std::string("NUL") : c.text) << " w"
              << c.width << " " << c.sgr << "]";
  }
};

VisibleCell visible(const TerminalCellSnapshot& cell) {
  Attribute look = cell.attribute;
  if (look.bg.kind == Attribute::Color::Kind::defaultInvertedColor)
    look.bg = Attribute::Color::defaultColor();
  if (!cell.isBlank() && cell.text != " ") return {cell.text, cell.width, look.sgrParameters()};
  constexpr std::uint8_t drawsOnBlanks =
      CharacterStyle::inverse | CharacterStyle::underline | CharacterStyle::crossedOut;
  if ((look.style.rawValue & drawsOnBlanks) == 0) {
    look.fg = Attribute::Color::defaultColor();
    look.style = CharacterStyle{};
    look.underlineStyle = UnderlineStyle::none;
    look.underlineColor.reset();
  }
  return {" ", cell.width, look.sgrParameters()};
}

std::vector<VisibleCell> visibleRow(const TerminalContentRowSnapshot& row) {
  std::vector<VisibleCell> cells;
  for (const TerminalCellSnapshot& cell : row.cells) cells.push_back(visible(cell));
  return cells;
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

struct RoundTripCase {
  const char* name;
  std::int64_t cols;
  std::int64_t rows;
  std::string input;
};

void checkRoundTrip(const RoundTripCase& c) {
  SCOPED_TRACE(c.name);
  TerminalFixture source(c.cols, c.rows, 100);
  source.feed(c.input);
  const TerminalContentSnapshot captured =
      contentSnapshot(*source.terminal, TerminalContentRegion::all(), Terminal::BufferKind::active);
  const std::string exported = captured.ansiRepresentation();

  TerminalFixture replay(c.cols, c.rows, 1000);
  replay.feed(exported);
  const TerminalContentSnapshot replayed =
      contentSnapshot(*replay.terminal, TerminalContentRegion::all(), Terminal::BufferKind::active);

  ASSERT_GE(replayed.rows.size(), captured.rows.size());
  for (std::size_t i = 0; i < captured.rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(visibleRow(replayed.rows[i]), visibleRow(captured.rows[i]));
    // Blanks drawn by a style (underline, inverse) come back as spaces, which the row text keeps.
    EXPECT_EQ(trimmed(replayed.rows[i].text()), trimmed(captured.rows[i].text()));
    // The first row's wrap flag belongs to the row above it, which the export does not write.
    if (i > 0) {
      EXPECT_EQ(replayed.rows[i].isWrapped, captured.rows[i].isWrapped);
    }
  }
  EXPECT_EQ(replayed.palette, captured.palette);
  EXPECT_EQ(replayed.foregroundColor, captured.foregroundColor);
  EXPECT_EQ(replayed.backgroundColor, captured.backgroundColor);
}

TEST(RoundTrip, ReplayReproducesTheCapturedRows) {
  const std::vector<RoundTripCase> cases{
      {"colours and attributes", 16, 5,
       "\x1b[1;31mbold red\x1b[0m \x1b[3;4;38;5;200mx\x1b[0m\r\n"
       "\x1b[48;2;10;20;30mtrue\x1b[7minv\x1b[9ms\x1b[0m\r\n"
       "\x1b[4:3;58;5;9mcurl\x1b[0m\x1b[2mdim\x1b[0m \x1b[5;8;96;101mbx\x1b[0m"},
      {"wide characters, one wrapped at the break", 12, 5,
       "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\r\na\xe4\xb8\xad"
       "b\r\nabcdefghijk\xe4\xb8\xad"
       "z"},
      {"combining marks, conjuncts and Hangul", 12, 4,
       "e\xcc\x81"
       "a\xcc\x88\xcc\xa3 x\r\n\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7 "
       "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8"},
      {"soft wraps over several rows", 10, 5, "abcdefghijklmnopqrstuvwxyz0123456789"},
      {"a wrapped row whose end was erased keeps its wrap", 10, 4, "abcdefghijklmn\x1b[1;5H\x1b[K"},
      {"blank runs: plain, coloured, inverse", 16, 5,
       "a\x1b[5Cb\x1b[44m\x1b[3X\x1b[3C\x1b[0m"
       "c\r\n\x1b[41m\x1b[K\x1b[0m\r\n\x1b[7m   \x1b[0mz\x1b[2C\x1b[9;42m  \x1b[0m"},
      {"trailing blanks written as spaces", 10, 4, "abc   \r\n   \r\n\x1b[4mu  \x1b[0m"},
      {"emoji sequences, flags and skin tones", 16, 3,
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 \xf0\x9f\x87\xa6\xf0\x9f\x87\xa7 "
       "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd \xe2\x9d\xa4\xef\xb8\x8f"},
      {"adjacent cells the replay would otherwise merge", 10, 3,
       "\xf0\x9f\x87\xa6\x1b[2D\x1b[2C\xf0\x9f\x87\xa7x"},
      {"narrow clusters with width-sensitive tails in the middle of a row", 12, 3,
       "xyz\x1b[?7l\x1b[12Ga\xe0\xa4\x83\x1b[?7h\x1b[5G\x1b[7P\r\n"
       "pq\x1b[?7l\x1b[12G\xe2\x9d\xa4\xef\xb8\x8f\x1b[?7h\x1b[4G\x1b[8Pr"},
      {"a narrowed wide character in the last column", 12, 3,
       "abcdefghij\xe2\x8c\x9a\xef\xb8\x8e\x1b[11G\x1b[@"},
      {"width-sensitive cells in both of the last two columns", 12, 3,
       "pq\x1b[?7l\x1b[12Ga\xe0\xa4\x83\x1b[?7h\x1b[10G\x1b[2P\x1b[11G\xe2\x8c\x9a\xef\xb8\x8e\x1b["
       "10G\x1b[@"},
      {"rows that scrolled into the scrollback", 10, 3,
       "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven"},
      {"cursor-addressed text", 10, 4, "\x1b[3;5Hmid\x1b[1;1Htop\x1b[4;10HZ"},
      {"changed palette and default colours", 10, 2,
       "\x1b]4;1;rgb:12/34/56\x07\x1b]10;rgb:aa/bb/cc\x07\x1b]11;rgb:01/02/03\x07\x1b[31mred"},
  };
  for (const RoundTripCase& c : cases) checkRoundTrip(c);
}

// Random screens built from the pieces the fixtures above use one at a time: text in random
// renditions, wide characters, clusters, cursor jumps, erases and wraps.
TEST(RoundTrip, RandomScreens) {
  static const std::vector<std::string> atoms{
      "a", "Z", " ", "~", "\xc3\xa9", "e\xcc\x81", "\xe4\xb8\xad",
      "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\xf0\x9f\x87\xa6\xf0\x9f\x87\xa7",
      "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7", "\xe2\x9d\xa4\xef\xb8\x8f",
      "\xe1\x84\x80\xe1\x85\xa1", "\r\n", "\r", "\x1b[3C", "\x1b[2D", "\x1b[K", "\x1b[2X",
      "\x1b[2P", "\x1b[@", "\x1b[0m", "\x1b[1;31m", "\x1b[44m", "\x1b[7m", "\x1b[4m", "\x1b[9m",
      "\x1b[38;2;1;2;3m", "\x1b[48;5;200m", "\x1b[H", "\x1b[3;7H", "\x1b[1;12H", "\x1b[2;11H",
      // Narrow clusters with width-sensitive tails only arise at the last column with autowrap off.
      "\x1b[?7l\x1b[2;12Ha\xe0\xa4\x83\x1b[?7h",
      "\x1b[?7l\x1b[3;12H\xe2\x9d\xa4\xef\xb8\x8f\x1b[?7h"};
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int iteration = 0; iteration < 150; ++iteration) {
    std::string input;
    const int length = 20 + static_cast<int>(next() % 80);
    for (int i = 0; i < length; ++i) input += atoms[next() % atoms.size()];
    const std::string name = "random screen " + std::to_string(iteration);
    checkRoundTrip({name.c_str(), 12, 4, input});
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "input: " << ::testing::PrintToString(input);
      return;
    }
  }
}

} // namespace
} // namespace vantrel
