// Validating, placing and listing raster images.
#include "Vantrel/frame/RasterImages.hpp"

#include <cmath>

namespace vantrel {

// Checks RGBA pixels before wrapping them in a shared image, places an image at the cursor as one
// slice per terminal row, and lists the slices on the visible rows. Placing settles the drawn size
// first, then has the buffer admit the image, and only then attaches the slices. They all point at
// the one image, so once its pixels are discarded the listing skips every one of them.
std::shared_ptr<TerminalRasterImage> TerminalRasterImage::make(std::uint32_t id, std::int64_t width,
                                                               std::int64_t height,
                                                               std::vector<std::uint8_t> rgba) {
  if (width < 1 || height < 1 || width > maximumSide || height > maximumSide) return nullptr;
  // Division keeps the test exact without forming the product: at height 16384 the widest image
  // allowed is 16,777,216 / 16384 = 1024. The line above has already ruled out a zero divisor.
  if (width > maximumPixels / height) return nullptr;
  if (static_cast<std::int64_t>(rgba.size()) != width * height * 4) return nullptr;
  return std::shared_ptr<TerminalRasterImage>(
      new TerminalRasterImage(id, width, height, std::move(rgba)));
}

std::int64_t RasterLineImage::pixelWidth() const {
  return static_cast<std::int64_t>(std::ceil(width));
}

std::int64_t RasterLineImage::pixelHeight() const {
  return static_cast<std::int64_t>(std::ceil(height));
}

namespace {

// The requested extent in pixels, or nothing for automatic.
std::optional<double> requested(ImageSizeRequest request, std::int64_t cell, std::int64_t cells) {
  switch (request.unit) {
  case ImageSizeRequest::Unit::cells:
    return static_cast<double>(request.count) * static_cast<double>(cell);
  case ImageSizeRequest::Unit::pixels:
    return static_cast<double>(request.count);
  // Percent is taken of the whole screen extent: 50 percent of 80 cells of 10 pixels is 400
  // pixels.
  case ImageSizeRequest::Unit::percent:
    return static_cast<double>(cell) * static_cast<double>(cells) *
           static_cast<double>(request.count) / 100.0;
  case ImageSizeRequest::Unit::automatic:
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace

void insertRasterImage(Terminal& terminal, const std::shared_ptr<TerminalRasterImage>& image,
                       std::int64_t cellWidth, std::int64_t cellHeight,
                       ImageSizeRequest widthRequest, ImageSizeRequest heightRequest,
                       bool preserveAspectRatio) {
  if (cellWidth <= 0 || cellHeight <= 0 || !image || !image->hasPixels()) return;
  const double imageWidth = static_cast<double>(image->width());
  const double imageHeight = static_cast<double>(image->height());
  const auto givenWidth = requested(widthRequest, cellWidth, terminal.cols());
  const auto givenHeight = requested(heightRequest, cellHeight, terminal.rows());
  double width = givenWidth.value_or(imageWidth);
  double height = givenHeight.value_or(imageHeight);
  if (preserveAspectRatio) {
    if (givenHeight && !givenWidth) {
      width = imageWidth * height / imageHeight;
    } else if (givenHeight && givenWidth) {
      // The smaller scale fits the image inside both extents: 400x200 asked to fill 100x100 gives
      // min(0.5, 0.25) = 0.25, so 100x50.
      const double scale = std::min(height / imageHeight, width / imageWidth);
      width = imageWidth * scale;
      height = imageHeight * scale;
    } else if (givenWidth) {
      height = imageHeight * width / imageWidth;
    }
  }
  // This must precede the cast to an integer below, which is undefined for a non-finite or
  // out-of-range double.
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0 ||
      width > 65535 || height > 65535) {
    return;
  }
  // A partly filled last row still counts: height 50 with 20-pixel cells gives 3 slices, of 20, 20
  // and 10.
  const auto rows = static_cast<std::int64_t>(std::ceil(height / static_cast<double>(cellHeight)));
  if (rows > 4096) return;

  Buffer& buffer = terminal.buffer();
  // Admission comes before the first slice, so a refused image attaches nothing and leaves the
  // cursor in place.
  if (!buffer.admitImagePixels(image, terminal.options().kittyImageCacheLimitBytes())) return;
  const std::int64_t column = buffer.x();
  const auto columnsOf = [&](double pixels) {
    return static_cast<std::int64_t>(std::ceil(pixels / static_cast<double>(cellWidth)));
  };
  const std::int64_t columnEnd = column + columnsOf(width);
  for (std::int64_t k = 0; k < rows; ++k) {
    const double top = static_cast<double>(k * cellHeight);
    const double sliceHeight = std::min(height - top, static_cast<double>(cellHeight));
    // The source band scales with the slice: for an image 100 pixels high drawn at height 50, the
    // slice at top 40 with height 10 shows 20 source rows from row 80.
    auto slice =
        std::make_shared<RasterLineImage>(image, width, sliceHeight, top * imageHeight / height,
                                          sliceHeight * imageHeight / height, column);
    // A picture drawn again in place (an animation) leaves no stack of old frames behind.
    const auto covered = [&](const TerminalImage& old) {
      const auto* earlier = dynamic_cast<const RasterLineImage*>(&old);
      if (!earlier) return false;
      if (!earlier->image->hasPixels()) return true;
      // An old slice goes only if its columns lie wholly within the new span and it is no taller;
      // one that sticks out on either side stays.
      return earlier->col() >= column && earlier->col() + columnsOf(earlier->width) <= columnEnd &&
             earlier->height <= sliceHeight;
    };
    // The line index is worked out anew for each slice because the line feed below moves the
    // cursor or scrolls the buffer.
    buffer.attachImage(std::move(slice), buffer.yBase() + buffer.y(), covered);
    terminal.markRowDirty(buffer.y());
    terminal.lineFeed();
    buffer.setX(column);
  }
  terminal.markScreenDirty();
}

std::vector<TerminalRasterPlacement> rasterImagePlacements(Terminal& terminal) {
  std::vector<TerminalRasterPlacement> placements;
  Buffer& buffer = terminal.buffer();
  for (std::int64_t i = 0; i < terminal.rows(); ++i) {
    const std::int64_t absolute = buffer.yDisp() + i;
    if (absolute < 0 || absolute >= buffer.lines().count()) continue;
    const BufferLine::ImageList* images = buffer.lines()[absolute].images();
    if (!images) continue;
    for (const auto& entry : *images) {
      const auto* slice = dynamic_cast<const RasterLineImage*>(entry.get());
      if (!slice || !slice->image->hasPixels()) continue;
      placements.push_back({slice->image, slice->col(), i, slice->width, slice->height,
                            slice->sourceY, slice->sourceHeight});
    }
  }
  return placements;
}

} // namespace vantrel
