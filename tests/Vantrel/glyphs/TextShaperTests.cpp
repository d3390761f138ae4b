#include "Vantrel/glyphs/CellText.hpp"
#include "Vantrel/glyphs/ColorGlyphCache.hpp"
#include "Vantrel/glyphs/QtFontService.hpp"
#include "Vantrel/glyphs/TextShaper.hpp"

#include <QGuiApplication>
#include <cstdlib>
#include <gtest/gtest.h>

namespace vantrel::glyphs {
namespace {

// Offscreen, with only the test fonts (DejaVu, Noto CJK, Noto Color Emoji).
void application() {
  static QGuiApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("FONTCONFIG_FILE", PELLMOOR_TEST_DATA_DIR "/view/fonts.conf", 1);
    static int argc = 1;
    static char name[] = "vantrel_glyphs_tests";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
}

QFont mono() {
  application();
  QFont font(QStringLiteral("DejaVu Sans Mono"));
  font.setPixelSize(13);
  return font;
}

TEST(TextShaper, ColourEmojiAreAskedForByScalarOrSelector) {
  struct Case {
    std::u16string text;
    bool colour;
  };
  const Case cases[] = {
      {u"\U0001F600", true}, {u"\U0001F680", true}, {u"\u2764\uFE0F", true},
      {u"\u2764", false},    {u"a", false},         {u"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wantsColorEmoji(c.text), c.colour);
}

TEST(TextShaper, RunsComeFromTheFontThatHasTheGlyphs) {
  const QFont font = mono();
  const auto latin = shapeText(font, u"ab");
  ASSERT_EQ(latin.size(), 1u);
  EXPECT_EQ(latin[0].font, layoutRawFont(font));
  ASSERT_EQ(latin[0].glyphs.size(), 2u);
  EXPECT_DOUBLE_EQ(latin[0].positions[0].y(), 0); // on the baseline
  EXPECT_DOUBLE_EQ(latin[0].positions[1].x(), latin[0].advances[0]);

  const auto han = shapeText(font, u"\u6F22");
  ASSERT_EQ(han.size(), 1u);
  EXPECT_TRUE(han[0].font.familyName().contains(QStringLiteral("CJK")));
  const auto face = shapeText(font, u"\U0001F600");
  ASSERT_EQ(face.size(), 1u);
  EXPECT_EQ(face[0].font.familyName(), QStringLiteral("Noto Color Emoji"));
}

// Qt lists an emoji's runs by font; the selector's blank glyph from another font must not
// come first, or a renderer that starts at the first glyph draws the heart a cell early.
TEST(TextShaper, RunsComeInVisualOrderFromTheClustersStart) {
  const auto heart = shapeText(mono(), u"\u2764\uFE0F");
  ASSERT_FALSE(heart.empty());
  EXPECT_EQ(heart[0].font.familyName(), QStringLiteral("Noto Color Emoji"));
  EXPECT_DOUBLE_EQ(heart[0].positions[0].x(), 0);
  for (std::size_t i = 1; i < heart.size(); ++i)
    EXPECT_GE(heart[i].positions[0].x(), heart[i - 1].positions[0].x());
  EXPECT_GE(shapedAdvance(heart), heart[0].advances[0]);
}

TEST(TextShaper, GlyphsOfAClusterThatOverrunsItsCellsStartAtItsFirstCell) {
  struct Case {
    const char* name;
    double x, advance, cellsWidth, expected;
  } cases[] = {
      {"fits", 7.8, 15.6, 16, 7.8},
      {"the selector's blank past a wide emoji", 12.75, 16.9, 16, 12.75},
      {"an unattached mark after its base", 7.8, 15.6, 8, 0},
      {"a wide base and a mark", 16, 24, 16, 0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(glyphXInCells(c.x, c.advance, c.cellsWidth, 8), c.expected) << c.name;
}

// Both renderers fit a lone glyph into its cell only when a fallback font shaped it.
TEST(CellText, ClustersTellTheCellFontsRunsFromAFallbacks) {
  const QFont font = mono();
  QtFontService fonts;
  const FontId id = fonts.idFor(font);
  CellFonts cells;
  ASSERT_TRUE(cells.update(fonts, {id, id, id, id}, true));
  EXPECT_FALSE(cells.update(fonts, {id, id, id, id}, true));
  EXPECT_GT(cells.normal().ascent, 0);

  const ShapedCluster latin = shapeCluster(font, u"a", cells);
  ASSERT_EQ(latin.runs.size(), 1u);
  EXPECT_FALSE(latin.runs[0].fallback);
  const ShapedCluster han = shapeCluster(font, u"\u6F22", cells);
  ASSERT_EQ(han.runs.size(), 1u);
  EXPECT_TRUE(han.runs[0].fallback);

  // Without smoothing the cell fonts are drawn (and their runs shaped) with other raw fonts.
  ASSERT_TRUE(cells.update(fonts, {id, id, id, id}, false));
  EXPECT_FALSE(shapeCluster(drawnFont(font, false), u"a", cells).runs[0].fallback);
  EXPECT_TRUE(shapeCluster(font, u"a", cells).runs[0].fallback);
}

TEST(CellText, ARangeIsCutIntoTheTextOfEachOfItsCells) {
  ViewLineSegment segment;
  segment.column = 3;
  segment.text = u"ae\u0301\U0001F600b";
  segment.utf16ToCellOrdinal = {0, 1, 1, 2, 2, 3};
  struct Case {
    std::int32_t start, length;
    std::vector<std::pair<std::int32_t, std::u16string>> clusters;
  } cases[] = {
      {0, 6, {{0, u"a"}, {1, u"e\u0301"}, {2, u"\U0001F600"}, {3, u"b"}}},
      {1, 2, {{1, u"e\u0301"}}},
      {2, 3, {{1, u"\u0301"}, {2, u"\U0001F600"}}}, // a range starting within a cell
      {4, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::int32_t, std::u16string>> seen;
    const auto [first, last] = forEachCluster(
        segment, {c.start, c.length, nullptr},
        [&](std::int32_t cell, std::u16string_view text) { seen.emplace_back(cell, text); });
    EXPECT_EQ(seen, c.clusters) << c.start;
    EXPECT_EQ(first, c.clusters.empty() ? -1 : c.clusters.front().first);
    EXPECT_EQ(last, c.clusters.empty() ? -1 : c.clusters.back().first);
  }
}

TEST(ColorGlyphCache, AnEmojiIsDrawnOncePerSizeAndScaleAndKeepsItsColours) {
  const auto face = shapeText(mono(), u"\U0001F600");
  ASSERT_EQ(face.size(), 1u);
  const QRawFont emoji = face[0].font;
  EXPECT_TRUE(isColorFont(emoji));
  EXPECT_FALSE(isColorFont(layoutRawFont(mono())));

  constexpr std::size_t limit = 16;
  ColorGlyphCache cache(limit);
  const std::uint32_t glyph = face[0].glyphs[0];
  const auto& first = cache.glyph(emoji, glyph, 0.5, 0.5, 2);
  for (int i = 0; i < 100; ++i) cache.glyph(emoji, glyph, 0.5, 0.5, 2);
  EXPECT_EQ(cache.drawnCount(), 1u);
  // The face is yellow: some pixel is opaque and far from grey.
  bool coloured = false;
  for (int y = 0; y < first.image.height() && !coloured; ++y)
    for (int x = 0; x < first.image.width() && !coloured; ++x) {
      const QRgb p = first.image.pixel(x, y);
      coloured = qAlpha(p) == 255 && qRed(p) > 200 && qBlue(p) < 100;
    }
  EXPECT_TRUE(coloured);
  EXPECT_LE(first.image.width(), 2 * (emoji.pixelSize() / 2 + 4));

  cache.glyph(emoji, glyph, 0.5, 0.5, 1);
  cache.glyph(emoji, glyph, 0.25, 0.25, 2);
  EXPECT_EQ(cache.drawnCount(), 3u);
  // Bounded: past the limit the glyphs used least recently go, and one drawn on every pass
  // stays.
  for (std::uint32_t g = 0; g < limit + 10; ++g) {
    cache.glyph(emoji, g, 0.1, 0.1, 1);
    cache.glyph(emoji, glyph, 0.5, 0.5, 2);
  }
  EXPECT_EQ(cache.size(), limit);
  EXPECT_EQ(cache.drawnCount(), 3u + limit + 10);
}

// Every size of a face, and every engine Qt makes for it, share one inspection of its tables.
TEST(ColorGlyphCache, AFaceIsInspectedForColourOnce) {
  const auto atSize = [](int pixels) {
    QFont font = mono();
    font.setPixelSize(pixels);
    return shapeText(font, u"\U0001F680").at(0).font;
  };
  const std::size_t before = colorFaceInspections();
  for (const int pixels : {11, 17, 23, 11}) EXPECT_TRUE(isColorFont(atSize(pixels))) << pixels;
  EXPECT_LE(colorFaceInspections() - before, 1u);
  const std::size_t after = colorFaceInspections();
  QFont bold = mono();
  bold.setPixelSize(19);
  EXPECT_FALSE(isColorFont(layoutRawFont(bold)));
  EXPECT_FALSE(isColorFont(layoutRawFont(bold)));
  EXPECT_LE(colorFaceInspections() - after, 1u);
}

} // namespace
} // namespace vantrel::glyphs
