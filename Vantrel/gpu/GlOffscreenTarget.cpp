#include "Vantrel/gpu/GlOffscreenTarget.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <algorithm>

namespace vantrel::gpu {

std::variant<std::unique_ptr<GlOffscreenTarget>, GpuError>
GlOffscreenTarget::create(int width, int height, bool debug, QOpenGLContext* share) {
  QSurfaceFormat format;
  format.setRenderableType(QSurfaceFormat::OpenGL);
  format.setVersion(3, 3);
  format.setProfile(QSurfaceFormat::CoreProfile);
  format.setSamples(0);
  if (debug) format.setOption(QSurfaceFormat::DebugContext);
  std::unique_ptr<GlOffscreenTarget> target(new GlOffscreenTarget);
  target->_context = std::make_unique<QOpenGLContext>();
  target->_context->setFormat(format);
  if (share) target->_context->setShareContext(share);
  if (!target->_context->create() || (share && !target->_context->shareContext()))
    return GpuError{GpuError::Kind::deviceUnavailable, {}};
  const QSurfaceFormat actual = target->_context->format();
  if (target->_context->isOpenGLES() || actual.version() < std::pair(3, 3) ||
      actual.profile() != QSurfaceFormat::CoreProfile)
    return GpuError{GpuError::Kind::deviceUnavailable, {}};
  target->_surface = std::make_unique<QOffscreenSurface>();
  target->_surface->setFormat(actual);
  target->_surface->create();
  if (!target->_surface->isValid() || !target->makeCurrent())
    return GpuError{GpuError::Kind::deviceUnavailable, {}};
  target->_width = std::max(1, width);
  target->_height = std::max(1, height);
  target->allocate();
  return target;
}

GlOffscreenTarget::~GlOffscreenTarget() {
  if (_context && _framebuffer != 0 && makeCurrent()) {
    QOpenGLExtraFunctions* f = _context->extraFunctions();
    f->glDeleteFramebuffers(1, &_framebuffer);
    f->glDeleteRenderbuffers(1, &_colorBuffer);
    _context->doneCurrent();
  }
}

bool GlOffscreenTarget::makeCurrent() {
  return _context->makeCurrent(_surface.get());
}

void GlOffscreenTarget::doneCurrent() {
  _context->doneCurrent();
}

void GlOffscreenTarget::moveToThread(QThread* thread) {
  _context->moveToThread(thread);
}

void GlOffscreenTarget::allocate() {
  QOpenGLExtraFunctions* f = _context->extraFunctions();
  if (_framebuffer == 0) {
    f->glGenFramebuffers(1, &_framebuffer);
    f->glGenRenderbuffers(1, &_colorBuffer);
  }
  f->glBindRenderbuffer(GL_RENDERBUFFER, _colorBuffer);
  f->glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, _width, _height);
  f->glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
  f->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, _colorBuffer);
  f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void GlOffscreenTarget::resize(int width, int height) {
  _width = std::max(1, width);
  _height = std::max(1, height);
  allocate();
}

QImage GlOffscreenTarget::read() {
  QOpenGLExtraFunctions* f = _context->extraFunctions();
  QImage image(_width, _height, QImage::Format_RGBA8888_Premultiplied);
  f->glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
  f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
  f->glReadPixels(0, 0, _width, _height, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
  f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // GL's first row is the bottom one.
  return image.mirrored(false, true);
}

} // namespace vantrel::gpu
