// Buffer resize: rows moving between screen and scrollback, and reflow of soft-wrapped lines
// (wider, narrower, wide characters at the break, the cursor's group, the saved cursor, a full
// scrollback), plus a seeded random walk of resizes checked against the buffer's invariants.
#include "Vantrel/screen/Buffer.hpp"
#include "tests/Vantrel/screen/LineText.hpp"

#include <array>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// A row in LineText's notation, trailing empty cells trimmed; a wrapped line starts with ">".
std::string render(const BufferLine& line) {
  std::string cells = test::cells(line);
  while (!cells.empty() && cells.back() == '.') cells.pop_back();
  return (line.isWrapped() ? ">" : "") + cells;
}

std::vector<std::string> dump(Buffer& buffer) {
  std::vector<std::string> rows;
  for (int64_t i = 0; i < buffer.lines().count(); ++i) rows.push_back(render(buffer.lines()[i]));
  return rows;
}

// A buffer holding `rows` (">" marks a continuation line), blank lines added to fill the
// screen, the screen at the end of the ring and the cursor on ring index `cursorRow`.
std::unique_ptr<Buffer> makeBuffer(int64_t cols, int64_t screenRows, std::optional<int64_t> history,
                                   const std::vector<std::string>& rows, int64_t cursorRow,
                                   int64_t cursorCol = 0, int64_t savedRow = 0) {
  auto buffer = std::make_unique<Buffer>(cols, screenRows, 8, history, BidiPresentationState{});
  for (const std::string& row : rows) {
    const bool wrapped = !row.empty() && row[0] == '>';
    auto line = buffer->makeBlankLine(PackedCell(), wrapped);
    test::put(*line, 0, wrapped ? row.substr(1) : row);
    buffer->lines().push(line);
  }
  while (buffer->lines().count() < screenRows)
    buffer->lines().push(buffer->makeBlankLine(PackedCell(), false));
  const int64_t yBase = buffer->lines().count() - screenRows;
  buffer->setYBase(yBase);
  buffer->setYDisp(yBase);
  buffer->setY(cursorRow - yBase);
  buffer->setX(cursorCol);
  buffer->savedY = savedRow - yBase;
  return buffer;
}

