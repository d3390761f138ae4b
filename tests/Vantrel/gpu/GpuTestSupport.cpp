/*
 * Draws one frame of a terminal view twice, with QPainter into an image and with the OpenGL
 * renderer into an offscreen target, and compares the two pixel by pixel. Both paths settle the
 * view first and derive the render context from its snapshot through the same function, so a
 * difference points at the drawing and not at its input. GlHarness owns the GL target, the debug
 * logger and the renderer. One harness is built on first use and shared, so its target size and
 * buffering mode carry over from one comparison to the next. The GL context has to be current
 * before the renderer draws or is destroyed.
 */
#include "GpuTestSupport.hpp"

#include "Vantrel/core/sync/Profiling.hpp"
#include "Vantrel/glyphs/QtFontService.hpp"
#include "Vantrel/gpu/GlViewSurface.hpp"
#include "Vantrel/view/RowPainter.hpp"

#include <QOpenGLContext>
#include <QOpenGLDebugLogger>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace vantrel::testing {

namespace {

// The suite reads the renderer's counters, which are kept only with statistics on.
class StatisticsOn : public ::testing::Environment {
public:
  void SetUp() override { TerminalProfiling::overrideSwitches({true, true}); }
};

// googletest takes ownership of the environment, so nothing here deletes it. Registering from a
// static initializer puts it in place before RUN_ALL_TESTS, which calls its SetUp ahead of the
// first test.
[[maybe_unused]] const auto* const statisticsOn =
    ::testing::AddGlobalTestEnvironment(new StatisticsOn);

} // namespace

// Builds in order of need: application, target, logger, renderer. The logger can only initialize
// in a current context, so this relies on the target's creation leaving its context current. The
// renderer comes last so that GL errors raised while it is being created are already recorded.
std::unique_ptr<GlHarness> GlHarness::make(int width, int height, std::string* failure) {
  viewTestApplication();
  auto target = gpu::GlOffscreenTarget::create(width, height, true);
  if (auto* error = std::get_if<gpu::GpuError>(&target)) {
    if (failure) *failure = error->text();
    return nullptr;
  }
  std::unique_ptr<GlHarness> harness(new GlHarness);
  harness->_target = std::move(std::get<0>(target));
  harness->_logger = std::make_unique<QOpenGLDebugLogger>();
  if (harness->_logger->initialize()) {
    // The slot holds the shared vectors and not the harness, so it has no pointer that could
    // dangle while the harness is torn down.
    auto errors = harness->_errors;
    auto groups = harness->_groups;
    QObject::connect(harness->_logger.get(), &QOpenGLDebugLogger::messageLogged,
                     [errors, groups](const QOpenGLDebugMessage& message) {
                       if (message.type() == QOpenGLDebugMessage::ErrorType)
                         errors->push_back(message.message().toStdString());
                       if (message.type() == QOpenGLDebugMessage::GroupPushType)
                         groups->push_back(message.message().toStdString());
                     });
    harness->_logger->enableMessages(QOpenGLDebugMessage::AnySource,
                                     QOpenGLDebugMessage::GroupPushType,
                                     QOpenGLDebugMessage::AnySeverity);
    // Synchronous logging delivers a message inside the GL call that caused it, on the calling
    // thread. An error is therefore in the list by the time the call returns.
    harness->_logger->startLogging(QOpenGLDebugLogger::SynchronousLogging);
  } else {
    // Missing debug output does not make the harness fail. It leaves an entry in the error list
    // instead, so an empty list means that errors were really being listened for.
    harness->_errors->push_back("no GL debug output");
  }
  auto renderer = gpu::GlTerminalRenderer::create(harness->_target->context());
  if (auto* error = std::get_if<gpu::GpuError>(&renderer)) {
    if (failure) *failure = error->text();
    return nullptr;
  }
  harness->_renderer = std::move(std::get<0>(renderer));
  return harness;
}

// GL objects can be deleted only while their context is current, so the renderer and the logger go
// here, before the target that owns the context. This also runs for a harness that make() gives up
// on after the target exists; its renderer is then still null.
GlHarness::~GlHarness() {
  if (_target) _target->makeCurrent();
  _renderer.reset();
  if (_logger) _logger->stopLogging();
  _logger.reset();
}

// Uses the context stored in the snapshot if there is one, and otherwise builds one from the
// view's current state, which must then exist. The view's settings and the snapshot's yDisp are
// applied in both cases.
SnapshotRenderContext viewRenderContext(TerminalView& view, TerminalSnapshot& snapshot) {
  const auto state = view.currentFrameViewState();
  return surface::adjustRenderContext(
      snapshot.renderContext ? *snapshot.renderContext
                             : makeSnapshotRenderContext(
                                   *state, snapshot.style,
                                   snapshot.resolveNativeColors(state->appearance), snapshot.cols),
      view.renderContextSettings(), snapshot.yDisp);
}

