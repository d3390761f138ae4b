// The GPU surface a terminal view can draw on instead of its own CPU painting, and what the
// view hands it. The view knows only these interfaces and the renderer's library only the
// host's: the renderer provides the surfaces and is installed by a host that wants GPU drawing,
// and neither library includes the other.
#pragma once

#include "Vantrel/frame/FrameViewState.hpp"
#include "Vantrel/frame/TerminalRenderOwner.hpp"
#include "Vantrel/glyphs/CellMetrics.hpp"
#include "Vantrel/surface/RenderCounters.hpp"
#include "Vantrel/surface/ViewRenderContext.hpp"

#include <QColor>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

class QWidget;

namespace vantrel::surface {

// How a GPU renderer keeps its rows' draw data: each row in a buffer of its own, uploaded once,
// or every row joined into the frame's buffers.
enum class GpuBufferingMode : std::uint8_t { perRowPersistent, perFrameAggregated };

// The view's settings and geometry a frame is drawn with, taken on the main thread.
struct SurfaceViewState {
  std::optional<glyphs::CellSize> cell;
  double width = 0; // logical pixels
  double height = 0;
  bool antiAliasBlocks = false;
  bool fontSmoothing = true;
  QColor foreground;
  bool hasFocus = false;
  RenderContextSettings settings;
  GpuBufferingMode buffering = GpuBufferingMode::perRowPersistent;
};

// The view as a surface sees it. Every call is on the main thread; the host outlives the widget
// it returns, so a call deferred on that widget may reach the host.
class SurfaceHost {
public:
  virtual ~SurfaceHost() = default;
  virtual QWidget* hostWidget() = 0;
  virtual SurfaceViewState surfaceViewState() const = 0;
  // Frames drawn on a render thread rather than on the main thread.
  virtual bool wantsRenderThread() const = 0;
  virtual TerminalRenderOwner& renderOwner() = 0;
  virtual std::optional<FrameViewState> currentFrameViewState() = 0;
  virtual void applyMainFrameEffects(const MainFrameEffects& effects) = 0;
  virtual void requestRedraw() = 0;
  // The surface could not go on: the view goes back to its CPU path.
  virtual void fallBackFromSurface(const std::string& reason) = 0;
  // Called on any thread after a frame's GPU work has completed.
  virtual std::function<void()> framePresentedHook() const = 0;
};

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
  virtual SurfaceCounters counters() const { return {}; }
  virtual void resetCounters() {}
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
  makeSurface(SurfaceHost& host) = 0;
  // Draws the host's current state on both kinds of surface and compares their pixels.
  virtual SurfaceComparison compareSurfaces(SurfaceHost& host) = 0;
};

} // namespace vantrel::surface
