/*
 * Draws terminal images one row band at a time: kitty placements by layer, images shown through
 * placeholder cells, and raster slices attached to lines. At the start of a frame, cached pictures
 * that the snapshot no longer uses are dropped. A placement's source rectangle is cut out once
 * into a premultiplied crop, and the layer drawing also keeps copies smoothly scaled to device
 * size. Raster images are converted once and reused until the raster itself is gone.
 */
#include "Vantrel/view/ImagePainter.hpp"

#include "Vantrel/frame/RasterImages.hpp"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace vantrel::view {

namespace {

// A new content generation or another visible part gives a new key, so the old crop is not found
// for it; beginFrame drops that crop later.
ImagePainter::Key keyOf(const KittyGraphicsRenderPlacement& placement, std::uint64_t generation) {
  const auto& s = placement.visibleSource;
  return {placement.token, generation, s.x, s.y, s.width, s.height};
}

} // namespace

void ImagePainter::beginFrame(const KittyGraphicsRenderSnapshot& kitty) {
  if (kitty.placements.empty()) {
    _crops.clear();
    _scaled.clear();
  } else {
    std::set<ImagePainter::Key> live;
    for (const auto& placement : kitty.placements) {
      auto image = kitty.imagesById.find(placement.imageId);
      if (image != kitty.imagesById.end())
        live.insert(keyOf(placement, image->second.contentGeneration));
    }
    std::erase_if(_crops, [&](const auto& entry) { return !live.contains(entry.first); });
  }
  // This runs after the crops are pruned: a scaled copy lives only as long as the crop whose key
  // it carries.
  std::erase_if(_scaled, [&](const auto& entry) { return !_crops.contains(entry.first.first); });
  std::erase_if(_raster, [](const auto& entry) { return entry.second.first.expired(); });
}

const QImage* ImagePainter::placementImage(const KittyGraphicsRenderPlacement& placement,
                                           const KittyGraphicsRenderSnapshot& kitty) {
  auto found = kitty.imagesById.find(placement.imageId);
  if (found == kitty.imagesById.end() || !found->second.rgba) return nullptr;
  const KittyGraphicsRenderImage& image = found->second;
  const Key key = keyOf(placement, image.contentGeneration);
  // The pointer leads into the cache, so it must not be kept past the next beginFrame.
  if (auto cached = _crops.find(key); cached != _crops.end()) return &cached->second;
  const auto& s = placement.visibleSource;
  // The source rectangle is checked against the pixels, whatever the snapshot promises.
  const std::vector<std::uint8_t>& rgba = *image.rgba;
  // With an image 100 wide, x = 90 and width = 20 fail because 110 > 100; at 100 by 50 the buffer
  // must hold 20000 bytes. The row copies below rely on both.
  if (s.width <= 0 || s.height <= 0 || s.x < 0 || s.y < 0 || s.x + s.width > image.width ||
      s.y + s.height > image.height ||
      static_cast<std::int64_t>(rgba.size()) < image.width * image.height * 4)
    return nullptr;
  QImage crop(static_cast<int>(s.width), static_cast<int>(s.height), QImage::Format_RGBA8888);
  // The rows are copied one by one because the source steps by the full image width. At width 100,
  // x = 10 and y = 2, the first row starts at byte (2 · 100 + 10) · 4 = 840.
  for (std::int64_t r = 0; r < s.height; ++r)
    std::memcpy(crop.scanLine(static_cast<int>(r)),
                rgba.data() + ((s.y + r) * image.width + s.x) * 4,
                static_cast<std::size_t>(s.width * 4));
  return &_crops.emplace(key, crop.convertToFormat(QImage::Format_RGBA8888_Premultiplied))
              .first->second;
}

const QImage* ImagePainter::scaledImage(const Key& key, const QImage& crop, QSize size) {
  if (size == crop.size()) return &crop;
  // Larger than the screen could ever show: scale while drawing instead.
  if (size.width() > 16384 || size.height() > 16384) return nullptr;
  const auto id = std::make_pair(key, std::make_pair(size.width(), size.height()));
  if (auto found = _scaled.find(id); found != _scaled.end()) return &found->second;
  return &_scaled.emplace(id, crop.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation))
              .first->second;
}

