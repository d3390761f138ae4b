/*
 * Puts the terminal renderer on screen through a QOpenGLWidget, in one of two ways. On the main
 * thread, paintGL prepares the view's snapshot and draws it into the widget's framebuffer; with a
 * render thread, passes draw into a frame ring and paintGL merely composes the ring's picture. A
 * wrapper between render owner and renderer adds the view's current settings to each prepared
 * snapshot. The renderer is tied to the widget's context: building binds it to the owner before
 * the thread starts, and releasing stops the thread before unbinding and freeing. Drawing on
 * demand takes the thread's pass lock, so that it falls between two passes.
 */
#include "Vantrel/gpu/GlViewSurface.hpp"

#include "Log/Log.hpp"
#include "Vantrel/gpu/GlDebugOutput.hpp"
#include "Vantrel/gpu/GlFrameRing.hpp"
#include "Vantrel/gpu/GlOffscreenTarget.hpp"
#include "Vantrel/gpu/GlRenderThread.hpp"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPointer>
#include <QTimer>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace vantrel::gpu {

namespace {

// Draws into one fixed framebuffer of a fixed frame.
class FixedTarget final : public GlRenderSurface {
public:
  explicit FixedTarget(std::function<std::optional<GlDrawable>()> next) : _next(std::move(next)) {}
  std::optional<GlDrawable> nextDrawable() override { return _next(); }

private:
  // Runs once per request for a drawable, so framebuffer and geometry are read at drawing time.
  // Whatever it captures must outlive the last draw of the renderer holding this target.
  std::function<std::optional<GlDrawable>()> _next;
};

// Reads the bound framebuffer's B, G and R against the other picture's.
surface::SurfaceComparison compare(const QImage& a, const QImage& b) {
  surface::SurfaceComparison result;
  if (a.isNull() || b.isNull()) {
    result.unavailableReason = "no drawable or renderer available";
    return result;
  }
  if (a.size() != b.size()) {
    result.unavailableReason = "surfaces produced different buffer sizes";
    return result;
  }
  // The picture's first pixel serves as its background, with alpha masked off. With a = red, blue
  // and b = red, red, the result is 2 total, 1 non-uniform and 1 differing. Non-uniform counts
  // come from a alone; 0 means that a shows a single colour.
  const QRgb first = a.pixel(0, 0) & 0xffffff;
  for (int y = 0; y < a.height(); ++y) {
    // Both images must hold 32 bits per pixel in QRgb order; the caller converts them before the
    // call.
    const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      ++result.totalPixels;
      if ((p[x] & 0xffffff) != first) ++result.nonUniformPixels;
      if ((p[x] & 0xffffff) != (q[x] & 0xffffff)) ++result.differingPixels;
    }
  }
  return result;
}

QImage readFramebuffer(QOpenGLContext& context, unsigned framebuffer, int width, int height) {
  QOpenGLFunctions* f = context.functions();
  QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
  f->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  // Rows of four-byte pixels are multiples of 4 bytes already, so GL adds no padding and its rows
  // match the image's scan lines.
  f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
  f->glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
  return image.mirrored(); // GL rows run bottom up
}

} // namespace

RenderFrame viewRenderFrame(const surface::SurfaceViewState& state, double scale) {
  RenderFrame frame;
  frame.scale = scale;
  // The view must have a cell size by now; the optional is dereferenced unchecked.
  frame.cell = *state.cell;
  // Rounds to the nearest device pixel, halves upward: a width of 333 at scale 1.5 is 499.5 and
  // gives 500.
  frame.pixelWidth = static_cast<int>(std::lround(state.width * scale));
  frame.pixelHeight = static_cast<int>(std::lround(state.height * scale));
  frame.antiAliasBlocks = state.antiAliasBlocks;
  frame.fontSmoothing = state.fontSmoothing;
  const QColor& fg = state.foreground;
  frame.defaultDecorationColor = {static_cast<float>(fg.redF()), static_cast<float>(fg.greenF()),
                                  static_cast<float>(fg.blueF()), static_cast<float>(fg.alphaF())};
  frame.cursorHasFocus = state.hasFocus;
  return frame;
}

// Takes effect at the next draw(), which applies the settings to whichever snapshot is prepared by
// then; a snapshot prepared before the change is thus drawn with the new settings.
void ViewFrameRenderer::takeViewSettings(const surface::SurfaceViewState& state) {
  _settings = state.settings;
  _buffering = state.buffering;
}

