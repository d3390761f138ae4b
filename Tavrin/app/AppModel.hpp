// AppModel: the application's composition root. Its constructor is the start-up sequence: it
// builds every long-lived owner in a fixed order (later steps use what earlier ones made; the
// hook server listens before restored panes start agents), wires them with callbacks that hold
// each other weakly, and keeps the few flags through which menus ask the main window for a
// sheet. One instance per process, reached as AppModel::shared(). Main thread only.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/AccountStore.hpp"
#include "Tavrin/agent/HookServer.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/app/AgentNotifier.hpp"
#include "Tavrin/app/FileManagerServices.hpp"
#include "Tavrin/app/HeapReserve.hpp"
#include "Tavrin/app/RemoteSessionBanner.hpp"
#include "Tavrin/app/SupportDirectory.hpp"
#include "Tavrin/attention/ActivityFeed.hpp"
#include "Tavrin/attention/RequestSurfaces.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/commands/Commands.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/relay/RelayBridgeOptions.hpp"
#include "Tavrin/sessions/GitSupport.hpp"
#include "Tavrin/sessions/PaneLauncher.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/sheets/NewSession.hpp"
#include "Tavrin/unity/DesktopController.hpp"
#include "Tavrin/unity/UnityController.hpp"
#include "Tavrin/update/Updater.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <QSettings>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrin::app {

class AppModel {
public:
  static constexpr std::chrono::seconds unityReconnectGrace{10};

  // What the process hands the model: the main thread, the checked paths and the preferences.
  struct Launch {
    vantrel::Executor* mainThread = nullptr;
    PreparedPaths paths;
    std::shared_ptr<Settings> defaults;
    // Whether the application is the active one (the notifier's in-view test).
    std::function<bool()> isApplicationActive;
    // The relay bridge's secret-store service ends in ".tests".
    bool isTesting = false;
    // The relay link's settings (tests trust their own relay's authority).
    RelayBridge::Options relay;
    // Makes each pane's terminal (the window's live view); unset: headless terminals.
    SessionManager::TerminalFactory terminalFactory;
    // Opens links and takes programs' copies for the panes; unset: panes do neither.
    std::shared_ptr<DesktopServices> desktopServices;
    // The updater's manifest, key, install tree and caches; empty: updates not configured.
    update::UpdaterSettings updates;
  };

  // The observed flags, named for `changed`.
  enum class Property : std::uint8_t {
    errorMessage,
    isPairingPresented,
    newSessionAgent,
    changesWorkspaceId,
    isBroadcastPresented,
  };

  // Gives the launch that shared() builds its instance from; call before the first access.
  static void prepareShared(Launch launch);
  // The single instance, built on first access (once, even when two threads race).
  static AppModel& shared();
  // Whether shared() has built it.
  static bool hasShared();
  // Ends the instance after termination, before the application object goes.
  static void destroyShared();

  // The start-up sequence.
  explicit AppModel(Launch launch);
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // ----- Owners ---------------------------------------------------------------------------------
  SessionManager& manager() { return *_manager; }
  const std::shared_ptr<SessionManager>& sharedManager() const { return _manager; }
  RelayBridge& bridge() { return *_bridge; }
  update::Updater& updater() { return *_updater; }
  remote::DesktopController& desktop() { return *_desktop; }
  RemoteSessionBanner& banner() { return *_banner; }
  UnityController& unity() { return *_unity; }
  ActivityFeed& feed() { return *_feed; }
  AgentNotifier& notifier() { return *_notifier; }
  FileManagerServices* fileManagerServices() { return _fileManagerServices.get(); }
  agent::HookServer* hookServer() { return _hookServer.get(); }
  AccountStore& accounts() { return *_accounts; }
  PaneLauncher& launcher() { return *_launcher; }
  GitSupport& git() { return *_git; }
  // Starts the new-session sheet's sessions; outlives the sheet, so a worktree still being
  // made when it closes still becomes a workspace.
  sheets::NewSessionLauncher& newSessionLauncher() { return *_newSessionLauncher; }
  const AppPaths& paths() const { return _paths; }
  Settings& defaults() { return *_defaults; }

