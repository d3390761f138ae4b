// RGB colours with 16-bit channels: palette entries, default colours and the values the OSC
// colour sequences exchange. Also the built-in 16-colour base palettes and the three ways of
// deriving the 240 upper entries of the 256-colour palette.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

enum class Ansi256PaletteStrategy : uint8_t { xterm = 0, base16Lab = 1, base16LabHarmonious = 2 };

class Color {
public:
  // A CIE L*a*b* colour (D65 white point).
  struct LabColor {
    double l = 0;
    double a = 0;
    double b = 0;
  };

  constexpr Color() = default;
  constexpr Color(uint16_t red, uint16_t green, uint16_t blue)
      : _red(red), _green(green), _blue(blue) {}
  // Each value is limited to 255 and multiplied by 257.
  static constexpr Color fromRgb8(uint16_t red8, uint16_t green8, uint16_t blue8) {
    auto scale = [](uint16_t v) { return static_cast<uint16_t>((v > 255 ? 255 : v) * 257); };
    return Color(scale(red8), scale(green8), scale(blue8));
  }

  constexpr uint16_t red() const { return _red; }
  constexpr uint16_t green() const { return _green; }
  constexpr uint16_t blue() const { return _blue; }

  // "rgb:rrrr/gggg/bbbb", four lower-case hex digits per channel.
  std::string formatted() const;
  // The same form appended to `out`, for replies built many to a buffer.
  void appendFormatted(std::string& out) const;
  // "#rgb" forms with 3, 6, 9 or 12 digits, or "rgb:r/g/b" with 1-4 digits per field.
  static std::optional<Color> parse(std::string_view text);
  // Reads up to four hex digits at `position`, moving past them and one following "/".
  // Returns (value, digit count).
  static std::pair<uint32_t, int> parseHexComponent(std::string_view text, size_t& position);

  static LabColor toLab(const Color& color);
  static Color fromLab(const LabColor& lab);

  // The base list followed by the 216 xterm cube colours and 24 greys.
  static std::vector<Color> appendXtermCubeAndGrays(const std::vector<Color>& base);
  // The base list followed by a cube and grey ramp interpolated in Lab between the base
  // colours (fewer than 8 base colours fall back to the xterm cube).
  static std::vector<Color> makeAnsi256Palette(const std::vector<Color>& base,
                                               std::optional<Color> background,
                                               std::optional<Color> foreground, bool harmonious);
  // The palette a terminal derives from its installed colours under a strategy.
  static std::vector<Color> makePalette(Ansi256PaletteStrategy strategy,
                                        const std::vector<Color>& installed,
                                        const Color& background, const Color& foreground);

  static const Color& defaultForeground();
  static const Color& defaultBackground();

  // The built-in base palettes, 16 entries each, built once on first use.
  static const std::vector<Color>& saturatedColors();
  static const std::vector<Color>& defaultInstalledColors();
  static const std::vector<Color>& xtermColors();
  static const std::vector<Color>& vgaColors();
  static const std::vector<Color>& paleColors();

  friend constexpr bool operator==(const Color&, const Color&) = default;

private:
  uint16_t _red = 0;
  uint16_t _green = 0;
  uint16_t _blue = 0;
};

// The xterm cube levels (8-bit).
inline constexpr uint8_t xtermCubeLevels[6] = {0, 95, 135, 175, 215, 255};

} // namespace vantrel

template <> struct std::hash<vantrel::Color> {
  size_t operator()(const vantrel::Color& c) const {
    return (static_cast<size_t>(c.red()) << 32) ^ (static_cast<size_t>(c.green()) << 16) ^ c.blue();
  }
};
