// AppCommands: the commands of the running application.
#include "Tavrin/app/AppCommands.hpp"

#include "Log/Log.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/MenuBar.hpp"
#include "Tavrin/app/QuitConfirmation.hpp"
#include "Vantrel/view/TerminalView.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMetaObject>

namespace tavrin::app {

namespace {

// Joins the command rules to the application model. The constructor fills a host and the model's
// receivers with callbacks, builds the command object from the host and subscribes to the model's
// signals. Typed shortcuts come in through the application-wide event filter and go through run(),
// which checks, performs and logs a command; launch requests come in through open(). Changes flow
// back as queued calls of refresh() on the menu bars. The callbacks capture the model by
// reference, so it must outlive this object.
AppCommands* gCurrent = nullptr;

// The commands that eventFilter() may leave to a text field; other shortcuts run whichever widget
// has the key.
bool isEditCommand(commands::Command command) {
  using commands::Command;
  return command == Command::copy || command == Command::paste ||
         command == Command::pasteSelection || command == Command::selectAll;
}

// The walk starts at the widget itself, so a terminal view and anything nested in it both count;
// null gives false.
bool insideTerminalView(QWidget* widget) {
  for (; widget; widget = widget->parentWidget())
    if (qobject_cast<vantrel::TerminalView*>(widget)) return true;
  return false;
}

// A function-local static is built on first use, so it does not depend on the initialisation order
// of other files.
std::function<void()>& beepObserver() {
  static std::function<void()> observer;
  return observer;
}

} // namespace

void systemBeep() {
  pellmoor::log::write("pellmoor", "app", pellmoor::log::Level::debug, "beep");
  if (beepObserver()) {
    beepObserver()();
  } else {
    QApplication::beep();
  }
}

// An empty function brings the real sound back, since systemBeep() tests the observer before
// calling it.
void setBeepObserver(std::function<void()> observer) {
  beepObserver() = std::move(observer);
}

AppCommands::AppCommands(AppModel& model, QObject* parent) : QObject(parent), _model(model) {
  commands::CommandHost host;
  host.manager = &model.manager();
  host.defaults = &model.defaults();
  host.receivers = &model.receivers;
  host.showMainWindow = [&model] { model.showMainWindow(); };
  host.focusSession = [&model](const ossel::Uuid& id) { model.focusSession(id); };
  host.setNewSessionAgent = [&model](ossel::AgentKind kind) { model.setNewSessionAgent(kind); };
  host.setChangesWorkspaceId = [&model](const ossel::Uuid& id) { model.setChangesWorkspaceId(id); };
  host.presentBroadcast = [&model] { model.setIsBroadcastPresented(true); };
  host.revealWorkspaceSearch = [&model] { model.revealWorkspaceSearch.notify(); };
  host.renameWorkspace = [&model](const ossel::Uuid& id) { model.renameWorkspace.notify(id); };
  host.quit = [&model] {
    if (requestQuit(model.manager(), QApplication::activeWindow())) quitWithoutAsking();
  };
  host.beep = systemBeep;

  SessionManager& manager = model.manager();
  // These callbacks are stored in the model's receivers, not in this object, so they capture the
  // manager and model but not this.
  commands::WorkspaceOperations& operations = model.receivers.operations;
  operations.splitPane = [&manager](const ossel::Uuid& pane, SplitAxis axis,
                                    ossel::AgentKind kind) {
    const auto split = manager.splitPane(pane, axis, kind);
    // Only a refusal for lack of room beeps; other refusals end silently here.
    if (!split && split.error() == SessionManager::SplitRefusal::noRoom) systemBeep();
  };
  operations.closeSession = [&manager](const ossel::Uuid& pane) { manager.closeSession(pane); };
  operations.closeWorkspace = [&manager](const ossel::Uuid& workspace) {
    manager.closeWorkspace(workspace);
  };
  operations.reopenClosedWorkspace = [&manager](std::optional<ossel::Uuid> workspace) {
    manager.reopenClosedWorkspace(workspace);
  };
  operations.finishedWorkspaceIds = [&manager](const std::vector<Workspace>& workspaces) {
    return manager.finishedWorkspaceIds(workspaces);
  };
  operations.setFontSize = [&manager, &model](double size) {
    manager.setFontSize(size, model.defaults());
  };
  // The host is moved away here, so its callbacks have to be set above.
  _commands = std::make_unique<commands::Commands>(std::move(host));

  // The connections made below are not kept for disconnecting, so a signal may fire after this
  // object is destroyed; the guard then reads null.
  QPointer<AppCommands> guard(this);
  // Queued, so the menus refresh on a later turn of the event loop, after the code that raised the
  // signal has returned. Each signal queues its own refresh.
  auto refreshLater = [guard] {
    if (guard)
      QMetaObject::invokeMethod(
          guard.data(),
          [guard] {
            if (guard) guard->refresh();
          },
          Qt::QueuedConnection);
  };
  model.manager().changed.connect([refreshLater](SessionManager::Property property) {
    switch (property) {
    // Other manager properties leave the menus alone; a property that menu state comes to depend
    // on must be added to this list.
    case SessionManager::Property::workspaces:
    case SessionManager::Property::sessions:
    case SessionManager::Property::selectedWorkspaceId:
    case SessionManager::Property::exited:
    case SessionManager::Property::recentlyClosed:
      refreshLater();
      break;
    default:
      break;
    }
  });
  model.manager().sessionUpdated.connect(
      [refreshLater](const ossel::AgentSession&, const std::optional<ossel::AgentSession>&) {
        refreshLater();
      });
  model.changed.connect([refreshLater](AppModel::Property) { refreshLater(); });
  model.receivers.changed.connect(refreshLater);

  // Needs the QApplication to exist already. Qt drops the filter when this object is destroyed, so
  // the destructor only has to clear gCurrent.
  qApp->installEventFilter(this);
  gCurrent = this;
}

AppCommands::~AppCommands() {
  // A newer instance may have taken the pointer over; it must stay current.
  if (gCurrent == this) gCurrent = nullptr;
}

AppCommands* AppCommands::current() {
  return gCurrent;
}

bool AppCommands::run(commands::Command command) {
  if (!_commands->isEnabled(command)) return false;
  _commands->perform(command);
  // Positions, not titles: folder names stay out of the log.
  const auto& manager = _model.manager();
  // Read after the command was performed, so the log shows the resulting selection. Counted from
  // one: the second workspace with its third leaf focused logs "2" and "3". Without a match the
  // value stays "none".
  std::string workspace = "none", pane = "none";
  const auto& workspaces = manager.workspaces();
  for (std::size_t i = 0; i < workspaces.size(); ++i) {
    if (workspaces[i].id != manager.selectedWorkspaceId()) continue;
    workspace = std::to_string(i + 1);
    const auto leaves = workspaces[i].layout.leafIds();
    for (std::size_t j = 0; j < leaves.size(); ++j)
      if (leaves[j] == workspaces[i].focused) pane = std::to_string(j + 1);
  }
  pellmoor::log::write("pellmoor", "app", pellmoor::log::Level::info, "command ran",
                       {{"command", std::string(commands::menuItem(command).title)},
                        {"workspace", workspace},
                        {"pane", pane}});
  return true;
}

MenuBar* AppCommands::makeMenuBar(QWidget* window) {
  auto* bar = new MenuBar(*_commands, window);
  // The list does not own the bars: a deleted one turns null and refresh() removes it.
  _menuBars.emplace_back(bar);
  return bar;
}

std::optional<std::string> AppCommands::open(const commands::OpenRequest& request) {
  pellmoor::log::write("pellmoor", "app", pellmoor::log::Level::info, "open request",
                       {{"kind", request.kind == ossel::AgentKind::claude ? "agent" : "shell"},
                        {"paths", std::to_string(request.paths.size())}});
  // Performed directly, without the enabled check and the "command ran" entry of run().
  if (request.paths.empty()) {
    _commands->perform(request.kind == ossel::AgentKind::claude ? commands::Command::newClaudeAgent
                                                                : commands::Command::newShell);
    return std::nullopt;
  }
  // The model creates these services as the last step of its constructor, so they are null until
  // then.
  if (!_model.fileManagerServices()) return std::string(commands::noFolderText);
  return _model.fileManagerServices()->openSelection(request.paths, request.kind);
}

std::optional<commands::Command> AppCommands::commandForKey(const QKeyEvent& event) {
  // Only these four modifiers are carried over, so others, such as Qt's keypad flag, do not affect
  // the match. Ctrl+Shift+C becomes ctrl | shift with Qt::Key_C.
  std::uint8_t modifiers = 0;
  const auto qt = event.modifiers();
  if (qt & Qt::ControlModifier) modifiers |= commands::ctrl;
  if (qt & Qt::AltModifier) modifiers |= commands::alt;
  if (qt & Qt::ShiftModifier) modifiers |= commands::shift;
  if (qt & Qt::MetaModifier) modifiers |= commands::meta;
  return commands::commandForChord({modifiers, event.key()});
}

bool AppCommands::eventFilter(QObject* watched, QEvent* event) {
  // A key reaches the window first and then its focus widget: act once, on the widget.
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
  auto command = commandForKey(*static_cast<QKeyEvent*>(event));
  if (!command) return false;
  // A text field outside the terminals keeps its own copy and paste keys.
  if (isEditCommand(*command) && !insideTerminalView(static_cast<QWidget*>(watched)) &&
      static_cast<QWidget*>(watched)->testAttribute(Qt::WA_InputMethodEnabled))
    return false;
  // The result is ignored: a shortcut whose command is disabled is still consumed and does not
  // reach the widget.
  run(*command);
  return true;
}

void AppCommands::refresh() {
  // Must come before the loop, which dereferences every remaining pointer.
  std::erase_if(_menuBars, [](const QPointer<MenuBar>& bar) { return bar.isNull(); });
  for (auto& bar : _menuBars) bar->refresh();
}

} // namespace tavrin::app
