#include "Vantrel/gpu/GlRenderThread.hpp"

#include "Vantrel/gpu/GlDebugOutput.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QThread>
#include <utility>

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
  thread->_share = &share;
  return thread;
}

GlRenderThread::~GlRenderThread() {
  stop();
}

void GlRenderThread::start() {
  if (_thread != nullptr || !_context) return;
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

std::int64_t GlRenderThread::contextRebuilds() const {
  std::lock_guard lock(_lock);
  return _rebuilds;
}

void GlRenderThread::loseContextForTesting() {
  {
    std::lock_guard lock(_lock);
    _loseContext = true;
  }
  signal();
}

// A context that was lost (it no longer becomes current) is made again, at most once a pass, in
// the same share group: the renderer's objects live on in the view widget's context.
bool GlRenderThread::ensureCurrent() {
  if (_context && QOpenGLContext::currentContext() == _context.get()) return true;
  if (_context && _context->makeCurrent(_surface.get())) return true;
  if (_context) {
    _tearDown();
    _context.reset();
  }
  auto made = std::make_unique<QOpenGLContext>();
  made->setFormat(_share->format());
  made->setShareContext(_share);
  if (!made->create() || !made->makeCurrent(_surface.get())) return false;
  _context = std::move(made);
  installGlDebugOutput(*_context);
  std::lock_guard lock(_lock);
  ++_rebuilds;
  return true;
}

void GlRenderThread::run() {
  if (_context->makeCurrent(_surface.get())) installGlDebugOutput(*_context);
  for (;;) {
    bool lose = false;
    {
      std::unique_lock lock(_lock);
      _wake.wait(lock, [&] { return _stopping || _pending; });
      if (_stopping) break;
      _pending = false;
      lose = std::exchange(_loseContext, false);
    }
    std::lock_guard pass(_passLock);
    {
      // Counted once the pass holds its lock, so a reader between passes sees a settled count.
      std::lock_guard lock(_lock);
      ++_passes;
    }
    if (lose && _context && QOpenGLContext::currentContext() == _context.get()) {
      _tearDown();
      _context->doneCurrent();
      _context.reset();
    }
    if (ensureCurrent()) _pass();
  }
  if (_context && QOpenGLContext::currentContext() == _context.get()) {
    _tearDown();
    _context->doneCurrent();
  }
  if (_context) _context->moveToThread(_home);
}

} // namespace vantrel::gpu
