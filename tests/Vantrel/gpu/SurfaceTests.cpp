// The view's GPU surface: turning it on and off, its pixels against the CPU path's, the
// parity check, a move to another window and the fall-back to the CPU path.
#include "GoldenScenes.hpp"
#include "GpuTestSupport.hpp"
#include "ImageScenes.hpp"
#include "Log/Log.hpp"
#include "Vantrel/gpu/GlDebugOutput.hpp"
#include "Vantrel/gpu/GlFrameRing.hpp"
#include "Vantrel/gpu/GlRenderThread.hpp"
#include "Vantrel/gpu/GlShaderSources.hpp"
#include "Vantrel/gpu/GlViewSurface.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/Wait.hpp"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>

namespace vantrel::testing {
namespace {

// Every GL error a surface's contexts report, on any thread, fails the test.
class Surface : public ::testing::Test {
protected:
  void SetUp() override {
    viewTestApplication();
    if (!gpu::glAvailable()) GTEST_SKIP() << "no OpenGL 3.3 core context";
    gpu::setGlErrorSink([errors = _errors](const std::string& message) {
      std::lock_guard lock(errors->lock);
      errors->messages.push_back(message);
    });
    TerminalView::setRenderSurfaceProvider(std::make_shared<gpu::GlSurfaceProvider>());
  }
  void TearDown() override {
    TerminalView::setRenderSurfaceProvider(nullptr);
    gpu::setGlErrorSink({});
    std::lock_guard lock(_errors->lock);
    for (const std::string& message : _errors->messages) ADD_FAILURE() << message;
  }

  struct Errors {
    std::mutex lock;
    std::vector<std::string> messages;
  };
  std::shared_ptr<Errors> _errors = std::make_shared<Errors>();

  static gpu::GlViewWidget* glWidget(TerminalView& view) {
    auto* surface = view.renderSurface();
    return surface ? dynamic_cast<gpu::GlViewWidget*>(surface->widget()) : nullptr;
  }
};

// The surface draws once Qt has made its context, which on a loaded machine can take a few
// turns of the event loop after it was switched on.
bool drawNow(TerminalView& view) {
  return runEventsUntil([&] { return view.drawGpuFrameNow(); }, std::chrono::seconds(10));
}

TEST_F(Surface, OnAndOffTwiceHidesTheCaretOnlyWhileOn) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  view.feed(std::string_view("shown"));
  settle(view);
  ASSERT_TRUE(view.caretWidget()->isVisible());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(view.setUseGpu(true), std::nullopt);
    auto* surface = view.renderSurface();
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(view.setUseGpu(true), std::nullopt); // already on: the same surface
    EXPECT_EQ(view.renderSurface(), surface);
    EXPECT_TRUE(view.isUsingGpuRenderer());
    EXPECT_EQ(surface->widget()->parentWidget(), &view);
    EXPECT_EQ(surface->widget()->geometry(), view.rect());
    EXPECT_TRUE(drawNow(view));
    view.feed(std::string_view("\r\nmore"));
    settle(view);
    EXPECT_FALSE(view.caretWidget()->isVisible());
    // The caret and scroller stay above the surface.
    const auto children = view.children();
    EXPECT_LT(children.indexOf(surface->widget()), children.indexOf(view.caretWidget()));

    ASSERT_EQ(view.setUseGpu(false), std::nullopt);
    EXPECT_EQ(view.setUseGpu(false), std::nullopt);
    EXPECT_FALSE(view.isUsingGpuRenderer());
    EXPECT_EQ(view.renderSurface(), nullptr);
    settle(view);
    EXPECT_TRUE(view.caretWidget()->isVisible());
  }
}

TEST_F(Surface, FollowsTheViewsSize) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  view.resize(view.width() + 40, view.height() + 16);
  EXPECT_EQ(view.renderSurface()->widget()->geometry(), view.rect());
  EXPECT_TRUE(drawNow(view));
  const QImage pixels = glWidget(view)->readPixels();
  EXPECT_EQ(pixels.size(), (QSizeF(view.size()) * view.backingScale()).toSize());
}