// The view must already have a cell dimension. Pixel sizes are rounded to nearest, as
// QSizeF::toSize does for the CPU image, because images of unequal size count as wholly different.
// A width of 193 at scale 1.5 is 289.5 and becomes 290 in both.
gpu::RenderFrame viewRenderFrame(TerminalView& view) {
  gpu::RenderFrame frame;
  frame.scale = view.backingScale();
  frame.cell = *view.cellDimension();
  frame.pixelWidth = static_cast<int>(std::lround(view.width() * frame.scale));
  frame.pixelHeight = static_cast<int>(std::lround(view.height() * frame.scale));
  frame.antiAliasBlocks = view.antiAliasCustomBlockGlyphs();
  frame.fontSmoothing = view.fontSmoothing();
  const QColor fg = view.nativeForegroundColor();
  frame.defaultDecorationColor = {static_cast<float>(fg.redF()), static_cast<float>(fg.greenF()),
                                  static_cast<float>(fg.blueF()), static_cast<float>(fg.alphaF())};
  return frame;
}

QImage drawWithCpu(TerminalView& view) {
  settle(view);
  const double scale = view.backingScale();
  QImage image((QSizeF(view.size()) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  // A new QImage holds uninitialized memory, so pixels the painter skips or blends over would be
  // random without this.
  image.fill(Qt::transparent);
  SnapshotTextBuilder builder(4096);
  view.renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
    const SnapshotRenderContext context = viewRenderContext(view, snapshot);
    // The painter works on the Qt font service itself, so the view has to be using that one: the
    // cast result is dereferenced at once.
    auto fonts = std::dynamic_pointer_cast<glyphs::QtFontService>(context.fontService);
    view::RowPainter painter(*fonts);
    view::RowPaintFrame frame;
    frame.dirty = QRectF(QPointF(0, 0), QSizeF(view.size()));
    frame.scale = scale;
    frame.cell = *view.cellDimension();
    frame.viewWidth = view.width();
    frame.viewHeight = view.height();
    frame.fontSmoothing = view.fontSmoothing();
    frame.antiAliasBlocks = view.antiAliasCustomBlockGlyphs();
    frame.defaultDecorationColor = view.nativeForegroundColor();
    QPainter qp(&image);
    painter.draw(qp, builder, snapshot, context, frame);
  });
  // The ratio let the painter work in logical coordinates. The result is handed on as plain device
  // pixels, in the format comparePixels works in.
  image.setDevicePixelRatio(1);
  return image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
}

QImage drawWithGpu(TerminalView& view, GlHarness& gl) {
  settle(view);
  const gpu::RenderFrame frame = viewRenderFrame(view);
  gl.target().makeCurrent();
  // The shared target keeps the size of the last view drawn, so it is resized only when this
  // view's size differs. The context is made current first because resizing works on GL objects.
  if (gl.target().width() != frame.pixelWidth || gl.target().height() != frame.pixelHeight)
    gl.target().resize(frame.pixelWidth, frame.pixelHeight);
  view.renderOwner().withSnapshot([&](TerminalSnapshot& snapshot) {
    const SnapshotRenderContext context = viewRenderContext(view, snapshot);
    gl.renderer().draw(snapshot, context, frame, gl.target().framebuffer());
  });
  gl.renderer().waitForCompletion();
  return gl.target().read();
}

PixelDifference comparePixels(const QImage& a, const QImage& b, int tolerance) {
  PixelDifference d;
  if (a.size() != b.size()) {
    // Unequal sizes give a fraction() of 1. The floor of 1 keeps that true when the first image is
    // empty, where 0 of 0 would read as equal.
    d.differing = d.total = std::max<std::int64_t>(1, a.width() * a.height());
    return d;
  }
  const QImage x = a.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  const QImage y = b.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  // The first image's top-left pixel stands for the background. A uniform first image thus ends
  // with nonBackground at 0, which tells a blank drawing from a real match.
  const QRgb corner = x.pixel(0, 0);
  for (int row = 0; row < x.height(); ++row) {
    const uchar* p = x.constScanLine(row);
    const uchar* q = y.constScanLine(row);
    for (int col = 0; col < x.width(); ++col) {
      ++d.total;
      int off = 0;
      // The worst channel decides, not the sum. For 100, 50, 25, 255 against 102, 50, 22, 255 the
      // offsets are 2, 0, 3 and 0, so off is 3 and the pixel differs at a tolerance of 2.
      for (int c = 0; c < 4; ++c) off = std::max(off, std::abs(p[col * 4 + c] - q[col * 4 + c]));
      if (off > tolerance) {
        ++d.differing;
        d.where |= QRect(col, row, 1, 1);
        d.largest = std::max(d.largest, off);
      }
      if (x.pixel(col, row) != corner) ++d.nonBackground;
    }
  }
  return d;
}

