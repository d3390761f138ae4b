// The view's own adjustments of a frame's render context. Every drawing path applies them, so
// the CPU painter and the GPU renderer see the same colours for the same settings.
#pragma once

#include "Vantrel/text/SnapshotRenderContext.hpp"

#include <cstdint>

namespace vantrel::surface {

// The view's settings the snapshot does not carry.
// Aligned to its size so std::atomic of it is lock-free on every compiler (no libatomic).
struct alignas(2) RenderContextSettings {
  bool collapseBrightColorsToBase = true;
  bool translucentCellBackgrounds = false;
};

// yDisp: the snapshot's, for the placeholder cells' screen rows.
SnapshotRenderContext adjustRenderContext(SnapshotRenderContext context,
                                          RenderContextSettings settings, std::int64_t yDisp);

} // namespace vantrel::surface
