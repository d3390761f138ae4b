// Images drawn by the GPU renderer: each scene against the CPU path's pixels in both buffering
// modes, the layer a z-index puts a placement in, and textures dropped with their images.
#include "GpuTestSupport.hpp"
#include "ImageScenes.hpp"

#include <gtest/gtest.h>
#include <tuple>

namespace vantrel::testing {
namespace {

class ImageLayers : public GlErrorsFail {
protected:
  static ViewFixture sceneView(const ImageScene& scene) {
    ViewFixture fixture = makeView(scene.cols, scene.rows);
    auto& view = *fixture.view;
    view.setNativeBackgroundColor(QColor(16, 16, 24));
    view.setNativeForegroundColor(QColor(220, 220, 210));
    if (scene.translucent) {
      view.setTranslucentCellBackgrounds(true);
      view.setBackgroundOpacity(0.5);
    }
    view.feed(scene.bytes);
    return fixture;
  }

  // The images of the view's next frame, by layer.
  static gpu::ImageDraws imageDraws(TerminalView& view) {
    settle(view);
    harness().target().makeCurrent();
    gpu::ImageDraws draws;
    view.renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
      draws = harness()
                  .renderer()
                  .buildDrawData(snapshot, viewRenderContext(view, snapshot), viewRenderFrame(view))
                  .images;
    });
    return draws;
  }
};

class ImagePixels : public ImageLayers, public ::testing::WithParamInterface<ImageScene> {};

TEST_P(ImagePixels, MatchTheCpuPath) {
  const ImageScene& scene = GetParam();
  ViewFixture fixture = sceneView(scene);
  expectSamePixels(*fixture.view, "images-" + scene.name);
}

INSTANTIATE_TEST_SUITE_P(PixelsWithImages, ImagePixels, ::testing::ValuesIn(imageScenes()),
                         [](const auto& info) { return imageSceneTestName(info.param); });

TEST_F(ImageLayers, ZIndexChoosesTheLayer) {
  ViewFixture fixture = sceneView(imageScenes().front()); // kitty-layers
  const gpu::ImageDraws draws = imageDraws(*fixture.view);
  // z -2^30-1 below the backgrounds; -2^30 and -1 under the text; 0, the placement on row 3
  // and the placeholder cells (four on each of two rows) over it.
  EXPECT_EQ(draws[gpu::belowBackgrounds].size(), 1u);
  EXPECT_EQ(draws[gpu::underText].size(), 2u);
  EXPECT_EQ(draws[gpu::overText].size(), 2u + 8u);
  for (const auto& layer : draws)
    for (const gpu::ImageDraw& draw : layer) EXPECT_NE(draw.texture, 0u);
}

// The upper half of a double-height line shows only the upper half of its row's slice, inside
// the row's own band.
TEST_F(ImageLayers, ADoubledRowCutsItsImageToItsBand) {
  const auto firstSlice = [](const std::string& mode) {
    ViewFixture fixture =
        sceneView({"doubled", 16, 3, "\x1b[?25l" + sixelStripes(16, 40) + "\x1b[1;1H" + mode});
    const gpu::ImageDraws draws = imageDraws(*fixture.view);
    EXPECT_FALSE(draws[gpu::overText].empty());
    float low = 1e9f, high = -1e9f, bottom = 1e9f;
    if (!draws[gpu::overText].empty())
      for (const gpu::ImageVertex& v : draws[gpu::overText].front().vertices) {
        low = std::min(low, v.texPixel[1]);
        high = std::max(high, v.texPixel[1]);
        bottom = std::min(bottom, v.position[1]);
      }
    const auto& view = *fixture.view;
    const double rowBottom = (view.height() - view.cellDimension()->height) * view.backingScale();
    return std::tuple(high - low, bottom - rowBottom);
  };
  const auto [plainRows, plainBottom] = firstSlice("");
  const auto [doubledRows, doubledBottom] = firstSlice("\x1b#3");
  EXPECT_GT(plainRows, 0);
  EXPECT_NEAR(doubledRows, plainRows / 2, 0.01);
  EXPECT_NEAR(doubledBottom, 0, 0.01);
  EXPECT_NEAR(plainBottom, 0, 0.01);
}

TEST_F(ImageLayers, TexturesGoWithTheirImages) {
  ViewFixture fixture = sceneView(imageScenes().front());
  auto& view = *fixture.view;
  (void)drawWithGpu(view, harness());
  const auto& textures = harness().renderer().imageLayers().textures();
  EXPECT_EQ(textures.size(), 2u);
  view.feed(std::string_view("\x1b[?25l" + sixelStripes(16, 12)));
  (void)drawWithGpu(view, harness());
  EXPECT_EQ(textures.rasterSize(), 1u);
  // Deleting the Kitty images and clearing the screen and scrollback leaves nothing to draw.
  view.feed(std::string_view("\x1b_Ga=D,q=2\x1b\\\x1b[2J\x1b[3J"));
  (void)drawWithGpu(view, harness());
  (void)drawWithGpu(view, harness());
  EXPECT_EQ(textures.size(), 0u);
  EXPECT_EQ(textures.rasterSize(), 0u);
}

} // namespace
} // namespace vantrel::testing