void ViewFrameRenderer::draw() {
  // Between two frames on the drawing thread: a changed mode empties the row cache here.
  _renderer->setBufferingMode(_buffering == surface::GpuBufferingMode::perRowPersistent
                                  ? BufferingMode::perRowPersistent
                                  : BufferingMode::perFrameAggregated);
  if (preparedSnapshot) {
    // The slot is emptied before drawing, and drawViewFrame reads the empty slot as a sign that
    // the snapshot was taken over.
    PreparedSnapshot prepared = *std::exchange(preparedSnapshot, std::nullopt);
    if (prepared.snapshot)
      prepared.context =
          surface::adjustRenderContext(prepared.context, _settings, prepared.snapshot->yDisp);
    _renderer->preparedSnapshot = std::move(prepared);
  }
  // Reached without a new snapshot too; what to draw is then left to the renderer's own slot.
  _renderer->draw();
}

// Prepares the view's current state for a renderer bound to its owner and draws it; the
// caller has a context of the renderer's share group current.
static bool drawViewFrame(surface::SurfaceHost& host, ViewFrameRenderer& renderer) {
  auto& owner = host.renderOwner();
  renderer.takeViewSettings(host.surfaceViewState());
  // A frame the owner has already prepared is drawn as it is; otherwise the view's current state
  // is turned into a snapshot first, and without one nothing is drawn.
  if (!owner.rendererHasPreparedFrame()) {
    const auto state = host.currentFrameViewState();
    if (!state || !owner.refreshSnapshot(*state)) return false;
  }
  bool began = false;
  owner.withSnapshot([&](TerminalSnapshot&) {
    if (!renderer.preparedSnapshot) return;
    renderer.draw();
    // True means that the snapshot was handed over, not that its pixels were finished. A caller
    // that needs the latter compares completed-frame counts, as drawNow does.
    began = !renderer.preparedSnapshot;
  });
  return began;
}

GlViewWidget::GlViewWidget(surface::SurfaceHost& host, bool renderThread)
    : _host(host), _renderThread(renderThread) {
  QSurfaceFormat format;
  format.setVersion(3, 3);
  format.setProfile(QSurfaceFormat::CoreProfile);
  format.setAlphaBufferSize(8);
  applyGlDebugFormat(format);
  setFormat(format);
  // A skipped frame leaves the last picture in place.
  setUpdateBehavior(QOpenGLWidget::PartialUpdate);
  // Mouse events pass through to the view beneath, which keeps handling input.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  _target = std::make_shared<FixedTarget>([this]() -> std::optional<GlDrawable> {
    const double scale = devicePixelRatioF();
    GlDrawable drawable{
        defaultFramebufferObject(), viewRenderFrame(_host.surfaceViewState(), scale), {}};
    // The framebuffer follows the widget's size, so that size replaces the one computed from the
    // view state, which can differ.
    drawable.frame.pixelWidth = static_cast<int>(std::lround(width() * scale));
    drawable.frame.pixelHeight = static_cast<int>(std::lround(height() * scale));
    return drawable;
  });
  if (_renderThread) {
    // The ring's callback may run after the widget is gone. The guarded pointer is therefore
    // tested inside the posted task, on the main thread, where widgets are destroyed.
    QPointer<GlViewWidget> self(this);
    _ring = std::make_shared<GlFrameRing>([self] {
      // From the render thread: the widget composes on its own.
      QMetaObject::invokeMethod(
          qApp,
          [self] {
            if (self) self->update();
          },
          Qt::QueuedConnection);
    });
    _ring->setRedraw([view = QPointer<QWidget>(_host.hostWidget()), host = &_host] {
      QMetaObject::invokeMethod(
          qApp,
          [view, host] {
            // The request is made 2 ms after the posted task runs. The view is the timer's
            // context, so a request still waiting when the view is destroyed is dropped.
            QTimer::singleShot(2, view, [view, host] {
              if (view) host->requestRedraw();
            });
          },
          Qt::QueuedConnection);
    });
  }
}

GlViewWidget::~GlViewWidget() {
  // Done here because the context still exists; the base class's destructor, which runs next,
  // takes it away.
  releaseRenderer();
}

double GlViewWidget::frameScale() const {
  // An override counts only with a render thread and is raised to at least 1, so 0.5 becomes 1.
  // With 2, a widget 800 wide publishes frames of 1600 pixels, while paintGL goes on composing at
  // the device's own ratio.
  if (_renderThread && _scaleOverride) return std::max(1.0, *_scaleOverride);
  return devicePixelRatioF();
}