TEST_F(Surface, ClosingTheViewsInterfaceTakesTheSurfaceDown) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  ASSERT_TRUE(drawNow(view));
  EXPECT_TRUE(view.updateUiClosed());
  EXPECT_FALSE(view.isUsingGpuRenderer());
  EXPECT_FALSE(view.renderOwner().rendererHasPreparedFrame());
}

class SurfacePixels : public Surface, public ::testing::WithParamInterface<Scene> {};

// The render thread's next frame, drawn while the main thread waits without handling events.
bool renderThreadFrame(TerminalView& view, const std::function<void()>& ask) {
  const std::int64_t before = view.renderOwner().completedRenderCount();
  ask();
  return pellmoor::testing::waitUntil(
      [&] { return view.renderOwner().completedRenderCount() > before; });
}

// The surface shows what the CPU path draws; the render thread's surface shows a frame the
// render thread drew.
// Feeds the bytes and has the surface draw them: on the render thread when it has one.
bool drawSurfaceFrame(TerminalView& view, std::string_view bytes) {
  auto* surface = dynamic_cast<gpu::GlViewWidget*>(view.renderSurface()->widget());
  if (!surface->usesRenderThread()) {
    view.feed(bytes);
    return drawNow(view);
  }
  if (!view.isUsingRenderLoop()) return false;
  // With no frame in flight, the first frame completed afterwards shows the bytes. A frame is
  // counted before it stops being in flight, so the count read here is already settled.
  std::int64_t before = 0;
  surface->betweenRenderPasses([&] {
    before = view.renderOwner().completedRenderCount();
    view.feed(bytes);
    view.drawFrameOnUnhide();
  });
  return pellmoor::testing::waitUntil(
      [&] { return view.renderOwner().completedRenderCount() > before; });
}

void expectLastFrameMatchesCpu(TerminalView& view, const std::string& name) {
  const QImage gpu = dynamic_cast<gpu::GlViewWidget*>(view.renderSurface()->widget())->readPixels();
  const QImage cpu = drawWithCpu(view);
  const PixelDifference d = comparePixels(cpu, gpu);
  EXPECT_GT(d.nonBackground, 0);
  EXPECT_LE(d.fraction(), 0.005) << d;
  if (d.fraction() > 0.005) saveForInspection("surface-" + name, cpu, gpu);
}

void expectSurfaceMatchesCpu(TerminalView& view, const std::string& name, std::string_view bytes) {
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  settle(view);
  ASSERT_TRUE(drawSurfaceFrame(view, bytes));
  expectLastFrameMatchesCpu(view, name);
}

TEST_P(SurfacePixels, MatchTheCpuPath) {
  const Scene& scene = GetParam();
  ViewFixture fixture = makeView(scene.cols, scene.rows);
  auto& view = *fixture.view;
  view.setNativeBackgroundColor(QColor(16, 16, 24));
  view.setNativeForegroundColor(QColor(220, 220, 210));
  expectSurfaceMatchesCpu(view, scene.name, scene.bytes);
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
  expectSurfaceMatchesCpu(view, scene.name, scene.bytes);
}

INSTANTIATE_TEST_SUITE_P(Images, SurfacePixelsWithImages, ::testing::ValuesIn(imageScenes()),
                         [](const auto& info) { return imageSceneTestName(info.param); });

// Without bright bold, the view's own setting decides whether bright colours are drawn as
// their base colours; the surface follows it as the CPU path does, also when it changes
// between two frames of the same rows.
TEST_F(Surface, FollowsTheViewsBrightColourSetting) {
  ViewFixture fixture = makeView(16, 2);
  auto& view = *fixture.view;
  view.setNativeBackgroundColor(QColor(16, 16, 24));
  view.setUseBrightColors(false);
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  ASSERT_TRUE(drawNow(view)); // the surface's context is made
  settle(view);
  QImage previous;
  for (const bool collapse : {false, true, false}) {
    SCOPED_TRACE(collapse ? "collapsed" : "bright");
    view.setCollapseBrightColorsToBase(collapse);
    ASSERT_TRUE(drawSurfaceFrame(view, "\x1b[?25l\x1b[H\x1b[91mbright\x1b[m \x1b[94mblue\x1b[m"));
    expectLastFrameMatchesCpu(view, collapse ? "collapsed" : "bright");
    const QImage shown = glWidget(view)->readPixels();
    if (!previous.isNull()) {
      EXPECT_GT(comparePixels(previous, shown).differing, 0);
    }
    previous = shown;
  }
}

