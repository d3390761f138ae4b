// The diff view from a diff's text to its first painted frame, offscreen: a 2 MiB diff of
// 40,000 lines and one twice that size (the target: at most 150 ms, and twice the size at most
// 2.5 times the time). Beside it, plain setPlainText of the same text in a bare text view, the
// floor any coloured view starts from; the ratio is printed.
#include "Tavrin/sheets/DiffView.hpp"

#include <QApplication>
#include <QImage>
#include <QPlainTextEdit>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <string>

namespace {

QApplication& application() {
  static QApplication* made = [] {
    static int argc = 1;
    static char name[] = "diff_view_bench";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("FONTCONFIG_FILE", PELLMOOR_TEST_DATA_DIR "/view/fonts.conf", 1);
    return new QApplication(argc, argv);
  }();
  return *made;
}

// A diff of `lines` lines of about 52 bytes: hunks of context, removals and additions.
std::string makeDiff(int lines) {
  std::string text = "diff --git a/src/app.cpp b/src/app.cpp\nindex 1111111..2222222 100644\n"
                     "--- a/src/app.cpp\n+++ b/src/app.cpp\n";
  for (int i = 0; i < lines; ++i) {
    std::string line;
    switch (i % 10) {
    case 0:
      line = "@@ -" + std::to_string(i) + ",10 +" + std::to_string(i) + ",10 @@ void run()";
      break;
    case 3:
    case 4:
      line = "-  const int value" + std::to_string(i) + " = compute(left, right, total);";
      break;
    case 5:
    case 6:
      line = "+  const auto value" + std::to_string(i) + " = computeFaster(left, right);";
      break;
    default:
      line = "   auto entry" + std::to_string(i) + " = table.find(key) ? hit : miss;";
    }
    line.resize(51, ' ');
    text += line;
    text += '\n';
  }
  return text;
}

void paintFirstFrame(QWidget& view, QImage& image) {
  view.render(&image);
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The view's time is the measured one; the bare setPlainText path runs on the same text in the
// same iteration and their ratio is reported.
void BM_DiffToFirstFrame(benchmark::State& state) {
  application();
  const std::string diff = makeDiff(static_cast<int>(state.range(0)));
  const QString text = QString::fromStdString(diff);
  QImage image(900, 600, QImage::Format_ARGB32_Premultiplied);
  double ours = 0, plain = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    {
      tavrin::sheets::DiffView view;
      view.resize(image.size());
      view.setDiff(diff);
      paintFirstFrame(view, image);
      benchmark::DoNotOptimize(image.constBits());
      const double elapsed = seconds(started);
      ours += elapsed;
      state.SetIterationTime(elapsed);
    }
    started = std::chrono::steady_clock::now();
    {
      QPlainTextEdit view;
      view.resize(image.size());
      view.setLineWrapMode(QPlainTextEdit::NoWrap);
      view.setPlainText(text);
      paintFirstFrame(view, image);
      benchmark::DoNotOptimize(image.constBits());
      plain += seconds(started);
    }
  }
  state.counters["MiB"] = static_cast<double>(diff.size()) / (1 << 20);
  state.counters["setPlainText_ms"] =
      1000 * plain /
      static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["ratio_to_setPlainText"] = plain > 0 ? ours / plain : 0;
}
BENCHMARK(BM_DiffToFirstFrame)
    ->Arg(40'000)
    ->Arg(80'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
