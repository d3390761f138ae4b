// Images in the CPU drawing path: Kitty placements in their three layers (below the cell
// backgrounds, between backgrounds and text, above text), Kitty images shown through Unicode
// placeholder cells, and the row slices of sixel and inline-file images. Pixels are straight
// RGBA; each placement's crop is made once per (placement, image content, source rectangle).
// Main thread only.
#pragma once

#include "Vantrel/core/terminal/KittyGraphicsRenderSnapshot.hpp"
#include "Vantrel/glyphs/CellMetrics.hpp"
#include "Vantrel/screen/BufferLine.hpp"
#include "Vantrel/surface/ImagePlacement.hpp"
#include "Vantrel/text/SnapshotRenderContext.hpp"

#include <QImage>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

class QPainter;

namespace vantrel::view {

class ImagePainter {
public:
  struct Band {
    double top = 0;       // of the row, in logical pixels
    std::int64_t row = 0; // screen row
    glyphs::CellSize cell;
    double scale = 1;
    std::int64_t cols = 0;
  };

  // Keeps only the crops of the frame's placements.
  void beginFrame(const KittyGraphicsRenderSnapshot& kitty);
  void drawKittyLayer(QPainter& painter, const KittyGraphicsRenderSnapshot& kitty, int layer,
                      const Band& band);
  void drawPlaceholders(QPainter& painter, const KittyGraphicsRenderSnapshot& kitty,
                        const std::vector<ImagePlaceholderCell>& cells, const Band& band);
  void drawLineImages(QPainter& painter, const BufferLine::ImageList& images, const Band& band);
  std::size_t cachedCrops() const { return _crops.size(); }

  using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t,
                         std::int64_t>;

private:
  const QImage* placementImage(const KittyGraphicsRenderPlacement& placement,
                               const KittyGraphicsRenderSnapshot& kitty);

  // The crop scaled to the device size it is drawn at, so each row band is a plain copy.
  const QImage* scaledImage(const Key& key, const QImage& crop, QSize size);

  std::map<Key, QImage> _crops;
  std::map<std::pair<Key, std::pair<int, int>>, QImage> _scaled;
  // Inline images converted for drawing, by identity; dropped with the image.
  std::map<const void*, std::pair<std::weak_ptr<const void>, QImage>> _raster;
};

} // namespace vantrel::view
