// MenuBar: the menus of a main window.
#include "Tavrin/app/MenuBar.hpp"

#include <QAction>
#include <QMenu>

namespace tavrin::app {

using commands::Command;
using commands::Menu;

// Turns the command table into menus, creating each menu at the first item that names it, and
// files each item's action in _actions under its command. refresh() walks that map to set enabled
// states and refills the reopen submenu; it runs at the end here and whenever a top menu is about
// to open. It uses _reopen unchecked, so the table must hold a reopenClosedMenu item.
MenuBar::MenuBar(commands::Commands& commands, QWidget* parent)
    : QMenuBar(parent), _commands(commands) {
  std::map<Menu, QMenu*> menus;
  for (const auto& item : commands::menuItems()) {
    // A new menu gets a null slot here, which the assignment below fills through the reference.
    QMenu*& menu = menus[item.menu];
    if (!menu) {
      menu =
          addMenu(QString::fromUtf8(commands::menuTitle(item.menu).data(),
                                    static_cast<qsizetype>(commands::menuTitle(item.menu).size())));
      connect(menu, &QMenu::aboutToShow, this, &MenuBar::refresh);
    }
    if (item.dividerBefore) menu->addSeparator();
    QString title = QString::fromUtf8(item.title.data(), static_cast<qsizetype>(item.title.size()));
    if (item.command == Command::reopenClosedMenu) {
      _reopen = menu->addMenu(title);
      // The submenu's own action goes in the map, so refresh() greys it like a plain item.
      _actions[item.command] = _reopen->menuAction();
      continue;
    }
    // Shown, not registered: the application's key filter runs the shortcut.
    if (item.shortcut)
      title += "\t" + QString::fromStdString(commands::shortcutText(*item.shortcut));
    QAction* action = menu->addAction(title);
    const Command command = item.command;
    connect(action, &QAction::triggered, this, [this, command] {
      // The greying dates from the last refresh, so the state is asked again.
      if (_commands.isEnabled(command)) _commands.perform(command);
    });
    _actions[command] = action;
  }
  refresh();
}

QAction* MenuBar::action(Command command) const {
  auto found = _actions.find(command);
  return found == _actions.end() ? nullptr : found->second;
}

void MenuBar::refresh() {
  for (const auto& [command, action] : _actions) action->setEnabled(_commands.isEnabled(command));
  // Also deletes the old entries the menu owns, and their connections with them.
  _reopen->clear();
  for (const auto& [id, title] : _commands.reopenEntries()) {
    QAction* entry = _reopen->addAction(QString::fromStdString(title));
    const auto workspaceId = id;
    connect(entry, &QAction::triggered, this,
            [this, workspaceId] { _commands.reopen(workspaceId); });
  }
}

} // namespace tavrin::app
