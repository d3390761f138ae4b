// UpdateSheet: the main window's update sheet. It shows what the updater found and follows an
// installation to the restart: the release notes, the unsupported and working-agents warnings,
// the last install error, the download's progress, and the buttons for the state (skip, later,
// update and restart, download by hand, quit, OK). It decides nothing: every change of state is
// the updater's. A required release cannot be dismissed (Escape and the window's close do
// nothing); otherwise Escape is "Later" and closing writes false into the sheet flag.
#pragma once

#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/update/Updater.hpp"

#include <QDialog>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QHBoxLayout;
class QVBoxLayout;
class QWidget;

namespace tavrin::window {
class ModelSignals;
}

namespace tavrin::update {

class UpdaterSignals;

class UpdateSheet : public QDialog {
public:
  static constexpr int sheetWidth = 460;
  static constexpr int padding = 24;
  static constexpr int notesMaximumHeight = 140;

  struct Actions {
    // The application's ordinary quit (it asks first while agents are working).
    std::function<void()> quit;
    // Opens an address in the user's browser; the desktop's opener when unset.
    std::function<void(const QUrl&)> openAddress;
    // Whether the application has decided to quit: then even a required sheet closes, since
    // quitting closes every window first.
    std::function<bool()> isQuitting;
  };

  UpdateSheet(Updater& updater, SessionManager& manager, Actions actions,
              QWidget* parent = nullptr);
  ~UpdateSheet() override;

  // Dismissal: refused while a required release is offered; otherwise "Later".
  void reject() override;

  // Sessions running or waiting for permission.
  int workingCount() const;
  bool isRequired() const;

protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  void logShown() const;
  struct Shape {
    Updater::State::Kind kind;
    std::optional<Release> release;
    std::string failure;
    std::optional<std::string> installError;
    int working = 0;
    bool operator==(const Shape&) const = default;
  };

  void refresh();
  void rebuild(const Shape& shape);
  void addDetail(QWidget* widget);
  // `cut`: the updater kept only the notes' start, and a line under them says so.
  QWidget* notesBox(const std::string& notes, bool cut);
  QWidget* warningRow(const char* symbol, const QString& text, const QColor& color,
                      const char* name);
  QWidget* busyRow(const QString& text, const char* name);
  void buildActions(const Shape& shape);
  void retire(QWidget* widget);
  void fitSize();
  bool mayDismiss() const;
  void dismiss();

  Updater& _updater;
  SessionManager& _manager;
  Actions _actions;
  UpdaterSignals* _updaterSignals;
  window::ModelSignals* _sessionSignals;
  QVBoxLayout* _column;
  QLabel* _icon;
  QLabel* _title;
  QLabel* _installed;
  std::vector<QWidget*> _details;
  QWidget* _actionsRow = nullptr;
  QProgressBar* _progress = nullptr;
  QLabel* _progressText = nullptr;
  std::optional<Shape> _shape;
};

} // namespace tavrin::update
