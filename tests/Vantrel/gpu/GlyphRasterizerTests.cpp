#include "Vantrel/gpu/GlyphRasterizer.hpp"
#include "ViewTestSupport.hpp"

#include <QRawFont>
#include <gtest/gtest.h>

namespace vantrel::gpu {
namespace {

QRawFont rawFont(const QString& family, int pixelSize) {
  vantrel::testing::viewTestApplication();
  QFont font(family);
  font.setPixelSize(pixelSize);
  return QRawFont::fromFont(font);
}

std::uint32_t glyphOf(const QRawFont& font, char32_t scalar) {
  const QString text = QString::fromUcs4(&scalar, 1);
  const auto glyphs = font.glyphIndexesForString(text);
  return glyphs.isEmpty() ? 0 : glyphs.first();
}

TEST(GlyphRasterizer, DrawsGrayCoverageAndColourGlyphs) {
  const QRawFont mono = rawFont(QStringLiteral("DejaVu Sans Mono"), 13);
  const QRawFont emoji = rawFont(QStringLiteral("Noto Color Emoji"), 13);
  ASSERT_TRUE(mono.isValid());
  ASSERT_TRUE(emoji.isValid());

  const auto letter = rasterizeGlyph(mono, glyphOf(mono, U'A'), 1, 1);
  ASSERT_EQ(letter.kind, GlyphRasterizationResult::Kind::bitmap);
  EXPECT_FALSE(letter.bitmap.isColor);
  // Drawn in white: every pixel is gray, and the bitmap sits above the baseline.
  for (std::size_t i = 0; i < letter.bitmap.pixels.size(); i += 4) {
    const auto* p = &letter.bitmap.pixels[i];
    ASSERT_TRUE(p[0] == p[1] && p[1] == p[2] && p[2] == p[3]);
  }
  EXPECT_GT(letter.bitmap.bearingY + letter.bitmap.height, 5);
  EXPECT_LE(letter.bitmap.bearingY, 0);

  // Twice the scale, twice the size (within the padding).
  const auto large = rasterizeGlyph(mono, glyphOf(mono, U'A'), 2, 2);
  EXPECT_NEAR(large.bitmap.height - 2, 2 * (letter.bitmap.height - 2), 3);

  const auto face = rasterizeGlyph(emoji, glyphOf(emoji, U'\U0001F600'), 1, 1);
  ASSERT_EQ(face.kind, GlyphRasterizationResult::Kind::bitmap);
  EXPECT_TRUE(face.bitmap.isColor);

  EXPECT_EQ(rasterizeGlyph(mono, glyphOf(mono, U' '), 1, 1).kind,
            GlyphRasterizationResult::Kind::empty);
}

TEST(GlyphRasterizer, CustomGlyphBitmapsCoverTheirCells) {
  struct Case {
    char32_t codePoint;
    bool drawn;
    int minimumCoverage; // percent of pixels with any alpha
    int maximumCoverage;
  };
  const Case cases[] = {
      {U'\u2588', true, 100, 100}, // full block
      {U'\u2580', true, 50, 50},   // upper half
      {U'\u2591', true, 25, 25},   // light shade: one pixel in four
      {U'\u2592', true, 50, 50},   // medium shade
      {U'\u2593', true, 75, 75},   // dark shade
      {U'\u2500', true, 5, 20},    // light horizontal
      {U'\uE0B0', true, 40, 60},   // powerline arrow
      {U'a', false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.codePoint));
    std::vector<std::uint8_t> pixels(8 * 16 * 4, c.drawn ? 0 : 7);
    const bool drawn = drawCustomGlyphBitmap(pixels.data(), 8, 16, 4, c.codePoint, 1, 1, false);
    EXPECT_EQ(drawn, c.drawn);
    if (!c.drawn) {
      EXPECT_EQ(pixels, std::vector<std::uint8_t>(8 * 16 * 4, 7));
      continue;
    }
    int covered = 0;
    for (std::size_t i = 3; i < pixels.size(); i += 4) covered += pixels[i] != 0;
    const int percent = covered * 100 / (8 * 16);
    EXPECT_GE(percent, c.minimumCoverage);
    EXPECT_LE(percent, c.maximumCoverage);
  }
  // The medium shade is a checkerboard of lit and clear pixels, not a flat grey.
  std::vector<std::uint8_t> medium(8 * 16 * 4, 0);
  ASSERT_TRUE(drawCustomGlyphBitmap(medium.data(), 8, 16, 4, 0x2592, 1, 1, false));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 8; ++x)
      ASSERT_EQ(medium[static_cast<std::size_t>((y * 8 + x) * 4 + 3)], (x + y) % 2 ? 0 : 255)
          << x << "," << y;
  // U+2588 is solid white at every scale.
  std::vector<std::uint8_t> block(16 * 32 * 4, 0);
  ASSERT_TRUE(drawCustomGlyphBitmap(block.data(), 16, 32, 4, 0x2588, 2, 2, false));
  for (std::uint8_t byte : block) ASSERT_EQ(byte, 255);
}

} // namespace
} // namespace vantrel::gpu
