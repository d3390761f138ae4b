// TrayIcon: the tray icon with its menu: the latest attention events, the Unity Remote
// session in progress and the application's commands. It draws the rows and icon state that
// tray::menuRows and tray::iconState give, rebuilt on the event loop after the feed changes; a left
// click on the icon shows the main window. Without a system tray it logs once and shows nothing.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/attention/ActivityFeed.hpp"
#include "Tavrin/attention/TrayMenuRows.hpp"

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::app {

class TrayIcon {
public:
  struct Actions {
    std::function<void()> showMainWindow;
    std::function<void(const ossel::Uuid& sessionId)> focusSession;
    std::function<void()> quit;
    std::function<void()> stopUnityRemote;
    // Absent until their receivers exist; their rows are disabled until then.
    std::function<void()> checkForUpdates;
    std::function<void()> openSettings;
    std::function<std::optional<std::string>()> viewerName;
  };

  TrayIcon(ActivityFeed& feed, Actions actions);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Whether the desktop shows the icon (a tray host was there at start).
  bool isShown() const;
  QMenu& menu() { return _menu; }
  QSystemTrayIcon& icon() { return _icon; }
  void rebuild();

  // Our own icon for a state: the symbol with the count drawn in.
  static QIcon drawIcon(const tray::IconState& state);

private:
  void run(const tray::Row& row);

  ActivityFeed& _feed;
  Actions _actions;
  QMenu _menu;
  QSystemTrayIcon _icon;
  bool _rebuildQueued = false;
  std::shared_ptr<TrayIcon*> _self;
};

} // namespace tavrin::app
