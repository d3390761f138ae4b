/*
 * Works out image geometry in logical pixels and wraps the placeholder scanner for the text
 * builder. For placeholder cells the results feed one another: the decoder yields an
 * ImagePlaceholderCell, selectPlaceholderPlacement finds its placement, placeholderArea locates
 * that placement's grid, and fitKeepingAspect can centre the image in it. Direct placements need
 * only kittyPlacementRect. The decoder is the one part that carries state between calls.
 */
#include "Vantrel/surface/ImagePlacement.hpp"

#include "Vantrel/surface/PlaceholderScanner.hpp"

#include <algorithm>

namespace vantrel::surface {

int kittyLayer(std::int32_t zIndex) {
  constexpr std::int32_t layerOneFloor = -1'073'741'824; // -2^30
  // The bound is exclusive: -1073741824 itself is in layer 1, and -1073741825 in layer 0.
  if (zIndex < layerOneFloor) return 0;
  return zIndex < 0 ? 1 : 2;
}

ImageRect kittyPlacementRect(const KittyGraphicsRenderPlacement& placement, std::int64_t screenRow,
                             double rowTop, const ImageGrid& grid) {
  const auto& g = placement.geometry;
  const double offsetX = static_cast<double>(placement.pixelOffsetX) / grid.scale;
  const double offsetY = static_cast<double>(placement.pixelOffsetY) / grid.scale;
  // rowTop belongs to screenRow, so the top lies screenRow - g.row rows higher: a placement at row
  // 2 seen from row 5, with rowTop 100 and cells 20 high, starts at 40. The offset is also taken
  // off the size, which keeps the right and bottom edges on the cell grid; an offset larger than
  // the grid gives size 0.
  return {static_cast<double>(g.column) * grid.cellWidth + offsetX,
          rowTop - static_cast<double>(screenRow - g.row) * grid.cellHeight + offsetY,
          std::max(0.0, static_cast<double>(g.columns) * grid.cellWidth - offsetX),
          std::max(0.0, static_cast<double>(g.rows) * grid.cellHeight - offsetY)};
}

const KittyGraphicsRenderPlacement*
selectPlaceholderPlacement(const KittyGraphicsRenderSnapshot& kitty,
                           const ImagePlaceholderCell& cell) {
  for (const auto& placement : kitty.placements) {
    if (!placement.isVirtual || placement.imageId != cell.imageId) continue;
    if (cell.placementId != 0 && placement.placementId != cell.placementId) continue;
    const auto& g = placement.geometry;
    // Places count from 0, so a 4-column grid holds columns 0 to 3. The result points into
    // kitty.placements and must not outlive it.
    if (g.columns > 0 && g.rows > 0 && cell.placeholderCol < g.columns &&
        cell.placeholderRow < g.rows)
      return &placement;
  }
  return nullptr;
}

ImageRect placeholderArea(const KittyGraphicsRenderPlacement& placement,
                          const ImagePlaceholderCell& cell, double rowTop, const ImageGrid& grid) {
  const auto& g = placement.geometry;
  // Steps back from the cell to the grid's first column: a cell at column 12 showing image column
  // 2 starts the area at column 10. Here the offset moves the area without shrinking it.
  return {static_cast<double>(placement.pixelOffsetX) / grid.scale +
              static_cast<double>(cell.col - cell.placeholderCol) * grid.cellWidth,
          static_cast<double>(placement.pixelOffsetY) / grid.scale + rowTop -
              static_cast<double>(cell.placeholderRow) * grid.cellHeight,
          static_cast<double>(g.columns) * grid.cellWidth,
          static_cast<double>(g.rows) * grid.cellHeight};
}

ImageRect fitKeepingAspect(const ImageRect& area, double imageWidth, double imageHeight) {
  // The negated tests also turn away NaN, so the divisions below see positive sizes only.
  if (area.empty() || !(imageWidth > 0) || !(imageHeight > 0)) return {};
  // The smaller ratio makes both sides fit: a 200x50 image in a 100x50 area has ratios 0.5 and 1,
  // so it becomes 100x25, 12.5 down.
  const double fit = std::min(area.width / imageWidth, area.height / imageHeight);
  const double width = imageWidth * fit, height = imageHeight * fit;
  return {area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height};
}

KittyPlaceholderDecoder makeKittyPlaceholderDecoder(std::int64_t yDisp) {
  PlaceholderScanner scan = makePlaceholderScanner();
  return
      [scan, yDisp](std::u32string_view text, const Attribute& attribute, std::int64_t absoluteRow,
                    std::int64_t col, const std::optional<ImagePlaceholderCell>& previous)
          -> std::optional<ImagePlaceholderCell> {
        // Only the presence of previous is passed on; its marks come from the scanner's own
        // memory, so cells must be decoded in row order.
        const auto fields = scan(text, attribute, absoluteRow - yDisp, col, previous.has_value());
        if (!fields) return std::nullopt;
        // msb is clamped before narrowing, so 300 would give 255 and not wrap to 44.
        return ImagePlaceholderCell{
            fields->row,
            fields->col,
            fields->imageId,
            fields->placementId,
            fields->placeholderRow,
            fields->placeholderCol,
            static_cast<std::uint8_t>(std::clamp<std::int64_t>(fields->msb, 0, 255))};
      };
}

} // namespace vantrel::surface
