// The OpenGL renderer on a 200 × 60 screen of mixed attributes (DejaVu Sans Mono 13 px, 8 × 16
// px cells), timed on the drawing thread from `draw` to the flush that commits the frame:
// - nothing changed (every row from the row cache);
// - ten rows changed;
// - every row changed;
// - new glyphs: a screen of CJK characters never drawn before, per glyph;
// each in both buffering modes (argument 0 per frame, 1 per row).
// "gpuMs" is the wait for the frame's completion after the flush: the GPU's share, here Mesa's
// software rasterizer (whose vertex work also runs on the drawing thread, inside the timed
// span; BM_BuildUnchanged shows the renderer's own part). Needs an X server with GLX:
//   xvfb-run -a env QT_QPA_PLATFORM=xcb build/.../vantrel_gpu_bench
#include "Vantrel/gpu/GlOffscreenTarget.hpp"
#include "Vantrel/gpu/GlTerminalRenderer.hpp"
#include "Vantrel/text/ColorContrast.hpp"
#include "Vantrel/view/TerminalView.hpp"
#include "bench/Vantrel/support/MixedScreen.hpp"
#include "tests/Vantrel/view/OffscreenApplication.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <random>

namespace {

using namespace vantrel;

QApplication& application() {
  static QApplication* app = [] {
    static int argc = 1;
    static char name[] = "vantrel_gpu_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

using bench::mixedRow;
using bench::mixedScreen;

struct Bench {
  std::unique_ptr<TerminalView> view;
  std::unique_ptr<gpu::GlOffscreenTarget> target;
  std::unique_ptr<gpu::GlTerminalRenderer> renderer;
  gpu::RenderFrame frame;

  Bench() {
    application();
    view = std::make_unique<TerminalView>(nullptr, testing::viewFont());
    view->resize(200 * 8, 60 * 16);
    view->show();
    view->feed(mixedScreen(1));
    settle();
    frame.scale = view->backingScale();
    frame.cell = *view->cellDimension();
    frame.pixelWidth = static_cast<int>(view->width() * frame.scale);
    frame.pixelHeight = static_cast<int>(view->height() * frame.scale);
    auto made = gpu::GlOffscreenTarget::create(frame.pixelWidth, frame.pixelHeight);
    if (!std::holds_alternative<std::unique_ptr<gpu::GlOffscreenTarget>>(made)) std::abort();
    target = std::move(std::get<0>(made));
    auto r = gpu::GlTerminalRenderer::create(target->context());
    if (!std::holds_alternative<std::unique_ptr<gpu::GlTerminalRenderer>>(r)) std::abort();
    renderer = std::move(std::get<0>(r));
  }

  void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    view->handleFrameTick();
  }

  // Seconds on the drawing thread from draw to flush, and the wait for completion after it.
  std::pair<double, double> draw() {
    double drawing = 0;
    double waiting = 0;
    view->renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
      const auto state = view->currentFrameViewState();
      SnapshotRenderContext context =
          snapshot.renderContext
              ? *snapshot.renderContext
              : makeSnapshotRenderContext(*state, snapshot.style,
                                          snapshot.resolveNativeColors(state->appearance),
                                          snapshot.cols);
      context.identity = appearanceIdentity(context);
      const auto start = std::chrono::steady_clock::now();
      renderer->draw(snapshot, context, frame, target->framebuffer());
      const auto flushed = std::chrono::steady_clock::now();
      renderer->waitForCompletion();
      const auto completed = std::chrono::steady_clock::now();
      drawing = std::chrono::duration<double>(flushed - start).count();
      waiting = std::chrono::duration<double>(completed - flushed).count();
    });
    return {drawing, waiting};
  }
};

Bench& sharedBench() {
  static Bench instance;
  return instance;
}

// Argument 0: rows joined each frame; 1: rows drawn from their own buffers.
Bench& bench(benchmark::State& state) {
  Bench& b = sharedBench();
  b.renderer->setBufferingMode(state.range(0) == 0 ? gpu::BufferingMode::perFrameAggregated
                                                   : gpu::BufferingMode::perRowPersistent);
  state.counters["perRow"] = static_cast<double>(state.range(0));
  return b;
}

