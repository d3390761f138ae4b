// A terminal view's render thread: a thread with a context of its own in the view widget's share
// group, running one pass per wake; signals that arrive during a pass merge into one more pass.
// A context must be moved to the thread that makes it current, so this is a QThread rather than
// the engine's plain render loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QOffscreenSurface;
class QOpenGLContext;
class QThread;

namespace vantrel::gpu {

class GlRenderThread {
public:
  // Made on the GUI thread (surfaces and contexts must be); nothing when no context can share
  // with `share`. pass runs with the thread's context current; tearDown once before each stop
  // releases what the context holds.
  static std::unique_ptr<GlRenderThread> create(QOpenGLContext& share, std::function<void()> pass,
                                                std::function<void()> tearDown);
  ~GlRenderThread();
  GlRenderThread(const GlRenderThread&) = delete;
  GlRenderThread& operator=(const GlRenderThread&) = delete;

  // Starts the thread; again after a stop.
  void start();
  // Any thread: asks for a pass.
  void signal();
  // GUI thread: returns once a pass in progress has finished and the thread has ended.
  void stop();
  bool isRunning() const;
  // Held by every pass: the GUI thread takes it to draw or rebind between passes.
  std::mutex& passLock() { return _passLock; }
  QOpenGLContext* context() const { return _context.get(); }
  std::int64_t passes() const;
  // Contexts made again after the thread's own was lost.
  std::int64_t contextRebuilds() const;
  // Test hook: the next pass finds its context destroyed.
  void loseContextForTesting();
  // Signals that found a pass already asked for.
  std::int64_t coalesced() const;
  void resetCounters();

private:
  GlRenderThread() = default;
  void run();
  bool ensureCurrent();

  std::unique_ptr<QOffscreenSurface> _surface;
  std::unique_ptr<QOpenGLContext> _context;
  std::function<void()> _pass;
  std::function<void()> _tearDown;
  QThread* _thread = nullptr;
  QThread* _home = nullptr;
  QOpenGLContext* _share = nullptr;
  std::mutex _passLock;
  mutable std::mutex _lock;
  std::condition_variable _wake;
  bool _pending = false;
  bool _stopping = false;
  std::int64_t _passes = 0;
  std::int64_t _coalesced = 0;
  std::int64_t _rebuilds = 0;
  bool _loseContext = false;
};

} // namespace vantrel::gpu
