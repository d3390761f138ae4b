// Selection capture and the clear-if-changed check.
#include "Vantrel/frame/FrameServices.hpp"

#include "Vantrel/text/SnapshotRenderContext.hpp"

#include <algorithm>

namespace vantrel {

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
  auto changed = [&] {
    Buffer& buffer = terminal.buffer();
    if (&buffer != capture.buffer) return true;
    for (const auto& captured : capture.rows) {
      if (captured.row >= buffer.lines().count()) return true;
      BufferLine& line = buffer.lines()[captured.row];
      if (line.renderIdentity() == captured.identity && line.generation() == captured.generation)
        continue;
      for (std::size_t i = 0; i < captured.cells.size(); ++i) {
        const std::int64_t col = captured.from + static_cast<std::int64_t>(i);
        const PackedCell now = col < line.count() ? line.packedCell(col) : PackedCell();
        if (now != captured.cells[i]) return true;
      }
    }
    return false;
  };
  if (changed()) terminal.setSelectionActive(selection, false);
}

} // namespace vantrel
