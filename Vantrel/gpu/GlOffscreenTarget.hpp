// An offscreen drawing target: an OpenGL 3.3 core context on an offscreen surface with a
// framebuffer of its own, whose pixels can be read back. Made on the GUI thread.
#pragma once

#include "Vantrel/gpu/GpuError.hpp"

#include <QImage>
#include <memory>
#include <variant>

class QOpenGLContext;
class QOffscreenSurface;
class QThread;

namespace vantrel::gpu {

class GlOffscreenTarget {
public:
  // debug: a debug context, so that a logger can report every GL error. share: a context
  // whose share group the new one joins (textures, buffers, programs and fences in common).
  static std::variant<std::unique_ptr<GlOffscreenTarget>, GpuError>
  create(int width, int height, bool debug = false, QOpenGLContext* share = nullptr);
  ~GlOffscreenTarget();

  bool makeCurrent();
  void doneCurrent();
  // Hands the context to another thread, which then makes it current there (call from the
  // thread that has it, with it not current).
  void moveToThread(QThread* thread);
  QOpenGLContext& context() { return *_context; }
  unsigned framebuffer() const { return _framebuffer; }
  int width() const { return _width; }
  int height() const { return _height; }
  void resize(int width, int height);
  // The framebuffer's pixels, premultiplied, top row first.
  QImage read();

private:
  GlOffscreenTarget() = default;
  void allocate();

  std::unique_ptr<QOffscreenSurface> _surface;
  std::unique_ptr<QOpenGLContext> _context;
  unsigned _framebuffer = 0;
  unsigned _colorBuffer = 0;
  int _width = 0;
  int _height = 0;
};

} // namespace vantrel::gpu
