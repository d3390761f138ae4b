// RootView: the main window wired to the application model.
#include "Tavrin/app/RootView.hpp"

#include "Log/Log.hpp"
#include "Tavrin/app/AppCommands.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/MenuBar.hpp"
#include "Tavrin/app/QuitConfirmation.hpp"
#include "Tavrin/sheets/SettingsWindow.hpp"
#include "Tavrin/sheets/Sheets.hpp"
#include "Tavrin/update/views/UpdateBanner.hpp"
#include "Tavrin/update/views/UpdateSheet.hpp"
#include "Tavrin/window/SidebarView.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Vantrel/view/TerminalView.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QPointer>
#include <QScreen>

namespace tavrin::app {

namespace {

// Wires a main window to the application model and looks after its life from opening to closing.
// AppWindowModel adapts the model to what the window reads, and the RootView constructor connects
// model signals and fills in the command receivers. Those receivers outlast single windows, so
// they find their target when called, through this function or the keyboard focus. open() restores
// the geometry stored for the current screens, move, resize and close events store it again, and
// closeEvent() decides whether closing the last window means quitting.
std::vector<RootView*> visibleRootViews() {
  std::vector<RootView*> views;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* view = dynamic_cast<RootView*>(widget); view && view->isVisible())
      views.push_back(view);
  }
  return views;
}

// The application model's flags as the window reads them; the update sheet's flag is the
// updater's.
class AppWindowModel final : public window::WindowModel {
public:
  // _updateSheet keeps the last state reported to the window. The updater's signal can fire for
  // other reasons too, so the handler notifies only when the sheet's flag really flipped. _model
  // and _updateSheet are declared ahead of the connections because the handlers use them.
  explicit AppWindowModel(AppModel& model)
      : _model(model), _updateSheet(model.updater().isSheetPresented()),
        _updaterObserver(model.updater().changed.connect([this] {
          const bool presented = _model.updater().isSheetPresented();
          if (presented == _updateSheet) return;
          _updateSheet = presented;
          notifyFlag(Flag::update);
        })) {
    _modelChanges = model.changed.connect([this](AppModel::Property p) {
      // Translates each model property to the window's flag for it; there is no default, so a
      // property not listed would pass without a notification.
      switch (p) {
      case AppModel::Property::errorMessage:
        notifyFlag(Flag::errorMessage);
        break;
      case AppModel::Property::isPairingPresented:
        notifyFlag(Flag::pairing);
        break;
      case AppModel::Property::newSessionAgent:
        notifyFlag(Flag::newSession);
        break;
      case AppModel::Property::changesWorkspaceId:
        notifyFlag(Flag::changes);
        break;
      case AppModel::Property::isBroadcastPresented:
        notifyFlag(Flag::broadcast);
        break;
      }
    });
  }

  SessionManager& manager() override { return _model.manager(); }
  const AccountStore* accounts() const override { return &_model.accounts(); }
  std::optional<std::string> errorMessage() const override { return _model.errorMessage(); }
  void setErrorMessage(std::optional<std::string> message) override {
    _model.setErrorMessage(std::move(message));
  }
  bool isPairingPresented() const override { return _model.isPairingPresented(); }
  void setIsPairingPresented(bool presented) override { _model.setIsPairingPresented(presented); }
  std::optional<ossel::AgentKind> newSessionAgent() const override {
    return _model.newSessionAgent();
  }
  void setNewSessionAgent(std::optional<ossel::AgentKind> agent) override {
    _model.setNewSessionAgent(agent);
  }
  std::optional<ossel::Uuid> changesWorkspaceId() const override {
    return _model.changesWorkspaceId();
  }
  void setChangesWorkspaceId(std::optional<ossel::Uuid> id) override {
    _model.setChangesWorkspaceId(id);
  }
  bool isBroadcastPresented() const override { return _model.isBroadcastPresented(); }
  void setIsBroadcastPresented(bool presented) override {
    _model.setIsBroadcastPresented(presented);
  }

