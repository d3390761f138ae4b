// Images and throughput of the GPU surface, CPU side, on a 200 × 60 view (DejaVu Sans Mono
// 13 px, 8 × 16 px cells):
// - 20 Kitty placements with their textures cached: the renderer's draw data for a frame
//   (target 2 ms), and the CPU path drawing the same frame in the same run ("cpuPathMs",
//   "ratio" = GPU side ÷ CPU path);
// - the first upload of a 1920 × 1080 image, until the GL has it (target 10 ms);
// - `cat` of 32 MiB into a view drawing on the render-thread surface and into one on the CPU
//   path, frames driven as usual ("ratio" = GPU surface's throughput ÷ CPU path's, target at
//   least 0.9).
// GPU time awaits real hardware: here the GL is Mesa's software rasterizer. Needs an X server:
//   xvfb-run -a env QT_QPA_PLATFORM=xcb build/.../vantrel_gpu_surface_bench
#include "Vantrel/glyphs/QtFontService.hpp"
#include "Vantrel/gpu/GlImageTextures.hpp"
#include "Vantrel/gpu/GlOffscreenTarget.hpp"
#include "Vantrel/gpu/GlTerminalRenderer.hpp"
#include "Vantrel/gpu/GlViewSurface.hpp"
#include "Vantrel/text/ColorContrast.hpp"
#include "Vantrel/view/RowPainter.hpp"
#include "Vantrel/view/TerminalView.hpp"
#include "tests/Vantrel/view/OffscreenApplication.hpp"

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <chrono>

namespace {

using namespace vantrel;

void application() {
  static QApplication* app = [] {
    static int argc = 1;
    static char name[] = "vantrel_gpu_surface_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  (void)app;
}

std::string kittyImage(int id, int width, int height) {
  std::string rgba(static_cast<std::size_t>(width * height * 4), '\0');
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<char>((i * 7 + id) & 0xff);
  return "\x1b_Ga=t,q=2,f=32,i=" + std::to_string(id) + ",s=" + std::to_string(width) +
         ",v=" + std::to_string(height) + ";" +
         QByteArray(rgba.data(), static_cast<qsizetype>(rgba.size())).toBase64().toStdString() +
         "\x1b\\";
}

// 20 placements over a screen of text, in all three layers.
std::string twentyPlacements() {
  std::string out = "\x1b[?25l";
  for (int row = 0; row < 60; ++row)
    out += "\x1b[" + std::to_string(row + 1) + ";1H" + std::string(200, 'a' + row % 26);
  for (int i = 0; i < 20; ++i) {
    out += kittyImage(i + 1, 64, 64);
    const int z = i % 3 == 0 ? -1'073'741'825 : i % 3 == 1 ? -1 : 0;
    out += "\x1b[" + std::to_string(1 + (i / 5) * 14) + ";" + std::to_string(1 + (i % 5) * 40) +
           "H\x1b_Ga=p,q=2,C=1,i=" + std::to_string(i + 1) + ",c=16,r=8,z=" + std::to_string(z) +
           "\x1b\\";
  }
  return out;
}

void settle(TerminalView& view) {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  view.handleFrameTick();
}

void BM_TwentyKittyPlacements(benchmark::State& state) {
  application();
  TerminalView view(nullptr, testing::viewFont());
  view.resize(200 * 8, 60 * 16);
  view.show();
  view.feed(twentyPlacements());
  settle(view);
  gpu::RenderFrame frame = gpu::viewRenderFrame(view.surfaceViewState(), view.backingScale());
  auto target = std::get<0>(gpu::GlOffscreenTarget::create(frame.pixelWidth, frame.pixelHeight));
  auto renderer = std::get<0>(gpu::GlTerminalRenderer::create(target->context()));
  double cpuSeconds = 0, gpuSeconds = 0;
  std::int64_t cpuFrames = 0;
  view.renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
    const auto viewState = view.currentFrameViewState();
    const SnapshotRenderContext context = surface::adjustRenderContext(
        snapshot.renderContext
            ? *snapshot.renderContext
            : makeSnapshotRenderContext(*viewState, snapshot.style,
                                        snapshot.resolveNativeColors(viewState->appearance),
                                        snapshot.cols),
        view.renderContextSettings(), snapshot.yDisp);
    target->makeCurrent();
    (void)renderer->buildDrawData(snapshot, context, frame); // textures made once
    QElapsedTimer gpuTimer;
    gpuTimer.start();
    for (auto _ : state) {
      const gpu::DrawData data = renderer->buildDrawData(snapshot, context, frame);
      benchmark::DoNotOptimize(data.images);
    }
    gpuSeconds = static_cast<double>(gpuTimer.nsecsElapsed()) / 1e9;
    // The CPU path, every row of the same frame into an image.
    auto fonts = std::dynamic_pointer_cast<glyphs::QtFontService>(context.fontService);
    view::RowPainter painter(*fonts);
    SnapshotTextBuilder builder(4096);
    view::RowPaintFrame cpu;
    cpu.dirty = QRectF(QPointF(0, 0), QSizeF(view.size()));
    cpu.scale = view.backingScale();
    cpu.cell = *view.cellDimension();
    cpu.viewWidth = view.width();
    cpu.viewHeight = view.height();
    cpu.defaultDecorationColor = view.nativeForegroundColor();
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    QElapsedTimer timer;
    timer.start();
    for (; cpuFrames < 20; ++cpuFrames) {
      QPainter qp(&image);
      painter.draw(qp, builder, snapshot, context, cpu);
    }
    cpuSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  });
  const double cpuMs = cpuSeconds * 1000 / static_cast<double>(cpuFrames);
  state.counters["cpuPathMs"] = cpuMs;
  state.counters["ratio"] = gpuSeconds * 1000 / static_cast<double>(state.iterations()) / cpuMs;
  state.counters["placements"] = 20;
  target->makeCurrent();
  renderer.reset();
}
BENCHMARK(BM_TwentyKittyPlacements)->Unit(benchmark::kMillisecond);

