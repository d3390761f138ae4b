/*
 * Converts colours between 16-bit channels, hex text and Lab, and extends a base palette by 240
 * derived entries. Text enters through parse, which checks the digits before widening them to 16
 * bits. Palette requests enter through makePalette, which keeps its last result behind a mutex and
 * otherwise goes through derivePalette to the fixed xterm cube or the Lab interpolation. The
 * interpolation converts eight corner colours to Lab, blends them there and converts each blend
 * back, so toLab and fromLab must use matching constants.
 */
#include "Vantrel/screen/Color.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

namespace vantrel {

namespace {

// Each value is read as 0xRRGGBB, so 0xC23621 becomes the channels 0xC2C2, 0x3636 and 0x2121.
std::vector<Color> paletteFromHex(std::initializer_list<uint32_t> values) {
  std::vector<Color> out;
  out.reserve(values.size());
  for (uint32_t rgb : values) {
    out.push_back(Color::fromRgb8(static_cast<uint16_t>((rgb >> 16) & 0xFF),
                                  static_cast<uint16_t>((rgb >> 8) & 0xFF),
                                  static_cast<uint16_t>(rgb & 0xFF)));
  }
  return out;
}

// Gives -1 for anything but a hex digit of either case; parse rejects text on that sign and
// parseHexComponent stops reading at it.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Scales a field of `digits` hex digits to 16 bits.
uint16_t scaleComponent(uint32_t value, int digits) {
  switch (digits) {
  case 1:
    return static_cast<uint16_t>(value * 0x1010);
  case 2:
    // 257 is 0x101, so the byte is written twice: 0x8A becomes 0x8A8A, and 0xFF reaches the full
    // 0xFFFF.
    return static_cast<uint16_t>(value * 257);
  case 3:
    return static_cast<uint16_t>(((value << 4) | (value >> 4)) & 0xFFFF);
  default:
    return static_cast<uint16_t>(value & 0xFFFF);
  }
}

Color::LabColor lerp(const Color::LabColor& from, const Color::LabColor& to, double t) {
  return Color::LabColor{from.l + (to.l - from.l) * t, from.a + (to.a - from.a) * t,
                         from.b + (to.b - from.b) * t};
}

} // namespace

std::string Color::formatted() const {
  std::string text;
  appendFormatted(text);
  return text;
}

void Color::appendFormatted(std::string& out) const {
  static constexpr char digits[] = "0123456789abcdef";
  // Prefix, twelve digits and two slashes fill the 18 characters exactly. There is no terminating
  // zero, so the append below has to pass the length.
  char text[18] = {'r', 'g', 'b', ':'};
  std::size_t at = 4;
  for (const uint16_t channel : {_red, _green, _blue}) {
    // The position is still 4 only before the first channel, which therefore gets no slash in
    // front.
    if (at > 4) text[at++] = '/';
    for (int shift = 12; shift >= 0; shift -= 4) text[at++] = digits[(channel >> shift) & 0xF];
  }
  out.append(text, at);
}

// Has no failure result: without a hex digit at the position it returns a count of 0, which the
// caller must check. A fifth digit stays unread.
std::pair<uint32_t, int> Color::parseHexComponent(std::string_view text, size_t& position) {
  uint32_t value = 0;
  int digits = 0;
  while (digits < 4 && position < text.size()) {
    const int digit = hexDigit(text[position]);
    if (digit < 0) break;
    value = value * 16 + static_cast<uint32_t>(digit);
    ++digits;
    ++position;
  }
  if (position < text.size() && text[position] == '/') ++position;
  return {value, digits};
}

std::optional<Color> Color::parse(std::string_view text) {
  if (text.starts_with("#")) {
    const std::string_view digits = text.substr(1);
    const size_t length = digits.size();
    if (length != 3 && length != 6 && length != 9 && length != 12) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return hexDigit(c) >= 0; }))
      return std::nullopt;
    // The length check above leaves a field of 1 to 4 digits. "#8a3d00" has fields of 2, and its
    // first, 0x8A, scales to 0x8A8A.
    const size_t field = length / 3;
    uint16_t channels[3];
    for (size_t i = 0; i < 3; ++i) {
      uint32_t value = 0;
      for (char c : digits.substr(i * field, field))
        value = value * 16 + static_cast<uint32_t>(hexDigit(c));
      channels[i] = scaleComponent(value, static_cast<int>(field));
    }
    return Color(channels[0], channels[1], channels[2]);
  }
  if (text.starts_with("rgb:")) {
    const std::string_view rest = text.substr(4);
    uint32_t values[3];
    int widest = 0;
    size_t fieldStart = 0;
    for (int i = 0; i < 3; ++i) {
      const size_t slash = rest.find('/', fieldStart);
      const bool last = i == 2;
      if (last != (slash == std::string_view::npos)) return std::nullopt; // exactly three fields
      const std::string_view field =
          rest.substr(fieldStart, last ? std::string_view::npos : slash - fieldStart);
      // A trailing slash, as in "rgb:1/2/", leaves the last field empty and is rejected here. The
      // size limit keeps the value within 16 bits.
      if (field.empty() || field.size() > 4) return std::nullopt;
      if (!std::all_of(field.begin(), field.end(), [](char c) { return hexDigit(c) >= 0; }))
        return std::nullopt;
      size_t position = 0;
      const auto [value, digits] = parseHexComponent(field, position);
      values[i] = value;
      widest = std::max(widest, digits);
      // On the last pass the slash is npos and this wraps to 0, which is not read because the loop
      // ends.
      fieldStart = slash + 1;
    }
    return Color(scaleComponent(values[0], widest), scaleComponent(values[1], widest),
                 scaleComponent(values[2], widest));
  }
  return std::nullopt;
}