  bool isUpdateSheetPresented() const override { return _model.updater().isSheetPresented(); }
  void setIsUpdateSheetPresented(bool presented) override {
    _model.updater().setSheetPresented(presented);
  }
  void showMainWindow() override { _model.showMainWindow(); }
  Settings* defaults() override { return &_model.defaults(); }

private:
  AppModel& _model;
  bool _updateSheet;
  ScopedConnection _updaterObserver;
  ScopedConnection _modelChanges;
};

// The terminal view the edit commands act on: the one that has the keyboard (or whose find bar
// has it), else the selected workspace's focused pane's.
vantrel::TerminalView* editTarget(SessionManager& manager) {
  // Climbs from the focused widget to its ancestors, so focus in a child such as the find bar
  // still leads to its terminal.
  for (QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget())
    if (auto* view = qobject_cast<vantrel::TerminalView*>(widget)) return view;
  const auto workspace = manager.selectedWorkspace();
  // From here on each missing link gives null: no workspace, no focused pane, no process for it or
  // no terminal built yet. Callers treat null as nothing to act on.
  if (!workspace || !workspace->focused) return nullptr;
  const auto pane = manager.pty(*workspace->focused);
  auto* terminal = pane ? window::ViewPaneTerminal::of(*pane) : nullptr;
  return terminal ? terminal->view() : nullptr;
}

} // namespace

// Holds the two adapters that RootWindow takes by reference. As a base class initialised before
// RootWindow it has them ready for that constructor, and they are destroyed only after RootWindow
// is gone; as plain members of RootView they would come too late and go too early.
detail::RootViewParts::RootViewParts(AppModel& model)
    : windowModel(std::make_unique<AppWindowModel>(model)),
      phone(std::make_unique<window::RelayPhoneBridge>(model.bridge())) {}

detail::RootViewParts::~RootViewParts() = default;

RootView::RootView(AppModel& model)
    : detail::RootViewParts(model), window::RootWindow(*windowModel, *phone), _model(model) {
  // Closing deletes the window, so nothing may keep a bare pointer to it beyond that.
  setAttribute(Qt::WA_DeleteOnClose);
  installSheets(model);
  if (auto* commands = AppCommands::current()) setMenuBar(commands->makeMenuBar(this));
  // The model's signals can fire after this window was deleted; the QPointer is null by then and
  // the handlers do nothing.
  QPointer<RootView> guard(this);
  model.revealWorkspaceSearch.connect([guard] {
    if (guard) guard->revealSidebarSearch();
  });
  // The sidebar answers the rename and close-finished commands and beeps as the menus do.
  sidebarView()->beep = systemBeep;
  beep = systemBeep;
  sidebarView()->setBanner(new update::UpdateBanner(model.updater()));
  model.renameWorkspace.connect([guard](const ossel::Uuid& id) {
    if (guard) guard->sidebarView()->renameWorkspace(id);
  });
  // Captures no window and picks the first visible one when called, so it works the same whichever
  // window assigned it last.
  model.receivers.confirmCloseFinishedWorkspaces = [] {
    const auto views = visibleRootViews();
    if (!views.empty()) views.front()->sidebarView()->confirmCloseFinishedWorkspaces();
  };
  // Find commands go to the terminal view that has the keyboard, or whose find bar has it.
  if (!model.receivers.performFindBarAction) {
    // Installed by the first window only and kept for later ones, which is why it must not capture
    // this. Without a terminal around the focus the command does nothing, whereas the edit
    // commands below fall back to the focused pane.
    model.receivers.performFindBarAction = [](commands::FindBarAction action) {
      for (QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget())
        if (auto* view = qobject_cast<vantrel::TerminalView*>(widget)) {
          view->performFindCommand(vantrel::TerminalView::FindCommandKind::findBarAction,
                                   static_cast<int>(action));
          return;
        }
    };
  }
  if (!model.receivers.performEditAction) {
    // The receiver keeps this bare pointer, so the manager must outlive the receivers.
    SessionManager* manager = &model.manager();
    model.receivers.performEditAction = [manager](commands::EditAction action) {
      auto* view = editTarget(*manager);
      if (!view) return;
      switch (action) {
      case commands::EditAction::copy:
        view->copy();
        break;
      case commands::EditAction::paste:
        view->paste();
        break;
      case commands::EditAction::pasteSelection:
        view->pastePrimarySelection();
        break;
      case commands::EditAction::selectAll:
        view->selectAll();
        break;
      }
    };
    model.receivers.canPerformEditAction = [manager](commands::EditAction action) {
      auto* view = editTarget(*manager);
      if (!view) return false;
      // Copy also needs a selection; the other actions only need a terminal.
      return action != commands::EditAction::copy || view->selectionActive();
    };
  }
  model.receivers.registerReceiver(commands::Receiver::workspaceSearch);
  model.receivers.registerReceiver(commands::Receiver::workspaceRename);
  // Captures the model rather than this window, so it still works when no window is left.
  model.openMainWindow = [&model] { open(model); };
  registerSheet(window::Sheet::update, [&model](QWidget* parent) -> QDialog* {
    update::UpdateSheet::Actions actions;
    actions.quit = [&model] { model.quitApplication(); };
    // Lets the sheet see the same decision that closeEvent() goes by.
    actions.isQuitting = [] { return isQuitDecided(); };
    return new update::UpdateSheet(model.updater(), model.manager(), std::move(actions), parent);
  });
  // The window first drew before these sheets were registered: the phone button follows them.
  refresh();
}

