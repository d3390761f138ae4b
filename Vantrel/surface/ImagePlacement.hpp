// Where images go on the screen, for any renderer: the layer a Kitty placement's z-index puts
// it in, its rectangle on a row, the placement a placeholder cell shows and the part of it
// that cell draws, and the frame's placeholder decoder for the text builder. Logical pixels,
// origin at the top-left corner of the grid. No Qt.
#pragma once

#include "Vantrel/core/terminal/KittyGraphicsRenderSnapshot.hpp"
#include "Vantrel/text/SnapshotRenderContext.hpp"

#include <cstdint>
#include <optional>

namespace vantrel::surface {

struct ImageRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool empty() const { return !(width > 0) || !(height > 0); }
};

struct ImageGrid {
  double cellWidth = 0;
  double cellHeight = 0;
  double scale = 1; // device pixels per logical pixel; Kitty offsets are device pixels
};

// 0 below the cell backgrounds (z < -2^30), 1 between backgrounds and text (z < 0), 2 above.
int kittyLayer(std::int32_t zIndex);

// The whole rectangle of a direct placement; every row it covers draws its own band of it.
ImageRect kittyPlacementRect(const KittyGraphicsRenderPlacement& placement, std::int64_t screenRow,
                             double rowTop, const ImageGrid& grid);

// The first virtual placement of the cell's image whose id matches (a cell id of 0 matches
// any) and whose grid holds the cell's place.
const KittyGraphicsRenderPlacement*
selectPlaceholderPlacement(const KittyGraphicsRenderSnapshot& kitty,
                           const ImagePlaceholderCell& cell);

// The area of the whole placement as seen from one placeholder cell on a row.
ImageRect placeholderArea(const KittyGraphicsRenderPlacement& placement,
                          const ImagePlaceholderCell& cell, double rowTop, const ImageGrid& grid);

// An image of the given size fitted into an area, aspect kept, centred.
ImageRect fitKeepingAspect(const ImageRect& area, double imageWidth, double imageHeight);

KittyPlaceholderDecoder makeKittyPlaceholderDecoder(std::int64_t yDisp);

} // namespace vantrel::surface
