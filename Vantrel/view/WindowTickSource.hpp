// The frame driver's tick source for a view in a Qt window: QWindow::requestUpdate on the
// top-level window. Update requests come as fast as the platform allows (a short timer on X11
// and offscreen), so the hub holds ticks to the screen's refresh period. One hub per window
// serves every view in it; each running source signals displayLinkTick once per refresh.
#pragma once

#include "Vantrel/frame/FrameTickSource.hpp"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <memory>
#include <vector>

namespace vantrel::view {

class WindowTickHub;

class WindowTickSource final : public FrameTickSource,
                               public std::enable_shared_from_this<WindowTickSource> {
public:
  // A source for the window; resume() fails once the window is gone.
  static std::shared_ptr<WindowTickSource> make(QWindow* window,
                                                std::shared_ptr<FrameDriverSignal> signal);
  ~WindowTickSource() override;

  bool resume() override;
  void pause() override;
  void invalidate() override;

  // Called by the hub on the window's UpdateRequest; true when still running.
  bool fire();

private:
  WindowTickSource(QWindow* window, std::shared_ptr<FrameDriverSignal> signal);

  QPointer<QWindow> _window;
  QPointer<WindowTickHub> _hub;
  std::shared_ptr<FrameDriverSignal> _signal;
  bool _running = false;
  bool _invalidated = false;
};

class WindowTickHub final : public QObject {
  Q_OBJECT
public:
  static WindowTickHub* forWindow(QWindow* window);
  void add(const std::shared_ptr<WindowTickSource>& source);
  void request();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  explicit WindowTickHub(QWindow* window);
  QPointer<QWindow> _window;
  std::vector<std::weak_ptr<WindowTickSource>> _sources;
  bool _requested = false;
  bool _waiting = false;
  QElapsedTimer _sinceFire;
};

} // namespace vantrel::view
