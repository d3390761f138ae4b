// Raster images for hosts that draw the terminal themselves: RGBA pictures placed at the cursor
// as one slice per row, listed per visible row. Placing and listing change or read the buffer,
// so they run with the terminal lock held.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/screen/TerminalImage.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vantrel {

class TerminalRasterImage final : public TerminalImagePixels {
public:
  static constexpr std::int64_t maximumSide = 16384;
  static constexpr std::int64_t maximumPixels = 16'777'216;

  // None unless 1 <= width, height <= 16384, width x height <= 16,777,216 and the bytes are
  // exactly width x height x 4.
  static std::shared_ptr<TerminalRasterImage>
  make(std::uint32_t id, std::int64_t width, std::int64_t height, std::vector<std::uint8_t> rgba);

  std::uint32_t id() const { return _id; }
  std::int64_t width() const { return _width; }
  std::int64_t height() const { return _height; }
  const std::vector<std::uint8_t>& rgba() const { return _rgba; }
  bool hasPixels() const { return !_rgba.empty(); }
  // Placements of an image without pixels are no longer listed.
  void discardPixels() override { _rgba = {}; }
  std::int64_t pixelBytes() const override { return static_cast<std::int64_t>(_rgba.size()); }

private:
  TerminalRasterImage(std::uint32_t id, std::int64_t width, std::int64_t height,
                      std::vector<std::uint8_t> rgba)
      : _id(id), _width(width), _height(height), _rgba(std::move(rgba)) {}

  std::uint32_t _id;
  std::int64_t _width;
  std::int64_t _height;
  std::vector<std::uint8_t> _rgba;
};

// One row's slice of a placed raster image, kept in the line's image list.
class RasterLineImage final : public TerminalImage {
public:
  RasterLineImage(std::shared_ptr<TerminalRasterImage> image, double width, double height,
                  double sourceY, double sourceHeight, std::int64_t col)
      : image(std::move(image)), width(width), height(height), sourceY(sourceY),
        sourceHeight(sourceHeight), _col(col) {}

  std::int64_t pixelWidth() const override;
  std::int64_t pixelHeight() const override;
  std::int64_t col() const override { return _col; }
  void setCol(std::int64_t col) override { _col = col; }

  std::shared_ptr<TerminalRasterImage> image;
  double width; // in the unit of the cell size
  double height;
  double sourceY; // the band of source rows this slice shows
  double sourceHeight;

private:
  std::int64_t _col;
};

struct TerminalRasterPlacement {
  std::shared_ptr<TerminalRasterImage> image;
  std::int64_t column = 0;
  std::int64_t row = 0; // screen row
  double width = 0;
  double height = 0;
  double sourceY = 0;
  double sourceHeight = 0;
};

// Places the image at the cursor, one slice per row, moving the cursor down by a line feed per
// slice and back to its column; marks the whole screen dirty. Each slice replaces the slices
// of its line that it covers; the image's pixels count against the terminal's image memory
// limit, the oldest images giving up theirs, and an image larger than the limit is not
// placed. Terminal lock held.
void insertRasterImage(Terminal& terminal, const std::shared_ptr<TerminalRasterImage>& image,
                       std::int64_t cellWidth, std::int64_t cellHeight, ImageSizeRequest width,
                       ImageSizeRequest height, bool preserveAspectRatio);

// The slices on the visible rows, top to bottom. Terminal lock held.
std::vector<TerminalRasterPlacement> rasterImagePlacements(Terminal& terminal);

} // namespace vantrel
