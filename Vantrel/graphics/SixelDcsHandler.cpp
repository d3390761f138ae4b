/*
 * Turns the bytes of a sixel body into an RGBA bitmap once the control string ends. hook resets
 * the state, put collects, and unhook runs walk twice over the same bytes: first with a Measure
 * pass that checks the limits and finds the extent, then with a Draw pass that writes into a
 * buffer of exactly that size. Both passes share the cursor _x and _y and must move it alike,
 * since Draw relies on what Measure checked. A body that is too long or invalid sets _invalid,
 * which lasts until the next hook.
 */
#include "Vantrel/graphics/SixelDcsHandler.hpp"

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vantrel {

namespace {

constexpr std::uint8_t poundChar = '#';
constexpr int maximumParameters = 32;

// Set bits, and the rows down to the lowest set bit, of each of the 64 sixel values.
struct SixelBitTables {
  // Byte 'D' is value 5, binary 101: two pixels set, reaching three rows down.
  std::uint8_t count[64];
  std::uint8_t extent[64];
  constexpr SixelBitTables() : count(), extent() {
    for (unsigned v = 0; v < 64; ++v) {
      count[v] = static_cast<std::uint8_t>(std::popcount(v));
      extent[v] = static_cast<std::uint8_t>(std::bit_width(v));
    }
  }
};
constexpr SixelBitTables sixelBits;

bool isDigit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

// A run of decimal digits; false when it leaves the 64-bit signed range.
bool parseNumber(const std::uint8_t*& p, const std::uint8_t* end, std::int64_t& value) {
  value = 0;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  while (p < end && isDigit(*p)) {
    const std::int64_t digit = *p - '0';
    // Tested before the multiplication, as signed overflow would be undefined: 922337203685477580
    // may still take a 7 but not an 8.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
    ++p;
  }
  return true;
}

// Numbers separated by single ";"; an empty field ends the list. False on overflow or a 33rd
// number.
bool parseParameterList(const std::uint8_t*& p, const std::uint8_t* end,
                        std::int64_t (&values)[maximumParameters], int& count) {
  count = 0;
  if (p == end || !isDigit(*p)) return true;
  for (;;) {
    if (count == maximumParameters) return false;
    if (!parseNumber(p, end, values[count])) return false;
    ++count;
    if (p == end || *p != ';') return true;
    ++p;
    // In "1;2;;4" the list ends after 2 with p at the second ";". walk then passes over the
    // leftover ";4" as characters it does not know.
    if (p == end || !isDigit(*p)) return true;
  }
}

std::uint32_t rgba(std::int64_t r, std::int64_t g, std::int64_t b) {
  return static_cast<std::uint32_t>(r) << 24 | static_cast<std::uint32_t>(g) << 16 |
         static_cast<std::uint32_t>(b) << 8 | 0xFFu;
}

// Clamped first, then rounded down: 50 gives 127, 140 gives 255.
std::int64_t percentToByte(std::int64_t p) {
  return std::clamp<std::int64_t>(p, 0, 100) * 255 / 100;
}

// Works in percent and converts to bytes at the end. Hue 0, lightness 50, saturation 100 becomes h
// = 240, c = 50, min 0 and max 100; case 4 makes that pure blue, 0x0000FFFF.
std::uint32_t hlsToRgb(std::int64_t hue, std::int64_t lightness, std::int64_t saturation) {
  hue = std::clamp<std::int64_t>(hue, 0, 360);
  lightness = std::clamp<std::int64_t>(lightness, 0, 100);
  saturation = std::clamp<std::int64_t>(saturation, 0, 100);
  if (saturation == 0) {
    const std::int64_t grey = lightness * 255 / 100;
    return rgba(grey, grey, grey);
  }
  // Sixel hues start at blue: turn them onto the usual wheel where 0 is red.
  const double h = static_cast<double>((hue + 240) % 360);
  const double l = static_cast<double>(lightness);
  // Half the spread between the weakest and the strongest channel: lightness 25 at full saturation
  // gives 25, so the channels range from 0 to 50.
  const double c = (1.0 - std::fabs(2.0 * l / 100.0 - 1.0)) * static_cast<double>(saturation) / 2.0;
  const double min = l - c;
  const double max = l + c;
  const double delta = max - min;
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(h / 60.0)) {
  case 0:
    r = max, g = min + h / 60.0 * delta, b = min;
    break;
  case 1:
    r = min + (120.0 - h) / 60.0 * delta, g = max, b = min;
    break;
  case 2:
    r = min, g = max, b = min + (h - 120.0) / 60.0 * delta;
    break;
  case 3:
    r = min, g = min + (240.0 - h) / 60.0 * delta, b = max;
    break;
  case 4:
    r = min + (h - 240.0) / 60.0 * delta, g = min, b = max;
    break;
  default:
    r = max, g = min, b = min + (360.0 - h) / 60.0 * delta;
    break;
  }
  auto channel = [](double p) { return percentToByte(static_cast<std::int64_t>(p)); };
  return rgba(channel(r), channel(g), channel(b));
}

} // namespace

