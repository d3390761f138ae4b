// Transmission: base64, local media, zlib and pixel decoding, then storing the image.
#include "Vantrel/graphics/KittyDecoding.hpp"
#include "Vantrel/graphics/KittyGraphics.hpp"
#include "Vantrel/graphics/KittyMedia.hpp"

#include <algorithm>
#include <cstring>

namespace vantrel {

namespace {

// Error texts that the loaders copy into a std::string for the failure side of KittyLoadResult.
// Direct payloads report invalidData where file and shared memory payloads report badPayload;
// outOfMemory serves both a PNG over its pixel limit and an image that insertKittyImage refuses.
constexpr std::string_view invalidData = "EINVAL: invalid data";
constexpr std::string_view badPayload = "EINVAL: bad payload";
constexpr std::string_view badPath = "EINVAL: bad path";
constexpr std::string_view unsupportedMedium = "EINVAL: unsupported medium";
constexpr std::string_view unsupportedFormat = "EINVAL: unsupported format";
constexpr std::string_view outOfMemory = "ENOMEM: out of memory";

// Takes the sequence length from the lead byte, gathers the payload bits in value and then tests
// the finished code point. 0xC3 0xA9 gives 3, then 3 << 6 | 0x29 = 0xE9, which passes.
bool isValidUtf8(const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a sequence cut off at the end is refused
    // and not read past the vector.
    if (i + length > bytes.size()) return false;
    for (std::size_t j = 1; j < length; ++j) {
      if ((bytes[i + j] & 0xc0) != 0x80) return false;
      value = (value << 6) | (bytes[i + j] & 0x3f);
    }
    static constexpr std::uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the Unicode range: 0xC0 0x80 yields 0,
    // below the 0x80 that a two-byte form must reach.
    if (value < minimum[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
      return false;
    i += length;
  }
  return true;
}

// Base64 text of a path or object name: non-empty, UTF-8, no NUL.
std::optional<std::string> decodeName(std::string_view payload, bool* textValid) {
  *textValid = false;
  // textValid tells two kinds of nullopt apart: false for text that is not base64 or decodes to
  // nothing, true for bytes that decode but cannot be a name. The file loader answers badPayload
  // for the first and badPath for the second.
  if (!isKittyBase64Text(payload)) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> decoded = decodeKittyBase64(payload);
  if (!decoded || decoded->empty()) return std::nullopt;
  *textValid = true;
  if (std::memchr(decoded->data(), 0, decoded->size()) || !isValidUtf8(*decoded))
    return std::nullopt;
  return std::string(decoded->begin(), decoded->end());
}

bool isRawFormat(std::int64_t format) {
  return format == 0 || format == 24 || format == 32;
}

} // namespace

// Caps what inflation may produce. The base cap is the smaller of the storage limit and
// kittyMaximumDataBytes; an expected count lowers it for a transmission but can raise it for a
// frame. With a base cap of 1000, an expected 400 gives 400 for a transmission and 1000 for a
// frame, and an expected 1600 gives 1000 and 1600.
std::int64_t KittyGraphics::inflationLimit(const KittyGraphicsControl& control) {
  std::int64_t limit = std::min<std::int64_t>(storageLimit(), kittyMaximumDataBytes);
  if (std::optional<std::int64_t> expected = control.expectedPixelByteCount()) {
    if (control.action() == 'f') return std::max(limit, *expected);
    limit = std::min(limit, *expected);
  }
  return limit;
}

// Turns raw or PNG bytes into RGBA. Raw data may be longer than the image needs and the rest is
// dropped; shorter data fails. If owned is given it must be the vector that data views, and a
// 32-bit image then moves that buffer into the result instead of copying it. Failure is nullopt,
// with tooLarge set when pngPixelLimit was the cause.
std::optional<KittyLoadedPixels>
KittyGraphics::decodeKittyPixels(const KittyGraphicsControl& control,
                                 std::span<const std::uint8_t> data, std::int64_t pngPixelLimit,
                                 bool* tooLarge, std::vector<std::uint8_t>* owned) {
  if (static_cast<std::int64_t>(data.size()) > kittyMaximumDataBytes) return std::nullopt;
  const std::int64_t format = control.format();
  const std::int64_t w = control.width(), h = control.height();
  auto validSize = [&] {
    return w >= 1 && w <= kittyMaximumDimension && h >= 1 && h <= kittyMaximumDimension;
  };
  if (format == 0 || format == 32) {
    // The dimensions are bounded before they are multiplied. A 2 by 2 image needs 16 bytes: 15
    // fail, 20 are cut to 16.
    if (!validSize() || static_cast<std::int64_t>(data.size()) < w * h * 4) return std::nullopt;
    if (owned) {
      owned->resize(static_cast<std::size_t>(w * h * 4));
      return KittyLoadedPixels{std::move(*owned), w, h};
    }
    return KittyLoadedPixels{std::vector<std::uint8_t>(data.begin(), data.begin() + w * h * 4), w,
                             h};
  }
  if (format == 24) {
    if (!validSize() || static_cast<std::int64_t>(data.size()) < w * h * 3) return std::nullopt;
    KittyLoadedPixels pixels{std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 4)), w, h};
    std::uint8_t* out = pixels.rgba.data();
    const std::uint8_t* in = data.data();
    // Three bytes in, four out, with the missing alpha made opaque: a 2 by 1 image turns 6 bytes
    // into 8.
    for (std::int64_t i = 0; i < w * h; ++i, in += 3, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = 255;
    }
    return pixels;
  }
  if (format == 100) {
    // A PNG that could never fit the screen's quota is refused before it is decoded.
    std::optional<KittyPngHeader> header = checkKittyPngHeader(data);
    // The limit counts RGBA bytes, not pixels: 100 by 50 is compared as 20000. Without a readable
    // header both size checks are passed over and the decoder decides.
    if (header && header->width * header->height * 4 > pngPixelLimit) {
      if (tooLarge) *tooLarge = true;
      return std::nullopt;
    }
    // Nor is a frame larger than its image decoded.
    if (header && _frameBounds &&
        (header->width > _frameBounds->first || header->height > _frameBounds->second)) {
      // The caller gets the same nullopt as for broken data; this member keeps the real reason.
      _frameExceedsImage = true;
      return std::nullopt;
    }
    std::optional<KittyDecodedImage> image = decodeTerminalImage(data);
    if (!image) return std::nullopt;
    return KittyLoadedPixels{std::move(image->rgba), image->width, image->height};
  }
  return std::nullopt;
}

