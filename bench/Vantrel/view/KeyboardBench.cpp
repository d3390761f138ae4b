// A QKeyEvent through a live view to its host's send, on Qt's offscreen platform: a letter, a
// control chord and an arrow in legacy mode, and a letter with the Kitty flags for all keys and
// text. Repeated runs report the median. Target: at most 50 µs per key event.
#include "Vantrel/view/TerminalView.hpp"
#include "tests/Vantrel/view/OffscreenApplication.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <benchmark/benchmark.h>

namespace {

using namespace vantrel;

class CountingHost final : public TerminalViewDelegate {
public:
  std::uint64_t bytes = 0;
  void sizeChanged(TerminalView&, std::int64_t, std::int64_t) override {}
  void setTerminalTitle(TerminalView&, const std::string&) override {}
  void hostCurrentDirectoryUpdate(TerminalView&, const std::optional<std::string>&) override {}
  void send(TerminalView&, std::span<const std::uint8_t> data) override { bytes += data.size(); }
  void scrolled(TerminalView&, double) override {}
  void rangeChanged(TerminalView&, std::int64_t, std::int64_t) override {}
};

void BM_KeyEventToHost(benchmark::State& state) {
  testing::offscreenApplication("vantrel_view_keyboard_bench");
  TerminalView view(nullptr, testing::viewFont());
  auto host = std::make_shared<CountingHost>();
  view.setTerminalDelegate(host);
  view.resize(640, 384);
  view.show();
  const bool kitty = state.range(0) == 3;
  if (kitty) view.feed(std::string_view("\x1b[=24u"));
  QApplication::processEvents();
  struct Key {
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* text;
  };
  const Key keys[] = {{Qt::Key_A, Qt::NoModifier, "a"},
                      {Qt::Key_C, Qt::ControlModifier, "\x03"},
                      {Qt::Key_Up, Qt::NoModifier, ""},
                      {Qt::Key_A, Qt::NoModifier, "a"}};
  const Key& key = keys[state.range(0)];
  QKeyEvent event(QEvent::KeyPress, key.key, key.modifiers, QString::fromLatin1(key.text));
  const std::uint64_t before = host->bytes;
  for (auto _ : state) QApplication::sendEvent(&view, &event);
  if (host->bytes == before) state.SkipWithError("the host received nothing");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyEventToHost)
    ->ArgName("key")
    ->DenseRange(0, 3)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