RootView::~RootView() {
  // A closed window is already hidden and was stored by closeEvent(); this covers one deleted
  // while still showing.
  if (isVisible()) rememberGeometry();
}

// Gives each screen arrangement its own settings key. One screen yields text like "DP-1
// 1920x1080+0+0;", and the first 16 hex digits of its SHA-256 follow the prefix. A changed name,
// size, position or screen order gives another key, so a place stored for a docked laptop isn't
// applied undocked.
std::string RootView::geometryKey() {
  QString screens;
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->geometry();
    screens += QString("%1 %2x%3+%4+%5;")
                   .arg(screen->name())
                   .arg(area.width())
                   .arg(area.height())
                   .arg(area.x())
                   .arg(area.y());
  }
  const QByteArray digest =
      QCryptographicHash::hash(screens.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  return "mainWindowGeometry." + digest.toStdString();
}

void RootView::rememberGeometry() {
  // A minimized window keeps the entry stored before.
  if (isMinimized()) return;
  _model.defaults().setString(geometryKey(), saveGeometry().toBase64().toStdString());
}

void RootView::rememberGeometrySoon() {
  // open() sets the geometry before show(), so those first events don't store it again.
  if (!isVisible()) return;
  if (!_geometryTimer) {
    _geometryTimer = new QTimer(this);
    _geometryTimer->setSingleShot(true);
    _geometryTimer->setInterval(400);
    connect(_geometryTimer, &QTimer::timeout, this, [this] { rememberGeometry(); });
  }
  // Starting a running timer restarts it, so a drag is stored once, 400 ms after its last event.
  _geometryTimer->start();
}

void RootView::moveEvent(QMoveEvent* event) {
  window::RootWindow::moveEvent(event);
  rememberGeometrySoon();
}

void RootView::resizeEvent(QResizeEvent* event) {
  window::RootWindow::resizeEvent(event);
  rememberGeometrySoon();
}