// Goes from sRGB through linear light and XYZ to Lab. Dividing x and z by the white point brings
// white close to L 100 with a and b near 0.
Color::LabColor Color::toLab(const Color& color) {
  auto linear = [](uint16_t channel) {
    // Rounding to 8 bits comes first, so nearby 16-bit values share one Lab colour: 0x8A3D is
    // about 137.7 on that scale and counts as 138.
    double v = std::round(static_cast<double>(channel) / 65535.0 * 255.0);
    v = std::min(v, 255.0) / 255.0;
    return v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
  };
  const double r = linear(color._red);
  const double g = linear(color._green);
  const double b = linear(color._blue);
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  return LabColor{116.0 * f(y) - 16.0, 500.0 * (f(x) - f(y)), 200.0 * (f(y) - f(z))};
}

// Runs the steps of toLab backwards. The result has 8-bit precision, since each channel is rounded
// to 0...255 before it is widened.
Color Color::fromLab(const LabColor& lab) {
  const double fy = (lab.l + 16.0) / 116.0;
  const double fx = fy + lab.a / 500.0;
  const double fz = fy - lab.b / 200.0;
  auto inverse = [](double t) {
    const double cube = t * t * t;
    // The threshold in toLab applies before the cube root, so here the cube is compared, not t
    // itself.
    return cube > 0.008856 ? cube : (t - 16.0 / 116.0) / 7.787;
  };
  const double x = inverse(fx) * 0.95047;
  const double y = inverse(fy);
  const double z = inverse(fz) * 1.08883;
  // A blend in Lab can lie outside the sRGB range, so these may be below 0 or above 1; the channel
  // lambda clamps them.
  const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  const double b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  auto channel = [](double v) {
    v = v > 0.0031308 ? 1.055 * std::pow(v, 1.0 / 2.4) - 0.055 : 12.92 * v;
    // NaN cannot arise from finite input; treat anything not below 1 as full intensity.
    const double scaled = v >= 1.0 ? 255.0 : std::trunc(std::max(v, 0.0) * 255.0 + 0.5);
    return static_cast<uint16_t>(std::min(scaled, 255.0) * 257);
  };
  return Color(channel(r), channel(g), channel(b));
}

std::vector<Color> Color::appendXtermCubeAndGrays(const std::vector<Color>& base) {
  std::vector<Color> out = base;
  out.reserve(base.size() + 240);
  for (int i = 0; i < 216; ++i) {
    // The index is read as three base-6 digits with red highest: i = 37 gives levels 1, 0, 1, or
    // 95, 0, 95. After a 16-entry base that is palette entry 53.
    out.push_back(fromRgb8(xtermCubeLevels[(i / 36) % 6], xtermCubeLevels[(i / 6) % 6],
                           xtermCubeLevels[i % 6]));
  }
  for (int k = 0; k < 24; ++k) {
    // The greys run from 8 to 238 in steps of 10, so they contain neither black nor white.
    const auto level = static_cast<uint16_t>((8 + 10 * k) * 257);
    out.emplace_back(level, level, level);
  }
  return out;
}

std::vector<Color> Color::makeAnsi256Palette(const std::vector<Color>& base,
                                             std::optional<Color> background,
                                             std::optional<Color> foreground, bool harmonious) {
  if (base.size() < 8) return appendXtermCubeAndGrays(base);
  LabColor corners[8];
  // The corner index is a bit set: 1 for red, 2 for green, 4 for blue. The base must therefore
  // list its first eight colours in ANSI order, or the cube axes get mixed up.
  for (int i = 0; i < 8; ++i) corners[i] = toLab(base[static_cast<size_t>(i)]);
  corners[0] = toLab(background.value_or(base[0]));
  corners[7] = toLab(foreground.value_or(base[7]));
  // A light theme (foreground darker than background) keeps the cube running from dark to
  // light unless the caller wants it anchored on the theme's own colours.
  if (corners[7].l < corners[0].l && !harmonious) std::swap(corners[0], corners[7]);

  std::vector<Color> out = base;
  out.reserve(base.size() + 240);
  for (int r = 0; r < 6; ++r) {
    for (int g = 0; g < 6; ++g) {
      for (int b = 0; b < 6; ++b) {
        const double x = r / 5.0;
        const double y = g / 5.0;
        const double z = b / 5.0;
        // Blends along red first, then green, then blue, which halves the corners from eight to
        // four, two and one. Blue is the innermost loop, matching the entry order of the xterm
        // cube.
        const LabColor c0 = lerp(corners[0], corners[1], x);
        const LabColor c1 = lerp(corners[2], corners[3], x);
        const LabColor c2 = lerp(corners[4], corners[5], x);
        const LabColor c3 = lerp(corners[6], corners[7], x);
        const LabColor e0 = lerp(c0, c1, y);
        const LabColor e1 = lerp(c2, c3, y);
        out.push_back(fromLab(lerp(e0, e1, z)));
      }
    }
  }
  // Dividing by 25 leaves out both ends, which the cube already holds as its first and last
  // entries.
  for (int i = 1; i <= 24; ++i) out.push_back(fromLab(lerp(corners[0], corners[7], i / 25.0)));
  return out;
}

