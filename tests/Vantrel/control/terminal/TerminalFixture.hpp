// A tiny headless terminal for tests: fed bytes, read back as rows of text and a cursor, with a
// delegate that records replies and notifications.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing {

// Runs a terminal with no window and turns its output and state into plain values a test can
// compare. The fixture gives the terminal a shared delegate and keeps the same pointer, so
// callbacks made while bytes are fed land in counters and lists that the test reads afterwards.
// Screen contents take another path: a line is fetched from the core or the active buffer and
// decoded cell by cell through the core's cell arena.
class RecordingDelegate : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t> data) override {
    replies.append(data.begin(), data.end());
  }
  void bell(Terminal&) override { ++bells; }
  void setTerminalTitle(Terminal&, const std::string& title) override { titles.push_back(title); }
  void setTerminalIconTitle(Terminal&, const std::string& title) override {
    iconTitles.push_back(title);
  }
  void bufferActivated(Terminal&) override { ++bufferActivations; }
  void synchronizedOutputChanged(Terminal&, bool active) override {
    synchronizedOutput.push_back(active);
  }
  void colorChanged(Terminal&, std::optional<std::int64_t> idx) override {
    colorChanges.push_back(idx);
  }
  std::optional<CellPixelSize> cellSizeInPixels(Terminal&) override { return cellSize; }

  std::string replies;
  int bells = 0;
  int bufferActivations = 0;
  std::vector<std::string> titles;
  std::vector<std::string> iconTitles;
  std::vector<bool> synchronizedOutput;
  std::vector<std::optional<std::int64_t>> colorChanges;
  // Empty unless a test sets it, so by default the terminal is told that no pixel size is known.
  std::optional<CellPixelSize> cellSize;
};

struct TerminalFixture {
  explicit TerminalFixture(std::int64_t cols = 10, std::int64_t rows = 5,
                           std::int64_t scrollback = 100) {
    TerminalOptions options;
    options.cols = cols;
    options.rows = rows;
    options.scrollback = scrollback;
    delegate = std::make_shared<RecordingDelegate>();
    terminal = std::make_unique<Terminal>(delegate, options);
  }

  void feed(std::string_view bytes) { terminal->feed(bytes); }

  // Feeds the bytes and returns (and forgets) what the terminal answered.
  std::string reply(std::string_view bytes) {
    // Clearing before the feed keeps earlier replies out of this answer; clearing again below
    // keeps this answer out of whatever the test reads next.
    delegate->replies.clear();
    feed(bytes);
    std::string answer = delegate->replies;
    delegate->replies.clear();
    return answer;
  }

  // Screen row r as text: one entry per cell, trailing halves of wide characters skipped,
  // empty cells as spaces, trailing spaces trimmed.
  std::string row(std::int64_t r) {
    BufferLine* line = TerminalTestAccess(*terminal).core().getLine(LineOffset{r});
    // A missing row gives this marker, while a blank row gives an empty string, so a test can tell
    // them apart.
    if (!line) return "<none>";
    return lineText(*line);
  }

  // Because trailing blanks are trimmed, spaces written at the end of a line look the same as
  // cells never written.
  std::string lineText(BufferLine& line) {
    std::string text;
    for (std::int64_t col = 0; col < line.count(); ++col) {
      PackedCell cell = line.packedCell(col);
      if (cell.widthCode() == 2) continue;
      std::string cellText = TerminalTestAccess(*terminal).core().cellArena().text(cell);
      // A cell may hold no text or a single NUL, and both count as blank. The NUL string is built
      // by length, since the literal "\0" would convert to an empty string.
      if (cellText.empty() || cellText == std::string(1, '\0')) cellText = " ";
      text += cellText;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }

  std::vector<std::string> screen() {
    std::vector<std::string> rows;
    for (std::int64_t r = 0; r < terminal->rows(); ++r) rows.push_back(row(r));
    return rows;
  }

  // Every line of the active buffer, scrollback first.
  std::vector<std::string> allLines() {
    std::vector<std::string> lines;
    Buffer& buffer = terminal->buffer();
    for (std::int64_t i = 0; i < buffer.lines().count(); ++i)
      lines.push_back(lineText(*buffer.lines().lineAt(i)));
    return lines;
  }

  // Column first, then row, the same order as the arguments of cell.
  std::pair<std::int64_t, std::int64_t> cursor() {
    return {terminal->buffer().x(), terminal->buffer().y()};
  }

  // Row r must exist: the line is dereferenced without the null test that row makes.
  PackedCell cell(std::int64_t col, std::int64_t r) {
    return TerminalTestAccess(*terminal).core().getLine(LineOffset{r})->packedCell(col);
  }

  // Declared before the terminal and so destroyed after it, which keeps the delegate alive through
  // the terminal's destructor.
  std::shared_ptr<RecordingDelegate> delegate;
  std::unique_ptr<Terminal> terminal;
};

} // namespace vantrel::testing