void ImagePainter::drawKittyLayer(QPainter& painter, const KittyGraphicsRenderSnapshot& kitty,
                                  int layer, const Band& band) {
  const double w = band.cell.width, h = band.cell.height;
  const surface::ImageGrid grid{w, h, band.scale};
  bool clipped = false;
  for (const auto& placement : kitty.placements) {
    if (placement.isVirtual || surface::kittyLayer(placement.zIndex) != layer) continue;
    const auto& g = placement.geometry;
    if (band.row < g.row || band.row >= g.row + g.rows) continue;
    const QImage* image = placementImage(placement, kitty);
    if (!image) continue;
    const surface::ImageRect rect =
        surface::kittyPlacementRect(placement, band.row, band.top, grid);
    const QRectF target(rect.x, rect.y, rect.width, rect.height);
    if (target.width() <= 0 || target.height() <= 0) continue;
    // Only the part in this row's band is drawn: each row of a placement draws its own band.
    const QRectF rowBand(0, band.top, static_cast<double>(band.cols) * w, h);
    const QRectF part = target.intersected(rowBand);
    if (part.isEmpty()) continue;
    // A target 80 units wide at scale 1.5 asks for 120 device pixels. A target thinner than half a
    // pixel rounds to 0 and falls back to the unscaled crop.
    const QSize device(static_cast<int>(std::lround(target.width() * band.scale)),
                       static_cast<int>(std::lround(target.height() * band.scale)));
    const auto found = kitty.imagesById.find(placement.imageId);
    const QImage* drawn =
        device.isEmpty()
            ? nullptr
            : scaledImage(keyOf(placement, found->second.contentGeneration), *image, device);
    if (!drawn) drawn = image;
    // These turn target units into pixels of whichever picture is drawn: 120 pixels over 80 units
    // is 1.5, so a band 20 units down the target reads from pixel 30.
    const double sx = drawn->width() / target.width();
    const double sy = drawn->height() / target.height();
    const QRectF source((part.left() - target.left()) * sx, (part.top() - target.top()) * sy,
                        part.width() * sx, part.height() * sy);
    // The painter is saved and clipped only when the first image is really drawn; the flag pairs
    // that with the one restore after the loop.
    if (!clipped) {
      painter.save();
      painter.setClipRect(rowBand, Qt::IntersectClip);
      painter.setRenderHint(QPainter::SmoothPixmapTransform, drawn == image);
      clipped = true;
    }
    painter.drawImage(part, *drawn, source);
  }
  if (clipped) painter.restore();
}

void ImagePainter::drawPlaceholders(QPainter& painter, const KittyGraphicsRenderSnapshot& kitty,
                                    const std::vector<ImagePlaceholderCell>& cells,
                                    const Band& band) {
  if (cells.empty()) return;
  const double w = band.cell.width, h = band.cell.height;
  const surface::ImageGrid grid{w, h, band.scale};
  for (const ImagePlaceholderCell& cell : cells) {
    const KittyGraphicsRenderPlacement* chosen = surface::selectPlaceholderPlacement(kitty, cell);
    if (!chosen) continue;
    const QImage* image = placementImage(*chosen, kitty);
    if (!image) continue;
    const surface::ImageRect fitted = surface::fitKeepingAspect(
        surface::placeholderArea(*chosen, cell, band.top, grid), image->width(), image->height());
    if (fitted.empty()) continue;
    const QRectF target(fitted.x, fitted.y, fitted.width, fitted.height);
    // Each cell clips to itself and draws the whole fitted picture, so only the part inside the
    // cell shows. Restoring per cell is needed because clips intersect: the clip for a cell in
    // another column would otherwise be empty.
    painter.save();
    painter.setClipRect(QRectF(static_cast<double>(cell.col) * w, band.top, w, h),
                        Qt::IntersectClip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(target, *image);
    painter.restore();
  }
}

void ImagePainter::drawLineImages(QPainter& painter, const BufferLine::ImageList& images,
                                  const Band& band) {
  for (const auto& entry : images) {
    const auto* slice = dynamic_cast<const RasterLineImage*>(entry.get());
    if (!slice || !slice->image || !slice->image->hasPixels()) continue;
    const TerminalRasterImage& raster = *slice->image;
    auto found = _raster.find(&raster);
    // The cache is keyed by address, and a new raster may land where a dead one was; the expired
    // weak pointer tells them apart.
    if (found == _raster.end() || found->second.first.expired()) {
      // This image only borrows the raster's pixels; the conversion below makes the copy that the
      // cache keeps.
      const QImage wrapped(raster.rgba().data(), static_cast<int>(raster.width()),
                           static_cast<int>(raster.height()),
                           static_cast<qsizetype>(raster.width() * 4), QImage::Format_RGBA8888);
      found =
          _raster
              .insert_or_assign(&raster, std::make_pair(std::weak_ptr<const void>(slice->image),
                                                        wrapped.convertToFormat(
                                                            QImage::Format_RGBA8888_Premultiplied)))
              .first;
    }
    // Slice sizes are divided by the scale, so 300 at scale 1.5 covers 200 painter units.
    const QRectF target(static_cast<double>(slice->col()) * band.cell.width, band.top,
                        slice->width / band.scale, slice->height / band.scale);
    const QRectF source(0, slice->sourceY, static_cast<double>(raster.width()),
                        slice->sourceHeight);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(target, found->second.second, source);
    painter.restore();
  }
}

} // namespace vantrel::view
