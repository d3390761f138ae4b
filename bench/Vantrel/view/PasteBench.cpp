// Memory of a paste: 64 MiB of text on the clipboard pasted into a view, from paste() until a
// host that queues input (as a pane does) holds the filtered bytes. "peakRatio" is the most the
// process's resident size grew over its idle size during a paste, over the paste's size (the
// largest of the repetitions; "peakRatioMin" the smallest); it must stay at most 2. Freed heap is
// handed back before each idle reading, so every repetition starts from the same idle process.
// The clipboard's own copy of the text is there before and after, so it is not counted. Under
// the sanitizers the shadow memory and the freed-memory quarantine count too: read the figures
// of an optimised build.
// BM_PasteFromAnotherProgram does the same with the text owned by another program on the X
// display (the clipboard test peer, which offers UTF-8 bytes as most desktop programs do), so
// that the X11 transfer and Qt's read of it count too; it runs on Qt's xcb platform with a
// display (xvfb-run -a env QT_QPA_PLATFORM=xcb). Its "textOnly" case has the peer offer the text
// only under the X11 text names, as Qt programs and xterm do: Qt then turns the bytes it read into
// UTF-16 while still holding them, three times the paste, which the view's part stays within.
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
#include <malloc.h>
#include <string>

namespace {

using namespace vantrel;

// Kilobytes of a field of /proc/self/status.
std::int64_t statusKilobytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return 0;
}

// The resident size now, with freed heap handed back first; the peak is reset to it. False when
// the peak cannot be reset.
bool startMeasure(std::int64_t& idle) {
  malloc_trim(0);
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5" << std::flush; // resets the peak resident size
  idle = statusKilobytes("VmRSS") * 1024;
  return static_cast<bool>(reset);
}

std::int64_t peakSince() {
  return statusKilobytes("VmHWM") * 1024;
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

// Pastes the clipboard's `size` bytes into `view` once per iteration and reports the peak memory
// over each paste, as a multiple of its size.
void measurePaste(benchmark::State& state, TerminalView& view, QueueingHost& host,
                  std::size_t size) {
  double most = 0;
  double least = 0;
  bool whole = true;
  for (auto _ : state) {
    host.kept = std::vector<std::uint8_t>(); // frees it: assigning {} would keep the capacity
    QCoreApplication::processEvents();
    std::int64_t idle = 0;
    if (!startMeasure(idle)) {
      state.SkipWithError("the peak resident size cannot be reset here");
      return;
    }
    view.paste();
    while (host.kept.size() < size) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const double ratio = static_cast<double>(peakSince() - idle) / static_cast<double>(size);
    whole = whole && host.kept.size() == size + 12;
    most = std::max(most, ratio);
    least = least == 0 ? ratio : std::min(least, ratio);
  }
  if (!whole) state.SkipWithError("the paste did not arrive whole");
  state.counters["peakRatio"] = most;
  state.counters["peakRatioMin"] = least;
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
  QGuiApplication::clipboard()->clear(); // the next case starts without it
}
BENCHMARK(BM_PastePeakMemory)->Arg(64)->Iterations(5)->Unit(benchmark::kMillisecond);

#ifdef CLIPBOARD_PEER_PATH
void BM_PasteFromAnotherProgram(benchmark::State& state, bool textOnly) {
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
  if (!peer.ready() || !peer.fill("clipboard", size, textOnly)) {
    state.SkipWithError("the clipboard peer did not take the clipboard");
    return;
  }
  measurePaste(state, *view, *host, size);
}
BENCHMARK_CAPTURE(BM_PasteFromAnotherProgram, utf8Named, false)
    ->Arg(64)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PasteFromAnotherProgram, textOnly, true)
    ->Arg(64)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
