// The terminal view's GPU surface: an OpenGL widget stacked under the caret, scroller and
// progress bar, whose renderer draws the view's frames in paintGL on the main thread. A widget
// child rather than a native window so the siblings stay above it and the view can be grabbed.
#pragma once

#include "Vantrel/gpu/GlTerminalRenderer.hpp"
#include "Vantrel/view/RenderSurface.hpp"

#include <QImage>
#include <QOpenGLWidget>
#include <QPointer>

namespace vantrel {
class TerminalView;
}

namespace vantrel::gpu {

// The frame geometry and the context adjustments the view's own drawing applies.
RenderFrame viewRenderFrame(TerminalView& view, double scale);
SnapshotRenderContext viewRenderContext(TerminalView& view, const SnapshotRenderContext& base);

class GlViewWidget final : public QOpenGLWidget {

public:
  explicit GlViewWidget(TerminalView& view);
  ~GlViewWidget() override;

  GlTerminalRenderer* renderer() const { return _renderer.get(); }
  // Draws the current state into the widget's framebuffer and waits for it.
  bool drawNow();
  // The framebuffer's pixels, premultiplied RGBA, top row first.
  QImage readPixels();
  // Releases the renderer; false while its frame stays in flight.
  bool unbind();
  // Contexts the renderer was built for: a second one is a rebind.
  int rendererBuilds() const { return _builds; }

protected:
  void initializeGL() override;
  void paintGL() override;

private:
  bool drawFrame();
  void releaseRenderer();

  TerminalView& _view;
  std::shared_ptr<GlTerminalRenderer> _renderer;
  std::shared_ptr<GlRenderSurface> _target;
  bool _inPaint = false;
  int _builds = 0;
};

// Installed with TerminalView::setRenderSurfaceProvider by a host that wants GPU drawing.
class GlSurfaceProvider final : public view::RenderSurfaceProvider {
public:
  std::variant<std::unique_ptr<view::RenderSurface>, view::SurfaceError>
  makeSurface(TerminalView& view) override;
  view::SurfaceComparison compareSurfaces(int width, int height) override;
};

// Whether this process can have an OpenGL 3.3 core context at all.
bool glAvailable();

} // namespace vantrel::gpu