void GlViewWidget::setScaleOverride(std::optional<double> scale) {
  _scaleOverride = scale;
  if (_renderThread) publishFrame();
}

void GlViewWidget::publishFrame() {
  // Without a ring there is nobody to publish to: the main-thread target reads the geometry itself
  // when asked for a drawable.
  if (!_ring) return;
  const double scale = frameScale();
  const surface::SurfaceViewState state = _host.surfaceViewState();
  RenderFrame frame = viewRenderFrame(state, scale);
  frame.pixelWidth = static_cast<int>(std::lround(width() * scale));
  frame.pixelHeight = static_cast<int>(std::lround(height() * scale));
  _ring->setFrame(frame);
  if (_bound) _bound->takeViewSettings(state);
}

void GlViewWidget::signalRenderThread() {
  // Published before the signal, so that the pass it wakes finds the new size and settings.
  publishFrame();
  if (_thread) _thread->signal();
}

bool GlViewWidget::isRenderThreadRunning() const {
  return _thread && _thread->isRunning();
}

void GlViewWidget::betweenRenderPasses(const std::function<void()>& body) {
  std::unique_lock<std::mutex> pass;
  // The lock comes before the wait: it keeps a new pass from committing another frame between the
  // wait and the body. It is held until the body returns, so the body must not take it again.
  if (_thread) pass = std::unique_lock(_thread->passLock());
  if (_renderer) _renderer->waitForCompletion();
  body();
}

std::int64_t GlViewWidget::renderThreadPasses() const {
  return _thread ? _thread->passes() : 0;
}

surface::SurfaceCounters GlViewWidget::counters() const {
  surface::SurfaceCounters out;
  if (_renderer) {
    out.renderer = _renderer->counters();
    out.renders = _renderer->completedRenderCount();
  }
  if (_thread) {
    out.renderLoopFrames = _thread->passes();
    out.renderLoopCoalesced = _thread->coalesced();
  }
  return out;
}

void GlViewWidget::resetCounters() {
  if (_thread) _thread->resetCounters();
  if (_renderer) _renderer->resetProfileCounters();
}

void GlViewWidget::setFrameHook(std::function<void(const RenderFrame&)> hook) {
  // Kept here as well, because a renderer rebuilt after a context change has to be given the hook
  // again.
  _frameHook = std::move(hook);
  if (_renderer) _renderer->setFrameHook(_frameHook);
}

void GlViewWidget::initializeGL() {
  // Qt calls this again for each new context, so a renderer left from the previous one goes first.
  releaseRenderer();
  installGlDebugOutput(*context());
  buildRenderer();
}

bool GlViewWidget::contextLost() {
  // The requested loss is cleared as it is read, so it is reported once and the rebuilt renderer
  // is not lost again. The last test needs the caller to have made the context current.
  const bool lost = std::exchange(_loseContext, false);
  return lost || !context() || !context()->isValid() ||
         QOpenGLContext::currentContext() != context();
}

bool GlViewWidget::rebindAfterLoss() {
  releaseRenderer();
  if (context() && context()->isValid()) {
    makeCurrent();
    if (QOpenGLContext::currentContext() == context()) buildRenderer();
    // No context is current on return, even after success; a caller that goes on drawing has to
    // make it current again.
    doneCurrent();
  }
  if (_renderer) return true;
  QTimer::singleShot(0, _host.hostWidget(),
                     [view = QPointer<QWidget>(_host.hostWidget()), host = &_host] {
                       // buildRenderer has asked for the fall-back when it failed; a context that
                       // could not be made current asks here.
                       if (view) host->fallBackFromSurface("the OpenGL context was lost");
                     });
  return false;
}

