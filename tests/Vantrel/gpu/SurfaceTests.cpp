// The view's GPU surface: turning it on and off, its pixels against the CPU path's, the
// parity check, a move to another window and the fall-back to the CPU path.
#include "GoldenScenes.hpp"
#include "GpuTestSupport.hpp"
#include "ImageScenes.hpp"
#include "Log/Log.hpp"
#include "Vantrel/gpu/GlViewSurface.hpp"

#include <QGuiApplication>
#include <gtest/gtest.h>
#include <mutex>

namespace vantrel::testing {
namespace {

class Surface : public ::testing::Test {
protected:
  void SetUp() override {
    viewTestApplication();
    if (!gpu::glAvailable()) GTEST_SKIP() << "no OpenGL 3.3 core context";
    TerminalView::setRenderSurfaceProvider(std::make_shared<gpu::GlSurfaceProvider>());
  }
  void TearDown() override { TerminalView::setRenderSurfaceProvider(nullptr); }

  static gpu::GlViewWidget* glWidget(TerminalView& view) {
    auto* surface = view.renderSurface();
    return surface ? dynamic_cast<gpu::GlViewWidget*>(surface->widget()) : nullptr;
  }
};

TEST_F(Surface, OnAndOffTwiceHidesTheCaretOnlyWhileOn) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  view.feed(std::string_view("shown"));
  settle(view);
  ASSERT_TRUE(view.caretWidget()->isVisible());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(view.setUseMetal(true), std::nullopt);
    auto* surface = view.renderSurface();
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(view.setUseMetal(true), std::nullopt); // already on: the same surface
    EXPECT_EQ(view.renderSurface(), surface);
    EXPECT_TRUE(view.isUsingMetalRenderer());
    EXPECT_EQ(surface->widget()->parentWidget(), &view);
    EXPECT_EQ(surface->widget()->geometry(), view.rect());
    EXPECT_TRUE(view.drawMetalFrameNow());
    view.feed(std::string_view("\r\nmore"));
    settle(view);
    EXPECT_FALSE(view.caretWidget()->isVisible());
    // The caret and scroller stay above the surface.
    const auto children = view.children();
    EXPECT_LT(children.indexOf(surface->widget()), children.indexOf(view.caretWidget()));

    ASSERT_EQ(view.setUseMetal(false), std::nullopt);
    EXPECT_EQ(view.setUseMetal(false), std::nullopt);
    EXPECT_FALSE(view.isUsingMetalRenderer());
    EXPECT_EQ(view.renderSurface(), nullptr);
    settle(view);
    EXPECT_TRUE(view.caretWidget()->isVisible());
  }
}

TEST_F(Surface, FollowsTheViewsSize) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  ASSERT_EQ(view.setUseMetal(true), std::nullopt);
  view.resize(view.width() + 40, view.height() + 16);
  EXPECT_EQ(view.renderSurface()->widget()->geometry(), view.rect());
  EXPECT_TRUE(view.drawMetalFrameNow());
  const QImage pixels = glWidget(view)->readPixels();
  EXPECT_EQ(pixels.size(), (QSizeF(view.size()) * view.backingScale()).toSize());
}

TEST_F(Surface, ClosingTheViewsInterfaceTakesTheSurfaceDown) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  ASSERT_EQ(view.setUseMetal(true), std::nullopt);
  ASSERT_TRUE(view.drawMetalFrameNow());
  EXPECT_TRUE(view.updateUiClosed());
  EXPECT_FALSE(view.isUsingMetalRenderer());
  EXPECT_FALSE(view.renderOwner().rendererHasPreparedFrame());
}

class SurfacePixels : public Surface, public ::testing::WithParamInterface<Scene> {};

// The surface shows what the CPU path draws.
void expectSurfaceMatchesCpu(TerminalView& view, const std::string& name) {
  const QImage cpu = drawWithCpu(view);
  ASSERT_EQ(view.setUseMetal(true), std::nullopt);
  ASSERT_TRUE(view.drawMetalFrameNow());
  auto* surface = dynamic_cast<gpu::GlViewWidget*>(view.renderSurface()->widget());
  const QImage gpu = surface->readPixels();
  const PixelDifference d = comparePixels(cpu, gpu);
  EXPECT_GT(d.nonBackground, 0);
  EXPECT_LE(d.fraction(), 0.005) << d.differing << " of " << d.total << " pixels differ";
  if (d.fraction() > 0.005) saveForInspection("surface-" + name, cpu, gpu);
}

