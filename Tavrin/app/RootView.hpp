// RootView: the application's main window: the window's RootWindow given the application model
// and the relay bridge. It installs the model's openMainWindow, answers "Find Workspace…", and
// closing the last one quits (asking first while agents work).
#pragma once

#include "Tavrin/window/RootWindow.hpp"
#include "Tavrin/window/WindowModel.hpp"

#include <QTimer>
#include <functional>
#include <memory>
#include <string>

namespace tavrin::app {

class AppModel;

namespace detail {
// What the window reads of the model, made before the window itself.
struct RootViewParts {
  explicit RootViewParts(AppModel& model);
  ~RootViewParts();
  std::unique_ptr<window::WindowModel> windowModel;
  std::unique_ptr<window::PhoneBridge> phone;
};
} // namespace detail

class RootView : private detail::RootViewParts, public window::RootWindow {
public:
  explicit RootView(AppModel& model);
  ~RootView() override;

  // Opens a new main window for the model.
  static RootView* open(AppModel& model);
  // Brings the first main window forward; false when there is none.
  static bool raiseFirst();
  // Whether a tray icon is shown: then closing the last window keeps the application running.
  static inline std::function<bool()> trayShown;
  // The settings key of the window's size and place for the screens attached now: a window
  // moved to a second monitor comes back there only while that monitor is attached.
  static std::string geometryKey();

protected:
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  // Registers the sheets the window opens for the model's flags; their menu items follow.
  static void installSheets(AppModel& model);

  // Stores the window's size and place for the attached screens, soon after they change.
  void rememberGeometry();
  void rememberGeometrySoon();

  AppModel& _model;
  bool _exposed = false;
  QTimer* _geometryTimer = nullptr;
};

} // namespace tavrin::app
