// libFuzzer entry point for the graphics decoders on raw bytes: the first byte chooses PNG,
// zlib (with a bound from the second byte) or base64; decoded images must be width × height × 4.
#include "Vantrel/graphics/KittyDecoding.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  if (size < 2) return 0;
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  switch (data[0] % 3) {
  case 0: {
    if (std::optional<KittyDecodedImage> image = decodeTerminalImage(rest)) {
      if (image->width < 1 || image->width > kittyMaximumDimension || image->height < 1 ||
          image->height > kittyMaximumDimension ||
          image->rgba.size() != static_cast<std::size_t>(image->width * image->height * 4))
        std::abort();
    }
    break;
  }
  case 1: {
    const std::int64_t limit = std::int64_t{data[1]} << 10;
    if (std::optional<std::vector<std::uint8_t>> out = inflateZlibPayload(rest, limit))
      if (out->empty() || static_cast<std::int64_t>(out->size()) > limit) std::abort();
    break;
  }
  default: {
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (isKittyBase64Text(text))
      if (std::optional<std::vector<std::uint8_t>> out = decodeKittyBase64(text))
        if (out->size() > text.size() / 4 * 3) std::abort();
    break;
  }
  }
  return 0;
}
