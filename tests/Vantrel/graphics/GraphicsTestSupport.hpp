// A small fake screen for the Kitty graphics code, and encoders that make the images programs
// send (PNG through libpng, zlib through zlib, base64).
#pragma once

#include "Vantrel/graphics/KittyGraphics.hpp"

#include <cstdint>
#include <optional>
#include <png.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace vantrel::testing {

// Answers the queries of KittyGraphics from public fields that a test sets, and records its calls
// in other fields. The fake moves only the cursor, yBase and the recorded fields by itself; time,
// cell size and screen choice stay as the test left them.
class FakeGraphicsHost : public KittyGraphicsHost {
public:
  KittyGraphicsConfiguration configuration;
  KittyScreenGeometry geometry{false, 0, 0, 0, 0, 80, 24, 23};
  std::optional<CellPixelSize> cellSize;
  bool eightBit = false;
  std::vector<std::string> replies;
  bool hasPlacements = false;
  int fullRedraws = 0;
  int scrollRegionUpdates = 0;
  std::uint64_t clock = 1'000'000'000; // a manual monotonic clock, in nanoseconds
  struct ArmedTimer {
    std::uint64_t serial;
    std::uint64_t deadline;
  };
  // Arming only appends here and nothing fires. A test picks a serial from the list and passes it
  // to fireKittyAnimationTimer() itself.
  std::vector<ArmedTimer> armed;

  const KittyGraphicsConfiguration& kittyConfiguration() override { return configuration; }
  KittyScreenGeometry screenGeometry() override { return geometry; }
  std::optional<CellPixelSize> cellSizeInPixels() override { return cellSize; }
  bool sendsEightBitControls() override { return eightBit; }
  // Builds an owned string from the view, so replies stay readable after the caller's buffer is
  // gone.
  void sendReply(std::string_view bytes) override { replies.emplace_back(bytes); }
  void indexCursor() override {
    // On the bottom margin the screen scrolls: yBase grows and the cursor row stays. Elsewhere the
    // cursor moves down, but not past the last row, which is rows - 1 because rows count from
    // zero.
    if (geometry.cursorY == geometry.scrollBottom)
      ++geometry.yBase;
    else if (geometry.cursorY < geometry.rows - 1)
      ++geometry.cursorY;
  }
  void setCursorColumnAndRestrict(std::int64_t column) override {
    // Column 80 on an 80-column screen becomes 79, and a negative column becomes 0.
    geometry.cursorX = std::clamp<std::int64_t>(column, 0, geometry.columns - 1);
  }
  void updateFullScreen() override { ++fullRedraws; }
  void setHasKittyPlacements(bool value) override { hasPlacements = value; }
  void updateScrollRegion() override { ++scrollRegionUpdates; }
  std::uint64_t monotonicNanoseconds() override { return clock; }
  void armKittyAnimationTimer(std::uint64_t serial, std::uint64_t deadline) override {
    armed.push_back({serial, deadline});
  }
};

inline std::string base64(const std::vector<std::uint8_t>& data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing i + 2 < size instead of i < size - 2 avoids unsigned wrap-around for inputs shorter
  // than two bytes. The loop leaves i on the first byte without a full group.
  for (; i + 2 < data.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top: "Man" is 0x4D616E, which
    // gives 19, 22, 5, 46 and so "TWFu".
    std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  if (i + 1 == data.size()) {
    // One byte left fills two characters, the second padded with zero bits: 'A' (0x41) gives 16
    // and 16, so "QQ==".
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    // Two bytes left fill three characters: "AA" gives 16, 20 and 4, so "QUE=".
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::string base64(std::string_view text) {
  // The conversion to uint8_t maps char values that are negative on some platforms to 128..255, so
  // the shifts above see plain bytes.
  return base64(std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::vector<std::uint8_t> zlibCompress(const std::vector<std::uint8_t>& data) {
  // The worst-case size, so the output always fits. compress() reads size as the capacity and
  // overwrites it with the length used, which the resize then applies.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> out(size);
  compress(out.data(), &size, data.data(), static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

struct PngSpec {
  int width = 1;
  int height = 1;
  int colourType = PNG_COLOR_TYPE_RGBA;
  int depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;
  std::vector<std::uint8_t> paletteAlpha; // tRNS of a palette image
  // The row length is not stored but derived as rows.size() / height, so this must hold exactly
  // height equal rows.
  std::vector<std::uint8_t> rows;         // packed scanlines, height × rowbytes, 16-bit big-endian
};

inline void appendToVector(png_structp png, png_bytep data, png_size_t length) {
  // The pointer is the vector given to png_set_write_fn(); libpng calls this once per piece of
  // output, so the pieces are appended in order.
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Test images only: any libpng error aborts the test program.
inline std::vector<std::uint8_t> encodePng(const PngSpec& spec) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendToVector, nullptr);
  // The header comes first because the palette and transparency that follow are checked against
  // it, and png_write_info() then writes them all out.
  png_set_IHDR(png, info, static_cast<png_uint_32>(spec.width),
               static_cast<png_uint_32>(spec.height), spec.depth, spec.colourType,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty())
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  if (!spec.paletteAlpha.empty())
    png_set_tRNS(png, info, spec.paletteAlpha.data(), static_cast<int>(spec.paletteAlpha.size()),
                 nullptr);
  png_write_info(png, info);
  // The returned number of passes is not needed, since png_write_image() runs the Adam7 passes
  // itself over the full set of rows.
  if (spec.interlaced) png_set_interlace_handling(png);
  // For a 2 × 2 RGBA image at depth 8, 16 bytes over 2 rows give 8 bytes per row. A height of zero
  // would divide by zero.
  const std::size_t rowBytes = spec.rows.size() / static_cast<std::size_t>(spec.height);
  std::vector<png_bytep> rows;
  for (int y = 0; y < spec.height; ++y)
    rows.push_back(const_cast<png_bytep>(spec.rows.data()) +
                   static_cast<std::size_t>(y) * rowBytes);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An 8-bit RGBA PNG of the given pixels.
inline std::vector<std::uint8_t> rgbaPng(int width, int height,
                                         const std::vector<std::uint8_t>& rgba) {
  // The defaults already mean 8-bit RGBA without interlacing, so rgba must hold width × height × 4
  // bytes.
  PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.rows = rgba;
  return encodePng(spec);
}

} // namespace vantrel::testing
