// libFuzzer target: images a program sends into an offscreen terminal view, with a frame
// painted at scales 1 and 2 after each. The first byte picks the form: an inline file (OSC 1337)
// whose size arguments come from the next bytes and whose contents are the rest (PNG, JPEG,
// GIF, BMP or anything), a sixel string, or plain output that may hold either. Nothing a
// program sends may crash, hang or exhaust the view.
#include "FuzzViewSupport.hpp"

#include <QByteArray>
#include <QImage>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string sizeArgument(const char* name, std::uint8_t kind, std::uint8_t value) {
  static const char* units[] = {"", "px", "%", "auto"};
  if (kind % 5 == 4) return {};
  const std::string unit = units[kind % 4];
  return std::string(";") + name + "=" + (unit == "auto" ? unit : std::to_string(value) + unit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  vantrel::testing::PaintedFuzzView fuzz("vantrel_view_image_fuzzer");
  const std::string_view rest(reinterpret_cast<const char*>(data + 6), size - 6);
  std::string output;
  switch (data[0] % 3) {
  case 0:
    output = "\x1b]1337;File=inline=1" + sizeArgument("width", data[1], data[2]) +
             sizeArgument("height", data[3], data[4]) +
             (data[5] % 2 ? ";preserveAspectRatio=0" : "") + ":" +
             QByteArray(rest.data(), static_cast<qsizetype>(rest.size())).toBase64().toStdString() +
             "\x07";
    break;
  case 1:
    output = "\x1b[" + std::to_string(1 + data[1] % 8) + ";" + std::to_string(1 + data[2] % 24) +
             "H\x1bP" + std::string(rest) + "\x1b\\";
    break;
  default:
    output = std::string(rest);
    break;
  }
  // In two halves, so images arrive with other output around them and frames in between.
  const std::size_t half = output.size() / 2;
  fuzz.view.feed(std::string_view(output).substr(0, half));
  fuzz.paint(fuzz.one);
  fuzz.view.feed(std::string_view(output).substr(half));
  fuzz.paint(fuzz.one);
  fuzz.paint(fuzz.two);
  QCoreApplication::processEvents();
  return 0;
}
