// The immutable copy of the displayed screen's images and placements that renderers draw.
#include "Vantrel/graphics/KittyGraphics.hpp"

#include <algorithm>
#include <limits>

namespace vantrel {

// Turns the live state of the shown screen into a value that can be drawn without going back to
// the store. Images are copied first, and placements are then matched against those copies, so
// each placement that gets through names an image in the same snapshot. The host geometry is read
// once and decides both which screen is used and how absolute lines become viewport rows. Sorting
// comes last and fixes the drawing order.
KittyGraphicsRenderSnapshot KittyGraphics::kittyGraphicsRenderSnapshot() {
  const KittyScreenGeometry geometry = _host.screenGeometry();
  _state.activeIsAlternate = geometry.alternateShown;
  const KittyGraphicsScreenState& screen = activeKittyScreen();
  KittyGraphicsRenderSnapshot snapshot;
  snapshot.storageGeneration = screen.generation;
  if (screen.imagesById.empty() && screen.placementsByKey.empty()) return snapshot;

  for (const auto& [id, image] : screen.imagesById) {
    KittyGraphicsRenderImage& out = snapshot.imagesById[id];
    out.imageId = id;
    out.imageNumber = image.imageNumber;
    out.width = image.payload.width;
    out.height = image.payload.height;
    out.rgba = image.payload.rgba;
    // An animated image shows its current frame; an index beyond the frame list leaves the base
    // pixels set above.
    if (image.animation && image.animation->currentIndex < image.animation->frames.size())
      out.rgba = image.animation->frames[image.animation->currentIndex].rgba;
    out.contentGeneration = image.contentGeneration;
  }

  // Both outlive a single pass of the loop, so the memo carries over from one relative placement
  // to the next.
  PositionMemo memo;
  KittyPlacementKeySet visiting;
  snapshot.placements.reserve(screen.placementsByKey.size());
  for (const auto& [key, record] : screen.placementsByKey) {
    auto image = snapshot.imagesById.find(record.imageId);
    if (image == snapshot.imagesById.end()) continue;
    Position position{record.row, record.col};
    if (record.isRelative()) {
      std::optional<Position> resolved = resolveKittyPlacementPosition(key, memo, visiting);
      if (!resolved) continue;
      position = *resolved;
    } else if (record.isAlternateBuffer != geometry.alternateShown) {
      continue;
    }
    const std::int64_t width = image->second.width, height = image->second.height;
    KittyGraphicsPixelRect source;
    source.x = std::clamp<std::int64_t>(record.sourceX, 0, width);
    source.y = std::clamp<std::int64_t>(record.sourceY, 0, height);
    // An unset or too large size means the rest of the image: with width 100 and x 30, a
    // sourceWidth of 0 or 80 gives 70, while 50 stays 50.
    source.width = record.sourceWidth >= 1 && record.sourceWidth <= width - source.x
                       ? record.sourceWidth
                       : width - source.x;
    source.height = record.sourceHeight >= 1 && record.sourceHeight <= height - source.y
                        ? record.sourceHeight
                        : height - source.y;
    // An offset at or past the image edge was clamped to that edge and leaves nothing to draw.
    if (source.width < 1 || source.height < 1) continue;
    KittyGraphicsRenderPlacement& out = snapshot.placements.emplace_back();
    out.token = record.token;
    out.placementId = record.clientPlacementId;
    out.imageId = record.imageId;
    out.visibleSource = source;
    out.geometry = {position.column, position.row - geometry.yDisp,
                    std::max<std::int64_t>(record.cols, 1), std::max<std::int64_t>(record.rows, 1)};
    out.pixelOffsetX = record.pixelOffsetX;
    out.pixelOffsetY = record.pixelOffsetY;
    out.zIndex = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(record.zIndex, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()));
    out.isVirtual = record.isVirtual;
    out.insertionOrder = record.insertionOrder;
  }
  std::sort(snapshot.placements.begin(), snapshot.placements.end(),
            [](const KittyGraphicsRenderPlacement& a, const KittyGraphicsRenderPlacement& b) {
              // Lower z-indexes come first, and equal ones keep the order in which they were
              // placed.
              if (a.zIndex != b.zIndex) return a.zIndex < b.zIndex;
              return a.insertionOrder < b.insertionOrder;
            });
  return snapshot;
}

} // namespace vantrel
