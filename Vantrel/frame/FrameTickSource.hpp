// What paces a frame driver: a source of display refreshes that signals displayLinkTick on the
// view's frame signal. The timer source paces itself on a thread; the Qt view brings one over
// QWindow::requestUpdate; tests fire a manual source by hand.
#pragma once

#include "Vantrel/frame/FrameDriverSignal.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vantrel {

class FrameTickSource {
public:
  virtual ~FrameTickSource() = default;
  // Starts (unpauses) the ticks; false when the source cannot run.
  virtual bool resume() = 0;
  virtual void pause() = 0;
  // Final: no tick after it returns.
  virtual void invalidate() = 0;
};

// Ticks from a thread of its own, paced to a period (a 60 Hz display by default).
class TimerTickSource final : public FrameTickSource {
public:
  static constexpr std::chrono::nanoseconds defaultPeriod{16'666'667};

  explicit TimerTickSource(std::shared_ptr<FrameDriverSignal> signal,
                           std::chrono::nanoseconds period = defaultPeriod);
  ~TimerTickSource() override;

  bool resume() override;
  void pause() override;
  void invalidate() override;

private:
  void run();

  std::shared_ptr<FrameDriverSignal> _signal;
  std::chrono::nanoseconds _period;
  std::mutex _lock;
  std::condition_variable _changed;
  bool _running = false;
  bool _invalidated = false;
  std::thread _thread;
};

// A hand-driven source: fire() stands for one display refresh while the source runs.
class ManualTickSource final : public FrameTickSource {
public:
  explicit ManualTickSource(std::shared_ptr<FrameDriverSignal> signal)
      : _signal(std::move(signal)) {}

  bool resume() override;
  void pause() override;
  void invalidate() override;

  // Signals displayLinkTick when running; returns whether it did.
  bool fire();

  bool isRunning() const { return _running; }
  int startCount() const { return _startCount; }
  int stopCount() const { return _stopCount; }
  bool isInvalidated() const { return _invalidated; }
  // Refuses to start from now on, like a link that cannot be made.
  void failResume() { _failResume = true; }

private:
  std::shared_ptr<FrameDriverSignal> _signal;
  bool _running = false;
  bool _invalidated = false;
  bool _failResume = false;
  int _startCount = 0;
  int _stopCount = 0;
};

} // namespace vantrel
