// Colours: base palettes, text forms and the three 256-colour strategies.
#include "Vantrel/screen/Color.hpp"

#include <array>
#include <cmath>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

// Splits 0xRRGGBB into its three bytes; fromRgb8 then widens each to 16 bits, so 0xAD becomes
// 0xADAD.
Color hex(uint32_t rgb) {
  return Color::fromRgb8(uint16_t((rgb >> 16) & 0xFF), uint16_t((rgb >> 8) & 0xFF),
                         uint16_t(rgb & 0xFF));
}

TEST(ColorTests, BasePalettes) {
  struct Case {
    const char* name;
    const std::vector<Color>& palette;
    std::array<uint32_t, 4> entries; // indices 0, 3, 8, 15
  };
  const std::array cases = {
      Case{"saturated", Color::saturatedColors(), {0x000000, 0xADAD27, 0x818383, 0xE9EBEB}},
      Case{"defaultInstalled",
           Color::defaultInstalledColors(),
           {0x000000, 0x999900, 0x8A898A, 0xE5E5E5}},
      Case{"xterm", Color::xtermColors(), {0x000000, 0xCDCD00, 0x7F7F7F, 0xFFFFFF}},
      Case{"vga", Color::vgaColors(), {0x000000, 0xAA5500, 0x555555, 0xFFFFFF}},
      Case{"pale", Color::paleColors(), {0x2E3436, 0xC4A000, 0x555753, 0xEEEEEC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.palette.size(), 16u);
    // Runs parallel to Case::entries: entries[1] is the expected colour at palette index 3. Change
    // both together.
    const std::array<size_t, 4> indices = {0, 3, 8, 15};
    for (size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(c.palette[indices[i]], hex(c.entries[i]));
  }
  // Written as 16-bit channels because the two bytes differ; hex(0x8A8A8A) would give 0x8A8A
  // instead of 0x8A3D.
  EXPECT_EQ(Color::defaultForeground(), Color(0x8A3D, 0x8A3D, 0x8A3D));
  EXPECT_EQ(Color::defaultBackground(), Color(0, 0, 0));
  // 300 is clamped to 255 before scaling, giving 65535, and 128 becomes 128 * 257 = 32896.
  EXPECT_EQ(Color::fromRgb8(300, 128, 0), Color(65535, 32896, 0));
}

TEST(ColorTests, TextForms) {
  // Channels come out as four lowercase hex digits, padded with zeros, so 0x00FF is written 00ff.
  EXPECT_EQ(Color(0x00FF, 0x1234, 0xFFFF).formatted(), "rgb:00ff/1234/ffff");
  struct Case {
    const char* text;
    std::optional<Color> expected;
  };
  // After '#' the digits split into three equal groups, so four digits are refused. A single digit
  // fills the high half of a byte, which is then doubled: f gives 0xF0 and 0xF0F0, so #fff is not
  // full white while #ffffff is. Longer groups count by their top byte: 800 gives 0x80 and 0x8080.
  // The rgb: form needs exactly three parts, and a part of five digits is refused.
  const std::array cases = {
      Case{"#fff", Color(0xF0F0, 0xF0F0, 0xF0F0)},
      Case{"#F00", Color(0xF0F0, 0, 0)},
      Case{"#ffffff", Color(65535, 65535, 65535)},
      Case{"#800800800", Color(0x8080, 0x8080, 0x8080)},
      Case{"#ffffffffffff", Color(65535, 65535, 65535)},
      Case{"#ffff", std::nullopt},
      Case{"#ggg", std::nullopt},
      Case{"rgb:f/ff/fff", Color(0x00F0, 0x0FFF, 0xFFFF)},
      Case{"rgb:12/34/56", Color(0x1212, 0x3434, 0x5656)},
      Case{"rgb:1/2", std::nullopt},
      Case{"rgb:1/2/3/4", std::nullopt},
      Case{"rgb:12345/0/0", std::nullopt},
      Case{"rgb://1", std::nullopt},
      Case{"red", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Color::parse(c.text), c.expected);
  }
}

TEST(ColorTests, LabRoundTripsPaletteColours) {
  // White is the fixed point of the Lab scale: lightness 100 with both colour axes at 0.
  const Color::LabColor white = Color::toLab(Color(65535, 65535, 65535));
  EXPECT_NEAR(white.l, 100.0, 0.01);
  EXPECT_NEAR(white.a, 0.0, 0.01);
  EXPECT_NEAR(white.b, 0.0, 0.01);
  // The comparison is exact, so converting to Lab and back must restore these colours to the same
  // 16-bit channels, with no tolerance.
  for (const Color& color : Color::paleColors())
    EXPECT_EQ(Color::fromLab(Color::toLab(color)), color);
}

TEST(ColorTests, XtermStrategy) {
  const auto palette = Color::makePalette(Ansi256PaletteStrategy::xterm, Color::saturatedColors(),
                                          Color::defaultBackground(), Color::defaultForeground());
  // 16 base colours, then the 6 x 6 x 6 cube at 16 to 231, then 24 greys at 232 to 255.
  ASSERT_EQ(palette.size(), 256u);
  EXPECT_EQ(palette[16], hex(0x000000));
  EXPECT_EQ(palette[231], hex(0xFFFFFF));
  EXPECT_EQ(palette[232], hex(0x080808));
  EXPECT_EQ(palette[255], hex(0xEEEEEE));
  // The offset into the cube is 36r + 6g + b. For i = 100 the levels are 2, 4 and 4, so
  // palette[116] is (135, 215, 215).
  const uint16_t levels[6] = {0, 95, 135, 175, 215, 255};
  for (int i = 0; i < 216; ++i) {
    EXPECT_EQ(palette[16 + size_t(i)],
              Color::fromRgb8(levels[i / 36], levels[(i / 6) % 6], levels[i % 6]));
  }
}

// The cube entry (r, g, b) interpolated in Lab between eight corners, written out independently.
Color labCubeEntry(const std::array<Color::LabColor, 8>& c, int r, int g, int b) {
  // Linear in t: 0 gives p and 1 gives q, so the ends of the cube fall on the corner colours.
  auto mix = [](Color::LabColor p, Color::LabColor q, double t) {
    return Color::LabColor{p.l + (q.l - p.l) * t, p.a + (q.a - p.a) * t, p.b + (q.b - p.b) * t};
  };
  const double x = r / 5.0, y = g / 5.0, z = b / 5.0;
  // The corner index is a bit mask: 1 is red, 2 green and 4 blue, the order of the first eight
  // ANSI colours. Entry (5, 0, 0) is therefore c[1] and (0, 5, 0) is c[2].
  const auto front = mix(mix(c[0], c[1], x), mix(c[2], c[3], x), y);
  const auto back = mix(mix(c[4], c[5], x), mix(c[6], c[7], x), y);
  return Color::fromLab(mix(front, back, z));
}

TEST(ColorTests, LabStrategies) {
  const auto& base = Color::xtermColors();
  const Color lightBackground = hex(0xF0F0E0);
  const Color darkForeground = hex(0x202030);
  // The corners are the first eight base colours, except that the background and foreground passed
  // in replace black (0) and white (7). With `swap` these two trade places.
  auto corners = [&](bool swap) {
    std::array<Color::LabColor, 8> c;
    for (size_t i = 0; i < 8; ++i) c[i] = Color::toLab(base[i]);
    c[0] = Color::toLab(lightBackground);
    c[7] = Color::toLab(darkForeground);
    if (swap) std::swap(c[0], c[7]);
    return c;
  };
  // Expected colours go through the same conversion as the palette entries, so any rounding in Lab
  // falls equally on both sides.
  auto roundTrip = [](const Color& color) { return Color::fromLab(Color::toLab(color)); };

  const auto plain =
      Color::makePalette(Ansi256PaletteStrategy::base16Lab, base, lightBackground, darkForeground);
  ASSERT_EQ(plain.size(), 256u);
  EXPECT_EQ(plain[16],
            roundTrip(darkForeground)); // a light theme swaps the black and white corners
  // Index 231 is cube entry (5, 5, 5), corner 7, which holds the light background after the swap.
  EXPECT_EQ(plain[231], roundTrip(lightBackground));
  const auto swapped = corners(true);
  EXPECT_EQ(plain[16 + 36 * 2 + 6 * 3 + 4], labCubeEntry(swapped, 2, 3, 4));
  EXPECT_EQ(plain[16 + 36 * 5 + 6 * 1 + 0], labCubeEntry(swapped, 5, 1, 0));
  // Compared without a round trip: the base colours are copied and don't pass through Lab.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(plain[i], base[i]); // base entries are kept

  // This strategy doesn't swap the corners, so index 16 follows the background and 231 the
  // foreground even in a light theme.
  const auto harmonious = Color::makePalette(Ansi256PaletteStrategy::base16LabHarmonious, base,
                                             lightBackground, darkForeground);
  EXPECT_EQ(harmonious[16], roundTrip(lightBackground));
  EXPECT_EQ(harmonious[231], roundTrip(darkForeground));
  const auto kept = corners(false);
  EXPECT_EQ(harmonious[16 + 36 * 1 + 6 * 4 + 2], labCubeEntry(kept, 1, 4, 2));
  // Grey ramp step 12 of 25 between the two corners.
  const auto grey =
      Color::fromLab(Color::LabColor{kept[0].l + (kept[7].l - kept[0].l) * 12 / 25.0,
                                     kept[0].a + (kept[7].a - kept[0].a) * 12 / 25.0,
                                     kept[0].b + (kept[7].b - kept[0].b) * 12 / 25.0});
  // Grey n, counted from 0, is step n + 1 of 25, so n = 11 is step 12. The 24 greys use steps 1 to
  // 24 and leave out both ends, which the cube already holds at 16 and 231.
  EXPECT_EQ(harmonious[232 + 11], grey);
}

TEST(ColorTests, PaletteSizesForShortAndLongBases) {
  // The two iterators come from separate calls, so xtermColors() must return a reference to one
  // lasting vector; returning a copy would make this range invalid.
  const std::vector<Color> seven(Color::xtermColors().begin(), Color::xtermColors().begin() + 7);
  const std::vector<Color> twelve(Color::xtermColors().begin(), Color::xtermColors().begin() + 12);
  for (auto strategy : {Ansi256PaletteStrategy::xterm, Ansi256PaletteStrategy::base16Lab,
                        Ansi256PaletteStrategy::base16LabHarmonious}) {
    SCOPED_TRACE(int(strategy));
    const auto short7 =
        Color::makePalette(strategy, seven, Color::defaultBackground(), Color::defaultForeground());
    // The cube and greys always add 240 entries straight after the base: 7 + 240 = 247, and 12 +
    // 240 = 252. The cube therefore starts at index 7 here, not at 16.
    EXPECT_EQ(short7.size(), 247u);
    EXPECT_EQ(short7[7], hex(0x000000)); // fell back to the xterm cube
    EXPECT_EQ(
        Color::makePalette(strategy, twelve, Color::defaultBackground(), Color::defaultForeground())
            .size(),
        252u);
  }
}

} // namespace
} // namespace vantrel