// The view's buffering mode reaches the renderer with the next frame; in both modes the
// surface shows what the CPU path shows.
TEST_F(Surface, TheViewsBufferingModeReachesTheRenderer) {
  using Mode = TerminalView::GpuBufferingMode;
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  view.setNativeBackgroundColor(QColor(16, 16, 24));
  EXPECT_EQ(view.gpuBufferingMode(), Mode::perRowPersistent);
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  ASSERT_TRUE(drawNow(view));
  settle(view);
  struct Case {
    Mode mode;
    gpu::BufferingMode expected;
    const char* name;
  };
  const Case cases[] = {
      {Mode::perFrameAggregated, gpu::BufferingMode::perFrameAggregated, "per-frame"},
      {Mode::perRowPersistent, gpu::BufferingMode::perRowPersistent, "per-row"},
  };
  int line = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view.setGpuBufferingMode(c.mode);
    ASSERT_TRUE(drawSurfaceFrame(view, "\x1b[?25l\r\nrow " + std::to_string(++line) +
                                           " \x1b[35mmagenta\x1b[m"));
    gpu::BufferingMode used{};
    glWidget(view)->betweenRenderPasses(
        [&] { used = glWidget(view)->renderer()->bufferingMode(); });
    EXPECT_EQ(used, c.expected);
    expectLastFrameMatchesCpu(view, std::string("buffering-") + c.name);
  }
}

// The surface kind changes while the GPU path is on: the other kind is built and draws what
// the CPU path draws; while off, or unchanged, nothing is built.
TEST_F(Surface, ChangingTheSurfaceKindBuildsTheOtherKind) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  view.setNativeBackgroundColor(QColor(16, 16, 24));
  const bool initial = view.usesRenderThreadSurface();
  EXPECT_EQ(view.setUsesRenderThreadSurface(!initial), std::nullopt); // off: only kept
  EXPECT_EQ(view.renderSurface(), nullptr);
  EXPECT_EQ(view.usesRenderThreadSurface(), !initial);
  EXPECT_EQ(view.setUsesRenderThreadSurface(initial), std::nullopt);
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  settle(view);
  surface::RenderSurface* unchanged = view.renderSurface();
  EXPECT_EQ(view.setUsesRenderThreadSurface(initial), std::nullopt);
  EXPECT_EQ(view.renderSurface(), unchanged);
  int line = 0;
  for (const bool layer : {!initial, initial}) {
    SCOPED_TRACE(layer ? "render thread" : "main thread");
    ASSERT_EQ(view.setUsesRenderThreadSurface(layer), std::nullopt);
    ASSERT_TRUE(view.isUsingGpuRenderer());
    ASSERT_TRUE(drawNow(view));
    settle(view);
    EXPECT_EQ(glWidget(view)->usesRenderThread(), layer);
    EXPECT_EQ(view.isUsingRenderLoop(), layer);
    EXPECT_FALSE(view.caretWidget()->isVisible());
    ASSERT_TRUE(
        drawSurfaceFrame(view, "\x1b[?25l\r\nkind " + std::to_string(++line) + " \x1b[32mgreen"));
    expectLastFrameMatchesCpu(view, layer ? "kind-render-thread" : "kind-main-thread");
  }
  EXPECT_EQ(view.setUseGpu(false), std::nullopt);
  EXPECT_FALSE(view.isUsingRenderLoop());
}

