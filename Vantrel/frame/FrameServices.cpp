// Selection capture and the clear-if-changed check.
#include "Vantrel/frame/FrameServices.hpp"

#include "Vantrel/text/SnapshotRenderContext.hpp"

#include <algorithm>

namespace vantrel {

// Finds out whether selected text changed between two moments and deactivates the selection if it
// did. captureSelectedContent copies the selected cells with their lines' identity and generation;
// clearSelectionIfContentChanged resolves the selection again later and compares it with that
// copy. Both get column ranges from SnapshotSelectionResolver, so block and ordinary selections
// are treated alike on both sides. The capture has to be taken before the output it is meant to
// judge, and both calls need the terminal lock.
std::optional<SelectionContentCapture> captureSelectedContent(const SelectionService& selection,
                                                              Terminal& terminal) {
  terminal.terminalLock().preconditionLocked();
  if (!selection.isActive()) return std::nullopt;
  Buffer& buffer = terminal.buffer();
  const std::int64_t cols = terminal.cols();
  const SnapshotSelectionResolver resolver{
      true, SelectionPoint{selection.start.col, selection.start.row},
      SelectionPoint{selection.end.col, selection.end.row}, selection.isBlock, cols};
  SelectionContentCapture capture;
  capture.buffer = &buffer;
  // The endpoints may be in either order and may lie outside the buffer. Rows -2 to 5 in a buffer
  // of four lines become 0 to 3; a selection wholly outside gives an empty loop and a capture
  // without rows.
  const std::int64_t first =
      std::max<std::int64_t>(0, std::min(selection.start.row, selection.end.row));
  const std::int64_t last =
      std::min(buffer.lines().count() - 1, std::max(selection.start.row, selection.end.row));
  for (std::int64_t row = first; row <= last; ++row) {
    const auto range = resolver.columnRange(row);
    if (!range) continue;
    BufferLine& line = buffer.lines()[row];
    SelectionContentCapture::CapturedRow captured{
        row, line.renderIdentity(), line.generation(), range->first, {}};
    // The range end is exclusive, and columns past the line's end are stored as default cells.
    // Columns 2 to 6 on a line of four cells give two real and two default ones, so the cell count
    // always equals the range width.
    for (std::int64_t col = range->first; col < range->second; ++col) {
      captured.cells.push_back(col < line.count() ? line.packedCell(col) : PackedCell());
    }
    capture.rows.push_back(std::move(captured));
  }
  return capture;
}

void clearSelectionIfContentChanged(SelectionService& selection, Terminal& terminal,
                                    const SelectionContentCapture& capture) {
  terminal.terminalLock().preconditionLocked();
  if (!selection.isActive()) return;
  // The selection's rows now (an in-place scroll may have moved it) are walked against the
  // captured rows in order, so a selection that followed its text still matches.
  auto changed = [&] {
    Buffer& buffer = terminal.buffer();
    // The captured pointer is only compared, not followed; a switch to another buffer counts as a
    // change.
    if (&buffer != capture.buffer) return true;
    const std::int64_t first = std::min(selection.start.row, selection.end.row);
    const std::int64_t last = std::max(selection.start.row, selection.end.row);
    // Rows are not clamped here as they are in the capture: a selection reaching outside the
    // buffer counts as changed, which also keeps the line lookups below in range.
    if (first < 0 || last >= buffer.lines().count()) return true;
    const SnapshotSelectionResolver resolver{
        true, SelectionPoint{selection.start.col, selection.start.row},
        SelectionPoint{selection.end.col, selection.end.row}, selection.isBlock, terminal.cols()};
    std::size_t next = 0;
    for (std::int64_t row = first; row <= last; ++row) {
      const auto range = resolver.columnRange(row);
      // The capture skips rows without a range too, so next stays in step with the stored rows.
      if (!range) continue;
      if (next >= capture.rows.size()) return true;
      const auto& captured = capture.rows[next++];
      // The columns must match as well as the text: five cells captured from column 3 do not match
      // a range that is now 3 to 9.
      if (range->first != captured.from ||
          range->second - range->first != static_cast<std::int64_t>(captured.cells.size()))
        return true;
      BufferLine& line = buffer.lines()[row];
      // Equal identity and generation spare the cell comparison. If either differs the cells
      // decide, so a line rewritten with the same content keeps the selection.
      if (line.renderIdentity() == captured.identity && line.generation() == captured.generation)
        continue;
      for (std::size_t i = 0; i < captured.cells.size(); ++i) {
        const std::int64_t col = captured.from + static_cast<std::int64_t>(i);
        const PackedCell now = col < line.count() ? line.packedCell(col) : PackedCell();
        if (now != captured.cells[i]) return true;
      }
    }
    // Captured rows left over mean the selection now covers fewer rows than before.
    return next != capture.rows.size();
  };
  if (changed()) terminal.setSelectionActive(selection, false);
}

} // namespace vantrel
