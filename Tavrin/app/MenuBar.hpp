// MenuBar: a main window's menus File, Edit, View, Pane, Workspace and Help, built from the
// shortcut table. Shortcuts are shown beside the titles; typing them goes through the
// application's key filter, so a key runs its command once whichever window has the focus.
#pragma once

#include "Tavrin/commands/Commands.hpp"

#include <QMenuBar>
#include <map>

class QAction;
class QMenu;

namespace tavrin::app {

class MenuBar : public QMenuBar {
public:
  MenuBar(commands::Commands& commands, QWidget* parent);

  // Follows the commands' enabled states and the recently closed workspaces.
  void refresh();
  QAction* action(commands::Command command) const;
  QMenu* reopenMenu() const { return _reopen; }

private:
  commands::Commands& _commands;
  std::map<commands::Command, QAction*> _actions;
  QMenu* _reopen = nullptr;
};

} // namespace tavrin::app
