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

} // namespace
} // namespace vantrel::glyphs