// Picks the loader by transmission medium. A local medium that the host's policy forbids leaves
// the switch like an unknown one, so both get the same unsupportedMedium answer.
KittyLoadResult KittyGraphics::loadKittyPayload(const KittyGraphicsControl& control,
                                                std::string_view payload) {
  const std::uint8_t policy = _host.kittyConfiguration().localMediaPolicy.rawValue;
  using Policy = KittyGraphicsConfiguration::LocalMediaPolicy;
  switch (control.transmission()) {
  case 'd':
    return loadKittyDirectPayload(control, payload);
  case 'f':
    if (policy & Policy::regularFiles) return loadKittyFilePayload(control, payload, false);
    break;
  case 't':
    // The policy bit alone is not enough: the path resolver is given this directory to hold the
    // file's path against.
    if ((policy & Policy::temporaryFiles) && _host.kittyConfiguration().trustedTemporaryDirectory())
      return loadKittyFilePayload(control, payload, true);
    break;
  case 's':
    if (policy & Policy::sharedMemory) return loadKittySharedMemoryPayload(control, payload);
    break;
  default:
    break;
  }
  return std::string(unsupportedMedium);
}

namespace {

// Transmissions and queries refuse PNGs whose pixels exceed the quota, a query answering
// as the transmission would; frames are held to their image's size instead.
std::int64_t pngLimitFor(const KittyGraphicsControl& control, std::int64_t storageLimit) {
  const char action = control.action();
  return action == 't' || action == 'T' || action == 'q' ? storageLimit : kittyMaximumDataBytes * 4;
}

} // namespace

// The first check that fails names the reply, in the order base64, size, format, dimensions,
// inflation, byte count, decoding. Raw formats thus have bounded dimensions before anything is
// inflated or multiplied.
KittyLoadResult KittyGraphics::loadKittyDirectPayload(const KittyGraphicsControl& control,
                                                      std::string_view payload) {
  if (!isKittyBase64Text(payload)) return std::string(invalidData);
  std::optional<std::vector<std::uint8_t>> data = decodeKittyBase64(payload);
  if (!data) return std::string(invalidData);
  if (static_cast<std::int64_t>(data->size()) > kittyMaximumDataBytes)
    return std::string(invalidData);
  const std::int64_t format = control.format();
  if (!isRawFormat(format) && format != 100) return std::string(unsupportedFormat);
  if (isRawFormat(format)) {
    if (control.width() < 1 || control.height() < 1)
      return std::string("EINVAL: dimensions required");
    if (control.width() > kittyMaximumDimension || control.height() > kittyMaximumDimension)
      return std::string("EINVAL: dimensions too large");
  }
  if (std::optional<char> compression = control.compression()) {
    if (*compression != 'z') return std::string(unsupportedFormat);
    // Inflated into a second vector because the input is a view of *data, which is replaced after
    // the call.
    std::optional<std::vector<std::uint8_t>> inflated =
        inflateZlibPayload(*data, inflationLimit(control));
    if (!inflated || static_cast<std::int64_t>(inflated->size()) > kittyMaximumDataBytes)
      return std::string("EINVAL: decompression failed");
    data = std::move(inflated);
  }
  if (std::optional<std::int64_t> expected = control.expectedPixelByteCount()) {
    const auto size = static_cast<std::int64_t>(data->size());
    // With 12 bytes expected, 11 are too few whatever the action. 13 pass for a frame, whose
    // surplus decodeKittyPixels drops, and are invalid otherwise.
    if (size < *expected) return std::string("ENODATA: insufficient data");
    if (size > *expected && control.action() != 'f') return std::string(invalidData);
  }
  bool tooLarge = false;
  std::optional<KittyLoadedPixels> pixels =
      decodeKittyPixels(control, *data, pngLimitFor(control, storageLimit()), &tooLarge, &*data);
  if (tooLarge) return std::string(outOfMemory);
  if (!pixels) return std::string(invalidData);
  return std::move(*pixels);
}