// The widget's context is current.
void GlViewWidget::buildRenderer() {
  auto made = GlTerminalRenderer::create(*context(), _testSources ? &*_testSources : nullptr);
  if (auto* error = std::get_if<GpuError>(&made)) {
    // The fall-back waits for a later event-loop turn, since this may run inside Qt's own
    // initialization of the widget. The error text is copied into the task because the result
    // holding it ends with this call.
    QTimer::singleShot(
        0, _host.hostWidget(),
        [view = QPointer<QWidget>(_host.hostWidget()), host = &_host, text = error->text()] {
          if (view) host->fallBackFromSurface(text);
        });
    return;
  }
  _renderer = std::move(std::get<0>(made));
  if (_frameHook) _renderer->setFrameHook(_frameHook);
  _renderer->setFramePresentedHook(_host.framePresentedHook());
  _bound = std::make_shared<ViewFrameRenderer>(_renderer);
  _bound->takeViewSettings(_host.surfaceViewState());
  _renderer->redrawState().configure([view = QPointer<QWidget>(_host.hostWidget()), host = &_host] {
    // From the completion thread too: the view is signalled on its own thread.
    QMetaObject::invokeMethod(
        qApp,
        [view, host] {
          if (view) host->requestRedraw();
        },
        Qt::QueuedConnection);
  });
  // The thread is created once the renderer exists, but started only after the owner is bound
  // below; an earlier pass would find no renderer there.
  if (_renderThread && !_thread) {
    QPointer<GlViewWidget> self(this);
    TerminalRenderOwner* owner = &_host.renderOwner();
    std::weak_ptr<GlFrameRing> ring = _ring;
    _thread = GlRenderThread::create(
        *context(),
        [owner, self] {
          // One pass on the render thread. What the frame asks of the main thread is returned as
          // effects and posted there, where the widget may be gone by then.
          auto effects = owner->renderPendingFrame();
          if (!effects) return;
          QMetaObject::invokeMethod(
              qApp,
              [self, effects = std::move(*effects)] {
                if (self) self->_host.applyMainFrameEffects(effects);
              },
              Qt::QueuedConnection);
        },
        [ring] {
          // Runs with the thread's context current, so the ring can drop what belongs to that
          // context. The weak pointer keeps this callback from prolonging the ring's life.
          if (auto living = ring.lock()) living->forgetContext(QOpenGLContext::currentContext());
        });
    if (!_thread) {
      pellmoor::log::write("vantrel", "render", pellmoor::log::Level::notice,
                           "Vantrel: no render-thread context; frames are drawn on the main "
                           "thread");
      // From here on this widget draws in paintGL, and the surface chosen below is the widget's
      // own framebuffer.
      _renderThread = false;
    }
  }
  _renderer->setSurface(_renderThread ? std::static_pointer_cast<GlRenderSurface>(_ring) : _target);
  ++_builds;
  // Qt recreates the context when the view moves to another top-level window: the renderer
  // goes with the old one and is built again for the new one.
  connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &GlViewWidget::releaseRenderer,
          Qt::DirectConnection);
  // The renderer must have its surface before this call, since the owner may draw with it from now
  // on.
  _host.renderOwner().bindRenderer(_bound, _renderThread);
  if (_thread) {
    // The first pass needs a size to draw at, so the geometry goes into the ring before the thread
    // starts.
    publishFrame();
    _thread->start();
  }
  // A new renderer has drawn nothing yet, so a frame is asked for rather than waiting for the
  // terminal to change.
  _host.requestRedraw();
}

void GlViewWidget::paintGL() {
  if (contextLost()) {
    // Not while Qt paints: the renderer is built again on the next turn.
    QTimer::singleShot(0, this, [this] {
      if (rebindAfterLoss()) update();
    });
    return;
  }
  // The terminal itself is not drawn here: the newest picture in the ring is composed at the
  // widget's current pixel size, which may differ from the size it was rendered at.
  if (_renderThread) {
    if (_ring) {
      const double scale = devicePixelRatioF();
      _ring->compose(defaultFramebufferObject(), static_cast<int>(std::lround(width() * scale)),
                     static_cast<int>(std::lround(height() * scale)));
    }
    return;
  }
  // The result can be ignored: when nothing is drawn, the previous picture stays because of the
  // partial update mode.
  if (_bound) drawViewFrame(_host, *_bound);
}

bool GlViewWidget::drawNow() {
  if (!_renderer) (void)grabFramebuffer(); // builds the context and renderer when not shown yet
  if (!_renderer) return false;
  makeCurrent();
  if (contextLost()) {
    doneCurrent();
    if (!rebindAfterLoss()) return false;
    makeCurrent();
  }
  std::unique_lock<std::mutex> pass;
  if (_thread) pass = std::unique_lock(_thread->passLock()); // between two render-thread passes
  publishFrame();
  // A frame still in flight would make the renderer skip this one, and its late completion would
  // be counted as this draw's. Waiting first rules out both.
  _renderer->waitForCompletion();
  const auto before = _renderer->completedRenderCount();
  drawViewFrame(_host, *_bound);
  _renderer->waitForCompletion();
  // The count decides, not drawViewFrame's result: going from 7 to 8 proves that this frame
  // finished on the GPU, whereas a skipped frame leaves it at 7.
  const bool drawn = _renderer->completedRenderCount() > before;
  _host.renderOwner().discardPreparedFrame();
  doneCurrent();
  // With a render thread the frame went into the ring, so the widget still has to repaint to show
  // it.
  if (_renderThread) update();
  return drawn;
}

