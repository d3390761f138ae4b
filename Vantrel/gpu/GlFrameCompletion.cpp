/*
 * Runs a queue of GPU fences through one worker thread. create builds a sharing context and its
 * surface, moves the context to the worker and starts it; submit and setPaused change the shared
 * state under the lock and wake run, which takes fences from the front and calls the callback
 * outside the lock. The destructor joins the worker, so whatever the callback uses must outlive
 * this object.
 */
#include "Vantrel/gpu/GlFrameCompletion.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QThread>

namespace vantrel::gpu {

std::unique_ptr<GlFrameCompletion> GlFrameCompletion::create(QOpenGLContext& share,
                                                             std::function<void()> completed) {
  std::unique_ptr<GlFrameCompletion> completion(new GlFrameCompletion);
  completion->_completed = std::move(completed);
  completion->_context = std::make_unique<QOpenGLContext>();
  completion->_context->setFormat(share.format());
  completion->_context->setShareContext(&share);
  // create can succeed without sharing, in which case Qt clears shareContext.
  if (!completion->_context->create() || !completion->_context->shareContext()) return nullptr;
  completion->_surface = std::make_unique<QOffscreenSurface>();
  completion->_surface->setFormat(completion->_context->format());
  completion->_surface->create();
  if (!completion->_surface->isValid()) return nullptr;
  completion->_home = QThread::currentThread();
  GlFrameCompletion* self = completion.get();
  completion->_thread = QThread::create([self] { self->run(); });
  // A context can be made current only on the thread it belongs to, so it moves before the worker
  // starts.
  completion->_context->moveToThread(completion->_thread);
  completion->_thread->start();
  return completion;
}

GlFrameCompletion::~GlFrameCompletion() {
  if (_thread != nullptr) {
    {
      std::lock_guard lock(_lock);
      _stopping = true;
      _paused = false;
    }
    _wake.notify_all();
    _thread->wait();
    delete _thread;
  }
}

void GlFrameCompletion::submit(void* fence) {
  {
    std::lock_guard lock(_lock);
    _fences.push_back(fence);
  }
  _wake.notify_all();
}

void GlFrameCompletion::setPaused(bool paused) {
  {
    std::lock_guard lock(_lock);
    _paused = paused;
  }
  _wake.notify_all();
}

void GlFrameCompletion::run() {
  const bool current = _context->makeCurrent(_surface.get());
  QOpenGLExtraFunctions* f = current ? _context->extraFunctions() : nullptr;
  for (;;) {
    GLsync fence = nullptr;
    {
      std::unique_lock lock(_lock);
      _wake.wait(lock, [&] { return _stopping || (!_fences.empty() && !_paused); });
      // Once stopping, the wait falls through at once and the remaining fences are still handled;
      // the loop ends only when none is left.
      if (_fences.empty()) break;
      fence = static_cast<GLsync>(_fences.front());
      _fences.pop_front();
    }
    if (f != nullptr) {
      // Bounded waits, so that stopping is never held up by a lost context.
      GLenum state = GL_TIMEOUT_EXPIRED;
      // 50 waits of 100 ms, so at most 5 s for one fence. No flush bit is passed, which is why a
      // fence must be flushed before submit.
      for (int i = 0; i < 50 && state == GL_TIMEOUT_EXPIRED; ++i)
        state = f->glClientWaitSync(fence, 0, 100'000'000);
      f->glDeleteSync(fence);
    }
    _completed();
  }
  if (current) _context->doneCurrent();
  // Gives the context back to the thread that made it, so that it does not stay tied to a thread
  // about to end.
  _context->moveToThread(_home);
}

} // namespace vantrel::gpu
