/*
 * Copies a terminal's screen into plain values, so that what a caller keeps holds no pointer into
 * the buffer. Both captures walk the screen rows, let screenLine turn each into a buffer index
 * through the scroll position, and build the text with one shared helper, so they agree on a row's
 * text while the terminal stands unchanged.
 */
#include "Vantrel/frame/TerminalViewStateSnapshot.hpp"

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/content/BufferText.hpp"

#include <algorithm>

namespace vantrel {
namespace {

// The buffer line shown on screen row i, or none when the buffer holds no such row.
BufferLine* screenLine(Buffer& buffer, std::int64_t row) {
  // The raw pointer does not keep the line alive; use it only while the buffer is held still.
  const std::int64_t index = buffer.yDisp() + row;
  if (index < 0 || index >= buffer.lines().count()) return nullptr;
  return buffer.lines().lineAt(index).get();
}

std::string screenRowText(const BufferLine& line, std::int64_t cols) {
  return rowText(line, 0, std::min(cols, line.count()));
}

// Columns past the stored cells repeat the last stored width: stored widths 1, 2 and four columns
// give 1, 2, 2, 2. A line without cells gives 1 throughout.
std::vector<int> cellWidths(const BufferLine& line, std::int64_t cols) {
  std::vector<int> widths(static_cast<std::size_t>(std::max<std::int64_t>(cols, 0)), 1);
  const std::int64_t stored = line.count();
  if (stored == 0) return widths;
  for (std::int64_t col = 0; col < cols; ++col)
    widths[static_cast<std::size_t>(col)] = line.getWidth(std::min(col, stored - 1));
  return widths;
}

} // namespace

std::vector<std::pair<std::int64_t, std::string>>
captureScreenRowTexts(Terminal& terminal, std::int64_t start, std::int64_t end) {
  const std::int64_t rows = terminal.rows();
  std::int64_t from = 0;
  std::int64_t to = 0;
  // With 24 rows, 20 to 30 yields rows 20 to 23. A negative start begins at row 0, and an end at
  // or before the start yields nothing.
  if (start >= 0) {
    from = std::min(start, rows);
    to = std::clamp<std::int64_t>(end, 0, rows);
  } else {
    to = std::min(end, rows);
  }
  std::vector<std::pair<std::int64_t, std::string>> texts;
  Buffer& buffer = terminal.buffer();
  for (std::int64_t row = from; row < to; ++row) {
    if (BufferLine* line = screenLine(buffer, row))
      texts.emplace_back(row, screenRowText(*line, terminal.cols()));
  }
  return texts;
}

TerminalViewStateSnapshot captureViewState(Terminal& terminal) {
  Buffer& buffer = terminal.buffer();
  const std::int64_t cols = terminal.cols();
  TerminalViewStateSnapshot snapshot;
  snapshot.dimensions = {cols, terminal.rows()};
  snapshot.cursor = {buffer.x(), buffer.y()};
  snapshot.viewportRow = buffer.yDisp();
  snapshot.bracketedPasteMode = terminal.modes().bracketedPasteMode;
  snapshot.currentBidiState = terminal.currentBidiState();
  snapshot.bidiArrowKeySwap = terminal.modes().bidiArrowKeySwap;
  snapshot.cursorStyle = terminal.options().cursorStyle;
  snapshot.ansi256PaletteStrategy = terminal.ansi256PaletteStrategy();
  for (std::int64_t row = 0; row < terminal.rows(); ++row) {
    BufferLine* line = screenLine(buffer, row);
    if (!line) continue;
    // Skipped rows leave no gap here, so find a row by its stored number, not by its index.
    snapshot.visibleRows.push_back({row, screenRowText(*line, cols), line->isWrapped(),
                                    line->bidiState(), cellWidths(*line, cols)});
  }
  return snapshot;
}

} // namespace vantrel
