// Memory of a paste: 64 MiB of text on the clipboard pasted into a view, from paste() until a
// host that queues input (as a pane does) holds the filtered bytes. "peakRatio" is the most heap
// the paste had allocated at once over the paste's size; it must stay below 2. The clipboard's
// own copy of the text is there before and after, so it is not counted. Under the address
// sanitizer the allocator's hooks count every allocation; elsewhere the peak resident size
// stands in for it.
// BM_PasteFromAnotherProgram does the same with the text owned by another program on the X
// display (the clipboard test peer, which offers UTF-8 bytes as most desktop programs do), so
// that the X11 transfer and Qt's read of it count too; it runs on Qt's xcb platform with a
// display (xvfb-run -a env QT_QPA_PLATFORM=xcb). Qt's read alone keeps a buffer grown in steps,
// with room beyond the text: under the sanitizer's count that room counts, in the resident
// size it does not.
#include "Vantrel/view/TerminalView.hpp"
#include "Vantrel/view/TerminalViewDelegate.hpp"
#include "tests/Vantrel/view/OffscreenApplication.hpp"
#include "tests/support/clipboard/ClipboardPeerProcess.hpp"

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <atomic>
#include <benchmark/benchmark.h>
#include <fstream>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PASTE_BENCH_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace {

using namespace vantrel;

std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

#ifdef PASTE_BENCH_HOOKS
void onMalloc(const volatile void*, std::size_t size) {
  const std::int64_t now = liveBytes += static_cast<std::int64_t>(size);
  std::int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}
void onFree(const volatile void* pointer) {
  if (pointer && __sanitizer_get_ownership(const_cast<const void*>(pointer)))
    liveBytes -=
        static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(pointer)));
}
const bool hooked = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
#endif

// Kilobytes of a field of /proc/self/status.
[[maybe_unused]] std::int64_t statusKilobytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return 0;
}

// Starts counting from what is allocated now; returns the baseline.
std::int64_t startMeasure() {
#ifdef PASTE_BENCH_HOOKS
  (void)hooked;
  peakBytes = liveBytes.load();
  return liveBytes.load();
#else
  std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak resident size
  return statusKilobytes("VmRSS") * 1024;
#endif
}

std::int64_t peakSince() {
#ifdef PASTE_BENCH_HOOKS
  return peakBytes.load();
#else
  return statusKilobytes("VmHWM") * 1024;
#endif
}

// Keeps what it is handed, as a pane keeps a paste until its program reads it.
class QueueingHost final : public TerminalViewDelegate {
public:
  std::vector<std::uint8_t> kept;
  void sizeChanged(TerminalView&, std::int64_t, std::int64_t) override {}
  void setTerminalTitle(TerminalView&, const std::string&) override {}
  void hostCurrentDirectoryUpdate(TerminalView&, const std::optional<std::string>&) override {}
  void send(TerminalView&, std::span<const std::uint8_t> data) override {
    kept.assign(data.begin(), data.end());
  }
  void take(TerminalView&, std::vector<std::uint8_t> data) override { kept = std::move(data); }
  void scrolled(TerminalView&, double) override {}
  void rangeChanged(TerminalView&, std::int64_t, std::int64_t) override {}
};

// Pastes the clipboard's `size` bytes into `view` and reports the peak memory over the paste,
// as a multiple of its size.
void measurePaste(benchmark::State& state, TerminalView& view, QueueingHost& host,
                  std::size_t size) {
  double ratio = 0;
  for (auto _ : state) {
    host.kept = {};
    QCoreApplication::processEvents();
    const std::int64_t baseline = startMeasure();
    view.paste();
    while (host.kept.size() < size) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ratio = static_cast<double>(peakSince() - baseline) / static_cast<double>(size);
  }
  if (host.kept.size() != size + 12) state.SkipWithError("the paste did not arrive whole");
  state.counters["peakRatio"] = ratio;
  state.counters["pasteMiB"] = static_cast<double>(size >> 20);
}

void BM_PastePeakMemory(benchmark::State& state) {
  testing::offscreenApplication("vantrel_paste_bench");
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  auto view = std::make_unique<TerminalView>(nullptr, testing::viewFont());
  auto host = std::make_shared<QueueingHost>();
  view->setTerminalDelegate(host);
  view->resize(80 * 8, 24 * 16);
  view->show();
  view->feed("\x1b[?2004h"); // bracketed paste, as shells ask for it
  view->handleFrameTick();
  {
    std::string line(79, 'x');
    line += '\n';
    QString text;
    text.reserve(static_cast<qsizetype>(size));
    while (static_cast<std::size_t>(text.size()) + line.size() <= size)
      text += QString::fromStdString(line);
    text += QString(static_cast<qsizetype>(size) - text.size(), QChar('y'));
    QGuiApplication::clipboard()->setText(text);
  }
  measurePaste(state, *view, *host, size);
}
BENCHMARK(BM_PastePeakMemory)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

#ifdef CLIPBOARD_PEER_PATH
void BM_PasteFromAnotherProgram(benchmark::State& state) {
  testing::offscreenApplication("vantrel_paste_bench");
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
    state.SkipWithError("needs an X display: xvfb-run -a env QT_QPA_PLATFORM=xcb");
    return;
  }
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  auto view = std::make_unique<TerminalView>(nullptr, testing::viewFont());
  auto host = std::make_shared<QueueingHost>();
  view->setTerminalDelegate(host);
  view->feed("\x1b[?2004h");
  view->handleFrameTick();
  pellmoor::testing::ClipboardPeerProcess peer(QString::fromUtf8(CLIPBOARD_PEER_PATH));
  if (!peer.ready() || !peer.fill("clipboard", size)) {
    state.SkipWithError("the clipboard peer did not take the clipboard");
    return;
  }
  measurePaste(state, *view, *host, size);
}
BENCHMARK(BM_PasteFromAnotherProgram)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
