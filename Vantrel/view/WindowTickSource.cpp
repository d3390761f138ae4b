/*
 * A source joins its window's hub on its first successful resume, and the hub turns the window's
 * update requests into calls to fire, which signals the frame driver. A tick that finds a running
 * source requests the next one, so ticking sustains itself until no source runs, and resume starts
 * it again. The hub holds its sources weakly.
 */
#include "Vantrel/view/WindowTickSource.hpp"

#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <utility>

namespace vantrel::view {

std::shared_ptr<WindowTickSource>
WindowTickSource::make(QWindow* window, std::shared_ptr<FrameDriverSignal> signal) {
  return std::shared_ptr<WindowTickSource>(new WindowTickSource(window, std::move(signal)));
}

WindowTickSource::WindowTickSource(QWindow* window, std::shared_ptr<FrameDriverSignal> signal)
    : _window(window), _signal(std::move(signal)) {}

WindowTickSource::~WindowTickSource() = default;

bool WindowTickSource::resume() {
  if (_invalidated || !_window) return false;
  // Pausing leaves the source in the hub's list, so it is added once and a later resume needs only
  // the flag and a request.
  if (!_hub) {
    _hub = WindowTickHub::forWindow(_window);
    _hub->add(shared_from_this());
  }
  _running = true;
  _hub->request();
  return true;
}

void WindowTickSource::pause() {
  _running = false;
}

void WindowTickSource::invalidate() {
  _running = false;
  _invalidated = true;
}

bool WindowTickSource::fire() {
  if (!_running || _invalidated) return false;
  _signal->signal(FrameEvents::displayLinkTick);
  return true;
}

WindowTickHub* WindowTickHub::forWindow(QWindow* window) {
  if (auto* hub = window->findChild<WindowTickHub*>(QString(), Qt::FindDirectChildrenOnly))
    return hub;
  return new WindowTickHub(window);
}

WindowTickHub::WindowTickHub(QWindow* window) : QObject(window), _window(window) {
  window->installEventFilter(this);
}

void WindowTickHub::add(const std::shared_ptr<WindowTickSource>& source) {
  _sources.push_back(source);
}

void WindowTickHub::request() {
  // Requests made before the next update event collapse into one.
  if (_requested || !_window) return;
  _requested = true;
  _window->requestUpdate();
}

bool WindowTickHub::eventFilter(QObject* watched, QEvent* event) {
  if (watched != _window || event->type() != QEvent::UpdateRequest) return false;
  // Our request is a clock only. Passed on, it would make the window repaint every widget in
  // it on each refresh; what changed is already marked by the views' own update(rect).
  const bool ours = std::exchange(_requested, false);
  const double hz = _window->screen() && _window->screen()->refreshRate() > 1
                        ? _window->screen()->refreshRate()
                        : 60.0;
  const auto periodNs = static_cast<qint64>(1e9 / hz);
  // Half a millisecond of earliness is tolerated. At 60 Hz the period is 16,666,666 ns: an event
  // 16.2 ms after the last tick passes, while one at 10 ms waits on a 6 ms timer.
  if (_sinceFire.isValid() && _sinceFire.nsecsElapsed() < periodNs - 500'000) {
    // Too early for the next refresh: ask again when it is due.
    if (!_waiting) {
      _waiting = true;
      const auto remainingMs = (periodNs - _sinceFire.nsecsElapsed()) / 1'000'000;
      QTimer::singleShot(static_cast<int>(std::max<qint64>(remainingMs, 1)), this, [this] {
        _waiting = false;
        request();
      });
    }
    return ours;
  }
  _sinceFire.start();
  bool anyRunning = false;
  // A source may drop itself while firing; work on a copy.
  auto sources = _sources;
  for (auto& weak : sources) {
    // fire stands first in the expression so that short-circuiting cannot skip a source once
    // another has reported that it runs.
    if (auto source = weak.lock()) anyRunning = source->fire() || anyRunning;
  }
  _sources.erase(std::remove_if(_sources.begin(), _sources.end(),
                                [](const auto& weak) { return weak.expired(); }),
                 _sources.end());
  if (anyRunning) request();
  return ours;
}

} // namespace vantrel::view