// Runs for each new window. The sheets' context is handed over afresh each time, while the
// receiver and the settings opener are installed only once. The lambdas hold the model by
// reference, so it must outlive them.
void RootView::installSheets(AppModel& model) {
  sheets::SheetContext context;
  context.manager = &model.manager();
  context.accounts = &model.accounts();
  context.defaults = &model.defaults();
  context.git = &model.git();
  context.launcher = &model.newSessionLauncher();
  // The sheet offers what the pane launcher will give the agent.
  context.agentRefusesBypass = [&model] {
    // An unset agentRefusesBypass counts as no refusal.
    return model.launcher().agentRefusesBypass && model.launcher().agentRefusesBypass();
  };
  context.bridge = &model.bridge();
  context.home = sheets::homeFolder();
  context.newSessionAgent = [&model] { return model.newSessionAgent(); };
  context.changesWorkspaceId = [&model] { return model.changesWorkspaceId(); };
  sheets::installSheets(std::move(context));
  if (!model.receivers.isRegistered(commands::Receiver::sheets))
    model.receivers.registerReceiver(commands::Receiver::sheets);
  if (!model.receivers.openSettings) {
    model.receivers.openSettings = [&model] {
      sheets::SettingsContext settings;
      settings.manager = &model.manager();
      settings.accounts = &model.accounts();
      settings.defaults = &model.defaults();
      settings.panes = &model.launcher();
      settings.desktop = &model.desktop();
      settings.unity = &model.unity();
      settings.bridge = &model.bridge();
      settings.home = sheets::homeFolder();
      settings.showMainWindow = [&model] { model.showMainWindow(); };
      settings.platform = sheets::SettingsPlatform::fromProcess(settings.home);
      // Looked up when the settings open, not when this was installed; with no visible window the
      // field keeps its default.
      if (const auto views = visibleRootViews(); !views.empty())
        settings.mainWindow = views.front();
      sheets::SettingsWindow::present(settings);
    };
    // Tells listeners that openSettings now exists, so it comes after the assignment.
    model.receivers.changed.notify();
  }
}

RootView* RootView::open(AppModel& model) {
  auto* view = new RootView(model);
  // The size and place it had on these screens, else two thirds of the screen, centred.
  const auto saved = model.defaults().string(geometryKey());
  // With nothing stored, or data Qt rejects, the first-start geometry applies. Otherwise each side
  // is capped on its own: 2560x1000 with room for 1920x1040 becomes 1920x1000. An empty room means
  // no cap.
  if (!saved || !view->restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*saved))))
    view->setGeometry(view->firstStartGeometry());
  else if (const QSize room = view->availableContentSize(); !room.isEmpty())
    view->resize(view->size().boundedTo(room));
  view->show();
  view->raise();
  view->activateWindow();
  return view;
}

// Returns false when no main window is visible, so the caller can open one. showNormal() also
// brings a minimized window back.
bool RootView::raiseFirst() {
  auto views = visibleRootViews();
  if (views.empty()) return false;
  views.front()->showNormal();
  views.front()->raise();
  views.front()->activateWindow();
  return true;
}

void RootView::closeEvent(QCloseEvent* event) {
  // Stored first, while the window still has its geometry and whatever the outcome below.
  rememberGeometry();
  if (isQuitDecided()) {
    event->accept();
    return;
  }
  // The window is still visible during its own close event, so it finds itself in the list and a
  // single entry means it is the last.
  const auto views = visibleRootViews();
  const bool isLast = views.size() == 1 && views.front() == this;
  // With other windows open or the tray icon shown, the application stays reachable and only this
  // window goes; an unset trayShown counts as no tray.
  if (!isLast || (trayShown && trayShown())) {
    event->accept();
    return;
  }
  if (!requestQuit(_model.manager(), this)) {
    // Cancel keeps both the window and the application running.
    event->ignore();
    return;
  }
  event->accept();
  // Marks the quit as decided, so closing on the way out takes the early exit above instead of
  // asking twice.
  quitWithoutAsking();
}

void RootView::paintEvent(QPaintEvent* event) {
  window::RootWindow::paintEvent(event);
  // Only this window's first paint reports to the model; later repaints skip it.
  if (!_exposed) {
    _exposed = true;
    pellmoor::log::write("pellmoor", "app", pellmoor::log::Level::info, "main window exposed");
    _model.mainWindowPainted();
  }
}

} // namespace tavrin::app