SixelDcsHandler::SixelDcsHandler(Terminal& terminal, Limits limits)
    : _terminal(terminal), _limits(limits) {}

std::optional<std::uint32_t> SixelDcsHandler::defineColor(std::int64_t selector, std::int64_t px,
                                                          std::int64_t py, std::int64_t pz) {
  if (selector == 2) return rgba(percentToByte(px), percentToByte(py), percentToByte(pz));
  if (selector == 1) return hlsToRgb(px, py, pz);
  return std::nullopt;
}

// Leaves _invalid and the cursor alone, so a caller may set _invalid before or after it.
void SixelDcsHandler::clear() {
  _data = {};
  _pixels = {};
  _palette.clear();
}

void SixelDcsHandler::hook(std::span<const std::uint8_t>, CsiParameters, std::uint8_t) {
  clear();
  _invalid = false;
  _pixelWrites = 0;
}

void SixelDcsHandler::put(std::span<const std::uint8_t> data) {
  if (_invalid) return;
  if (static_cast<std::int64_t>(data.size()) >
      _limits.maximumInputBytes - static_cast<std::int64_t>(_data.size())) {
    _invalid = true;
    clear();
    return;
  }
  _data.insert(_data.end(), data.begin(), data.end());
}

template <typename Pass> bool SixelDcsHandler::walk(Pass& pass) {
  const std::uint8_t* p = _data.data();
  const std::uint8_t* const end = p + _data.size();
  // A repeat count lasts until the next sixel, not merely the next command: in "!5#1~" the colour
  // change comes between, and the sixel is still drawn five times.
  std::int64_t repeat = 1;
  std::int64_t values[maximumParameters];
  int count = 0;
  while (p < end) {
    const std::uint8_t c = *p++;
    if (c >= '?' && c <= '~') {
      if (!pass.sixel(static_cast<unsigned>(c - '?'), repeat)) return false;
      repeat = 1;
      continue;
    }
    switch (c) {
    case '!':
      if (p < end && isDigit(*p)) {
        std::int64_t value = 0;
        if (!parseNumber(p, end, value)) return false;
        repeat = value < 2 ? 1 : value;
        if (!pass.repeatCount(repeat)) return false;
      }
      break;
    case '"':
      if (!parseParameterList(p, end, values, count)) return false;
      if (!pass.raster(values, count)) return false;
      break;
    case poundChar:
      // A "#" without a register ends the body; what came before stays.
      if (p == end || !isDigit(*p)) return true;
      // A digit was seen, so count is at least 1 and the pass may read values[0]. Entries past
      // count can be left over from an earlier list.
      if (!parseParameterList(p, end, values, count)) return false;
      pass.color(values, count);
      break;
    case '$':
      pass.carriageReturn();
      break;
    case '-':
      if (!pass.newLine()) return false;
      break;
    default:
      break;
    }
  }
  return true;
}

bool SixelDcsHandler::measure() {
  struct Measure {
    SixelDcsHandler& h;
    const std::int64_t maxPixels = h._limits.maximumPixels;

    bool sixel(unsigned bits, std::int64_t n) {
      if (h._x + n > maxPixels) return false;
      if (bits != 0) {
        h._pixelWrites += n * sixelBits.count[bits];
        if (h._pixelWrites > h._limits.maximumPixelWrites) return false;
      }
      h._x += n;
      if (bits != 0) {
        // Blank sixels move the cursor but add no height, so empty bands at the end are left off
        // the bitmap.
        const std::int64_t bottom = h._y + sixelBits.extent[bits];
        if (bottom > maxPixels) return false;
        h._maxY = std::max(h._maxY, bottom);
      }
      const std::int64_t width = std::max(h._maxX, h._x);
      const std::int64_t height = h._maxY;
      if (width > maxPixels || height > maxPixels) return false;
      // The area is tested by division so that no product can overflow: with a limit of 100,
      // height 6 allows a width of 16.
      return height == 0 || width <= maxPixels / height;
    }
    bool repeatCount(std::int64_t n) { return n <= maxPixels; }
    bool raster(const std::int64_t (&v)[maximumParameters], int count) {
      // The declared size is merely held against the limits; the bitmap takes its size from the
      // sixels themselves.
      if (count < 4) return true;
      const std::int64_t ph = v[2], pv = v[3];
      if (ph > maxPixels || pv > maxPixels) return false;
      return pv <= 0 || ph <= maxPixels / pv;
    }
    void color(const std::int64_t (&)[maximumParameters], int) {}
    void carriageReturn() {
      h._maxX = std::max(h._maxX, h._x);
      h._x = 0;
    }
    bool newLine() {
      h._maxX = std::max(h._maxX, h._x);
      if (h._y > maxPixels - 6) return false;
      h._y += 6;
      h._x = 0;
      return true;
    }
  } pass{*this};
  return walk(pass);
}

