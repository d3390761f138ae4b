// libFuzzer target: any bytes as the diff a diff view shows, offscreen, painted once. The
// document keeps one block per line feed plus one, whatever the bytes hold.
#include "Tavrin/sheets/DiffView.hpp"

#include <QApplication>
#include <QImage>
#include <QTextDocument>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

QApplication& application() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "tavrin_diff_view_fuzzer";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  application();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tavrin::sheets::DiffView view;
  view.resize(320, 160);
  view.setDiff(bytes);
  std::size_t feeds = 0;
  for (char c : bytes) feeds += c == '\n';
  if (static_cast<std::size_t>(view.document()->blockCount()) != feeds + 1) std::abort();
  QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
  view.render(&image);
  return 0;
}
