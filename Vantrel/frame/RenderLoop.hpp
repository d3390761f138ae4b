// The render thread of one terminal view: sleeps on a semaphore, runs one render pass per wake
// and merges every signal that arrives during a pass into one further pass.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>

namespace vantrel {

struct RenderLoopCounters {
  std::int64_t signals = 0;   // calls of signal()
  std::int64_t frames = 0;    // passes started
  std::int64_t coalesced = 0; // signals that found a pass already pending
  bool operator==(const RenderLoopCounters&) const = default;
};

class RenderLoop {
public:
  explicit RenderLoop(std::function<void()> onRender) : _onRender(std::move(onRender)) {}
  // Stops the loop; joins the thread unless destroyed on the render thread itself.
  ~RenderLoop();
  RenderLoop(const RenderLoop&) = delete;
  RenderLoop& operator=(const RenderLoop&) = delete;

  // Starts the thread "vt-render" once; does nothing on a started or stopped loop.
  void start();
  // Any thread: asks for a pass.
  void signal();
  // Any thread. From another thread it returns once a pass in progress has finished and no
  // further pass will start; from inside a pass it returns at once and the thread ends after it.
  void stop();

  // A thread was started and the loop is not stopped.
  bool isRunning() const;
  RenderLoopCounters counters() const;
  void resetCounters();

private:
  void run();

  std::function<void()> _onRender;
  std::mutex _frameLock;
  std::binary_semaphore _semaphore{0};
  mutable std::mutex _control;
  bool _pending = false;
  bool _stopped = false;
  bool _hasThread = false;
  std::thread::id _threadId;
  std::thread _thread;
  RenderLoopCounters _counters;
};

} // namespace vantrel