void BM_FirstUploadOf1920x1080(benchmark::State& state) {
  application();
  auto target = std::get<0>(gpu::GlOffscreenTarget::create(4, 4));
  target->makeCurrent();
  int maxSize = 0;
  target->context().functions()->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  gpu::GlImageTextures textures(maxSize);
  KittyGraphicsRenderImage image;
  image.imageId = 1;
  image.width = 1920;
  image.height = 1080;
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(1920 * 1080 * 4);
  for (std::size_t i = 0; i < pixels->size(); ++i) (*pixels)[i] = static_cast<std::uint8_t>(i);
  image.rgba = pixels;
  for (auto _ : state) {
    ++image.contentGeneration; // new content: a new texture
    benchmark::DoNotOptimize(textures.kittyImageTexture(image));
    target->context().functions()->glFinish();
  }
  textures.clear();
}
BENCHMARK(BM_FirstUploadOf1920x1080)->Unit(benchmark::kMillisecond);

// Seconds to feed 32 MiB in 64 KiB chunks, frames driven as the application drives them.
double cat32MiB(bool gpuSurface) {
  TerminalView view(nullptr, testing::viewFont());
  view.resize(200 * 8, 60 * 16);
  view.show();
  if (gpuSurface && view.setUseGpu(true)) std::abort();
  settle(view);
  std::string chunk;
  for (int line = 0; chunk.size() < 64 * 1024; ++line)
    chunk += "\x1b[3" + std::to_string(line % 8) + "mcat line " + std::to_string(line) + "\x1b[m " +
             std::string(150, 'a' + line % 26) + "\r\n";
  chunk.resize(64 * 1024);
  QElapsedTimer timer;
  timer.start();
  for (std::size_t fed = 0; fed < 32u * 1024 * 1024; fed += chunk.size()) {
    view.feed(chunk);
    QCoreApplication::processEvents();
  }
  settle(view);
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  if (gpuSurface) view.setUseGpu(false);
  return seconds;
}

void BM_Cat32MiB(benchmark::State& state) {
  application();
  TerminalView::setRenderSurfaceProvider(std::make_shared<gpu::GlSurfaceProvider>());
  double gpu = 0, cpu = 0;
  for (auto _ : state) {
    const double g = cat32MiB(true);
    const double c = cat32MiB(false);
    state.SetIterationTime(g);
    gpu += g;
    cpu += c;
  }
  state.counters["gpuMiBps"] = 32 * static_cast<double>(state.iterations()) / gpu;
  state.counters["cpuPathMiBps"] = 32 * static_cast<double>(state.iterations()) / cpu;
  state.counters["ratio"] = cpu / gpu;
  TerminalView::setRenderSurfaceProvider(nullptr);
}
BENCHMARK(BM_Cat32MiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