QImage GlViewWidget::readPixels() {
  if (!_renderer) return {};
  makeCurrent();
  // The device's ratio and not frameScale(): the widget's framebuffer does not follow a scale
  // override.
  const double scale = devicePixelRatioF();
  const int w = static_cast<int>(std::lround(width() * scale));
  const int h = static_cast<int>(std::lround(height() * scale));
  // The render thread's newest frame, composed as paintGL composes it.
  if (_ring) _ring->compose(defaultFramebufferObject(), w, h);
  QImage image = readFramebuffer(*context(), defaultFramebufferObject(), w, h);
  doneCurrent();
  return image;
}

std::optional<DrawData> GlViewWidget::currentDrawData() {
  if (!_renderer) return std::nullopt;
  std::unique_lock<std::mutex> pass;
  // Building draw data changes the renderer's caches and atlases, which a pass on the render
  // thread would be using at the same time.
  if (_thread) pass = std::unique_lock(_thread->passLock());
  makeCurrent();
  auto& owner = _host.renderOwner();
  std::optional<DrawData> data;
  const auto state = _host.currentFrameViewState();
  if (state && owner.refreshSnapshot(*state)) {
    owner.withSnapshot([&](TerminalSnapshot&) {
      if (!_bound->preparedSnapshot || !_bound->preparedSnapshot->snapshot) return;
      const auto& prepared = *_bound->preparedSnapshot;
      const double scale = frameScale();
      const surface::SurfaceViewState view = _host.surfaceViewState();
      RenderFrame frame = viewRenderFrame(view, scale);
      // The context is adjusted just as ViewFrameRenderer::draw does it, so the data matches what
      // a real frame would draw. The prepared snapshot is read, not taken.
      data = _renderer->buildDrawData(
          *prepared.snapshot,
          surface::adjustRenderContext(prepared.context, view.settings, prepared.snapshot->yDisp),
          frame);
    });
  }
  // The snapshot prepared for this inspection was not drawn, so it is dropped instead of being
  // left for the next frame.
  owner.discardPreparedFrame();
  doneCurrent();
  return data;
}

bool GlViewWidget::unbind() {
  if (!_renderer) return true;
  // Stopped before unbinding, so that no pass is using the renderer while the owner lets go of it.
  if (_thread) _thread->stop();
  if (!_host.renderOwner().unbindRenderer()) {
    if (_thread) _thread->start(); // the renderer stays: so do its frames
    return false;
  }
  releaseRenderer();
  return true;
}

void GlViewWidget::releaseRenderer() {
  // May be called repeatedly, and also as the slot for the context's destruction. The thread stops
  // first, because everything released below is used by its passes.
  if (_thread) _thread->stop();
  if (!_renderer) {
    _thread.reset();
    return;
  }
  if (context()) {
    // Each build connects this signal anew; without the disconnect, a second build on the same
    // context would leave two connections.
    disconnect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
               &GlViewWidget::releaseRenderer);
  }
  _host.renderOwner().unbindRenderer();
  // Its buffers and textures go with a context of their share group current.
  const bool current = context() && context()->isValid();
  if (current) makeCurrent();
  if (_ring && current) _ring->release();
  _thread.reset();
  // The wrapper shares ownership of the renderer and so goes first. The renderer's destructor can
  // then run at the next line, while the context is still current.
  _bound.reset();
  _renderer.reset();
  if (current) doneCurrent();
}

namespace {

class GlViewSurface final : public surface::RenderSurface {
public:
  explicit GlViewSurface(GlViewWidget* widget) : _widget(widget) {}
  // A parent widget may already have deleted the widget; the guarded pointer is then null and the
  // delete does nothing.
  ~GlViewSurface() override { delete _widget.data(); }
  QWidget* widget() override { return _widget; }
  void requestDisplay() override {
    if (_widget) _widget->update();
  }
  bool drawNow() override { return _widget && _widget->drawNow(); }
  // Without a widget there is nothing left to unbind, which counts as success.
  bool unbind() override { return !_widget || _widget->unbind(); }
  bool isUsingRenderThread() const override { return _widget && _widget->isRenderThreadRunning(); }
  void renderOnThread() override {
    if (_widget) _widget->signalRenderThread();
  }
  void setScaleOverride(std::optional<double> scale) override {
    if (_widget) _widget->setScaleOverride(scale);
  }
  surface::SurfaceCounters counters() const override {
    return _widget ? _widget->counters() : surface::SurfaceCounters{};
  }
  void resetCounters() override {
    if (_widget) _widget->resetCounters();
  }

private:
  QPointer<GlViewWidget> _widget;
};

} // namespace

