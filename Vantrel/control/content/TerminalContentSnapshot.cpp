// The snapshot records: construction rules and the text of a captured row.
#include "Vantrel/control/content/TerminalContentSnapshot.hpp"

#include <algorithm>

namespace vantrel {

namespace {

// True when the text's first scalar exists and is not U+0000.
bool hasCharacter(const std::string& text) {
  // One byte decides it: in UTF-8 a leading zero byte can only be U+0000.
  if (text.empty() || text[0] == '\0') return false;
  return true;
}

} // namespace

// Follows the same steps on captured cells as plainRowText does on a ring line, so a change to one
// needs the other if their output is to agree.
std::string TerminalContentRowSnapshot::text() const {
  const std::int64_t count = static_cast<std::int64_t>(cells.size());
  std::int64_t last = count - 1;
  while (last >= 0 && !hasCharacter(cells[static_cast<std::size_t>(last)].text)) --last;
  if (last < 0) return {};
  // The clamp keeps end within the cells when a wide character's right half was cut off: 5 cells
  // with a wide lead at index 4 give end 5, not 6.
  const std::int64_t end =
      last + std::clamp<std::int64_t>(cells[static_cast<std::size_t>(last)].width, 0, count - last);

  std::string out;
  for (std::int64_t i = 0; i < end; ++i) {
    const TerminalCellSnapshot& cell = cells[static_cast<std::size_t>(i)];
    const bool rightHalf =
        i > 0 && !hasCharacter(cell.text) && cells[static_cast<std::size_t>(i - 1)].width == 2;
    if (rightHalf) continue;
    // Empty text goes in as U+0000, so the replacement below gives that cell its one space.
    out += cell.text.empty() ? std::string(1, '\0') : cell.text;
    if (cell.width == 2 && i + 1 < end &&
        !hasCharacter(cells[static_cast<std::size_t>(i + 1)].text))
      ++i;
  }
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

// Parameters share the members' names, so each initializer reads the argument. Nothing compares
// rows with capturedRange; the caller must pass a matching pair, as captureContent does by taking
// both from one ring range.
TerminalContentSnapshot::TerminalContentSnapshot(
    TerminalInputStateSnapshot inputState, Terminal::BufferKind bufferKind,
    std::optional<TerminalDimensions> dimensions, AbsoluteRowRange capturedRange,
    std::int64_t liveTopRow, std::vector<TerminalContentRowSnapshot> rows, std::int64_t cursorRow,
    std::int64_t cursorColumn, std::vector<Color> palette, std::optional<Color> foregroundColor,
    std::optional<Color> backgroundColor)
    : inputState(inputState),
      bufferKind(bufferKind == Terminal::BufferKind::alt ? Terminal::BufferKind::alt
                                                         : Terminal::BufferKind::normal),
      dimensions(dimensions.value_or(inputState.dimensions)), capturedRange(capturedRange),
      liveTopRow(liveTopRow), rows(std::move(rows)), cursorRow(cursorRow),
      cursorColumn(cursorColumn), palette(std::move(palette)), foregroundColor(foregroundColor),
      backgroundColor(backgroundColor) {}

} // namespace vantrel
