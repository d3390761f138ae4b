// AppCommands: the menu commands of the running application: the command rules over the
// application model, a menu bar for each main window, and the key filter that runs a command
// when its shortcut is typed in any window. Keys that are not in the shortcut table pass on to
// the widget (the terminal keeps its control keys). Main thread.
#pragma once

#include "Tavrin/commands/Commands.hpp"
#include "Tavrin/commands/OpenFolders.hpp"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QKeyEvent;
class QWidget;

namespace tavrin::app {

class AppModel;
class MenuBar;

// The system beep; tests observe it through the observer, which replaces the sound.
void systemBeep();
void setBeepObserver(std::function<void()> observer);

class AppCommands : public QObject {
public:
  explicit AppCommands(AppModel& model, QObject* parent = nullptr);
  ~AppCommands() override;

  // The instance of the running application, if any.
  static AppCommands* current();

  commands::Commands& commands() { return *_commands; }
  // Runs the command when it is enabled; whether it ran.
  bool run(commands::Command command);
  // A menu bar for a main window; it follows the model's state.
  MenuBar* makeMenuBar(QWidget* window);
  // A request from the command line or a later launch: folders to open, or without paths the
  // new-agent or new-shell command. The error text when no folder is left.
  std::optional<std::string> open(const commands::OpenRequest& request);

  // The command a key event asks for, if any.
  static std::optional<commands::Command> commandForKey(const QKeyEvent& event);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void refresh();

  AppModel& _model;
  std::unique_ptr<commands::Commands> _commands;
  std::vector<QPointer<MenuBar>> _menuBars;
};

} // namespace tavrin::app