void report(benchmark::State& state, double gpu) {
  state.counters["gpuMs"] =
      benchmark::Counter(gpu * 1000 / static_cast<double>(state.iterations()));
}

void BM_Unchanged(benchmark::State& state) {
  Bench& b = bench(state);
  b.draw();
  double gpu = 0;
  for (auto _ : state) {
    const auto [drawing, waiting] = b.draw();
    state.SetIterationTime(drawing);
    gpu += waiting;
  }
  report(state, gpu);
}
BENCHMARK(BM_Unchanged)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The draw data alone for an unchanged screen: what the renderer itself spends, without the
// driver's share of encoding (with a software rasterizer, its vertex work runs on this thread).
void BM_BuildUnchanged(benchmark::State& state) {
  Bench& b = bench(state);
  b.draw();
  for (auto _ : state) {
    b.view->renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
      SnapshotRenderContext context = *snapshot.renderContext;
      context.identity = appearanceIdentity(context);
      auto d = b.renderer->buildDrawData(snapshot, context, b.frame);
      benchmark::DoNotOptimize(d);
    });
  }
}
BENCHMARK(BM_BuildUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TenRowsChanged(benchmark::State& state) {
  Bench& b = bench(state);
  std::mt19937 random(7);
  double gpu = 0;
  for (auto _ : state) {
    std::string bytes;
    for (int i = 0; i < 10; ++i) bytes += mixedRow(random, static_cast<int>(random() % 60));
    b.view->feed(bytes);
    b.settle();
    const auto [drawing, waiting] = b.draw();
    state.SetIterationTime(drawing);
    gpu += waiting;
  }
  report(state, gpu);
}
BENCHMARK(BM_TenRowsChanged)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EveryRowChanged(benchmark::State& state) {
  Bench& b = bench(state);
  unsigned seed = 100;
  double gpu = 0;
  for (auto _ : state) {
    b.view->feed(mixedScreen(seed++ % 8));
    b.settle();
    const auto [drawing, waiting] = b.draw();
    state.SetIterationTime(drawing);
    gpu += waiting;
  }
  report(state, gpu);
}
BENCHMARK(BM_EveryRowChanged)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 100 CJK characters never drawn before (two rows of them over the mixed screen): the draw
// data of that frame, per new glyph (shaping the rows, rasterizing, packing into the atlas).
void BM_NewGlyph(benchmark::State& state) {
  Bench& b = bench(state);
  char32_t next = U'\u4E00';
  double gpu = 0;
  for (auto _ : state) {
    std::string bytes = "\x1b[1;1H";
    for (int i = 0; i < 100; ++i, ++next) {
      if (i == 50) bytes += "\x1b[2;1H";
      bytes += QString::fromUcs4(&next, 1).toStdString();
    }
    b.view->feed(bytes);
    b.settle();
    // The renderer's part: shaping the two rows, rasterizing and packing the new glyphs.
    double building = 0;
    b.view->renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
      SnapshotRenderContext context = *snapshot.renderContext;
      context.identity = appearanceIdentity(context);
      const auto start = std::chrono::steady_clock::now();
      auto data = b.renderer->buildDrawData(snapshot, context, b.frame);
      building = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      benchmark::DoNotOptimize(data);
    });
    state.SetIterationTime(building / 100);
    gpu += b.draw().second;
    if (next > U'\u9F00') next = U'\u4E00';
  }
  report(state, gpu);
}
BENCHMARK(BM_NewGlyph)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100);

// The rasterizer alone on glyphs it has not drawn before (CJK from the fallback font): with
// the font's traits measured from the glyph (argument 0, a font's first glyph) or already
// known (1, every later one).
void BM_RasterizeGlyph(benchmark::State& state) {
  sharedBench();
  QFont font(QStringLiteral("Noto Sans CJK JP"));
  font.setPixelSize(13);
  const QRawFont raw = QRawFont::fromFont(font);
  std::uint32_t glyph = 1000;
  for (auto _ : state) {
    auto result = gpu::rasterizeGlyph(
        raw, glyph++, 1, 1,
        state.range(0) == 0 ? std::nullopt : std::optional(gpu::GlyphTraits{false, true}));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RasterizeGlyph)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
