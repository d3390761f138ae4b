// The view's selection and images on the output road, offscreen with DejaVu Sans Mono at 13 px:
// - feeding 8 MiB of output with a selection held in the scrollback (its cells captured and
//   compared around every chunk) against the same output without one, in the same run
//   ("ratio" is with over without; the target is at least 0.9);
// - inserting a 1920 × 1080 PNG sent inline (decode, scale to the terminal, cut into rows;
//   target at most 50 ms);
// - a full 200 × 60 frame with 20 Kitty placements (target at most 6 ms).
#include "Vantrel/view/TerminalView.hpp"
#include "tests/Vantrel/view/OffscreenApplication.hpp"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <benchmark/benchmark.h>
#include <random>

namespace {

using namespace vantrel;

// The application object must exist before any widget is made. The size assumes cells of 8 by 16
// px, so 120 by 40 cells become 960 by 640 px. The tick at the end keeps the first frame's work
// out of what callers time.
std::unique_ptr<TerminalView> makeView(int cols, int rows) {
  testing::offscreenApplication("vantrel_view_images_bench");
  auto view = std::make_unique<TerminalView>(nullptr, testing::viewFont());
  view->resize(cols * 8, rows * 16);
  view->show();
  view->handleFrameTick();
  return view;
}

// The fixed seed gives the same text on each run. Lines have 20 to 119 characters, so none wraps
// in the 120-column views fed with it. The last line is finished even when it passes the requested
// size, by at most 120 bytes.
std::string outputText(std::size_t bytes) {
  std::mt19937 random(7);
  std::string out;
  while (out.size() < bytes) {
    const int length = 20 + static_cast<int>(random() % 100);
    for (int i = 0; i < length; ++i) out += static_cast<char>('!' + random() % 94);
    out += "\r\n";
  }
  return out;
}

double feedSeconds(TerminalView& view, const std::string& text, bool selecting) {
  constexpr std::size_t chunk = 64 * 1024;
  QElapsedTimer timer;
  timer.start();
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    if (selecting) {
      view.terminal()->terminalLock().with([&] {
        // The selection is set anew before each chunk, 200 rows above the base of the screen, so
        // it follows the output. With a base of 500 it covers rows 300 to 305, and with a base
        // under 200 it starts at row 0. Setting it counts in the measured time.
        const std::int64_t row = std::max<std::int64_t>(0, view.terminal()->buffer().yBase() - 200);
        view.selection()->setSelection({3, row}, {40, row + 5});
      });
    }
    view.feed(std::string_view(text).substr(at, chunk));
  }
  return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

void BM_FeedWithSelection(benchmark::State& state) {
  const std::string text = outputText(8 << 20);
  double with = 0, without = 0;
  for (auto _ : state) {
    // Both runs get a fresh view, so neither starts with the other's scrollback. Making the views
    // falls outside the timer in feedSeconds, and only the run with a selection is reported as the
    // iteration's time.
    auto plain = makeView(120, 40);
    without += feedSeconds(*plain, text, false);
    auto selected = makeView(120, 40);
    const double seconds = feedSeconds(*selected, text, true);
    with += seconds;
    state.SetIterationTime(seconds);
  }
  with /= static_cast<double>(state.iterations());
  without /= static_cast<double>(state.iterations());
  const double megabytes = static_cast<double>(text.size()) / (1 << 20);
  state.counters["withoutMBps"] = megabytes / without;
  state.counters["withMBps"] = megabytes / with;
  // Dividing seconds this way round equals the rate with a selection over the rate without: 0.9 s
  // without and 1.0 s with give 0.9.
  state.counters["ratio"] = without / with;
}
BENCHMARK(BM_FeedWithSelection)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

std::string inlinePng(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return "\x1b]1337;File=inline=1:" + bytes.toBase64().toStdString() + "\x07";
}

void BM_InsertFullHdPng(benchmark::State& state) {
  // Encoding the PNG happens once, before the loop, so only the terminal's side is timed.
  const std::string sequence = inlinePng(1920, 1080);
  auto view = makeView(200, 60);
  for (auto _ : state) {
    view->feed(std::string_view(sequence));
    // Puts the cursor back at the top left, so the next image is inserted from the same place
    // instead of wherever the last one left it.
    view->feed(std::string_view("\x1b[H"));
  }
}
BENCHMARK(BM_InsertFullHdPng)->Unit(benchmark::kMillisecond);

void BM_FrameWithKittyPlacements(benchmark::State& state) {
  auto view = makeView(200, 60);
  std::vector<std::uint8_t> rgba(64 * 64 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  // Sends one 64 by 64 RGBA image under id 1, which the placements below share. q=2 keeps the
  // terminal from replying.
  std::string feed =
      "\x1b_Ga=t,q=2,f=32,i=1,s=64,v=64;" +
      QByteArray(reinterpret_cast<const char*>(rgba.data()), static_cast<qsizetype>(rgba.size()))
          .toBase64()
          .toStdString() +
      "\x1b\\";
  for (int i = 0; i < state.range(0); ++i) {
    // Places images of 16 by 8 cells in columns of five, 12 rows and 50 columns apart, with z
    // cycling through -1, 0 and 1. Number 7 lands at row 25, column 51, with z 0. Twenty fill the
    // 200 by 60 screen without overlapping, and a twenty-first would start at column 201.
    feed += "\x1b[" + std::to_string(1 + (i % 5) * 12) + ";" + std::to_string(1 + (i / 5) * 50) +
            "H\x1b_Ga=p,q=2,C=1,i=1,c=16,r=8,z=" + std::to_string(i % 3 - 1) + "\x1b\\";
  }
  for (int row = 0; row < 60; ++row)
    feed += "\x1b[" + std::to_string(row + 1) + ";1H" + std::string(200, 'a' + row % 26);
  view->feed(std::string_view(feed));
  view->handleFrameTick();
  QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    // Nothing changes between iterations, so a redraw is requested each time before the tick.
    // Rendering into the image then makes the painting part of the measured frame.
    view->requestRedraw();
    view->handleFrameTick();
    view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  }
}
// The case with 0 placements draws the same text and still sends the image, so the difference
// between the two cases is the cost of the placements.
BENCHMARK(BM_FrameWithKittyPlacements)
    ->ArgName("placements")
    ->Arg(0)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
