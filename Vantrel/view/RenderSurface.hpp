// The GPU surface a terminal view can draw on instead of its own CPU painting. The view knows
// only this interface; the renderer's library provides the surfaces and is installed by a host
// that wants GPU drawing (the view library cannot depend on the renderer, which uses the view).
#pragma once

#include <QImage>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

class QWidget;

namespace vantrel {

class TerminalView;

namespace view {

class RenderSurface {
public:
  virtual ~RenderSurface() = default;
  // The child widget the frames appear in; the view owns its place and size.
  virtual QWidget* widget() = 0;
  virtual void requestDisplay() = 0;
  // Draws the current state at once; false when no frame came out.
  virtual bool drawNow() = 0;
  // Takes the renderer from the view's render owner; false while its frame stays in flight.
  virtual bool unbind() = 0;
  // A surface with a running render thread takes the view's frames: the view puts its state in
  // the render mailbox and calls renderOnThread instead of preparing the frame itself.
  virtual bool isUsingRenderThread() const { return false; }
  virtual void renderOnThread() {}
  // The scale the render thread's frames are drawn at instead of the view's own.
  virtual void setScaleOverride(std::optional<double> scale) { (void)scale; }
};

enum class SurfaceError { deviceUnavailable, rendererBusy, setUpFailed };

struct SurfaceComparison {
  std::int64_t differingPixels = 0;
  std::int64_t totalPixels = 0;
  std::int64_t nonUniformPixels = 0;
  std::optional<std::string> unavailableReason;
  bool matches() const {
    return !unavailableReason && differingPixels == 0 && nonUniformPixels > 0;
  }
};

class RenderSurfaceProvider {
public:
  virtual ~RenderSurfaceProvider() = default;
  virtual std::variant<std::unique_ptr<RenderSurface>, SurfaceError>
  makeSurface(TerminalView& view) = 0;
  virtual SurfaceComparison compareSurfaces(int width, int height) = 0;
};

} // namespace view
} // namespace vantrel
