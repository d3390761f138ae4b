// The terminal view's CPU drawing and its place in the output road, on Qt's offscreen platform
// with DejaVu Sans Mono at 13 px (8 × 16 px cells):
// - a full redraw of a 200 × 60 screen of mixed attributes, at scales 1 and 2;
// - the redraw of one changed row;
// - cat of 32 MiB through a pseudo-terminal into a view, read by the process pipeline and fed
//   on the main thread as a pane does, until its last frame, against the headless terminal on the
//   same file in the same run ("ratio" is the view's throughput over the headless one's; "frames"
//   must stay within "frameBudget", the elapsed time × 60 Hz + 2). Both are timed from the start
//   of the child; the two alternate which goes first, so drift in the machine's load falls on
//   both alike.
#include "Vantrel/core/process/LocalProcess.hpp"
#include "Vantrel/mainloop/QtExecutor.hpp"
#include "Vantrel/view/TerminalView.hpp"
#include "bench/Vantrel/support/MixedScreen.hpp"
#include "bench/Vantrel/support/ScrollingText.hpp"
#include "tests/Vantrel/view/OffscreenApplication.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <benchmark/benchmark.h>

namespace {

using namespace vantrel;

QApplication& application() {
  return testing::offscreenApplication("vantrel_view_bench");
}

struct BenchView {
  std::unique_ptr<TerminalView> view;
  BenchView() {
    application();
    view = std::make_unique<TerminalView>(nullptr, testing::viewFont());
    view->resize(200 * 8, 60 * 16);
    view->show();
    view->feed(bench::mixedScreen(1));
    view->handleFrameTick();
  }
};

void BM_FullRedraw(benchmark::State& state) {
  BenchView bench;
  const qreal scale = static_cast<qreal>(state.range(0));
  QImage image((QSizeF(bench.view->size()) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  for (auto _ : state) {
    bench.view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_FullRedraw)->ArgName("scale")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_OneChangedRow(benchmark::State& state) {
  BenchView bench;
  QImage image(bench.view->size(), QImage::Format_ARGB32_Premultiplied);
  int row = 0;
  for (auto _ : state) {
    row = (row + 1) % 60;
    bench.view->feed("\x1b[" + std::to_string(row + 1) + ";1H\x1b[1;31mchanged\x1b[0m");
    bench.view->handleFrameTick();
    bench.view->render(&image, QPoint(0, row * 16), QRegion(0, row * 16, 200 * 8, 16),
                       QWidget::DrawChildren);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_OneChangedRow)->Unit(benchmark::kMillisecond);

constexpr std::size_t catBytes = 32 << 20;

const std::string& catFile() {
  static const bench::ScrollingTextFile file(catBytes, "/tmp/vantrel-view-bench-XXXXXX");
  return file.path();
}

struct ViewRun {
  double seconds = 0;
  std::int64_t frames = 0;
};

// As a pane does: the child's output is read by the process pipeline and delivered on the main
// thread, where it is fed to the view; frames come from the event loop meanwhile.
class ViewFeeder final : public LocalProcessDelegate {
public:
  explicit ViewFeeder(TerminalView& view) : _view(view) {}
  void dataReceived(std::vector<std::uint8_t> data) override {
    _view.feedSender().feed(std::move(data));
  }
  void processTerminated(LocalProcess&, std::optional<std::int32_t>) override {
    ended = true;
    loop.quit();
  }
  winsize getWindowSize() override { return {24, 80, 0, 0}; }
  bool ended = false;
  QEventLoop loop;

private:
  TerminalView& _view;
};

ViewRun viewSeconds(const std::string& path) {
  application();
  TerminalOptions options;
  options.scrollback = 10'000;
  TerminalView view(nullptr, testing::viewFont(), options);
  view.resize(80 * 8, 24 * 16);
  view.show();
  QCoreApplication::processEvents();
  auto main = std::make_shared<QtExecutor>(&application());
  auto feeder = std::make_shared<ViewFeeder>(view);
  view.frameDriver()->resetCounters();
  auto process = LocalProcess::create(feeder, main, false);
  QElapsedTimer timer;
  timer.start();
  process->startProcess("/bin/cat", {path});
  if (!feeder->ended) feeder->loop.exec();
  // The run ends with the paint of the last frame: the driver takes the last output on its next
  // tick and draws it. The idle refreshes it waits before pausing draw nothing and are not
  // timed. A frame's paint is the first paint after its tick (the caret also paints on its own
  // while it blinks). The guard timer wakes the wait should no event come.
  QTimer guard;
  guard.start(50);
  std::int64_t frames = view.frameDriver()->counters().frames;
  std::uint64_t renders = view.diagnostics().renders;
  std::uint64_t rendersAtFrame = renders;
  bool framePending = false;
  qint64 lastFramePainted = timer.nsecsElapsed();
  while (view.frameDriver()->dirty() || view.frameDriver()->running()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (const auto now = view.frameDriver()->counters().frames; now != frames) {
      frames = now;
      framePending = true;
      rendersAtFrame = renders;
    }
    renders = view.diagnostics().renders;
    if (framePending && renders != rendersAtFrame) {
      framePending = false;
      lastFramePainted = timer.nsecsElapsed();
    }
    if (timer.elapsed() > 600'000) break;
  }
  ViewRun run;
  run.seconds = static_cast<double>(lastFramePainted) / 1e9;
  run.frames = view.frameDriver()->counters().frames;
  process.reset();
  QCoreApplication::processEvents();
  return run;
}

void BM_CatThroughView(benchmark::State& state) {
  const std::string& path = catFile();
  double viewTotal = 0;
  double headlessTotal = 0;
  std::int64_t frames = 0;
  double budget = 0;
  bool headlessFirst = false;
  for (auto _ : state) {
    if (headlessFirst) headlessTotal += bench::headlessCatSeconds(path, true);
    const ViewRun run = viewSeconds(path);
    viewTotal += run.seconds;
    frames += run.frames;
    budget += run.seconds * 60 + 2;
    if (!headlessFirst) headlessTotal += bench::headlessCatSeconds(path, true);
    headlessFirst = !headlessFirst;
  }
  const double bytes = static_cast<double>(catBytes) * static_cast<double>(state.iterations());
  state.counters["viewMB/s"] = bytes / viewTotal / 1e6;
  state.counters["headlessMB/s"] = bytes / headlessTotal / 1e6;
  state.counters["ratio"] = headlessTotal / viewTotal;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["frameBudget"] = budget;
}
BENCHMARK(BM_CatThroughView)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
