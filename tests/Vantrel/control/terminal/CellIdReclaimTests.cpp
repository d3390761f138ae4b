// A long-lived terminal never runs out of rendition or cluster ids: after a million distinct
// true colours or emoji sequences and a clear, new text keeps its colour and its cluster, and
// the arena's tables stay within what the lines still hold.
#include "Vantrel/core/unicode/Utf8.hpp"
#include "tests/Vantrel/control/terminal/TerminalFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace vantrel::testing {
namespace {

constexpr int total = 1'000'000;

std::string trueColourCell(int n) {
  const int rgb = n + 1;
  return "\x1b[38;2;" + std::to_string(rgb >> 16) + ";" + std::to_string((rgb >> 8) & 0xff) + ";" +
         std::to_string(rgb & 0xff) + "mx";
}

using UnicodeUtil::appendUtf8;

// Three pictographs joined by zero-width joiners: one wide cluster, distinct for each n.
std::string emojiCell(int n) {
  std::string out;
  appendUtf8(out, 0x1F300 + n % 768);
  out += "\xe2\x80\x8d";
  appendUtf8(out, 0x1F300 + n / 768 % 768);
  out += "\xe2\x80\x8d";
  appendUtf8(out, 0x1F300 + n / (768 * 768));
  return out;
}

// Cells 0 to count - 1, `perRow` to a line, fed in batches.
void feedRows(TerminalFixture& fx, int count, int perRow,
              const std::function<std::string(int)>& cell) {
  std::string batch;
  for (int n = 0; n < count; ++n) {
    if (n % perRow == 0 && n > 0) batch += "\r\n";
    batch += cell(n);
    if (batch.size() > 60'000) {
      fx.feed(batch);
      batch.clear();
    }
  }
  fx.feed(batch);
}

struct ReclaimCase {
  const char* name;
  std::function<std::string(int)> cell;
  int cellsPerRow;
  bool scroll; // lines scroll into a 100-line scrollback instead of the cursor going home
};

TEST(CellIdReclaimTests, MillionDistinctRenditionsAndClustersThenClear) {
  const std::vector<ReclaimCase> cases = {
      {"true colours in place", trueColourCell, 80, false},
      {"true colours scrolling", trueColourCell, 80, true},
      {"emoji sequences in place", emojiCell, 40, false},
      {"emoji sequences scrolling", emojiCell, 40, true},
  };
  for (const ReclaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalFixture fx(80, 24, 100);
    std::string batch;
    for (int n = 0; n < total; ++n) {
      const int column = n % c.cellsPerRow;
      if (column == 0 && n > 0) {
        const bool home = !c.scroll && n % (c.cellsPerRow * 24) == 0;
        batch += home ? "\x1b[H" : "\r\n";
      }
      batch += c.cell(n);
      if (batch.size() > 60'000) {
        fx.feed(batch);
        batch.clear();
      }
    }
    fx.feed(batch);
    // The last cell written still shows what was written there.
    const CellArena& arena = TerminalTestAccess(*fx.terminal).core().cellArena();
    const std::int64_t y = fx.cursor().second;
    std::int64_t lastColumn = 79;
    while (lastColumn > 0 && !arena.hasCharacter(fx.cell(lastColumn, y))) --lastColumn;
    const PackedCell last = fx.cell(lastColumn, y);
    if (c.cellsPerRow == 80)
      EXPECT_EQ(arena.cellAttribute(last).fg,
                Attribute::Color::trueColor(0x0F, 0x42, 0x40)); // 1,000,000
    else
      EXPECT_EQ(arena.text(last), emojiCell(total - 1));

    // Colour pairs are freed as their cells go, without a reclamation's look at every cell.
    if (c.cellsPerRow == 80) {
      EXPECT_EQ(arena.reclaimCount(), 0u);
    }

    fx.feed("\x1b[m\x1b[2J\x1b[H\x1b[38;2;1;2;3mcoloured ");
    fx.feed(emojiCell(total + 12345));
    EXPECT_EQ(arena.cellAttribute(fx.cell(0, 0)).fg, Attribute::Color::trueColor(1, 2, 3));
    EXPECT_EQ(arena.text(fx.cell(9, 0)), emojiCell(total + 12345));
    EXPECT_EQ(arena.cellAttribute(fx.cell(9, 0)).fg, Attribute::Color::trueColor(1, 2, 3));
    EXPECT_EQ(arena.attributeExhaustionCount(), 0u);
    EXPECT_EQ(arena.graphemeExhaustionCount(), 0u);
    EXPECT_LE(arena.attributeCount(), 65536);
    EXPECT_LE(arena.graphemeCount(), 65535u);
    EXPECT_LE(arena.allocatedGraphemeBlockCount(), 256);
  }
}

// A scrollback of distinct colours holds more of them than a 16-bit id can name: every cell
// keeps its own, and the table grows only as far as the colours still on a line need.
TEST(CellIdReclaimTests, MoreLiveColoursThanSixteenBitIdsAllKeepTheirColour) {
  constexpr int columns = 80;
  constexpr int scrollback = 1'000; // 1,024 lines of 80 cells: 81,920 colours live
  constexpr int written = 150'000;
  TerminalFixture fx(columns, 24, scrollback);
  feedRows(fx, written, columns, trueColourCell);

  const CellArena& arena = TerminalTestAccess(*fx.terminal).core().cellArena();
  Buffer& buffer = fx.terminal->buffer();
  const std::int64_t lastLine = buffer.yBase() + buffer.y();
  ASSERT_EQ(lastLine, scrollback + 23);
  const int lastStreamLine = written / columns - 1;
  int wrong = 0;
  for (std::int64_t index = 0; index <= lastLine; ++index) {
    const BufferLine& line = buffer.lines()[index];
    const int streamLine = lastStreamLine - static_cast<int>(lastLine - index);
    for (int col = 0; col < columns; ++col) {
      const int rgb = streamLine * columns + col + 1;
      const auto expected = Attribute::Color::trueColor(static_cast<std::uint8_t>(rgb >> 16),
                                                        static_cast<std::uint8_t>(rgb >> 8),
                                                        static_cast<std::uint8_t>(rgb));
      if (arena.cellAttribute(line.packedCell(col)).fg != expected) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(arena.attributeExhaustionCount(), 0u);
  EXPECT_GT(arena.liveAttributeCount(), 65'535);
  EXPECT_LE(arena.attributeCount(), 2 * 65'536);
}

// A letter with two combining marks: one column, distinct for each n below 326,144.
std::string markedLetterCell(int n) {
  std::string out(1, static_cast<char>('a' + n % 26));
  appendUtf8(out, 0x300 + n / 26 % 112);
  appendUtf8(out, 0x300 + n / (26 * 112) % 112);
  return out;
}

// The same for clusters: 200,000 distinct clusters live in a 10,000-line scrollback, more than
// a 16-bit id can name, and every cell reads back the cluster written there.
TEST(CellIdReclaimTests, MoreLiveClustersThanSixteenBitIdsAllReadBack) {
  constexpr int columns = 80;
  constexpr int written = 200'000;
  TerminalFixture fx(columns, 24, 10'000);
  feedRows(fx, written, columns, markedLetterCell);

  const CellArena& arena = TerminalTestAccess(*fx.terminal).core().cellArena();
  Buffer& buffer = fx.terminal->buffer();
  const std::int64_t lastLine = buffer.yBase() + buffer.y();
  constexpr int rows = written / columns;
  ASSERT_EQ(lastLine + 1, rows);
  int wrong = 0;
  for (int row = 0; row < rows; ++row) {
    const BufferLine& line = buffer.lines()[row];
    for (int col = 0; col < columns; ++col)
      if (arena.text(line.packedCell(col)) != markedLetterCell(row * columns + col)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(arena.graphemeExhaustionCount(), 0u);
  EXPECT_GE(arena.liveGraphemeCount(), written);
}

// A true-colour foreground and background in every cell, each pair new: on the alternate screen
// painted over again and again, and in scrollback that keeps dropping its oldest lines.
std::string colourPair(int n) {
  const int fg = n + 1;
  const int bg = (n * 7 + 3) & 0xffffff;
  return "\x1b[38;2;" + std::to_string(fg >> 16) + ";" + std::to_string((fg >> 8) & 0xff) + ";" +
         std::to_string(fg & 0xff) + ";48;2;" + std::to_string(bg >> 16) + ";" +
         std::to_string((bg >> 8) & 0xff) + ";" + std::to_string(bg & 0xff) + "m";
}

std::pair<Attribute::Color, Attribute::Color> pairColours(int n) {
  auto colour = [](int rgb) {
    return Attribute::Color::trueColor(static_cast<std::uint8_t>(rgb >> 16),
                                       static_cast<std::uint8_t>(rgb >> 8),
                                       static_cast<std::uint8_t>(rgb));
  };
  return {colour(n + 1), colour((n * 7 + 3) & 0xffffff)};
}

// Ids of colour pairs go back to be handed out again once no cell holds them, and only then:
// every cell of screen and scrollback keeps its pair, and no reclamation looks at every cell.
TEST(CellIdReclaimTests, ColourPairsAreFreedOnceNoCellHoldsThem) {
  constexpr int columns = 80;
  constexpr int scrollback = 200;
  TerminalFixture fx(columns, 24, scrollback);
  const CellArena& arena = TerminalTestAccess(*fx.terminal).core().cellArena();
  auto pairAt = [&](const BufferLine& line, int col) {
    const Attribute attribute = arena.cellAttribute(line.packedCell(col));
    return std::pair{attribute.fg, attribute.bg};
  };
  int next = 0;
  auto feedLines = [&](int lines, bool home) {
    std::string batch;
    for (int row = 0; row < lines; ++row) {
      if (home && row % 24 == 0)
        batch += "\x1b[H";
      else if (row > 0 || next > 0)
        batch += "\r\n";
      for (int col = 0; col < columns; ++col) batch += colourPair(next++) + "x";
      if (batch.size() > 60'000) {
        fx.feed(batch);
        batch.clear();
      }
    }
    fx.feed(batch);
  };
  feedLines(400, false);
  const int mainBefore = next;
  fx.feed("\x1b[?1049h");
  feedLines(24 * 40, true);
  Buffer& alternate = fx.terminal->buffer();
  int wrong = 0;
  for (int row = 0; row < 24; ++row)
    for (int col = 0; col < columns; ++col)
      if (pairAt(alternate.lines()[row], col) != pairColours(next - (24 - row) * columns + col))
        ++wrong;
  EXPECT_EQ(wrong, 0);
  fx.feed("\x1b[m\x1b[?1049l");
  feedLines(100, false);

  // The main screen's lines, oldest first, are the last of the stream before and after the
  // alternate screen.
  Buffer& buffer = fx.terminal->buffer();
  const std::int64_t count = buffer.lines().count();
  ASSERT_EQ(count, scrollback + 24);
  for (std::int64_t index = 0; index < count; ++index) {
    const std::int64_t fromEnd = count - index; // 1 for the last line
    const int first = fromEnd <= 100 ? next - static_cast<int>(fromEnd) * columns
                                     : mainBefore - static_cast<int>(fromEnd - 100) * columns;
    for (int col = 0; col < columns; ++col)
      if (pairAt(buffer.lines()[index], col) != pairColours(first + col)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(arena.reclaimCount(), 0u);
  EXPECT_EQ(arena.attributeExhaustionCount(), 0u);
  // Handed out: what the lines hold (19,840 cells), and what was dropped since the last sweep.
  EXPECT_LE(arena.colourPairIdCount(), 50'000u);
  EXPECT_LE(arena.attributeCount(), 65'536);
}

// The print path remembers recent joins with the cluster each made; once a reclamation has
// freed that cluster and given its id to other text, the same join must make its own again.
TEST(CellIdReclaimTests, RememberedJoinsDoNotOutliveTheirClusterIds) {
  TerminalFixture fx(80, 24, 100);
  const CellArena& arena = TerminalTestAccess(*fx.terminal).core().cellArena();
  fx.feed("e\xcc\x81\x1b[2J\x1b[H"); // the cluster is then in no cell
  const std::uint64_t reclaims = arena.reclaimCount();
  std::string batch;
  for (int n = 0; n < 70'000; ++n) {
    // Bold: renditions of colours alone are freed without a reclamation.
    batch += "\x1b[1m" + trueColourCell(n);
    if (n % 80 == 79) batch += "\r\n";
  }
  fx.feed(batch);
  ASSERT_GT(arena.reclaimCount(), reclaims);

  fx.feed("\x1b[m\x1b[2J\x1b[Ha\xcc\x88 e\xcc\x81");
  EXPECT_EQ(arena.text(fx.cell(0, 0)), "a\xcc\x88");
  EXPECT_EQ(arena.text(fx.cell(2, 0)), "e\xcc\x81");
}

// Colours drawn at random from a pool larger than the colour pair cache, on every cell of a
// scrollback that keeps every line: a pair the cache forgot finds the id its cells hold, so
// there is one id per distinct pair (a second id per miss filled the table with copies until
// renditions were dropped), and every cell keeps its letter and colours.
TEST(CellIdReclaimTests, ColoursFromALargePoolKeepOneIdEachInAScrollbackThatKeepsEveryLine) {
  using Color = Attribute::Color;
  struct Cell {
    Color fg;
    Color bg;
  };
  const auto rgb = [](std::uint32_t value) {
    return Color::trueColor(static_cast<std::uint8_t>(value >> 16),
                            static_cast<std::uint8_t>(value >> 8),
                            static_cast<std::uint8_t>(value));
  };
  const auto sgr = [](const Color& color, int base) {
    if (color.kind == Color::Kind::ansi256)
      return std::to_string(base) + ";5;" + std::to_string(color.code);
    return std::to_string(base) + ";2;" + std::to_string(color.red) + ";" +
           std::to_string(color.green) + ";" + std::to_string(color.blue);
  };
  struct PoolCase {
    const char* name;
    std::uint32_t pool;
    std::function<Cell(std::uint32_t)> cell; // the cell of a pool entry
  };
  const std::vector<PoolCase> cases = {
      {"true-colour foregrounds", 20'000,
       [&](std::uint32_t n) {
         return Cell{rgb(n * 2654435761u), Color::defaultColor()};
       }},
      {"palette foregrounds and backgrounds", 65'536,
       [](std::uint32_t n) {
         return Cell{Color::ansi256(static_cast<std::uint8_t>(n)),
                     Color::ansi256(static_cast<std::uint8_t>(n >> 8))};
       }},
      {"true-colour foregrounds and backgrounds", 20'000,
       [&](std::uint32_t n) {
         return Cell{rgb(n * 2654435761u), rgb(n * 40503u + 0x5a5a5a)};
       }},
  };
  constexpr int columns = 80;
  constexpr int lines = 2'000; // 160,000 cells: without one id per pair, over 65,535 ids
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalFixture fx(columns, 24, lines);
    std::mt19937 random(7);
    std::vector<std::uint32_t> drawn(static_cast<std::size_t>(lines) * columns);
    std::vector<bool> used(c.pool);
    std::string batch;
    for (std::size_t n = 0; n < drawn.size(); ++n) {
      drawn[n] = random() % c.pool;
      used[drawn[n]] = true;
      const Cell cell = c.cell(drawn[n]);
      batch += "\x1b[" + sgr(cell.fg, 38);
      if (cell.bg.kind != Color::Kind::defaultColor) batch += ";" + sgr(cell.bg, 48);
      batch += "m";
      batch += static_cast<char>('A' + n % 26);
      if (n % columns == columns - 1) {
        batch += "\x1b[m\r\n";
        if (batch.size() > 60'000) {
          fx.feed(batch);
          batch.clear();
        }
      }
    }
    fx.feed(batch);

    const CellArena& arena = TerminalTestAccess(*fx.terminal).core().cellArena();
    Buffer& buffer = fx.terminal->buffer();
    ASSERT_GE(buffer.lines().count(), lines);
    int wrong = 0;
    for (std::size_t n = 0; n < drawn.size(); ++n) {
      const PackedCell packed =
          buffer.lines()[static_cast<std::int64_t>(n / columns)].packedCell(n % columns);
      const Attribute attribute = arena.cellAttribute(packed);
      const Cell expected = c.cell(drawn[n]);
      if (arena.text(packed) != std::string(1, static_cast<char>('A' + n % 26)) ||
          attribute.fg != expected.fg || attribute.bg != expected.bg)
        ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(arena.attributeExhaustionCount(), 0u);
    EXPECT_LE(arena.colourPairIdCount(),
              static_cast<std::size_t>(std::count(used.begin(), used.end(), true)));
  }
}

} // namespace
} // namespace vantrel::testing