bool glAvailable() {
  // Probed once per process by creating a 1 by 1 offscreen target; later calls return the first
  // answer, even if it was no.
  static const bool available = [] {
    return std::holds_alternative<std::unique_ptr<GlOffscreenTarget>>(
        GlOffscreenTarget::create(1, 1));
  }();
  return available;
}

std::variant<std::unique_ptr<surface::RenderSurface>, surface::SurfaceError>
GlSurfaceProvider::makeSurface(surface::SurfaceHost& host) {
  if (!glAvailable()) return surface::SurfaceError::deviceUnavailable;
  static std::once_flag logged;
  const bool threaded = QOpenGLContext::supportsThreadedOpenGL();
  const bool renderThread = host.wantsRenderThread();
  if (!threaded && renderThread) {
    std::call_once(logged, [] {
      pellmoor::log::write("vantrel", "render", pellmoor::log::Level::notice,
                           "Vantrel: threaded OpenGL is unavailable; frames are drawn on the "
                           "main thread");
    });
  }
  // A render thread needs both the host's wish and the platform's support. The surface owns the
  // widget from here and deletes it, whether or not it gets a parent.
  return std::make_unique<GlViewSurface>(new GlViewWidget(host, renderThread && threaded));
}

surface::SurfaceComparison GlSurfaceProvider::compareSurfaces(surface::SurfaceHost& host) {
  if (!glAvailable()) return {0, 0, 0, "no OpenGL 3.3 core context"};
  const surface::SurfaceComparison unavailable{0, 0, 0, "no drawable or renderer available"};
  QWidget& view = *host.hostWidget();
  if (view.width() < 1 || view.height() < 1) return unavailable;

  // The widget surface, drawn on the main thread.
  QImage onWidget;
  {
    auto* widget = new GlViewWidget(host, false);
    // The surface deletes the widget when this block ends, on the early return too, so the first
    // renderer is gone before the offscreen one is bound to the same owner.
    GlViewSurface surface(widget);
    widget->setParent(&view);
    widget->setGeometry(view.rect());
    widget->show();
    // The pixels are read before unbinding: once the renderer is released, readPixels returns a
    // null image.
    if (widget->drawNow()) onWidget = widget->readPixels();
    if (!widget->unbind()) return unavailable;
  }

  // The offscreen surface, drawn as the render thread draws into its own framebuffers.
  QImage offscreen;
  const double scale = view.devicePixelRatioF();
  const RenderFrame frame = viewRenderFrame(host.surfaceViewState(), scale);
  // A frame size that rounds to 0 still gets a target of one pixel.
  auto target =
      GlOffscreenTarget::create(std::max(1, frame.pixelWidth), std::max(1, frame.pixelHeight));
  if (auto* made = std::get_if<std::unique_ptr<GlOffscreenTarget>>(&target)) {
    GlOffscreenTarget& t = **made;
    auto renderer = GlTerminalRenderer::create(t.context());
    if (auto* r = std::get_if<std::unique_ptr<GlTerminalRenderer>>(&renderer)) {
      std::shared_ptr<GlTerminalRenderer> shared = std::move(*r);
      // Capturing by reference holds here: the renderer is kept by shared and bound, and both end
      // inside this block, before the target and the frame do.
      shared->setSurface(std::make_shared<FixedTarget>([&]() -> std::optional<GlDrawable> {
        return GlDrawable{t.framebuffer(), frame, {}};
      }));
      // Drawing returns once the GPU has finished, so the captured image is complete when it is
      // fetched right afterwards.
      shared->setWaitForCompletionAfterCommit(true);
      shared->setCapturesRenderedImage(true);
      auto bound = std::make_shared<ViewFrameRenderer>(shared);
      host.renderOwner().bindRenderer(bound, false);
      if (drawViewFrame(host, *bound)) offscreen = shared->lastRenderedImage();
      host.renderOwner().unbindRenderer();
      shared.reset();
    }
  }
  if (!offscreen.isNull())
    offscreen = offscreen.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  // Both pictures are brought to the 32-bit layout that compare reads. A picture that could not be
  // made stays null through the conversion and is reported as unavailable, not as different.
  return compare(onWidget.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                 offscreen.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

} // namespace vantrel::gpu
