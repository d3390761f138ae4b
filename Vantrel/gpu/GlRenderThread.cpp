#include "Vantrel/gpu/GlRenderThread.hpp"

#include "Vantrel/gpu/GlDebugOutput.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QThread>

namespace vantrel::gpu {

std::unique_ptr<GlRenderThread> GlRenderThread::create(QOpenGLContext& share,
                                                       std::function<void()> pass,
                                                       std::function<void()> tearDown) {
  std::unique_ptr<GlRenderThread> thread(new GlRenderThread);
  thread->_pass = std::move(pass);
  thread->_tearDown = std::move(tearDown);
  thread->_context = std::make_unique<QOpenGLContext>();
  thread->_context->setFormat(share.format());
  thread->_context->setShareContext(&share);
  if (!thread->_context->create() || !thread->_context->shareContext()) return nullptr;
  thread->_surface = std::make_unique<QOffscreenSurface>();
  thread->_surface->setFormat(thread->_context->format());
  thread->_surface->create();
  if (!thread->_surface->isValid()) return nullptr;
  thread->_home = QThread::currentThread();
  return thread;
}

GlRenderThread::~GlRenderThread() {
  stop();
}

void GlRenderThread::start() {
  if (_thread != nullptr) return;
  {
    std::lock_guard lock(_lock);
    _stopping = false;
  }
  _thread = QThread::create([this] { run(); });
  _thread->setObjectName("vt-render");
  _context->moveToThread(_thread);
  _thread->start();
}

void GlRenderThread::signal() {
  {
    std::lock_guard lock(_lock);
    if (_pending) ++_coalesced;
    _pending = true;
  }
  _wake.notify_all();
}

void GlRenderThread::stop() {
  if (_thread == nullptr) return;
  {
    std::lock_guard lock(_lock);
    _stopping = true;
  }
  _wake.notify_all();
  _thread->wait();
  delete _thread;
  _thread = nullptr;
}

bool GlRenderThread::isRunning() const {
  std::lock_guard lock(_lock);
  return _thread != nullptr && !_stopping;
}

std::int64_t GlRenderThread::passes() const {
  std::lock_guard lock(_lock);
  return _passes;
}

std::int64_t GlRenderThread::coalesced() const {
  std::lock_guard lock(_lock);
  return _coalesced;
}

void GlRenderThread::resetCounters() {
  std::lock_guard lock(_lock);
  _passes = 0;
  _coalesced = 0;
}

void GlRenderThread::run() {
  const bool current = _context->makeCurrent(_surface.get());
  if (current) installGlDebugOutput(*_context);
  for (;;) {
    {
      std::unique_lock lock(_lock);
      _wake.wait(lock, [&] { return _stopping || _pending; });
      if (_stopping) break;
      _pending = false;
      ++_passes;
    }
    std::lock_guard pass(_passLock);
    if (current) _pass();
  }
  if (current) {
    _tearDown();
    _context->doneCurrent();
  }
  _context->moveToThread(_home);
}

} // namespace vantrel::gpu