TEST(BufferResizeTests, RowsMoveAroundTheCursor) {
  struct Case {
    const char* name;
    int64_t newRows;
    int64_t history;   // lines of scrollback already written
    int64_t cursorRow; // screen row
    int64_t yBase;
    int64_t y;
    int64_t count;
  };
  const std::array cases{
      // Rows below the cursor go first, whatever they hold; nothing reaches the scrollback.
      Case{"shrink, cursor high", 5, 0, 3, 0, 3, 5},
      // With the cursor on the last row the top rows move into the scrollback.
      Case{"shrink, cursor on last row", 8, 0, 9, 2, 7, 10},
      Case{"shrink past the cursor", 2, 0, 6, 5, 1, 7},
      // Growing with the cursor on the last line brings lines back from the scrollback.
      Case{"grow, cursor on last line", 13, 10, 9, 7, 12, 20},
      Case{"grow, history shorter than growth", 13, 1, 9, 0, 10, 13},
      Case{"grow, cursor high", 13, 10, 3, 10, 3, 23},
      Case{"grow, no history", 13, 0, 9, 0, 9, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rows;
    for (int64_t i = 0; i < c.history + 10; ++i) rows.push_back(std::string(1, 'a' + i % 26));
    auto buffer = makeBuffer(10, 10, 100, rows, c.history + c.cursorRow);
    buffer->resize(10, c.newRows);
    EXPECT_EQ(buffer->yBase(), c.yBase);
    EXPECT_EQ(buffer->y(), c.y);
    EXPECT_EQ(buffer->lines().count(), c.count);
    EXPECT_EQ(buffer->rows(), c.newRows);
    EXPECT_EQ(buffer->scrollBottom(), c.newRows - 1);
    // The cursor stays on its text.
    EXPECT_EQ(render(buffer->lines()[buffer->yBase() + buffer->y()]),
              std::string(1, 'a' + (c.history + c.cursorRow) % 26));
  }
}

TEST(BufferResizeTests, Reflow) {
  struct Case {
    const char* name;
    int64_t cols;
    int64_t rows;
    std::optional<int64_t> history;
    std::vector<std::string> lines;
    int64_t cursorRow; // ring index
    int64_t savedRow;  // ring index
    int64_t newCols;
    std::vector<std::string> expected;
    int64_t yBase;
    int64_t y;
    int64_t savedY;
  };
  // Columns: width, rows, scrollback; lines; cursor and saved ring rows; new width; the
  // lines, yBase, cursor row and saved row afterwards.
  // clang-format off
  const std::vector<Case> cases{
      {"wider joins, cursor row moves up",
       8, 4, 100, {"abcdefgh", ">ij", "", ""}, 3, 3,
       12, {"abcdefghij", "", "", ""}, 0, 2, 2},
      {"wider joins, one more history line comes into view",
       8, 4, 100, {"s1", "s2", "abcdefgh", ">ij", "", ""}, 5, 5,
       12, {"s1", "s2", "abcdefghij", "", ""}, 1, 3, 3},
      {"wider, group longer than one new line",
       4, 3, 100, {"abcd", ">efgh", ">ijkl", ">m", ""}, 4, 4,
       6, {"abcdef", ">ghijkl", ">m", ""}, 1, 2, 2},
      {"wider moves a wide character that would end a line",
       4, 3, 100, {"abcd", ">eW_x", ""}, 2, 2,
       6, {"abcde", ">W_x", ""}, 0, 2, 2},
      {"wider skips the blank a wide character left",
       4, 4, 100, {"abc", ">W_xy", ">z", ""}, 3, 3,
       5, {"abcW_", ">xyz", "", ""}, 0, 2, 2},
      {"narrower splits, screen scrolls with the cursor on the last row",
       8, 4, 100, {"abcdefgh", ">ij", "", ""}, 3, 3,
       4, {"abcd", ">efgh", ">ij", "", ""}, 1, 3, 3},
      {"narrower splits, a blank row below the cursor gives way",
       8, 4, 100, {"abcdefgh", ">ij", "", ""}, 2, 0,
       4, {"abcd", ">efgh", ">ij", ""}, 0, 3, 0},
      {"narrower, wide character at the break starts the next line",
       8, 4, 100, {"abcW_xyz", "", "", ""}, 3, 3,
       4, {"abc", ">W_xy", ">z", "", "", ""}, 2, 3, 3},
      {"cursor's group keeps its wrapping when narrowed (text cut)",
       8, 3, 100, {"abcdefgh", ">ij", ""}, 1, 0,
       4, {"abcd", ">ij", ""}, 0, 1, 0},
      {"cursor's group keeps its wrapping when widened",
       8, 3, 100, {"abcdefgh", ">ij", ""}, 1, 0,
       12, {"abcdefgh", ">ij", ""}, 0, 1, 0},
      {"saved cursor follows its text up",
       4, 4, 100, {"abcd", ">ef", "x", ""}, 3, 2,
       8, {"abcdef", "x", "", ""}, 0, 2, 1},
      {"saved cursor follows its text down",
       8, 5, 100, {"abcdefgh", ">ij", "x", "", ""}, 4, 2,
       4, {"abcd", ">efgh", ">ij", "x", "", ""}, 1, 4, 2},
      {"saved cursor that scrolled off is kept on the top row",
       8, 4, 100, {"x", "abcdefgh", ">ij", ""}, 3, 0,
       4, {"x", "abcd", ">efgh", ">ij", ""}, 1, 3, 0},
      {"full scrollback drops the oldest line",
       8, 3, 1, {"old", "abcdefgh", ">ij", ""}, 3, 3,
       4, {"abcd", ">efgh", ">ij", ""}, 1, 2, 2},
      {"group below the cursor: the cursor stays, the bottom gives way",
       8, 4, 100, {"", "abcdefgh", ">ij", ""}, 0, 0,
       4, {"", "abcd", ">efgh", ">ij"}, 0, 0, 0},
      {"group below the cursor joined: a blank row is added",
       4, 4, 100, {"", "abcd", ">efgh", ">ij"}, 0, 3,
       8, {"", "abcdefgh", ">ij", ""}, 0, 0, 2},
      {"alternate buffer never re-wraps",
       8, 3, std::nullopt, {"abcdefgh", ">ij", ""}, 2, 2,
       4, {"abcdefgh", ">ij", ""}, 0, 2, 2},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = makeBuffer(c.cols, c.rows, c.history, c.lines, c.cursorRow, 0, c.savedRow);
    buffer->resize(c.newCols, c.rows);
    EXPECT_EQ(dump(*buffer), c.expected);
    EXPECT_EQ(buffer->yBase(), c.yBase);
    EXPECT_EQ(buffer->y(), c.y);
    EXPECT_EQ(buffer->savedY, c.savedY);
    EXPECT_EQ(buffer->cols(), c.newCols);
    EXPECT_EQ(buffer->lines().count(), buffer->yBase() + c.rows);
  }
}

// A ring with no history to spare: re-wrapping makes more lines than it holds, the oldest go,
// and the screen must still end inside the ring with the cursor on its text.
TEST(BufferResizeTests, NarrowingWithoutSpareHistoryKeepsTheScreenInsideTheRing) {
  auto buffer = makeBuffer(11, 3, 0, {"abcdefghij", "klmnopqrst", "uv"}, 2, 2, 2);
  buffer->resize(2, 5);
  EXPECT_EQ(dump(*buffer), (std::vector<std::string>{">mn", ">op", ">qr", ">st", "uv"}));
  EXPECT_EQ(buffer->yBase(), 0);
  EXPECT_EQ(buffer->yDisp(), 0);
  EXPECT_EQ(buffer->y(), 4);
  EXPECT_EQ(buffer->savedY, 4);
  EXPECT_EQ(buffer->lines().count(), buffer->yBase() + buffer->rows());
}

// A buffer whose screen was never filled takes the ring of its new size.
TEST(BufferResizeTests, UnfilledBufferTakesTheRingOfItsNewSize) {
  struct Case {
    std::optional<int64_t> history;
    int64_t newRows;
    int64_t maxLength;
  };
  for (const Case& c : {Case{std::nullopt, 4, 4}, Case{std::nullopt, 30, 30}, Case{100, 5, 105},
                        Case{100, 30, 130}}) {
    SCOPED_TRACE(c.newRows);
    Buffer buffer(10, 10, 8, c.history, BidiPresentationState{});
    ASSERT_EQ(buffer.lines().count(), 0);
    buffer.resize(10, c.newRows);
    EXPECT_EQ(buffer.lines().maxLength(), c.maxLength);
    EXPECT_EQ(buffer.lines().count(), 0);
  }
}

TEST(BufferResizeTests, PromptMarksMoveWithTheirText) {
  auto buffer = makeBuffer(4, 3, 100, {"abcd", ">ef", ""}, 2);
  buffer->lines()[1].addSemanticMark(SemanticPromptKind::initial, 1, 7);
  buffer->resize(8, 3);
  ASSERT_EQ(dump(*buffer), (std::vector<std::string>{"abcdef", "", ""}));
  ASSERT_EQ(buffer->lines()[0].semanticMarks().size(), 1u);
  EXPECT_EQ(buffer->lines()[0].semanticMarks()[0].column, 5);
  buffer->resize(3, 3);
  ASSERT_EQ(dump(*buffer), (std::vector<std::string>{"abc", ">def", ""}));
  ASSERT_EQ(buffer->lines()[1].semanticMarks().size(), 1u);
  EXPECT_EQ(buffer->lines()[1].semanticMarks()[0].column, 2);
  EXPECT_TRUE(buffer->lines()[0].semanticMarks().empty());
}

TEST(BufferResizeTests, GeometryAfterResize) {
  auto buffer = makeBuffer(80, 24, 100, {}, 23, 70);
  buffer->setScrollTop(3);
  buffer->setMarginLeft(5);
  buffer->savedX = 75;
  buffer->resize(40, 10);
  EXPECT_EQ(buffer->x(), 39);
  EXPECT_EQ(buffer->savedX, 39);
  EXPECT_EQ(buffer->scrollTop(), 0);
  EXPECT_EQ(buffer->scrollBottom(), 9);
  EXPECT_EQ(buffer->marginLeft(), 0);
  EXPECT_EQ(buffer->marginRight(), 39);
  // One spare stop until the terminal's tab set-up trims it.
  EXPECT_EQ(buffer->tabStops().size(), 41u);
  buffer->setupTabStops(40, 8);
  EXPECT_EQ(buffer->tabStops().size(), 40u);
  buffer->resize(50, 10);
  EXPECT_EQ(buffer->tabStops().size(), 50u);
  EXPECT_EQ(buffer->lines().maxLength(), 110);
  for (int64_t i = 0; i < buffer->lines().count(); ++i) EXPECT_EQ(buffer->lines()[i].count(), 50);
}

TEST(BufferResizeTests, ImageCountIsRecounted) {
  struct FakeImage : TerminalImage {
    int64_t pixelWidth() const override { return 1; }
    int64_t pixelHeight() const override { return 1; }
    int64_t col() const override { return 0; }
    void setCol(int64_t) override {}
  };
  auto buffer = makeBuffer(10, 5, 100, {"a", "b", "c", "d", "e"}, 0);
  buffer->lines()[4].setImages(BufferLine::ImageList{std::make_shared<FakeImage>()});
  buffer->adjustLinesWithImagesCount(1);
  buffer->resize(10, 3); // rows below the cursor are dropped, the image row with them
  EXPECT_EQ(buffer->linesWithImagesCount(), 0);
}

// --- Random walk -------------------------------------------------------------------------

// Writes text the way the print path does: wrapping at the width (a wide character that does
// not fit leaves the last column empty) and scrolling into the scrollback at the bottom.
class Writer {
public:
  explicit Writer(Buffer& buffer) : _buffer(buffer) {}

  void lineFeed(bool wrapped) {
    Buffer& b = _buffer;
    if (b.y() == b.rows() - 1) {
      const bool full = b.lines().count() == b.lines().maxLength();
      b.lines().push(b.makeBlankLine(PackedCell(), wrapped));
      if (!full) b.setYBase(b.yBase() + 1);
      b.setYDisp(b.yBase());
    } else {
      b.setY(b.y() + 1);
      b.lines()[b.yBase() + b.y()].setIsWrapped(wrapped);
    }
  }

  void write(const std::string& text) {
    Buffer& b = _buffer;
    int64_t x = b.x();
    for (char c : text) {
      const int width = c == 'W' ? 2 : 1;
      if (x + width > b.cols()) {
        lineFeed(true);
        x = 0;
      }
      x += test::putCell(b.lines()[b.yBase() + b.y()], x, c);
    }
    b.setX(std::min(x, b.cols() - 1));
  }

private:
  Buffer& _buffer;
};

// The text of each wrapped group, blanks left out (reflow may add or remove the blank a wide
// character leaves at a break).
std::vector<std::string> logicalLines(Buffer& buffer, int64_t from, int64_t to) {
  std::vector<std::string> out;
  for (int64_t i = from; i < to; ++i) {
    const BufferLine& line = buffer.lines()[i];
    if (!line.isWrapped() || out.empty()) out.emplace_back();
    for (int64_t col = 0; col < line.count(); ++col) {
      const PackedCell cell = line.packedCell(col);
      if (cell.widthCode() != 2 && line.arena()->hasCharacter(cell))
        out.back() += line.arena()->text(cell);
    }
  }
  return out;
}

// The first ring index of the wrapped group holding a row.
int64_t groupStart(Buffer& buffer, int64_t row) {
  while (row > 0 && buffer.lines()[row].isWrapped()) --row;
  return row;
}

std::string randomText(std::mt19937& random) {
  std::uniform_int_distribution<int> length(0, 45);
  std::uniform_int_distribution<int> pick(0, 9);
  std::string text;
  for (int i = length(random); i > 0; --i)
    text += pick(random) == 0 ? 'W' : char('a' + pick(random));
  return text;
}

void checkInvariants(Buffer& buffer) {
  ASSERT_GE(buffer.x(), 0);
  ASSERT_LT(buffer.x(), buffer.cols());
  ASSERT_GE(buffer.y(), 0);
  ASSERT_LT(buffer.y(), buffer.rows());
  ASSERT_EQ(buffer.lines().count(), buffer.yBase() + buffer.rows());
  for (int64_t i = 0; i < buffer.lines().count(); ++i)
    ASSERT_GE(buffer.lines()[i].count(), buffer.cols()) << "line " << i;
}

TEST(BufferResizeTests, RandomResizesKeepTextAndInvariants) {
  std::mt19937 random(20261212);
  std::uniform_int_distribution<int64_t> colsPick(2, 30);
  std::uniform_int_distribution<int64_t> rowsPick(1, 12);
  std::uniform_int_distribution<int> coin(0, 3);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Buffer buffer(colsPick(random), rowsPick(random), 8, 100000, BidiPresentationState{});
    buffer.fillViewportRows();
    Writer writer(buffer);
    std::vector<std::string> written;
    auto writeLines = [&](int lines) {
      for (int i = 0; i < lines; ++i) {
        written.push_back(randomText(random));
        writer.write(written.back());
        buffer.setX(0);
        writer.lineFeed(false);
      }
    };
    writeLines(8);
    for (int step = 0; step < 25; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (coin(random) == 0) writeLines(2);
      // The cursor waits on an empty prompt row, so every written line must survive. A line
      // may move to a block of the new width; its render identity names it.
      const uint64_t cursorLine = buffer.lines()[buffer.yBase() + buffer.y()].renderIdentity();
      buffer.resize(colsPick(random), rowsPick(random));
      checkInvariants(buffer);
      EXPECT_EQ(buffer.lines()[buffer.yBase() + buffer.y()].renderIdentity(), cursorLine);
      std::vector<std::string> text =
          logicalLines(buffer, 0, groupStart(buffer, buffer.yBase() + buffer.y()));
      std::erase(text, std::string());
      std::vector<std::string> expected;
      for (const std::string& line : written) {
        if (line.empty()) continue;
        expected.emplace_back();
        for (char c : line)
          expected.back() += c == 'W' ? std::string("\xE4\xB8\xAD") : std::string(1, c);
      }
      ASSERT_EQ(text, expected);
    }
  }
}

