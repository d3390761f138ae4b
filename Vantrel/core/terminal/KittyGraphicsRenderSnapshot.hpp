// What renderers draw of the Kitty graphics protocol: an immutable copy of the displayed
// screen's images and positioned placements, built under the terminal lock and read without it.
// Pixel buffers are shared with the store, which never writes into a buffer once shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vantrel {

using KittyPixels = std::shared_ptr<const std::vector<std::uint8_t>>;

struct KittyGraphicsPixelRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const KittyGraphicsPixelRect&, const KittyGraphicsPixelRect&) = default;
};

struct KittyGraphicsCellGeometry {
  std::int64_t column = 0;
  std::int64_t row = 0; // relative to the first displayed line; may lie outside the screen
  std::int64_t columns = 1;
  std::int64_t rows = 1;
  friend bool operator==(const KittyGraphicsCellGeometry&,
                         const KittyGraphicsCellGeometry&) = default;
};

struct KittyGraphicsRenderImage {
  std::uint32_t imageId = 0;
  std::optional<std::uint32_t> imageNumber;
  std::int64_t width = 0;
  std::int64_t height = 0;
  // width × height × 4 bytes, straight alpha, red first, rows top to bottom.
  KittyPixels rgba;
  std::uint64_t contentGeneration = 0;

  friend bool operator==(const KittyGraphicsRenderImage& a, const KittyGraphicsRenderImage& b) {
    if (a.imageId != b.imageId || a.imageNumber != b.imageNumber || a.width != b.width ||
        a.height != b.height || a.contentGeneration != b.contentGeneration)
      return false;
    if (a.rgba == b.rgba) return true;
    if (!a.rgba || !b.rgba) return false;
    return *a.rgba == *b.rgba;
  }
};

struct KittyGraphicsRenderPlacement {
  std::uint64_t token = 0;
  std::uint32_t placementId = 0; // the client's id; 0 for an anonymous placement
  std::uint32_t imageId = 0;
  KittyGraphicsPixelRect visibleSource;
  KittyGraphicsCellGeometry geometry;
  std::int64_t pixelOffsetX = 0;
  std::int64_t pixelOffsetY = 0;
  std::int32_t zIndex = 0;
  bool isVirtual = false;
  std::uint64_t insertionOrder = 0;
  friend bool operator==(const KittyGraphicsRenderPlacement&,
                         const KittyGraphicsRenderPlacement&) = default;
};

struct KittyGraphicsRenderSnapshot {
  std::uint64_t storageGeneration = 0;
  std::map<std::uint32_t, KittyGraphicsRenderImage> imagesById;
  // In drawing order: later placements are drawn over earlier ones.
  std::vector<KittyGraphicsRenderPlacement> placements;
  friend bool operator==(const KittyGraphicsRenderSnapshot&,
                         const KittyGraphicsRenderSnapshot&) = default;
};

} // namespace vantrel