std::ostream& operator<<(std::ostream& out, const PixelDifference& d) {
  out << d.differing << " of " << d.total << " pixels differ";
  // After a size mismatch no rectangle was collected, so only the counts are printed.
  if (d.differing > 0 && d.where.isValid())
    out << ", by up to " << d.largest << ", within " << d.where.width() << "x" << d.where.height()
        << " at " << d.where.x() << "," << d.where.y();
  return out;
}

void saveForInspection(const std::string& name, const QImage& cpu, const QImage& gpu) {
  const char* dir = std::getenv("VANTREL_GPU_TEST_OUTPUT");
  if (dir == nullptr) return;
  const QString base = QString::fromUtf8(dir) + "/" + QString::fromStdString(name);
  cpu.save(base + "-cpu.png");
  gpu.save(base + "-gpu.png");
  if (cpu.size() != gpu.size()) return;
  QImage diff(cpu.size(), QImage::Format_RGB32);
  for (int y = 0; y < cpu.height(); ++y)
    for (int x = 0; x < cpu.width(); ++x) {
      const QColor a = cpu.pixelColor(x, y), b = gpu.pixelColor(x, y);
      const int d = std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                              std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
      // Differences up to 2, the default tolerance of comparePixels, stay black. Larger ones run
      // from yellow to red: 3 gives 255, 252, 0 and 200 gives 255, 55, 0.
      diff.setPixel(x, y, d > 2 ? qRgb(255, std::max(0, 255 - d), 0) : qRgb(0, 0, 0));
    }
  diff.scaled(diff.size() * 4).save(base + "-diff.png");
  if (std::getenv("VANTREL_GPU_TEST_DUMP")) {
    for (int y = 0; y < 16; ++y) {
      std::string a, b;
      for (int x = 0; x < 16; ++x) {
        a += std::to_string(qGray(cpu.pixel(x, y))) + " ";
        b += std::to_string(qGray(gpu.pixel(x, y))) + " ";
      }
      std::fprintf(stderr, "%s | %s\n", a.c_str(), b.c_str());
    }
  }
}

GlHarness& harness() {
  static std::unique_ptr<GlHarness> gl = [] {
    std::string failure;
    auto made = GlHarness::make(64, 64, &failure);
    if (!made) ADD_FAILURE() << "no OpenGL 3.3 core context: " << failure;
    return made;
  }();
  // Callers get a reference, which cannot be empty, so there is nothing to return. The failure
  // added above has already given the reason.
  if (!gl) std::abort();
  return *gl;
}

// The CPU image is drawn once and serves as the reference for both buffering modes.
void expectSamePixels(TerminalView& view, const std::string& name) {
  const QImage cpu = drawWithCpu(view);
  for (const auto mode :
       {gpu::BufferingMode::perFrameAggregated, gpu::BufferingMode::perRowPersistent}) {
    SCOPED_TRACE(mode == gpu::BufferingMode::perRowPersistent ? "per row" : "per frame");
    harness().renderer().setBufferingMode(mode);
    const QImage gpu = drawWithGpu(view, harness());
    const PixelDifference d = comparePixels(cpu, gpu);
    EXPECT_GT(d.nonBackground, 0);
    // Up to half a percent of the pixels may differ: in an image of 192 x 128, or 24576 pixels,
    // 122 pass and 123 fail.
    EXPECT_LE(d.fraction(), 0.005) << d;
    if (d.fraction() > 0.005) {
      // Tells a renderer difference from a view that changed between the two drawings.
      ADD_FAILURE() << "the CPU path drawing again now: " << comparePixels(drawWithCpu(view), gpu)
                    << " from the GPU's, " << comparePixels(drawWithCpu(view), cpu)
                    << " from its first drawing";
    }
    // Both modes save under the same name, so if both are saved the per-row images are the ones
    // left.
    if (d.fraction() > 0.005 || std::getenv("VANTREL_GPU_TEST_SAVE_ALL"))
      saveForInspection(name, cpu, gpu);
  }
  // The harness is shared, so the mode is set back for whichever test draws next. The expectations
  // above do not return early, so a mismatch still reaches this line.
  harness().renderer().setBufferingMode(gpu::BufferingMode::perFrameAggregated);
}

} // namespace vantrel::testing
