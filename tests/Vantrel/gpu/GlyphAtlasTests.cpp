#include "Log/Log.hpp"
#include "Vantrel/gpu/GlyphAtlas.hpp"
#include "tests/support/LogRecorder.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::gpu {
namespace {

using pellmoor::testing::LogRecorder;

class ScopedAtlasMax {
public:
  explicit ScopedAtlasMax(const char* value) {
    if (value)
      setenv("VANTREL_ATLAS_MAX", value, 1);
    else
      unsetenv("VANTREL_ATLAS_MAX");
  }
  ~ScopedAtlasMax() { unsetenv("VANTREL_ATLAS_MAX"); }
};

TEST(GlyphAtlas, MaximumAndStartEdgesFollowTheEnvironment) {
  struct Case {
    const char* value;
    int textureLimit;
    int grayMax, grayStart, colorMax;
  };
  const Case cases[] = {
      {nullptr, 16384, 8192, 1024, 4096}, {"", 16384, 8192, 1024, 4096},
      {"lots", 16384, 8192, 1024, 4096},  {"12x", 16384, 8192, 1024, 4096},
      {"100", 16384, 256, 256, 256},      {"-5", 16384, 256, 256, 256},
      {"+300", 16384, 300, 300, 300},     {"20000", 16384, 16384, 1024, 16384},
      {"20000", 8192, 8192, 1024, 8192},  {"99999999999999999999999", 16384, 8192, 1024, 4096},
      {nullptr, 4096, 4096, 1024, 4096},
  };
  for (const Case& c : cases) {
    ScopedAtlasMax env(c.value);
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    GlyphAtlas gray(GlyphAtlasFormat::grayscale, c.textureLimit);
    GlyphAtlas color(GlyphAtlasFormat::bgra, c.textureLimit);
    EXPECT_EQ(gray.maxSize(), c.grayMax);
    EXPECT_EQ(gray.size(), c.grayStart);
    EXPECT_EQ(color.maxSize(), c.colorMax);
    EXPECT_EQ(color.size(), 256);
  }
}

TEST(GlyphAtlas, PacksShelvesWithABorderAroundEverySlot) {
  GlyphAtlas atlas(GlyphAtlasFormat::grayscale, 16384);
  EXPECT_FALSE(atlas.allocate(0, 5));
  EXPECT_FALSE(atlas.allocate(5, -1));
  EXPECT_EQ(atlas.allocate(10, 12), (AtlasRegion{1, 1, 10, 12}));
  EXPECT_EQ(atlas.allocate(4, 4), (AtlasRegion{13, 1, 4, 4}));
  // A slot that does not fit on the shelf opens the next one below the tallest slot (14).
  EXPECT_EQ(atlas.allocate(1010, 3), (AtlasRegion{1, 15, 1010, 3}));
  EXPECT_FALSE(atlas.didReset());
}

TEST(GlyphAtlas, GrowsKeepingEveryRegionAndItsPixels) {
  ScopedAtlasMax env("3000");
  LogRecorder log;
  GlyphAtlas atlas(GlyphAtlasFormat::grayscale, 16384);
  ASSERT_EQ(atlas.size(), 1024);
  const auto first = atlas.allocate(2, 2);
  ASSERT_TRUE(first);
  const std::vector<std::uint8_t> white(2 * 2 * 4, 255);
  atlas.upload(*first, white, 2, 2);
  std::optional<AtlasRegion> region;
  for (int i = 0; i < 15; ++i) region = atlas.allocate(1000, 100); // more than 1024 rows
  ASSERT_TRUE(region);
  EXPECT_EQ(atlas.size(), 2048);
  EXPECT_FALSE(atlas.didReset());
  EXPECT_EQ(atlas.pixel(first->x, first->y), 255);
  EXPECT_EQ(log.count("grow: 1024 -> 2048"), 1u);
  // The maximum need not be a power of two: 2048 grows to 3000.
  for (int i = 0; i < 20; ++i) atlas.allocate(1000, 100);
  EXPECT_FALSE(atlas.didReset());
  EXPECT_EQ(atlas.size(), 3000);
}

TEST(GlyphAtlas, AFullAtlasAtItsMaximumResetsAndSaysSoOnce) {
  ScopedAtlasMax env("256");
  LogRecorder log;
  GlyphAtlas atlas(GlyphAtlasFormat::bgra, 16384);
  int resets = 0;
  for (int i = 0; i < 40; ++i) {
    const auto region = atlas.allocate(60, 60);
    ASSERT_TRUE(region);
    if (atlas.didReset()) {
      ++resets;
      EXPECT_EQ(*region, (AtlasRegion{1, 1, 60, 60}));
    }
  }
  EXPECT_GT(resets, 1);
  EXPECT_EQ(atlas.size(), 256);
  EXPECT_EQ(log.count("glyph atlas (bgra) reset at size 256"), 1u);
  // Larger than the atlas can ever be: nothing, and no reset.
  atlas.allocate(10, 10);
  EXPECT_FALSE(atlas.allocate(255, 10));
  EXPECT_FALSE(atlas.didReset());
}

// At its largest edge a full atlas reuses the page (a band of an eighth of its rows) marked
// least recently, a page at a time; only when every page was used in the current frame does
// the reuse void what the frame built.
TEST(GlyphAtlas, AFullAtlasReusesItsLeastRecentlyUsedPage) {
  ScopedAtlasMax env("256"); // pages of 32 rows; 12-row slots, two shelves of 21 to a page
  LogRecorder log;
  GlyphAtlas atlas(GlyphAtlasFormat::grayscale, 16384);
  atlas.beginFrame();
  int filled = 0;
  while (true) {
    const auto region = atlas.allocate(10, 10);
    ASSERT_TRUE(region);
    if (atlas.evictedPage()) break;
    const std::uint32_t pages = atlas.pagesOf(*region);
    ASSERT_EQ(pages & (pages - 1), 0u) << "a slot that fits a page straddles two";
    ++filled;
  }
  EXPECT_EQ(filled, GlyphAtlas::pageCount * 42);
  EXPECT_FALSE(atlas.didReset());
  // Every page was filled in this frame: the first reuse voids it.
  EXPECT_EQ(atlas.evictedPage(), 0);
  EXPECT_TRUE(atlas.evictionVoidsFrame());
  for (int i = 1; i < 42; ++i) ASSERT_TRUE(atlas.allocate(10, 10));

  atlas.beginFrame();
  atlas.markUsed(0b0000'0111); // pages 0-2 in one frame
  atlas.beginFrame();
  atlas.markUsed(0b0110'0000); // pages 5 and 6 in the current one
  struct Reuse {
    int page;
    bool voidsFrame;
  };
  // The oldest first (ties by position); once every page was used in this frame, page 0.
  const Reuse expected[] = {{3, false}, {4, false}, {7, false}, {0, false},
                            {1, false}, {2, false}, {0, true}};
  for (const Reuse& reuse : expected) {
    SCOPED_TRACE(reuse.page);
    std::optional<AtlasRegion> first;
    for (int i = 0; i < 42; ++i) {
      const auto region = atlas.allocate(10, 10);
      ASSERT_TRUE(region);
      if (i == 0) {
        first = region;
        EXPECT_EQ(atlas.evictedPage(), reuse.page);
        EXPECT_EQ(atlas.evictionVoidsFrame(), reuse.voidsFrame);
      } else {
        EXPECT_FALSE(atlas.evictedPage()); // the page fills before another goes
      }
      EXPECT_EQ(atlas.pagesOf(*region), 1u << reuse.page);
    }
    EXPECT_EQ(*first, (AtlasRegion{1, reuse.page * 32 + 1, 10, 10}));
  }
  EXPECT_FALSE(atlas.didReset());
  EXPECT_EQ(log.count("glyph atlas (grayscale) full at size 256: reusing its least recently used "
                      "pages"),
            1u);

  // A glyph taller than a page finds no page to reuse: the atlas starts over.
  const auto tall = atlas.allocate(40, 40);
  ASSERT_TRUE(tall);
  EXPECT_TRUE(atlas.didReset());
  EXPECT_FALSE(atlas.evictedPage());
  EXPECT_EQ(*tall, (AtlasRegion{1, 1, 40, 40}));
  EXPECT_EQ(atlas.pagesOf(*tall), 0b11u);
}

TEST(GlyphAtlas, AFrozenFullAtlasSkipsTheGlyphWithoutGrowingOrResetting) {
  ScopedAtlasMax env("256");
  LogRecorder log;
  GlyphAtlas atlas(GlyphAtlasFormat::grayscale, 16384);
  while (atlas.allocate(60, 60) && !atlas.didReset()) {
  }
  atlas.setFrozen(true);
  int misses = 0;
  for (int i = 0; i < 20; ++i) {
    if (!atlas.allocate(60, 60)) ++misses;
    EXPECT_FALSE(atlas.didReset());
  }
  EXPECT_GT(misses, 0);
  EXPECT_EQ(atlas.size(), 256);
  EXPECT_EQ(log.count("frozen and full; glyphs will be skipped this frame"), 1u);
}

TEST(GlyphAtlas, UploadStoresTheGlyphBottomUpWithReplicatedBorders) {
  GlyphAtlas gray(GlyphAtlasFormat::grayscale, 16384);
  GlyphAtlas color(GlyphAtlasFormat::bgra, 16384);
  // Two rows, top row alpha 10 and 20, bottom row 30 and 40 (B, G, R, A).
  const std::vector<std::uint8_t> pixels{1, 2, 3, 10, 4, 5, 6, 20, 7, 8, 9, 30, 11, 12, 13, 40};
  const auto g = gray.allocate(2, 2);
  const auto c = color.allocate(2, 2);
  ASSERT_TRUE(g && c);
  gray.upload(*g, pixels, 2, 2);
  color.upload(*c, pixels, 2, 2);
  // Texture rows from the top: border, bottom glyph row, top glyph row, border.
  const std::vector<std::vector<int>> expected{
      {30, 30, 40, 40}, {30, 30, 40, 40}, {10, 10, 20, 20}, {10, 10, 20, 20}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(gray.pixel(x, y), expected[y][x]) << x << "," << y;
  EXPECT_EQ(color.pixel(1, 1, 0), 7);
  EXPECT_EQ(color.pixel(2, 2, 3), 20);
  EXPECT_EQ(color.pixel(0, 3, 2), 3); // corner takes the corner pixel
  // A bitmap of another size writes nothing.
  const auto other = gray.allocate(3, 3);
  const auto before = gray.revision();
  gray.upload(*other, pixels, 2, 2);
  EXPECT_EQ(gray.revision(), before);
}

} // namespace
} // namespace vantrel::gpu
