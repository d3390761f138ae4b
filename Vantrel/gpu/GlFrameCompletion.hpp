// Waits for committed frames on a thread of its own, with a context in the renderer's share
// group, and reports each completion there, in commit order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QOffscreenSurface;
class QOpenGLContext;
class QThread;

namespace vantrel::gpu {

class GlFrameCompletion {
public:
  // Made on the GUI thread (surfaces and contexts must be); nothing when no context can share
  // with `share`.
  static std::unique_ptr<GlFrameCompletion> create(QOpenGLContext& share,
                                                   std::function<void()> completed);
  ~GlFrameCompletion();
  GlFrameCompletion(const GlFrameCompletion&) = delete;
  GlFrameCompletion& operator=(const GlFrameCompletion&) = delete;

  // A fence (GLsync) the committing context has already flushed.
  void submit(void* fence);
  // Diagnostics: completions wait while paused, so a second frame finds the first in flight.
  void setPaused(bool paused);

private:
  GlFrameCompletion() = default;
  void run();

  std::unique_ptr<QOffscreenSurface> _surface;
  std::unique_ptr<QOpenGLContext> _context;
  QThread* _thread = nullptr;
  QThread* _home = nullptr;
  std::function<void()> _completed;
  std::mutex _lock;
  std::condition_variable _wake;
  std::deque<void*> _fences;
  bool _paused = false;
  bool _stopping = false;
};

} // namespace vantrel::gpu