TEST(BufferResizeTests, RandomResizesWithTheCursorInsideTheText) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> colsPick(2, 30);
  std::uniform_int_distribution<int64_t> rowsPick(1, 12);
  std::uniform_int_distribution<int64_t> historyPick(0, 6);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Short scrollback so a full ring drops lines; text above the cursor is only checked when
    // nothing could have dropped.
    const int64_t history = round % 2 == 0 ? 100000 : historyPick(random);
    Buffer buffer(colsPick(random), rowsPick(random), 8, history, BidiPresentationState{});
    buffer.fillViewportRows();
    Writer writer(buffer);
    for (int i = 0; i < 10; ++i) {
      writer.write(randomText(random));
      buffer.setX(0);
      writer.lineFeed(false);
    }
    for (int step = 0; step < 20; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::uniform_int_distribution<int64_t> rowPick(0, buffer.rows() - 1);
      std::uniform_int_distribution<int64_t> colPick(0, buffer.cols() - 1);
      buffer.setY(rowPick(random));
      buffer.setX(colPick(random));
      buffer.savedY = rowPick(random);
      const int64_t cursorRow = buffer.yBase() + buffer.y();
      const uint64_t cursorLine = buffer.lines()[cursorRow].renderIdentity();
      const std::vector<std::string> above = logicalLines(buffer, 0, groupStart(buffer, cursorRow));
      const bool ringFull = buffer.lines().count() == buffer.lines().maxLength();
      const int64_t newRows = rowsPick(random);
      buffer.resize(colPick(random) + 2, newRows);
      checkInvariants(buffer);
      ASSERT_GE(buffer.savedY, 0);
      EXPECT_EQ(buffer.lines()[buffer.yBase() + buffer.y()].renderIdentity(), cursorLine);
      if (history == 100000 && !ringFull) {
        EXPECT_EQ(logicalLines(buffer, 0, groupStart(buffer, buffer.yBase() + buffer.y())), above);
      }
    }
  }
}

} // namespace
} // namespace vantrel
