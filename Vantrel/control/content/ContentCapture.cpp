// Capturing snapshots under the terminal lock, and the plain text of a ring line.
#include "Vantrel/control/content/ContentCapture.hpp"

#include "Vantrel/screen/CellText.hpp"

#include <algorithm>
#include <utility>

namespace vantrel {

namespace {

constexpr std::uint8_t wideLead = 1;

struct RingRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

RingRange ringRange(const TerminalContentRegion& region, const Buffer& buffer, std::int64_t count,
                    std::int64_t screen, std::int64_t top) {
  // Lines above the screen. With 120 lines and a 24-row screen this is 96, so a History request
  // for 50 rows gives 46 to 120, and one for 500 starts at 0.
  const std::int64_t history = count - screen;
  struct Visitor {
    const Buffer& buffer;
    std::int64_t count, screen, top, history;
    RingRange operator()(const TerminalContentRegion::History& h) const {
      return {history - std::clamp<std::int64_t>(h.maximumScrollbackRows, 0, history), count};
    }
    RingRange operator()(const TerminalContentRegion::Rows& r) const {
      // Absolute rows become ring indices by subtracting top. Raising each bound to top first
      // turns rows already trimmed into index 0: with top 100 and 50 lines, rows 90 to 120 give 0
      // to 20.
      const std::int64_t from = std::min(count, std::max(r.range.lowerBound, top) - top);
      // The outer max keeps the end at or above from, so a reversed or wholly trimmed range comes
      // out empty.
      const std::int64_t to =
          std::max(from, std::min(count, std::max(r.range.upperBound, top) - top));
      return {from, to};
    }
    RingRange operator()(const TerminalContentRegion::All&) const { return {0, count}; }
    RingRange operator()(const TerminalContentRegion::Viewport&) const {
      const std::int64_t from = std::clamp<std::int64_t>(buffer.yDisp(), 0, count);
      // When the view starts near the end of the ring, fewer than screen rows remain, so the
      // length is cut to count - from and no index passes the last line.
      return {from, from + std::min(count - from, screen)};
    }
  };
  return std::visit(Visitor{buffer, count, screen, top, history}, region.value);
}

TerminalContentRowSnapshot captureRow(const BufferLine& line, std::int64_t cols,
                                      std::int64_t absoluteRow) {
  const CellArena& arena = *line.arena();
  const std::int64_t width = std::min(line.count(), cols);
  std::vector<TerminalCellSnapshot> cells;
  cells.reserve(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)));
  // The fields of the decoded cell (CellArena::unpack) without decoding the rest of it.
  for (std::int64_t col = 0; col < width; ++col) {
    const PackedCell cell = line.packedCell(col);
    cells.push_back(TerminalCellSnapshot{cellText(arena, cell, UnheldCluster::emptyCell),
                                         cell.columns(), arena.cellAttribute(cell)});
  }
  return TerminalContentRowSnapshot(absoluteRow, std::move(cells), line.isWrapped());
}

} // namespace

// Also runs inside captureContent under the same hold of the lock, so the modes and cells of one
// snapshot belong to the same moment.
TerminalInputStateSnapshot captureInputState(Terminal& terminal) {
  terminal.terminalLock().preconditionLocked();
  TerminalInputStateSnapshot state;
  state.dimensions = TerminalDimensions{terminal.cols(), terminal.rows()};
  state.isAlternateBuffer = terminal.isCurrentBufferAlternate();
  state.applicationCursor = terminal.modes().applicationCursor;
  state.applicationKeypad = terminal.modes().applicationKeypad;
  state.bracketedPasteMode = terminal.modes().bracketedPasteMode;
  state.mouseMode = terminal.mouse().mouseMode;
  state.keyboardEnhancementFlags = terminal.keyboardEnhancementFlags();
  state.focusReportingEnabled = terminal.modes().sendFocus;
  return state;
}

TerminalContentSnapshot captureContent(Terminal& terminal, const TerminalContentRegion& region,
                                       Terminal::BufferKind kind) {
  terminal.terminalLock().preconditionLocked();
  Buffer& buffer = terminal.buffer(kind);
  const std::int64_t count = buffer.lines().count();
  // A ring holding fewer lines than the screen has rows counts as all screen, leaving no history.
  const std::int64_t screen = std::clamp<std::int64_t>(buffer.rows(), 0, count);
  const std::int64_t cols = buffer.cols();
  // Absolute number of ring index 0; adding it to an index gives the row number that survives
  // trimming.
  const std::int64_t top = buffer.totalLinesTrimmed();
  const RingRange range = ringRange(region, buffer, count, screen, top);

  std::vector<TerminalContentRowSnapshot> rows;
  rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(range.to - range.from, 0)));
  for (std::int64_t i = range.from; i < range.to; ++i)
    rows.push_back(captureRow(*buffer.lines().lineAt(i), cols, top + i));

  // Compared by address because kind may be active, which names whichever buffer is shown.
  const bool isAlt = &buffer == &terminal.buffer(Terminal::BufferKind::alt);
  // The size is the captured buffer's, while the input state carries the terminal's own. With 100
  // lines trimmed, 120 held and a 24-row screen, liveTopRow is 196.
  return TerminalContentSnapshot(
      captureInputState(terminal), isAlt ? Terminal::BufferKind::alt : Terminal::BufferKind::normal,
      TerminalDimensions{cols, buffer.rows()}, AbsoluteRowRange{top + range.from, top + range.to},
      top + (count - screen), std::move(rows), top + buffer.yBase() + buffer.y(), buffer.x(),
      terminal.ansiColors(), terminal.foregroundColor(), terminal.backgroundColor());
}

TerminalInputStateSnapshot inputStateSnapshot(Terminal& terminal) {
  return terminal.terminalLock().with([&] { return captureInputState(terminal); });
}

TerminalContentSnapshot contentSnapshot(Terminal& terminal, const TerminalContentRegion& region,
                                        Terminal::BufferKind buffer) {
  return terminal.terminalLock().with([&] { return captureContent(terminal, region, buffer); });
}

std::string plainRowText(Buffer& buffer, std::int64_t index, std::int64_t columnLimit) {
  if (index < 0 || index >= buffer.lines().count()) return {};
  const BufferLine& line = *buffer.lines().lineAt(index);
  const CellArena& arena = *line.arena();
  const std::int64_t limit = std::min(line.count(), std::max<std::int64_t>(columnLimit, 0));

  std::int64_t last = limit - 1;
  while (last >= 0 && !arena.hasCharacter(line.packedCell(last))) --last;
  if (last < 0) return {};
  // Counts the right half of a final wide character: a lead at column 1 gives end 3, or 2 when the
  // limit is 2, and the character is written whole either way.
  const std::int64_t end = std::min(limit, last + line.packedCell(last).columns());

  std::string text;
  for (std::int64_t col = 0; col < end; ++col) {
    const PackedCell cell = line.packedCell(col);
    const bool rightHalf =
        col > 0 && !arena.hasCharacter(cell) && line.packedCell(col - 1).widthCode() == wideLead;
    if (rightHalf) continue;
    text += cellText(arena, cell, UnheldCluster::emptyCell);
    // Steps over the right half together with its lead; a following cell that has a character of
    // its own is kept.
    if (cell.widthCode() == wideLead && col + 1 < end &&
        !arena.hasCharacter(line.packedCell(col + 1)))
      ++col;
  }
  // Empty cells inside the text become spaces here. Replacing bytes is enough because no
  // multi-byte UTF-8 sequence contains a zero byte.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

} // namespace vantrel