TEST_F(Surface, ParityCheckMatchesBothSurfaces) {
  auto result = TerminalView::compareGpuSurfaces(320, 64);
  runEventsUntil(
      [&] {
        if (!result.unavailableReason) return true;
        result = TerminalView::compareGpuSurfaces(320, 64);
        return false;
      },
      std::chrono::seconds(10));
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
  ASSERT_EQ(view->setUseGpu(true), std::nullopt);
  ASSERT_TRUE(drawNow(*view));
  ASSERT_EQ(glWidget(*view)->rendererBuilds(), 1);
  view->setParent(&second);
  view->show();
  runEventsUntil([&] { return glWidget(*view)->rendererBuilds() == 2; });
  EXPECT_TRUE(drawNow(*view));
  EXPECT_EQ(glWidget(*view)->rendererBuilds(), 2);
  EXPECT_TRUE(view->isUsingGpuRenderer());
  delete view;
}

TEST_F(Surface, AFailedRebuildFallsBackToTheCpuPath) {
  pellmoor::testing::LogRecorder log;
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  ASSERT_TRUE(drawNow(view));
  view.fallBackFromSurface("context lost");
  EXPECT_FALSE(view.isUsingGpuRenderer());
  settle(view);
  EXPECT_TRUE(view.caretWidget()->isVisible());
  EXPECT_FALSE(view.renderOwner().rendererHasPreparedFrame());
  EXPECT_EQ(log.count("Vantrel: GPU renderer rebind failed; falling back to CPU drawing: "
                      "context lost"),
            1u);
}

// The surfaces' contexts report their errors to the test, which fails on them.
TEST_F(Surface, GlErrorsReachTheTest) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  ASSERT_TRUE(drawNow(view));
  gpu::GlViewWidget* widget = glWidget(view);
  widget->makeCurrent();
  widget->context()->functions()->glBindTexture(GL_TEXTURE_2D, 0x7fffffff); // never made
  widget->doneCurrent();
  std::lock_guard lock(_errors->lock);
  EXPECT_EQ(_errors->messages.size(), 1u);
  _errors->messages.clear();
}

// The view's diagnostics report the surface's frames and the renderer's work, and a reset
// zeroes them until new work happens.
TEST_F(Surface, DiagnosticsCountTheSurfacesWork) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  EXPECT_EQ(view.diagnostics().surface.renderer.glyphAtlasLookups, 0);
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  settle(view);
  ASSERT_TRUE(drawSurfaceFrame(view, "counted"));
  TerminalView::Diagnostics d = view.diagnostics();
  EXPECT_GT(d.surface.renders, 0);
  EXPECT_GE(d.renders, static_cast<std::uint64_t>(d.surface.renders));
  EXPECT_GT(d.surface.renderer.glyphAtlasLookups, 0);
  EXPECT_GT(d.surface.renderer.rowsRebuilt, 0);
  EXPECT_EQ(d.surface.renderLoopFrames > 0, glWidget(view)->usesRenderThread());
  // Each of the renderer's groups reaches the view: metrics, glyph draws, rasterizations, the
  // raster font registry and its high-water mark.
  EXPECT_GT(d.surface.renderer.glyphDrawCalls, 0);
  EXPECT_GT(d.surface.renderer.bitmapRasterizationResults, 0);
  EXPECT_GT(d.surface.renderer.rasterFontRegistryLookups, 0);
  EXPECT_GT(d.surface.renderer.rasterFontRegistryHighWater, 0);
  const std::int64_t fontsHighWater = d.surface.renderer.rasterFontRegistryHighWater;
  // Between two passes, so a frame the render thread was already asked for cannot count.
  glWidget(view)->betweenRenderPasses([&] {
    view.resetDiagnostics();
    d = view.diagnostics();
  });
  EXPECT_EQ(d.renders, 0u);
  EXPECT_EQ(d.surface, surface::SurfaceCounters{});
  // After a reset a high-water mark is the registry's size when it next grows, not only what
  // it grew by.
  ASSERT_TRUE(drawSurfaceFrame(view, "\r\n\x1b[1;3mbold italic\x1b[m"));
  d = view.diagnostics();
  EXPECT_GT(d.surface.renders, 0);
  EXPECT_GT(d.surface.renderer.rasterFontRegistryHighWater, fontsHighWater);
}

