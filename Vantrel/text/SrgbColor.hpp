// A drawing colour: sRGB components and alpha, each 0...1 (straight alpha). The text runs
// hand these to every renderer; palette and true colours are converted once, when resolved.
#pragma once

#include <cstdint>

namespace vantrel {

struct SrgbColor {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 1;

  static constexpr SrgbColor fromRgb8(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return SrgbColor{r / 255.0f, g / 255.0f, b / 255.0f, 1.0f};
  }
  static constexpr SrgbColor clear() { return SrgbColor{0, 0, 0, 0}; }
  constexpr SrgbColor withAlpha(float value) const { return SrgbColor{red, green, blue, value}; }

  friend constexpr bool operator==(const SrgbColor&, const SrgbColor&) = default;
};

} // namespace vantrel
