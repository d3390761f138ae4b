// Checks of pictures that went through a lossy codec: the frame number the editor stand-in drew
// (read by brightness rather than exact colours) and the peak signal-to-noise ratio against the
// picture that was sent.
#pragma once

#include "tests/support/unity/UnityEditorPeer.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::testing {

// Rows `stride` bytes apart, top down, BGRA.
struct PictureView {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t stride = 0;
  std::span<const std::uint8_t> pixels;

  const std::uint8_t* at(std::int64_t x, std::int64_t y) const {
    return pixels.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
  }
};

// The number framePacket drew, read from the middle of each block; none when the bottom half is
// not blue (a picture upside down or of something else).
inline std::optional<std::uint32_t> approximateFrameNumber(const PictureView& picture) {
  constexpr int bits = 16;
  if (picture.width < 2 * bits || picture.height < 4) return std::nullopt;
  const auto* bottom = picture.at(picture.width / 2, picture.height * 3 / 4);
  if (bottom[0] < 160 || bottom[1] > 96 || bottom[2] > 96) return std::nullopt;
  std::uint32_t number = 0;
  for (int bit = 0; bit < bits; ++bit) {
    const auto* value = picture.at((2 * bit + 1) * picture.width / (2 * bits), picture.height / 4);
    const int brightness = (value[0] + value[1] + value[2]) / 3;
    if (brightness > 96 && brightness < 160) return std::nullopt;
    number = number << 1 | (brightness >= 160 ? 1U : 0U);
  }
  return number;
}

// PSNR over blue, green and red of the area both pictures cover.
inline double psnr(const PictureView& a, const PictureView& b) {
  const auto width = std::min(a.width, b.width);
  const auto height = std::min(a.height, b.height);
  double squares = 0;
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double d = double(a.at(x, y)[c]) - double(b.at(x, y)[c]);
        squares += d * d;
      }
    }
  }
  const double mean = squares / double(width * height * 3);
  return mean == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mean);
}

// The top-down pixels framePacket draws for a frame (its packet without the header).
inline std::vector<std::uint8_t> framePixels(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t number) {
  const auto packet = UnityEditorPeer::framePacket(width, height, number, false);
  const std::size_t size = std::size_t(width) * height * 4;
  return {packet.end() - static_cast<std::ptrdiff_t>(size), packet.end()};
}

} // namespace tavrin::testing
