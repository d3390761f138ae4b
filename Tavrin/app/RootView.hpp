// RootView: the main window as this build has it: a window in the theme's colours that shows
// the model's error message and says that the workspace view is not built yet. It installs the
// model's openMainWindow, and closing the last one quits (asking first while agents work).
#pragma once

#include <QWidget>
#include <functional>

class QLabel;

namespace tavrin::app {

class AppModel;

class RootView : public QWidget {
public:
  static constexpr int minimumWidth = 900;
  static constexpr int minimumHeight = 560;
  static constexpr const char* notBuiltText = "The workspace view is not built yet.";

  explicit RootView(AppModel& model);

  // Opens a new main window for the model.
  static RootView* open(AppModel& model);
  // Brings the first main window forward; false when there is none.
  static bool raiseFirst();
  // Whether a tray icon is shown: then closing the last window keeps the application running.
  static inline std::function<bool()> trayShown;

protected:
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  void showErrorMessage();

  AppModel& _model;
  QLabel* _error = nullptr;
  bool _exposed = false;
};

} // namespace tavrin::app