// The process's presented-frame callback hears of frames from the CPU path and from the
// surface, which calls it when the GPU has finished the frame.
TEST_F(Surface, PresentedFramesReachTheProcessCallback) {
  auto presented = std::make_shared<std::atomic<int>>(0);
  TerminalView::setOnFramePresented([presented] { ++*presented; });
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  view.feed(std::string_view("on the CPU"));
  settle(view);
  EXPECT_TRUE(runEventsUntil([&] { return *presented > 0; }));
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  ASSERT_TRUE(drawNow(view));
  settle(view);
  const int before = *presented;
  ASSERT_TRUE(drawSurfaceFrame(view, "\r\non the GPU"));
  EXPECT_TRUE(runEventsUntil([&] { return *presented > before; }));
  TerminalView::setOnFramePresented({});
}

// VANTREL_METAL_LAYER keeps its published name: unset or anything but "0" is the render thread.
TEST_F(Surface, TheRenderThreadVariableChoosesTheSurface) {
  struct Case {
    const char* value;
    bool renderThread;
  };
  const Case cases[] = {{nullptr, true}, {"1", true}, {"yes", true}, {"0", false}};
  const char* saved = std::getenv("VANTREL_METAL_LAYER");
  const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value)
      setenv("VANTREL_METAL_LAYER", c.value, 1);
    else
      unsetenv("VANTREL_METAL_LAYER");
    TerminalView::setRenderSurfaceProvider(std::make_shared<gpu::GlSurfaceProvider>());
    ViewFixture fixture = makeView(20, 4);
    auto& view = *fixture.view;
    ASSERT_EQ(view.setUseGpu(true), std::nullopt);
    EXPECT_EQ(view.isUsingRenderLoop(), c.renderThread);
    EXPECT_EQ(glWidget(view)->usesRenderThread(), c.renderThread);
    EXPECT_TRUE(drawSurfaceFrame(view, "drawn"));
    EXPECT_EQ(view.setUseGpu(false), std::nullopt);
    EXPECT_FALSE(view.isUsingRenderLoop());
  }
  if (kept)
    setenv("VANTREL_METAL_LAYER", kept->c_str(), 1);
  else
    unsetenv("VANTREL_METAL_LAYER");
}

TEST_F(Surface, AScaleOverrideSizesTheRenderThreadsFrames) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  view.setGpuScaleFactorOverride(2.0); // off: only kept
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  auto* widget = glWidget(view);
  if (!widget->usesRenderThread()) GTEST_SKIP() << "the main-thread surface has the widget's scale";
  EXPECT_EQ(widget->frameScale(), 2.0);
  view.setGpuScaleFactorOverride(0.5);
  EXPECT_EQ(widget->frameScale(), 1.0);
  settle(view);
  ASSERT_TRUE(drawSurfaceFrame(view, "scaled"));
  widget->makeCurrent();
  const QImage presented = widget->ring()->readPresented();
  widget->doneCurrent();
  EXPECT_EQ(presented.size(), view.size());
  view.setGpuScaleFactorOverride(std::nullopt);
  EXPECT_EQ(widget->frameScale(), widget->devicePixelRatioF());
}

// A frame that never completes keeps the renderer: turning the surface off fails and the
// render thread goes on; once the frame completes, off succeeds.
TEST_F(Surface, ABusyRendererStaysWithItsRenderThread) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  if (!glWidget(view)->usesRenderThread()) GTEST_SKIP() << "no render thread";
  settle(view);
  gpu::GlTerminalRenderer* renderer = glWidget(view)->renderer();
  ASSERT_TRUE(renderer->pauseCompletions(true));
  view.feed(std::string_view("busy"));
  view.drawFrameOnUnhide();
  ASSERT_TRUE(
      runEventsUntil([&] { return !renderer->waitForFrameInFlight(std::chrono::nanoseconds(0)); },
                     std::chrono::seconds(5)));
  EXPECT_EQ(view.setUseGpu(false), TerminalView::SurfaceError::rendererBusy);
  EXPECT_TRUE(view.isUsingGpuRenderer());
  EXPECT_TRUE(view.isUsingRenderLoop());
  // Another surface kind cannot replace it either: the old surface and its thread stay.
  surface::RenderSurface* kept = view.renderSurface();
  EXPECT_EQ(view.setUsesRenderThreadSurface(false), TerminalView::SurfaceError::rendererBusy);
  EXPECT_EQ(view.renderSurface(), kept);
  EXPECT_TRUE(view.isUsingRenderLoop());
  renderer->pauseCompletions(false);
  EXPECT_EQ(view.setUseGpu(false), std::nullopt);
  EXPECT_FALSE(view.isUsingRenderLoop());
}

