// The renderer suite's common ground: an offscreen GL target with a debug logger that records
// every error message, and the same frame of a view drawn by the CPU path and by the GPU
// renderer for pixel comparison.
#pragma once

#include "Vantrel/gpu/GlOffscreenTarget.hpp"
#include "Vantrel/gpu/GlTerminalRenderer.hpp"
#include "ViewTestSupport.hpp"

#include <QImage>
#include <QRect>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class QOpenGLDebugLogger;

namespace vantrel::testing {

class GlHarness {
public:
  // Nothing (with the reason in `failure`) when no 3.3 core context can be had.
  static std::unique_ptr<GlHarness> make(int width, int height, std::string* failure = nullptr);
  ~GlHarness();

  gpu::GlOffscreenTarget& target() { return *_target; }
  gpu::GlTerminalRenderer& renderer() { return *_renderer; }
  // GL debug messages of error type since the start.
  const std::vector<std::string>& glErrors() const { return *_errors; }
  // Names of the debug groups pushed since the start.
  const std::vector<std::string>& debugGroups() const { return *_groups; }

private:
  std::unique_ptr<gpu::GlOffscreenTarget> _target;
  std::unique_ptr<QOpenGLDebugLogger> _logger;
  std::unique_ptr<gpu::GlTerminalRenderer> _renderer;
  std::shared_ptr<std::vector<std::string>> _errors = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> _groups = std::make_shared<std::vector<std::string>>();
};

// The frame's context exactly as the view's own drawing builds it.
SnapshotRenderContext viewRenderContext(TerminalView& view, TerminalSnapshot& snapshot);
gpu::RenderFrame viewRenderFrame(TerminalView& view);

// The view's rows drawn by the CPU path into an image of the view's device size.
QImage drawWithCpu(TerminalView& view);
// The same frame drawn by the renderer and read back.
QImage drawWithGpu(TerminalView& view, GlHarness& gl);

struct PixelDifference {
  std::int64_t differing = 0; // pixels with a channel off by more than the tolerance
  std::int64_t total = 0;
  std::int64_t nonBackground = 0; // pixels that differ from the top-left one (not blank)
  QRect where;                    // around the differing pixels, for the failure message
  int largest = 0;                // the largest channel difference
  double fraction() const { return total == 0 ? 0 : static_cast<double>(differing) / total; }
};
std::ostream& operator<<(std::ostream& out, const PixelDifference& d);
PixelDifference comparePixels(const QImage& a, const QImage& b, int tolerance = 2);
// Writes both images and their difference next to the test binary when a comparison fails.
void saveForInspection(const std::string& name, const QImage& cpu, const QImage& gpu);

// One 64 x 64 harness for the whole program: contexts are costly under the software rasterizer.
// Aborts when none can be had.
GlHarness& harness();

// Fails a test for each GL error message it caused.
class GlErrorsFail : public ::testing::Test {
protected:
  void SetUp() override { _errorsBefore = harness().glErrors().size(); }
  void TearDown() override {
    const auto& errors = harness().glErrors();
    for (std::size_t i = _errorsBefore; i < errors.size(); ++i) ADD_FAILURE() << errors[i];
  }
  std::size_t _errorsBefore = 0;
};

// The view drawn by the CPU path and by the shared renderer in both buffering modes must show
// the same, non-blank pixels; the images are saved under `name` when they do not.
void expectSamePixels(TerminalView& view, const std::string& name);

} // namespace vantrel::testing