TEST_P(SurfacePixels, MatchTheCpuPath) {
  const Scene& scene = GetParam();
  ViewFixture fixture = makeView(scene.cols, scene.rows);
  auto& view = *fixture.view;
  view.setNativeBackgroundColor(QColor(16, 16, 24));
  view.setNativeForegroundColor(QColor(220, 220, 210));
  view.feed(std::string_view(scene.bytes));
  expectSurfaceMatchesCpu(view, scene.name);
}

INSTANTIATE_TEST_SUITE_P(Scenes, SurfacePixels, ::testing::ValuesIn(goldenScenes),
                         [](const auto& info) { return sceneTestName(info.param); });

class SurfacePixelsWithImages : public Surface, public ::testing::WithParamInterface<ImageScene> {};

TEST_P(SurfacePixelsWithImages, MatchTheCpuPath) {
  const ImageScene& scene = GetParam();
  ViewFixture fixture = makeView(scene.cols, scene.rows);
  auto& view = *fixture.view;
  view.setNativeBackgroundColor(QColor(16, 16, 24));
  view.setNativeForegroundColor(QColor(220, 220, 210));
  if (scene.translucent) {
    view.setTranslucentCellBackgrounds(true);
    view.setBackgroundOpacity(0.5);
  }
  view.feed(scene.bytes);
  expectSurfaceMatchesCpu(view, scene.name);
}

INSTANTIATE_TEST_SUITE_P(Images, SurfacePixelsWithImages, ::testing::ValuesIn(imageScenes()),
                         [](const auto& info) { return imageSceneTestName(info.param); });

TEST_F(Surface, ParityCheckMatchesBothSurfaces) {
  const auto result = TerminalView::compareMetalSurfaces(320, 64);
  EXPECT_EQ(result.unavailableReason, std::nullopt);
  EXPECT_EQ(result.differingPixels, 0);
  EXPECT_GT(result.nonUniformPixels, 0);
  EXPECT_GT(result.totalPixels, 0);
  EXPECT_TRUE(result.matches());
}

// Qt builds the surface's context again in another top-level window: the renderer follows it
// once and the next frame is drawn.
TEST_F(Surface, AMoveToAnotherWindowRebindsOnce) {
  QWidget first;
  QWidget second;
  first.resize(400, 200);
  second.resize(400, 200);
  first.show();
  second.show();
  auto* view = new TerminalView(&first, testFont());
  view->resize(320, 96);
  view->show();
  view->feed(std::string_view("moving"));
  ASSERT_EQ(view->setUseMetal(true), std::nullopt);
  ASSERT_TRUE(view->drawMetalFrameNow());
  ASSERT_EQ(glWidget(*view)->rendererBuilds(), 1);
  view->setParent(&second);
  view->show();
  runUntil([&] { return glWidget(*view)->rendererBuilds() == 2; });
  EXPECT_TRUE(view->drawMetalFrameNow());
  EXPECT_EQ(glWidget(*view)->rendererBuilds(), 2);
  EXPECT_TRUE(view->isUsingMetalRenderer());
  delete view;
}

TEST_F(Surface, AFailedRebuildFallsBackToTheCpuPath) {
  std::vector<std::string> lines;
  std::mutex lock;
  pellmoor::log::setSink([&](const pellmoor::log::Record& record) {
    std::lock_guard guard(lock);
    lines.emplace_back(record.message);
  });
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  ASSERT_EQ(view.setUseMetal(true), std::nullopt);
  ASSERT_TRUE(view.drawMetalFrameNow());
  view.fallBackFromSurface("context lost");
  pellmoor::log::setSink({});
  EXPECT_FALSE(view.isUsingMetalRenderer());
  settle(view);
  EXPECT_TRUE(view.caretWidget()->isVisible());
  EXPECT_FALSE(view.renderOwner().rendererHasPreparedFrame());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Vantrel: GPU renderer rebind failed; falling back to CPU drawing: "
                      "context lost"),
            lines.end());
}

// Run on the offscreen platform, where no GL context can be had.
TEST(SurfaceWithoutGl, ParityCheckAndSurfaceReportNoDevice) {
  viewTestApplication();
  if (QGuiApplication::platformName() != "offscreen") GTEST_SKIP() << "a GL platform";
  TerminalView::setRenderSurfaceProvider(std::make_shared<gpu::GlSurfaceProvider>());
  EXPECT_EQ(TerminalView::compareMetalSurfaces(64, 32).unavailableReason,
            "no OpenGL 3.3 core context");
  ViewFixture fixture = makeView(20, 4);
  EXPECT_EQ(fixture.view->setUseMetal(true), TerminalView::SurfaceError::deviceUnavailable);
  EXPECT_FALSE(fixture.view->isUsingMetalRenderer());
  TerminalView::setRenderSurfaceProvider(nullptr);
}

} // namespace
} // namespace vantrel::testing
