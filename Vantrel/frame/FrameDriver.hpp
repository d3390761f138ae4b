// The main-thread side of frame scheduling for one terminal view: takes the bits raised on the
// view's FrameDriverSignal, keeps a tick source running while there is work, calls onTick at
// most once per refresh, pauses after eight idle refreshes and while the window cannot be seen,
// and ticks at once for the first change after a pause (at most once per 16 ms).
#pragma once

#include "Vantrel/frame/FrameDriverSignal.hpp"
#include "Vantrel/frame/FrameTickSource.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vantrel {

struct FrameDriverCounters {
  std::int64_t ticks = 0;
  std::int64_t frames = 0;
  std::int64_t idleTicks = 0;
  std::int64_t pauses = 0;
  std::int64_t immediateTicks = 0;
  std::int64_t deliveries = 0;
  bool operator==(const FrameDriverCounters&) const = default;
};

class FrameDriver : public std::enable_shared_from_this<FrameDriver> {
public:
  using TickSourceFactory =
      std::function<std::shared_ptr<FrameTickSource>(std::shared_ptr<FrameDriverSignal>)>;

  // What the host tells the driver about the view's window when it attaches.
  struct Window {
    bool visible = true;
    // Makes the window's tick source; absent, or a source that cannot start, falls back to a
    // TimerTickSource.
    TickSourceFactory makeTickSource;
  };

  static constexpr int idleTicksBeforePause = 8;
  static constexpr std::uint64_t resumeTickIntervalNs = 16'000'000;

  // Installs the driver as the signal's sink (the signal accepts one sink in its life).
  static std::shared_ptr<FrameDriver> make(std::shared_ptr<FrameDriverSignal> signal);
  ~FrameDriver();
  FrameDriver(const FrameDriver&) = delete;
  FrameDriver& operator=(const FrameDriver&) = delete;

  // Set by the view right after making the driver, each holding the view weakly.
  std::function<void()> onTick;
  std::function<void()> onViewUpdate;
  std::function<void(bool)> onVisibilityChanged;

  // On every change of the view's window; nullopt when the view has none.
  void attach(std::optional<Window> window);
  // The host reports the window's own visibility (shown, minimized, occluded, hidden).
  void setWindowVisible(bool visible);
  void updateVisibility();
  void processSignalledEvents();
  void tick(bool immediate);
  // The view's shutdown: request it on the signal and tear down at once.
  void shutdown();

  // Whether invisibility pauses ticking (default true). Main thread only.
  void setVisibilitySuspensionEnabled(bool enabled);
  bool visibilitySuspensionEnabled() const { return _visibilitySuspensionEnabled; }

  // The clock (monotonic nanoseconds); by default the main executor's clock.
  void setClock(std::function<std::uint64_t()> nowUptimeNs) { _now = std::move(nowUptimeNs); }

  const FrameDriverCounters& counters() const { return _counters; }
  void resetCounters() { _counters = {}; }
  bool dirty() const { return _dirty; }
  bool running() const { return _running; }
  bool invalidated() const { return _invalidated; }
  bool effectivelyVisible() const { return _effectivelyVisible; }
  bool visibilitySuspended() const { return _visibilitySuspended; }
  const std::shared_ptr<FrameTickSource>& tickSource() const { return _tickSource; }

private:
  explicit FrameDriver(std::shared_ptr<FrameDriverSignal> signal);

  bool resumeLinkIfNeeded();
  void immediateTickIfDue();
  bool startLink();
  void pauseLink();
  void dropTickSource();
  void teardown();
  void preconditionMain() const;

  std::shared_ptr<FrameDriverSignal> _signal;
  std::shared_ptr<FrameTickSource> _tickSource;
  bool _tickSourceIsFallback = false;
  bool _dirty = false;
  bool _running = false;
  bool _invalidated = false;
  std::uint64_t _lastResumeTickUptimeNs = 0;
  bool _visibilitySuspended = false;
  bool _visibilitySuspensionEnabled = true;
  bool _effectivelyVisible = true;
  bool _lastReportedVisibility = true;
  bool _windowAttached = true;
  int _idleTickCount = 0;
  FrameDriverCounters _counters;
  std::function<std::uint64_t()> _now;
};

} // namespace vantrel
