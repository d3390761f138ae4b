// Preparing an image for the agent: a dropped or uploaded picture is written again, small
// enough for the agent to read, beside where it was received. Implemented with the image
// readers of the phone bridge; drops only see this interface.
#pragma once

#include "Ossel/protocol/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tavrin {

class ImagePreparer {
public:
  struct Image {
    std::filesystem::path path; // the written file
    std::int64_t width = 0;
    std::int64_t height = 0;
  };
  enum class Failure { tooManyPixels, unreadable, unwritable };
  static std::string_view description(Failure failure);

  static constexpr std::int64_t maxPixels = 64'000'000;
  static constexpr std::int64_t maxSide = 1568;
  static constexpr std::int64_t maxPngBytes = 3'500'000;

  virtual ~ImagePreparer() = default;

  // Reads `source` (of the type word `type`, such as "png" or "tiff") and writes it at
  // `destination` plus ".png" (a PNG of at most maxSide pixels a side and maxPngBytes bytes
  // kept as PNG) or ".jpg" (a JPEG thumbnail of at most maxSide pixels a side), then deletes
  // the source. On failure the source stays for the caller to remove.
  virtual ossel::Result<Image, Failure> prepareImage(const std::filesystem::path& source,
                                                     std::string_view type,
                                                     const std::filesystem::path& destination) = 0;
};

} // namespace tavrin