std::uint32_t SixelDcsHandler::registerColor(std::int64_t index) const {
  // A colour defined in the body wins over the terminal's default for that index. With neither,
  // the result is 0, which is fully transparent.
  if (auto found = _palette.find(index); found != _palette.end()) return found->second;
  const std::vector<Color>& defaults = _terminal.defaultAnsiColors();
  if (index >= 0 && index < 256 && index < static_cast<std::int64_t>(defaults.size())) {
    const Color& color = defaults[static_cast<std::size_t>(index)];
    return rgba(color.red() >> 8, color.green() >> 8, color.blue() >> 8);
  }
  return 0;
}

void SixelDcsHandler::decodeSixels() {
  struct Draw {
    SixelDcsHandler& h;
    // Fixed at construction from what measure left in the cursor. decodeSixels must build the pass
    // before it zeroes _x, or the width of a last line without "$" or "-" would be lost.
    const std::int64_t width = std::max(h._maxX, h._x);
    const std::int64_t height = h._maxY;
    std::uint8_t current[4] = {};

    void select(std::int64_t index) {
      const std::uint32_t value = h.registerColor(index);
      current[0] = static_cast<std::uint8_t>(value >> 24);
      current[1] = static_cast<std::uint8_t>(value >> 16);
      current[2] = static_cast<std::uint8_t>(value >> 8);
      current[3] = static_cast<std::uint8_t>(value);
    }
    bool sixel(unsigned bits, std::int64_t n) {
      // This branch touches all six rows, set or not, so the whole band must lie within the
      // height. A shorter last band takes the other branch, which writes set bits alone, and
      // measure has counted those into the height.
      if (n == 1 && h._y + 6 <= height) {
        // A single column of a full band: select instead of branching on each bit, whose
        // pattern is as irregular as the picture.
        std::uint32_t value;
        std::memcpy(&value, current, 4);
        std::uint8_t* p = h._pixels.data() + (h._y * width + h._x) * 4;
        for (int i = 0; i < 6; ++i, p += width * 4) {
          std::uint32_t old;
          std::memcpy(&old, p, 4);
          const std::uint32_t next = (bits >> i & 1u) ? value : old;
          std::memcpy(p, &next, 4);
        }
      } else {
        for (int i = 0; bits != 0; ++i, bits >>= 1) {
          if ((bits & 1u) == 0) continue;
          std::uint8_t* row = h._pixels.data() + ((h._y + i) * width + h._x) * 4;
          for (std::int64_t column = 0; column < n; ++column)
            std::memcpy(row + column * 4, current, 4);
        }
      }
      h._x += n;
      return true;
    }
    bool repeatCount(std::int64_t) { return true; }
    bool raster(const std::int64_t (&)[maximumParameters], int) { return true; }
    void color(const std::int64_t (&v)[maximumParameters], int count) {
      // "#1;2;100;0;0" has five values and stores 0xFF0000FF in register 1 before selecting it. An
      // unknown selector leaves the register as it was, and it is selected all the same.
      if (count >= 5)
        if (std::optional<std::uint32_t> defined = defineColor(v[1], v[2], v[3], v[4]))
          h._palette[v[0]] = *defined;
      select(v[0]);
    }
    void carriageReturn() { h._x = 0; }
    bool newLine() {
      h._y += 6;
      h._x = 0;
      return true;
    }
  };
  Draw pass{*this};
  _x = 0;
  _y = 0;
  pass.select(15);
  walk(pass);
}

void SixelDcsHandler::unhook() {
  if (_invalid || _data.empty()) {
    clear();
    return;
  }
  _palette.clear();
  _pixelWrites = 0;
  // hook does not reset the cursor or the extent, so what the previous image left is cleared here
  // before measure adds to it.
  _x = _y = _maxX = _maxY = 0;
  if (!measure()) {
    _invalid = true;
    clear();
    return;
  }
  const std::int64_t width = std::max(_maxX, _x);
  const std::int64_t height = _maxY;
  // A body of blank sixels has a width but no height and ends here without an image; testing the
  // height first also guards the division.
  if (width < 1 || height < 1 || width > _limits.maximumPixels / height) {
    clear();
    return;
  }
  // Zero is transparent black, which stays wherever no sixel paints.
  _pixels.assign(static_cast<std::size_t>(width * height * 4), 0);
  decodeSixels();
  if (std::shared_ptr<TerminalDelegate> delegate = _terminal.delegate())
    delegate->createImageFromBitmap(_terminal, _pixels, width, height);
  clear();
}

} // namespace vantrel