// Common end of the file and shared memory loaders. Unlike in a direct payload, surplus
// uncompressed pixels are accepted here and cut off, and a bad dimension or unknown format shows
// up as badPayload through the empty result of decodeKittyPixels.
KittyLoadResult KittyGraphics::decodeMediaBytes(const KittyGraphicsControl& control,
                                                std::vector<std::uint8_t> data) {
  if (std::optional<char> compression = control.compression()) {
    if (*compression != 'z') return std::string(badPayload);
    std::optional<std::vector<std::uint8_t>> inflated =
        inflateZlibPayload(data, inflationLimit(control));
    if (!inflated) return std::string(badPayload);
    data = std::move(*inflated);
  }
  if (static_cast<std::int64_t>(data.size()) > kittyMaximumDataBytes)
    return std::string(badPayload);
  bool tooLarge = false;
  std::optional<KittyLoadedPixels> pixels =
      decodeKittyPixels(control, data, pngLimitFor(control, storageLimit()), &tooLarge, &data);
  if (tooLarge) return std::string(outOfMemory);
  if (!pixels) return std::string(badPayload);
  return std::move(*pixels);
}

KittyLoadResult KittyGraphics::loadKittyFilePayload(const KittyGraphicsControl& control,
                                                    std::string_view payload, bool temporary) {
  bool textValid = false;
  std::optional<std::string> path = decodeName(payload, &textValid);
  if (!textValid) return std::string(badPayload);
  if (!path) return std::string(badPath);
  KittyResolvedPath resolved = resolveKittyMediaPath(
      *path, _host.kittyConfiguration().trustedTemporaryDirectory(), temporary);
  if (resolved.error == KittyMediaPathError::badPath) return std::string(badPath);
  if (resolved.error == KittyMediaPathError::notInTemporaryDirectory)
    return std::string("EINVAL: temporary file not in temp dir");
  std::optional<std::vector<std::uint8_t>> data =
      readKittyMediaFile(resolved.path, control.dataOffset(), control.dataSize(), temporary);
  if (!data) return std::string(badPayload);
  return decodeMediaBytes(control, std::move(*data));
}

KittyLoadResult KittyGraphics::loadKittySharedMemoryPayload(const KittyGraphicsControl& control,
                                                            std::string_view payload) {
  bool textValid = false;
  std::optional<std::string> name = decodeName(payload, &textValid);
  if (!name || !isValidSharedMemoryName(*name)) return std::string(badPayload);
  const std::optional<std::int64_t> expected = control.expectedPixelByteCount();
  // Raw pixels need an expected byte count, which goes into the request as expectedRawSize; a PNG
  // carries its own dimensions.
  if (control.format() != 100 && !expected) return std::string(badPayload);
  KittySharedMemoryRequest request;
  request.offset = control.dataOffset();
  request.size = control.dataSize();
  request.expectedRawSize = expected;
  request.compressedOrPng = control.compression().has_value() || control.format() == 100;
  std::optional<std::vector<std::uint8_t>> data = readKittySharedMemory(*name, request);
  if (!data) return std::string(badPayload);
  return decodeMediaBytes(control, std::move(*data));
}

// Stores the image, places it if asked, and confirms last, so an OK means that the earlier steps
// worked. A failed insert is answered with ENOMEM; after a failed placement the image stays
// inserted and no OK follows.
void KittyGraphics::storeTransmittedKittyImage(const KittyGraphicsControl& control,
                                               KittyLoadedPixels pixels, bool display) {
  const StorageId storage = resolveKittyStorageId(control);
  const std::int64_t width = pixels.width, height = pixels.height;
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels.rgba));
  if (!insertKittyImage(std::move(shared), width, height, storage.imageId, storage.imageNumber,
                        (control.usage() & 1) != 0)) {
    sendKittyGraphicsError(control, outOfMemory);
    return;
  }
  if (display && !placeKittyImage(width, height, control, storage.imageId)) return;
  // Storage that is not marked explicit gets no OK, though a failed insert is reported either way.
  if (storage.isExplicit)
    sendKittyGraphicsOK(control, storage.imageId, storage.imageNumber, control.placementId(),
                        std::nullopt);
}

} // namespace vantrel