  // ----- Observed flags -------------------------------------------------------------------------
  const std::optional<std::string>& errorMessage() const { return _errorMessage; }
  void setErrorMessage(std::optional<std::string> message);
  bool isPairingPresented() const { return _isPairingPresented; }
  void setIsPairingPresented(bool presented);
  const std::optional<ossel::AgentKind>& newSessionAgent() const { return _newSessionAgent; }
  void setNewSessionAgent(std::optional<ossel::AgentKind> agent);
  const std::optional<ossel::Uuid>& changesWorkspaceId() const { return _changesWorkspaceId; }
  void setChangesWorkspaceId(std::optional<ossel::Uuid> id);
  bool isBroadcastPresented() const { return _isBroadcastPresented; }
  void setIsBroadcastPresented(bool presented);
  // An observed flag changed.
  Signal<Property> changed;

  // The commands' process-local notifications: reveal the sidebar's search field; start
  // renaming the workspace. Their receivers register in `receivers`.
  Signal<> revealWorkspaceSearch;
  Signal<ossel::Uuid> renameWorkspace;
  // Where the parts that answer menu commands register.
  commands::CommandReceivers receivers;

  // Opens a new main window; installed by the main window itself.
  std::function<void()> openMainWindow;
  // Brings a main window forward (opening one when none exists); installed by the entry, which
  // knows the windows. Without it only openMainWindow is tried.
  std::function<bool()> raiseMainWindow;

  // ----- Operations -----------------------------------------------------------------------------
  void startHookServer(const std::string& path);
  void openFolder(const std::string& path, ossel::AgentKind kind);
  void showMainWindow();
  // The ordinary quit: asks first while agents are working, then ends the main loop.
  void quitApplication();
  void focusSession(const ossel::Uuid& sessionId);
  // The desktop's focus moved to or away from the application's windows.
  void applicationFocusChanged();
  // The main window has painted for the first time: the restored panes of the workspaces not
  // shown start from now on, one per turn.
  void mainWindowPainted();
  // How long restored panes wait for the main window's first paint before they start anyway.
  static constexpr std::chrono::milliseconds firstPaintWait{1000};
  // Stops the Unity bridge, the relay and the hook server and ends every pane's child as its
  // pane's close would, all at once (SessionManager::stopAllChildren). Safe to call twice.
  void shutdown();

  // The process ids of the panes' children (each leads its own process group).
  std::vector<pid_t> paneProcessGroups() const;
  // How many panes have a running child whose end the main thread has not heard of yet (the
  // report of a child that has just ended may still be on its way to the main thread).
  std::size_t panesStillRunning() const;

private:
  void notify(Property property);
  // Restores the saved workspaces and relaunches their panes.
  void restoreWorkspaces();
  // What a restored pane adds to the heap as it starts (its terminal, view and records), with
  // room to spare.
  static constexpr std::size_t heapPerRestoredPane = 192 * 1024;

  vantrel::Executor& _mainThread;
  AppPaths _paths;
  std::shared_ptr<Settings> _defaults;

  std::unique_ptr<update::Updater> _updater;
  std::shared_ptr<UnityController> _unity;
  std::shared_ptr<AgentNotifier> _notifier;
  // What each pane's notification and pushes were told of the request it shows.
  std::shared_ptr<RequestSurfaces> _surfaces;
  std::shared_ptr<SessionManager> _manager;
  std::unique_ptr<AccountStore> _accounts;
  std::unique_ptr<GitSupport> _git;
  std::unique_ptr<PaneLauncher> _launcher;
  std::unique_ptr<sheets::NewSessionLauncher> _newSessionLauncher;
  std::shared_ptr<RelayBridge> _bridge;
  std::unique_ptr<QSettings> _settings; // the Unity Remote settings' store
  std::shared_ptr<remote::DesktopController> _desktop;
  std::shared_ptr<RemoteSessionBanner> _banner;
  std::shared_ptr<ActivityFeed> _feed;
  std::unique_ptr<FileManagerServices> _fileManagerServices;
  std::unique_ptr<agent::HookServer> _hookServer;
  // Held while restored panes start: their terminals' heap is touched before the children run.
  std::unique_ptr<HeapReserve> _heapReserve;
  ScopedConnection _restoredPanesStarted;

  std::optional<std::string> _errorMessage;
  bool _isPairingPresented = false;
  std::optional<ossel::AgentKind> _newSessionAgent;
  std::optional<ossel::Uuid> _changesWorkspaceId;
  bool _isBroadcastPresented = false;

  // Callbacks that reach the model hold this weakly.
  std::shared_ptr<AppModel*> _self;
};

} // namespace tavrin::app