TEST_F(Surface, ShowingTheViewAgainDrawsAtOnce) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  if (!glWidget(view)->usesRenderThread()) GTEST_SKIP() << "no render thread";
  settle(view);
  view.hide();
  view.feed(std::string_view("while hidden"));
  // No events are handled meanwhile: the show itself starts the frame.
  EXPECT_TRUE(renderThreadFrame(view, [&] { view.show(); }));
}

// The render thread's context destroyed under the renderer is made again once, and the next
// frame shows what the CPU path shows.
TEST_F(Surface, ALostRenderThreadContextIsMadeAgainOnce) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  view.setNativeBackgroundColor(QColor(16, 16, 24));
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  gpu::GlViewWidget* widget = glWidget(view);
  if (!widget->usesRenderThread()) GTEST_SKIP() << "no render thread";
  settle(view);
  ASSERT_TRUE(drawSurfaceFrame(view, "\x1b[?25lbefore"));
  widget->renderThread()->loseContextForTesting();
  ASSERT_TRUE(drawSurfaceFrame(view, "\r\nafter the loss"));
  EXPECT_EQ(widget->renderThread()->contextRebuilds(), 1);
  const QImage gpu = widget->readPixels();
  const PixelDifference d = comparePixels(drawWithCpu(view), gpu);
  EXPECT_GT(d.nonBackground, 0);
  EXPECT_LE(d.fraction(), 0.005) << d;
}

// The widget's own context lost under the renderer: the next draw builds the renderer again
// once, and the next frame shows what the CPU path shows.
TEST_F(Surface, ALostWidgetContextRebindsOnce) {
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  view.setNativeBackgroundColor(QColor(16, 16, 24));
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  ASSERT_TRUE(drawNow(view));
  settle(view);
  ASSERT_TRUE(drawSurfaceFrame(view, "\x1b[?25lbefore"));
  gpu::GlViewWidget* widget = glWidget(view);
  ASSERT_EQ(widget->rendererBuilds(), 1);
  widget->loseContextForTesting();
  // The draw that finds the loss rebinds; the new render thread may hold the first frame.
  EXPECT_TRUE(drawNow(view));
  EXPECT_EQ(widget->rendererBuilds(), 2);
  EXPECT_EQ(view.isUsingRenderLoop(), widget->usesRenderThread());
  settle(view);
  ASSERT_TRUE(drawSurfaceFrame(view, "\r\nafter the loss"));
  EXPECT_EQ(widget->rendererBuilds(), 2);
  expectLastFrameMatchesCpu(view, "widget-context-lost");
}

// A renderer that cannot be built again after the loss: the view draws on the CPU, with its
// caret, and says why.
TEST_F(Surface, AFailedRebuildAfterALostContextFallsBackToTheCpuPath) {
  pellmoor::testing::LogRecorder log;
  ViewFixture fixture = makeView(20, 4);
  auto& view = *fixture.view;
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  ASSERT_TRUE(drawNow(view));
  std::vector<gpu::ShaderSource> broken = gpu::shaderSources();
  for (auto& source : broken)
    if (source.name == "terminal_text_fragment") source.text = "#version 330 core\nvoid main( {";
  glWidget(view)->buildWithShaderSourcesForTesting(broken);
  glWidget(view)->loseContextForTesting();
  EXPECT_FALSE(view.drawGpuFrameNow());
  EXPECT_TRUE(runEventsUntil([&] { return !view.isUsingGpuRenderer(); }));
  EXPECT_FALSE(view.renderOwner().rendererHasPreparedFrame());
  settle(view);
  EXPECT_TRUE(view.caretWidget()->isVisible());
  const auto before = view.diagnostics().renders;
  view.feed(std::string_view("on the CPU"));
  settle(view);
  EXPECT_TRUE(runEventsUntil([&] { return view.diagnostics().renders > before; }));
  {
    // The broken shader's own compile errors, which the test asked for.
    std::lock_guard errors(_errors->lock);
    std::erase_if(_errors->messages, [](const std::string& message) {
      return message.find("syntax error") != std::string::npos;
    });
  }
  EXPECT_GE(
      log.count(
          "Vantrel: GPU renderer rebind failed; falling back to CPU drawing: Failed to compile"),
      1u);
}

