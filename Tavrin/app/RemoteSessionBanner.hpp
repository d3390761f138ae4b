// RemoteSessionBanner: tells the user of this computer that a phone is in a Unity Remote session
// and offers Stop. On X11 a red capsule floats at the top centre of the primary screen above
// every window, without taking focus or activating the application; one window, made at the
// first show and reused. Wayland lets no window place itself or stay above the others, so there
// the start notification stays up with a Stop action until the session ends. The start notice
// goes through the agent notifier in both cases.
#pragma once

#include "Tavrin/app/AgentNotifier.hpp"
#include "Tavrin/unity/DesktopController.hpp"

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::app {

class RemoteSessionBanner final : public SessionBanner {
public:
  enum class Mode { floating, notification };

  static constexpr const char* notificationId = "unity-remote";
  static constexpr const char* stopAction = "stop";

  // Wayland (and its variants) gets the notification; everything else the floating window.
  static Mode modeFor(const QString& platformName);

  RemoteSessionBanner(std::weak_ptr<AgentNotifier> notifier, Mode mode);
  ~RemoteSessionBanner() override;
  RemoteSessionBanner(const RemoteSessionBanner&) = delete;
  RemoteSessionBanner& operator=(const RemoteSessionBanner&) = delete;

  void show(const std::string& viewerName) override;
  void hide() override;
  void postStartNotification(const std::string& viewerName) override;

  Mode mode() const { return _mode; }
  // The floating window, once shown; none before and in notification mode.
  QWidget* window() const { return _window.data(); }
  // Where the Stop button is on the screen while the window shows.
  std::optional<QRect> stopButtonOnScreen() const;
  // The Stop action of the notification reached us.
  void notificationAction(const std::string& identifier, const std::string& key);

private:
  std::weak_ptr<AgentNotifier> _notifier;
  Mode _mode;
  // The entry deletes every top-level window at exit, this one among them.
  QPointer<QWidget> _window;
  bool _resident = false;
  std::shared_ptr<RemoteSessionBanner*> _self = std::make_shared<RemoteSessionBanner*>(this);
};

} // namespace tavrin::app
