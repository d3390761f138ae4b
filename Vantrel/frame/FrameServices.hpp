// The least the render owner needs of its neighbours: the view's search (whose caches output
// makes stale), a renderer (one frame in flight, a prepared snapshot, a draw), and the capture
// of selected cells that decides whether output cleared a selection.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/SelectionService.hpp"
#include "Vantrel/text/SnapshotRenderContext.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vantrel {

class TerminalSnapshot;

class SearchService {
public:
  virtual ~SearchService() = default;
  // Drops the search line cache and forgets the last selection and result.
  virtual void invalidate() {}
};

class FrameRenderer {
public:
  virtual ~FrameRenderer() = default;

  // Waits until no frame is in flight; false when one still is after the timeout.
  virtual bool waitForFrameInFlight(std::chrono::nanoseconds timeout) = 0;
  // Draws the prepared snapshot (on the thread that prepared it, under the render-state lock).
  virtual void draw() = 0;
  virtual std::int64_t completedRenderCount() const { return 0; }

  struct PreparedSnapshot {
    std::shared_ptr<const TerminalSnapshot> snapshot;
    SnapshotRenderContext context;
  };
  // Written under the render owner's render-state lock.
  std::optional<PreparedSnapshot> preparedSnapshot;
};

// The selected cells of the current buffer at one moment.
struct SelectionContentCapture {
  const Buffer* buffer = nullptr;
  struct CapturedRow {
    std::int64_t row = 0;
    std::uint64_t identity = 0;
    std::uint64_t generation = 0;
    std::int64_t from = 0;
    std::vector<PackedCell> cells;
  };
  std::vector<CapturedRow> rows;
};

// Terminal lock held. Nothing when no selection is active.
std::optional<SelectionContentCapture> captureSelectedContent(const SelectionService& selection,
                                                              Terminal& terminal);
// Terminal lock held. Keeps the selection only when the buffer is still current and the
// captured cells are unchanged; otherwise deactivates it.
void clearSelectionIfContentChanged(SelectionService& selection, Terminal& terminal,
                                    const SelectionContentCapture& capture);

} // namespace vantrel
