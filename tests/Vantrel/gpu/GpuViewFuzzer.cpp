// libFuzzer target: program output into a view drawing on the GPU surface with its render thread,
// a frame after every chunk, the render thread's scale switching between 1 and 2, and atlases
// capped small (VANTREL_ATLAS_MAX=256) so they fill, grow and reset. The first byte may wrap the
// rest into a Kitty image of the next bytes' size. Any GL error aborts, and so does a texture
// rectangle outside its atlas or image. Without a GL context (no X server) it checks nothing.
#include "Vantrel/gpu/GlDebugOutput.hpp"
#include "Vantrel/gpu/GlViewSurface.hpp"
#include "Vantrel/view/TerminalView.hpp"

#include <QApplication>
#include <QByteArray>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool setUp() {
  static const bool available = [] {
    setenv("VANTREL_ATLAS_MAX", "256", 1);
    static int argc = 1;
    static char name[] = "vantrel_gpu_view_fuzzer";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    if (!vantrel::gpu::glAvailable()) return false;
    vantrel::gpu::setGlErrorSink([](const std::string& message) {
      std::fprintf(stderr, "GL error: %s\n", message.c_str());
      std::abort();
    });
    vantrel::TerminalView::setRenderSurfaceProvider(
        std::make_shared<vantrel::gpu::GlSurfaceProvider>());
    return true;
  }();
  return available;
}

void check(bool inside, const char* what) {
  if (inside) return;
  std::fprintf(stderr, "texture rectangle outside its %s\n", what);
  std::abort();
}

// Texture rectangles in atlas pixels (a negative extent runs the other way).
template <typename Cells> void checkCells(const Cells& cells, double size) {
  for (const auto& c : cells) {
    const auto& cell = [&]() -> const vantrel::gpu::TexturedCell& {
      if constexpr (std::is_same_v<typename Cells::value_type, vantrel::gpu::TexturedCell>)
        return c;
      else
        return c.cell;
    }();
    for (int axis = 0; axis < 2; ++axis) {
      const double a = cell.texOrigin[axis], b = a + cell.texSize[axis];
      check(std::min(a, b) >= -0.01 && std::max(a, b) <= size + 0.01, "atlas");
    }
  }
}

void checkDrawData(vantrel::gpu::GlViewWidget& widget) {
  const auto data = widget.currentDrawData();
  if (!data) return;
  const auto* renderer = widget.renderer();
  checkCells(data->grayGlyphs, renderer->grayscaleAtlas().size());
  checkCells(data->gammaGlyphs, renderer->grayscaleAtlas().size());
  checkCells(data->colorGlyphs, renderer->colorAtlas().size());
  for (const auto& layer : data->images)
    for (const auto& image : layer)
      for (const auto& v : image.vertices)
        check(v.texPixel[0] >= -0.01 && v.texPixel[0] <= image.textureWidth + 0.01 &&
                  v.texPixel[1] >= -0.01 && v.texPixel[1] <= image.textureHeight + 0.01,
              "image");
}

std::string kittyImage(const std::uint8_t* data, std::size_t size) {
  const int width = 1 + data[1] % 64, height = 1 + data[2] % 64;
  std::string rgba(reinterpret_cast<const char*>(data + 3), size - 3);
  rgba.resize(static_cast<std::size_t>(width * height * 4), '\x80');
  return "\x1b_Ga=T,q=2,f=32,s=" + std::to_string(width) + ",v=" + std::to_string(height) +
         ",c=" + std::to_string(1 + data[1] % 12) + ",r=" + std::to_string(1 + data[2] % 6) +
         ",z=" + std::to_string(static_cast<int>(data[0]) - 128) + ";" +
         QByteArray(rgba.data(), static_cast<qsizetype>(rgba.size())).toBase64().toStdString() +
         "\x1b\\";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || !setUp()) return 0;
  QFont font(QStringLiteral("DejaVu Sans Mono"));
  font.setPixelSize(13);
  vantrel::TerminalView view(nullptr, font);
  view.resize(24 * 8, 8 * 16);
  view.show();
  if (view.setUseGpu(true)) return 0;
  auto* widget = dynamic_cast<vantrel::gpu::GlViewWidget*>(view.renderSurface()->widget());
  const std::string output = data[0] % 4 == 0
                                 ? kittyImage(data, size)
                                 : std::string(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t chunk = 256;
  for (std::size_t at = 0, frame = 0; at < output.size(); at += chunk, ++frame) {
    view.setGpuScaleFactorOverride(frame % 2 ? 2.0 : 1.0);
    view.feed(std::string_view(output).substr(at, chunk));
    view.drawFrameOnUnhide(); // the render thread's frame
    view.drawGpuFrameNow();   // and one drawn at once between its frames
    QCoreApplication::processEvents();
  }
  checkDrawData(*widget);
  view.setUseGpu(false);
  QCoreApplication::processEvents();
  return 0;
}