namespace {

std::vector<Color> derivePalette(Ansi256PaletteStrategy strategy,
                                 const std::vector<Color>& installed, const Color& background,
                                 const Color& foreground) {
  switch (strategy) {
  case Ansi256PaletteStrategy::xterm:
    return Color::appendXtermCubeAndGrays(installed);
  case Ansi256PaletteStrategy::base16Lab:
    return Color::makeAnsi256Palette(installed, background, foreground, false);
  case Ansi256PaletteStrategy::base16LabHarmonious:
    return Color::makeAnsi256Palette(installed, background, foreground, true);
  }
  // Reached only when the strategy holds a value outside the enumerators; it is then treated as
  // xterm.
  return Color::appendXtermCubeAndGrays(installed);
}

} // namespace

std::vector<Color> Color::makePalette(Ansi256PaletteStrategy strategy,
                                      const std::vector<Color>& installed, const Color& background,
                                      const Color& foreground) {
  // Every pane of a window asks with the same colours: the Lab interpolation runs once.
  struct Derived {
    Ansi256PaletteStrategy strategy;
    std::vector<Color> installed;
    Color background;
    Color foreground;
    std::vector<Color> palette;
  };
  // One result is kept for the whole process, so callers alternating between two colour sets
  // derive anew each time. The lock is held during the derivation and while the returned copy is
  // made, because another thread could replace the entry.
  static std::mutex mutex;
  static std::optional<Derived> last;
  std::lock_guard guard(mutex);
  if (!last || last->strategy != strategy || last->installed != installed ||
      last->background != background || last->foreground != foreground)
    last = Derived{strategy, installed, background, foreground,
                   derivePalette(strategy, installed, background, foreground)};
  return last->palette;
}

const Color& Color::defaultForeground() {
  static const Color color(0x8A3D, 0x8A3D, 0x8A3D);
  return color;
}

const Color& Color::defaultBackground() {
  static const Color color(0, 0, 0);
  return color;
}

// Entries 0 to 7 follow the ANSI order that makeAnsi256Palette needs for its corners, and 8 to 15
// repeat it in the bright variants. The other base palettes keep the same order.
const std::vector<Color>& Color::saturatedColors() {
  static const std::vector<Color> colors = paletteFromHex(
      {0x000000, 0xC23621, 0x25BC24, 0xADAD27, 0x492EE1, 0xD338D3, 0x33BBC8, 0xCBCCCD, 0x818383,
       0xFC391F, 0x31E722, 0xEAEC23, 0x5833FF, 0xF935F8, 0x14F0F0, 0xE9EBEB});
  return colors;
}

const std::vector<Color>& Color::defaultInstalledColors() {
  static const std::vector<Color> colors = paletteFromHex(
      {0x000000, 0x990001, 0x00A603, 0x999900, 0x0300B2, 0xB200B2, 0x00A5B2, 0xBFBFBF, 0x8A898A,
       0xE50001, 0x00D800, 0xE5E500, 0x0700FE, 0xE500E5, 0x00E5E5, 0xE5E5E5});
  return colors;
}

const std::vector<Color>& Color::xtermColors() {
  static const std::vector<Color> colors = paletteFromHex(
      {0x000000, 0xCD0000, 0x00CD00, 0xCDCD00, 0x0000EE, 0xCD00CD, 0x00CDCD, 0xE5E5E5, 0x7F7F7F,
       0xFF0000, 0x00FF00, 0xFFFF00, 0x5C5CFF, 0xFF00FF, 0x00FFFF, 0xFFFFFF});
  return colors;
}

const std::vector<Color>& Color::vgaColors() {
  static const std::vector<Color> colors = paletteFromHex(
      {0x000000, 0xAA0000, 0x00AA00, 0xAA5500, 0x0000AA, 0xAA00AA, 0x00AAAA, 0xAAAAAA, 0x555555,
       0xFF5555, 0x55FF55, 0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF});
  return colors;
}

const std::vector<Color>& Color::paleColors() {
  static const std::vector<Color> colors = paletteFromHex(
      {0x2E3436, 0xCC0000, 0x4E9A06, 0xC4A000, 0x3465A4, 0x75507B, 0x06989A, 0xD3D7CF, 0x555753,
       0xEF2929, 0x8AE234, 0xFCE94F, 0x729FCF, 0xAD7FA8, 0x34E2E2, 0xEEEEEC});
  return colors;
}

} // namespace vantrel
