// PNG decoding through libpng. libpng reports errors by longjmp, so the decoding step runs in a
// function whose locals are all trivial; the output buffers are made before it by the caller.
#include "Vantrel/graphics/KittyDecoding.hpp"

#include <csetjmp>
#include <cstring>
#include <png.h>

namespace vantrel {

namespace {

constexpr std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
// Ancillary chunks (text, profiles) may not make libpng hold more than this.
constexpr png_alloc_size_t chunkMemoryCap = 8u << 20;

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

int channelsFor(int colourType, int depth) {
  switch (colourType) {
  case 0:
    return (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16) ? 1 : 0;
  case 2:
    return (depth == 8 || depth == 16) ? 3 : 0;
  case 3:
    return (depth == 1 || depth == 2 || depth == 4 || depth == 8) ? 1 : 0;
  case 4:
    return (depth == 8 || depth == 16) ? 2 : 0;
  case 6:
    return (depth == 8 || depth == 16) ? 4 : 0;
  default:
    return 0;
  }
}

struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (length > reader->size - reader->offset) png_error(png, "truncated");
  std::memcpy(out, reader->data + reader->offset, length);
  reader->offset += length;
}

void quietWarning(png_structp, png_const_charp) {}
// Bad input is answered by the caller; libpng's own message would go to standard error.
[[noreturn]] void quietError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

// Decodes into `rows` (height pointers to width × 4 bytes). Every local here is trivial, so
// libpng's longjmp skips no destructor.
bool decodeInto(const std::uint8_t* data, std::size_t size, png_uint_32 width, png_uint_32 height,
                png_bytep* rows) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  MemoryReader reader{data, size, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, static_cast<png_uint_32>(kittyMaximumDimension),
                      static_cast<png_uint_32>(kittyMaximumDimension));
  png_set_chunk_malloc_max(png, chunkMemoryCap);
  png_set_read_fn(png, &reader, readFromMemory);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const int colourType = png_get_color_type(png, info);
  const bool hasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png); // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_strip_16(png);
  if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  if (!(colourType & PNG_COLOR_MASK_ALPHA) && !hasTransparency)
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_read_image(png, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

} // namespace

std::optional<KittyPngHeader> checkKittyPngHeader(std::span<const std::uint8_t> data, bool* isPng) {
  const bool signature = data.size() >= 8 && std::memcmp(data.data(), pngSignature, 8) == 0;
  if (isPng) *isPng = signature;
  if (!signature || data.size() <= 32) return std::nullopt;
  static constexpr std::uint8_t ihdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (std::memcmp(data.data() + 8, ihdr, 8) != 0) return std::nullopt;
  const std::int64_t width = bigEndian32(data.data() + 16);
  const std::int64_t height = bigEndian32(data.data() + 20);
  if (width < 1 || width > kittyMaximumDimension || height < 1 || height > kittyMaximumDimension)
    return std::nullopt;
  const int depth = data[24];
  const int channels = channelsFor(data[25], depth);
  if (channels == 0) return std::nullopt;
  const int bitsPerPixel = depth * channels;
  const std::int64_t bytesPerPixel = bitsPerPixel > 24 ? (bitsPerPixel + 7) / 8 : 4;
  if (width * height > kittyMaximumDataBytes / bytesPerPixel) return std::nullopt;
  return KittyPngHeader{width, height};
}

std::optional<KittyDecodedImage> decodeTerminalImage(std::span<const std::uint8_t> data) {
  // Only PNG is read; other data fails here as it does the header check.
  std::optional<KittyPngHeader> header = checkKittyPngHeader(data);
  if (!header) return std::nullopt;
  // Deflate packs at most 1032 bytes into one, so a file too short to hold the pixels it
  // declares (a bare header, say) is refused before the image is allocated.
  constexpr std::int64_t deflateRatio = 1032;
  const std::int64_t bitsPerPixel = std::int64_t{data[24]} * channelsFor(data[25], data[24]);
  const std::int64_t pixelBytes = header->height * ((header->width * bitsPerPixel + 7) / 8);
  if (static_cast<std::int64_t>(data.size()) * deflateRatio < pixelBytes) return std::nullopt;
  KittyDecodedImage image;
  image.width = header->width;
  image.height = header->height;
  image.rgba.resize(static_cast<std::size_t>(header->width * header->height * 4));
  std::vector<png_bytep> rows(static_cast<std::size_t>(header->height));
  for (std::size_t row = 0; row < rows.size(); ++row)
    rows[row] = image.rgba.data() + row * static_cast<std::size_t>(header->width) * 4;
  if (!decodeInto(data.data(), data.size(), static_cast<png_uint_32>(header->width),
                  static_cast<png_uint_32>(header->height), rows.data()))
    return std::nullopt;
  return image;
}

} // namespace vantrel
