// libFuzzer target: output bytes into an offscreen terminal view, in chunks whose sizes the
// input chooses, with a frame prepared and painted at scales 1 and 2 after every chunk. Nothing
// a program writes may crash or hang the view.
#include "Vantrel/view/TerminalView.hpp"

#include <QApplication>
#include <QImage>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

QApplication& application() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "vantrel_view_fuzzer";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

void paint(vantrel::TerminalView& view, QImage& image) {
  view.handleFrameTick();
  image.fill(Qt::black);
  view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  application();
  QFont font(QStringLiteral("DejaVu Sans Mono"));
  font.setPixelSize(13);
  vantrel::TerminalView view(nullptr, font);
  view.resize(20 * 8, 6 * 16);
  QImage one(view.size(), QImage::Format_ARGB32_Premultiplied);
  QImage two(view.size() * 2, QImage::Format_ARGB32_Premultiplied);
  two.setDevicePixelRatio(2);
  std::size_t at = 0;
  while (at < size) {
    const std::size_t chunk = 1 + data[at] % 64;
    ++at;
    const std::size_t n = std::min(chunk, size - at);
    view.feed(std::span<const std::uint8_t>(data + at, n));
    at += n;
    paint(view, one);
    paint(view, two);
    QCoreApplication::processEvents();
  }
  return 0;
}