// Sizes down to nothing and back, scales 1 and 2, while output streams: no GL error, no
// deadlock, no texture beyond the ring's, and the last frame shows what the CPU path shows.
TEST_F(Surface, AResizeStormWhileOutputStreams) {
  ViewFixture fixture = makeView(40, 10);
  auto& view = *fixture.view;
  ASSERT_EQ(view.setUseGpu(true), std::nullopt);
  struct Drawn {
    std::mutex lock;
    int frames = 0;
    int empty = 0; // frames with no pixels
  };
  auto drawn = std::make_shared<Drawn>();
  glWidget(view)->setFrameHook([drawn](const gpu::RenderFrame& frame) {
    std::lock_guard guard(drawn->lock);
    ++drawn->frames;
    if (frame.pixelWidth < 1 || frame.pixelHeight < 1) ++drawn->empty;
  });
  const QSize size = view.size();
  std::string chunk;
  for (int line = 0; chunk.size() < 20 * 1024; ++line)
    chunk += "storm \x1b[3" + std::to_string(line % 8) + "mline\x1b[m " + std::to_string(line) +
             " ─┼─ 漢字\r\n";
  for (int i = 0; i < 200; ++i) {
    const int phase = i % 50;
    view.resize(phase == 0   ? QSize(0, 0)
                : phase == 1 ? QSize(1, 1)
                             : QSize(80 + (i * 37) % 500, 30 + (i * 23) % 300));
    if (i % 20 == 0) view.setGpuScaleFactorOverride(i % 40 == 0 ? 2.0 : 1.0);
    view.feed(chunk);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  view.setGpuScaleFactorOverride(std::nullopt);
  view.resize(size);
  settle(view);
  ASSERT_TRUE(drawSurfaceFrame(view, "\x1b[?25l\x1b[2J\x1b[Hcalm again"));
  const QImage gpu = glWidget(view)->readPixels();
  const PixelDifference d = comparePixels(drawWithCpu(view), gpu);
  EXPECT_LE(d.fraction(), 0.005) << d;
  if (gpu::GlFrameRing* ring = glWidget(view)->ring()) {
    EXPECT_LE(ring->textureCount(), 3);
  }
  EXPECT_EQ(glWidget(view)->renderer()->imageLayers().textures().size(), 0u);
  std::lock_guard guard(drawn->lock);
  EXPECT_GT(drawn->frames, 0);
  EXPECT_EQ(drawn->empty, 0);
}

// Run on the offscreen platform, where no GL context can be had.
TEST(SurfaceWithoutGl, ParityCheckAndSurfaceReportNoDevice) {
  viewTestApplication();
  if (QGuiApplication::platformName() != "offscreen") GTEST_SKIP() << "a GL platform";
  TerminalView::setRenderSurfaceProvider(std::make_shared<gpu::GlSurfaceProvider>());
  EXPECT_EQ(TerminalView::compareGpuSurfaces(64, 32).unavailableReason,
            "no OpenGL 3.3 core context");
  ViewFixture fixture = makeView(20, 4);
  EXPECT_EQ(fixture.view->setUseGpu(true), TerminalView::SurfaceError::deviceUnavailable);
  EXPECT_FALSE(fixture.view->isUsingGpuRenderer());
  TerminalView::setRenderSurfaceProvider(nullptr);
}

} // namespace
} // namespace vantrel::testing
