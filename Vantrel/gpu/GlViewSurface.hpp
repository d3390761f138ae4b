// The terminal view's GPU surface: an OpenGL widget stacked under the caret, scroller and
// progress bar. Its renderer draws the view's frames on a render thread, or in paintGL on the
// main thread. A widget child rather than a native window so the siblings stay above it and the
// view can be grabbed.
#pragma once

#include "Vantrel/gpu/GlTerminalRenderer.hpp"
#include "Vantrel/surface/RenderSurface.hpp"

#include <QImage>
#include <QOpenGLWidget>
#include <QPointer>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

namespace vantrel::gpu {

class GlFrameRing;
class GlRenderThread;

// The frame geometry of the view's state.
RenderFrame viewRenderFrame(const surface::SurfaceViewState& state, double scale);

// What the view's render owner holds: the GL renderer, given each prepared snapshot with the
// view's own adjustments, on whichever thread draws.
class ViewFrameRenderer final : public FrameRenderer {
public:
  explicit ViewFrameRenderer(std::shared_ptr<GlTerminalRenderer> renderer)
      : _renderer(std::move(renderer)) {}
  bool waitForFrameInFlight(std::chrono::nanoseconds timeout) override {
    return _renderer->waitForFrameInFlight(timeout);
  }
  void draw() override;
  std::int64_t completedRenderCount() const override { return _renderer->completedRenderCount(); }
  // Main thread: the view's settings, which the drawing thread reads with each frame.
  void takeViewSettings(const surface::SurfaceViewState& state);

private:
  std::shared_ptr<GlTerminalRenderer> _renderer;
  std::atomic<surface::RenderContextSettings> _settings;
  std::atomic<surface::GpuBufferingMode> _buffering = surface::GpuBufferingMode::perRowPersistent;
};

class GlViewWidget final : public QOpenGLWidget {

public:
  // renderThread: frames are drawn on a render thread into a ring of textures the widget
  // composes; otherwise the renderer draws in paintGL.
  GlViewWidget(surface::SurfaceHost& host, bool renderThread);
  ~GlViewWidget() override;

  GlTerminalRenderer* renderer() const { return _renderer.get(); }
  // Draws the current state at once and waits for it.
  bool drawNow();
  // What the widget shows, premultiplied RGBA, top row first.
  QImage readPixels();
  // The draw data of the current state, between render-thread frames (diagnostics and tests).
  std::optional<DrawData> currentDrawData();
  // Releases the renderer; false while its frame stays in flight (the render thread goes on).
  bool unbind();
  // Contexts the renderer was built for: a second one is a rebind.
  int rendererBuilds() const { return _builds; }

  bool usesRenderThread() const { return _renderThread; }
  bool isRenderThreadRunning() const;
  // Main thread: publishes the frame's geometry and wakes the render thread.
  void signalRenderThread();
  // The scale of the render thread's textures: max(1, override), else the widget's own.
  void setScaleOverride(std::optional<double> scale);
  double frameScale() const;
  GlFrameRing* ring() const { return _ring.get(); }
  std::int64_t renderThreadPasses() const;
  GlRenderThread* renderThread() const { return _thread.get(); }
  // Runs body between two render-thread passes with no frame in flight: the next frame the
  // thread draws shows whatever body changed.
  void betweenRenderPasses(const std::function<void()>& body);
  surface::SurfaceCounters counters() const;
  void resetCounters();

  // Test hooks. The next draw on the main thread finds the widget's context lost: the renderer
  // is built again for it, or the view falls back to the CPU path when that fails.
  void loseContextForTesting() { _loseContext = true; }
  // Later builds compile these shader sources instead of the embedded ones.
  void buildWithShaderSourcesForTesting(std::vector<ShaderSource> sources) {
    _testSources = std::move(sources);
  }
  // Called with every frame's geometry by each renderer the widget builds, on the drawing
  // thread.
  void setFrameHook(std::function<void(const RenderFrame&)> hook);

protected:
  void initializeGL() override;
  void paintGL() override;

private:
  void buildRenderer();
  void releaseRenderer();
  void publishFrame();
  // The widget's context current: false when it was lost under the renderer.
  bool contextLost();
  // Builds the renderer again after a loss; false when the view falls back instead.
  bool rebindAfterLoss();

  surface::SurfaceHost& _host;
  bool _renderThread;
  std::optional<double> _scaleOverride;
  std::shared_ptr<GlTerminalRenderer> _renderer;
  std::shared_ptr<ViewFrameRenderer> _bound;
  std::shared_ptr<GlRenderSurface> _target;
  std::shared_ptr<GlFrameRing> _ring;
  std::unique_ptr<GlRenderThread> _thread;
  int _builds = 0;
  bool _loseContext = false;
  std::optional<std::vector<ShaderSource>> _testSources;
  std::function<void(const RenderFrame&)> _frameHook;
};

// Installed with TerminalView::setRenderSurfaceProvider by a host that wants GPU drawing. The
// surface draws on a render thread when the view's surface kind asks for one and the platform
// can use OpenGL from another thread.
class GlSurfaceProvider final : public surface::RenderSurfaceProvider {
public:
  std::variant<std::unique_ptr<surface::RenderSurface>, surface::SurfaceError>
  makeSurface(surface::SurfaceHost& host) override;
  surface::SurfaceComparison compareSurfaces(surface::SurfaceHost& host) override;
};

// Whether this process can have an OpenGL 3.3 core context at all.
bool glAvailable();

} // namespace vantrel::gpu
