// AppModel: the start-up sequence, the model's operations and its shutdown.
#include "Tavrin/app/AppModel.hpp"

#include "Log/Log.hpp"
#include "Tavrin/app/ModelCallbacks.hpp"
#include "Tavrin/app/QuitConfirmation.hpp"
#include "Tavrin/attention/NotificationResponse.hpp"
#include "Tavrin/media/MediaDigest.hpp"

#include <QApplication>
#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tavrin::app {

namespace {

std::optional<AppModel::Launch>& pendingLaunch() {
  static std::optional<AppModel::Launch> launch;
  return launch;
}
std::unique_ptr<AppModel>& sharedInstance() {
  static std::unique_ptr<AppModel> instance;
  return instance;
}
std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}
std::condition_variable& sharedBuilt() {
  static std::condition_variable built;
  return built;
}

void logApp(pellmoor::log::Level level, std::string_view message,
            std::vector<pellmoor::log::Field> fields = {}) {
  pellmoor::log::write("pellmoor", "app", level, message, std::move(fields));
}

} // namespace

// ----- The single instance -----------------------------------------------------------------------

void AppModel::prepareShared(Launch launch) {
  pendingLaunch() = std::move(launch);
}

AppModel& AppModel::shared() {
  std::unique_lock lock(sharedMutex());
  if (sharedInstance()) return *sharedInstance();
  assert(pendingLaunch().has_value());
  // The model owns main-thread objects, so only the main thread builds it; another thread
  // asking first waits for it.
  if (!pendingLaunch()->mainThread->isCurrent()) {
    sharedBuilt().wait(lock, [] { return sharedInstance() != nullptr; });
    return *sharedInstance();
  }
  sharedInstance() = std::make_unique<AppModel>(std::move(*pendingLaunch()));
  pendingLaunch().reset();
  sharedBuilt().notify_all();
  return *sharedInstance();
}

bool AppModel::hasShared() {
  return sharedInstance() != nullptr;
}

void AppModel::destroyShared() {
  sharedInstance().reset();
}

// ----- Start-up order ----------------------------------------------------------------------------

AppModel::AppModel(Launch launch)
    : _mainThread(*launch.mainThread), _paths(launch.paths.paths),
      _defaults(launch.defaults ? launch.defaults : std::make_shared<MemorySettings>()),
      _self(std::make_shared<AppModel*>(this)) {
  // 1-2. The updater, and the Unity bridge controller with its reconnect grace.
  _updater = std::make_unique<update::Updater>(_mainThread, *_defaults, std::move(launch.updates));
  // After an install the updater quits the ordinary way; a cancelled quit keeps the agents,
  // and the next quit starts the new version.
  _updater->setQuitRequest([self = std::weak_ptr<AppModel*>(_self)] {
    if (auto model = self.lock()) (*model)->quitApplication();
  });
  _unity = UnityController::create(_mainThread, unityReconnectGrace);
  // 3-5. The flags start empty (member initialisers); the notifier with neutral answers.
  _notifier = std::make_shared<AgentNotifier>();
  _surfaces = std::make_shared<RequestSurfaces>();
  // 6. The paths were checked before the model; a fallback folder is reported here.
  if (launch.paths.problem) {
    setErrorMessage("Could not create the Application Support folder: " +
                    launch.paths.problem->description());
  }
  // 7. The session manager, with the account store and the pane launcher it works with.
  _manager = std::make_shared<SessionManager>(_mainThread, _paths);
  if (launch.terminalFactory) _manager->setTerminalFactory(std::move(launch.terminalFactory));
  _manager->setDesktopServices(std::move(launch.desktopServices));
  // Images dropped into panes are prepared by the same decoding helper as uploads.
  _manager->setImagePreparer(std::make_shared<MediaDigestPreparer>(
      MediaDigest(launch.relay.mediaHelper.value_or(MediaDigest::installedHelper()))));
  _accounts = std::make_unique<AccountStore>(_paths.accountsFile(),
                                             _paths.claudeAccountsDirectory(), *_defaults);
  _git = std::make_unique<GitSupport>(_mainThread);
  _launcher = std::make_unique<PaneLauncher>(*_manager, *_accounts, *_defaults, *_git);
  _newSessionLauncher =
      std::make_unique<sheets::NewSessionLauncher>(*_manager, *_accounts, *_launcher, *_git);
  // 8-11. The relay bridge, the Unity Remote session controller and the activity feed.
  _bridge =
      std::make_shared<RelayBridge>(*_manager, RemoteIdentityStore::standard(launch.isTesting),
                                    *_defaults, _mainThread, std::move(launch.relay));
  _settings = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "Pellmoor",
                                          "Pellmoor");
  _desktop = remote::DesktopController::create(
      _mainThread, *_settings, (_paths.supportDirectory() / "remote-desktop.log").string());
  _bridge->attachDesktop(_desktop);
  _banner = std::make_shared<RemoteSessionBanner>(
      _notifier, RemoteSessionBanner::modeFor(QGuiApplication::platformName()));
  _desktop->setBanner(_banner);
  _notifier->ownActionChosen.connect([banner = std::weak_ptr<RemoteSessionBanner>(_banner)](
                                         const std::string& identifier, const std::string& key) {
    if (auto strong = banner.lock()) strong->notificationAction(identifier, key);
  });
  _feed = std::make_shared<ActivityFeed>(callbacks::workspaceTitle(_manager),
                                         _paths.supportDirectory() / "activity.json");
  // 12. Receivers of the manager's announcements, in this order: they hear about the restored
  // sessions below.
  // The request record comes last, so a pane's push follows its session's news to phones.
  AgentNotifier::follow(*_manager, _notifier);
  RelayBridge::follow(*_manager, _bridge);
  ActivityFeed::follow(*_manager, _feed);
  AgentNotifier::follow(*_surfaces, _notifier);
  RelayBridge::follow(*_surfaces, _bridge);
  RequestSurfaces::follow(*_manager, _surfaces);
  // 13-15.
  _accounts->saved.connect(callbacks::accountsChanged(_bridge));
  // A phone waiting for approval raises the window and says so in a notification, since the
  // compositor may refuse to raise it.
  _bridge->raiseMainWindow = [self = std::weak_ptr<AppModel*>(_self)] {
    if (auto model = self.lock()) (*model)->showMainWindow();
  };
  _bridge->postNotification = [notifier = std::weak_ptr<AgentNotifier>(_notifier)](
                                  const std::string& title, const std::string& body) {
    if (auto strong = notifier.lock()) strong->postPlain(title, body);
  };
  _bridge->accounts = [self = std::weak_ptr<AppModel*>(_self)] {
    auto model = self.lock();
    return model ? (*model)->accounts().accounts() : std::vector<ClaudeAccount>{};
  };
  _desktop->attachUnity(_unity);
  // 16.
  _unity->start((_paths.supportDirectory() / "unity.sock").string());
  // 17-19.
  _manager->hasPairedPhone = callbacks::hasPairedPhone(_bridge);
  _manager->permissions().resolved.connect(callbacks::permissionResolved(_bridge));
  // A request only the agent's prompt can answer is settled as far as a phone can tell.
  _manager->permissions().leftToPrompt.connect(callbacks::permissionResolved(_bridge));
  _notifier->isVisible = callbacks::isVisible(_manager, launch.isApplicationActive);
  _surfaces->isVisible = callbacks::isVisible(_manager, std::move(launch.isApplicationActive));
  _notifier->waitingCount = callbacks::waitingCount(_manager);
  _notifier->allSessions = [manager = std::weak_ptr<SessionManager>(_manager)] {
    auto strong = manager.lock();
    return strong ? strong->allSessions() : std::vector<ossel::AgentSession>{};
  };
  // Another workspace shown puts the panes of the one before out of sight.
  _manager->changed.connect(
      [surfaces = std::weak_ptr<RequestSurfaces>(_surfaces)](SessionManager::Property property) {
        if (property != SessionManager::Property::selectedWorkspaceId) return;
        if (auto strong = surfaces.lock()) strong->visibilityChanged();
      });
  _notifier->responded.connect(
      [self = std::weak_ptr<AppModel*>(_self)](const notification::Response& response) {
        auto model = self.lock();
        if (!model) return;
        notification::answer((*model)->manager().permissions(), response,
                             [&](const ossel::Uuid& id) { (*model)->focusSession(id); });
      });
  // 20.
  _notifier->setUp();
  // 21-22. The hook server listens before any restored agent starts.
  startHookServer(_paths.hookSocketPath().string());
  restoreWorkspaces();
  // 23-24.
  _bridge->start();
  _updater->start();
  // The sheet shows on the main window, so it comes forward first (the tray may ask).
  receivers.checkForUpdates = [self = std::weak_ptr<AppModel*>(_self)] {
    auto model = self.lock();
    if (!model) return;
    (*model)->showMainWindow();
    (*model)->updater().checkForUpdates(update::Updater::CheckOrigin::user);
  };
  // 25.
  _fileManagerServices = std::make_unique<FileManagerServices>(
      [self = std::weak_ptr<AppModel*>(_self)](const std::string& path, ossel::AgentKind kind) {
        if (auto model = self.lock()) (*model)->openFolder(path, kind);
      });
}

AppModel::~AppModel() {
  // Tasks posted before the end find the model gone.
  _self.reset();
  shutdown();
}

namespace {

// How long the main loop, and so any frame of the window, was held up while restored panes
// start: the longest pause between two of its turns, checked every few milliseconds and
// logged once every pane runs.
struct LoopPauseWatch {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds period{4};
  std::optional<Clock::time_point> last;
  Clock::duration longest{};
};

void watchLoopPauses(vantrel::Executor& mainThread, std::weak_ptr<SessionManager> manager,
                     std::shared_ptr<LoopPauseWatch> watch) {
  mainThread.asyncAfter(LoopPauseWatch::period, [&mainThread, manager, watch] {
    auto strong = manager.lock();
    if (!strong) return;
    const auto now = LoopPauseWatch::Clock::now();
    if (watch->last) watch->longest = std::max(watch->longest, now - *watch->last);
    watch->last = now;
    if (strong->panesWaitingToStart() + strong->restoredChildrenStarting() > 0) {
      watchLoopPauses(mainThread, manager, watch);
      return;
    }
    // A quit dropped the panes still waiting: they did not start.
    if (strong->stoppingAll()) return;
    const auto longest =
        std::chrono::duration_cast<std::chrono::microseconds>(watch->longest).count();
    logApp(pellmoor::log::Level::info, "longest main loop pause while restored panes started: " +
                                           std::to_string(longest) + " us");
  });
}

} // namespace

void AppModel::restoreWorkspaces() {
  // After the hook server listens (or failed to), so restored agents can report at once. The
  // selected workspace's panes start within restore; the others' starts would hold up the
  // window's first paint, so they wait for it (or, should it never come, a little while).
  _manager->holdWaitingStarts();
  _manager->restore();
  if (_manager->panesWaitingToStart() == 0) {
    _manager->releaseWaitingStarts();
    return;
  }
  // The memory their terminals will take is touched now, while the machine is quiet.
  _heapReserve =
      std::make_unique<HeapReserve>(_manager->panesWaitingToStart() * heapPerRestoredPane);
  _restoredPanesStarted = _manager->restoredPanesStarted.connect([this] { _heapReserve.reset(); });
  watchLoopPauses(_mainThread, _manager, std::make_shared<LoopPauseWatch>());
  _mainThread.asyncAfter(firstPaintWait, [manager = std::weak_ptr<SessionManager>(_manager)] {
    if (auto strong = manager.lock()) strong->releaseWaitingStarts();
  });
}

void AppModel::mainWindowPainted() {
  if (_manager) _manager->releaseWaitingStarts();
}

// ----- Flags -------------------------------------------------------------------------------------

void AppModel::notify(Property property) {
  changed.notify(property);
}

namespace {
template <class T> bool store(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}
} // namespace

void AppModel::setErrorMessage(std::optional<std::string> message) {
  if (store(_errorMessage, std::move(message))) notify(Property::errorMessage);
}
void AppModel::setIsPairingPresented(bool presented) {
  if (store(_isPairingPresented, presented)) notify(Property::isPairingPresented);
}
void AppModel::setNewSessionAgent(std::optional<ossel::AgentKind> agent) {
  if (store(_newSessionAgent, agent)) notify(Property::newSessionAgent);
}
void AppModel::setChangesWorkspaceId(std::optional<ossel::Uuid> id) {
  if (store(_changesWorkspaceId, id)) notify(Property::changesWorkspaceId);
}
void AppModel::setIsBroadcastPresented(bool presented) {
  if (store(_isBroadcastPresented, presented)) notify(Property::isBroadcastPresented);
}

// ----- Operations --------------------------------------------------------------------------------

void AppModel::startHookServer(const std::string& path) {
  // Every hook message goes straight to the session manager, which logs the events of its panes;
  // only what it cannot take is logged here, so each event has one line.
  auto server = std::make_unique<agent::HookServer>(
      path, _mainThread,
      [manager = std::weak_ptr<SessionManager>(_manager)](agent::HookMessage message,
                                                          std::shared_ptr<agent::HookReply> reply) {
        const std::string session = message.sessionId.toString();
        auto strong = manager.lock();
        if (!strong || !strong->session(message.sessionId))
          logApp(pellmoor::log::Level::info,
                 "hook request received: " + message.event.name + " for unknown pane " + session,
                 {{"session", session}, {"event", message.event.name}});
        if (strong) strong->handleHook(message, std::move(reply));
      });
  if (auto error = server->start()) {
    const std::string description = error.message();
    logApp(pellmoor::log::Level::error, "hook server failed: " + description,
           {{"error", description}});
    setErrorMessage("Agent status tracking is unavailable (hook socket failed: " + description +
                    ").");
    return;
  }
  _hookServer = std::move(server);
}

void AppModel::openFolder(const std::string& path, ossel::AgentKind kind) {
  if (_manager) {
    PaneLauncher::PaneRequest request;
    request.title = std::filesystem::path(path).filename().string();
    if (request.title.empty())
      request.title = std::filesystem::path(path).parent_path().filename().string();
    request.folder = path;
    request.agent = kind;
    request.requestedAccount = _accounts->lastUsed();
    _launcher->createPane(request);
  }
  showMainWindow();
}

void AppModel::showMainWindow() {
  if (raiseMainWindow && raiseMainWindow()) return;
  if (openMainWindow) openMainWindow();
}

void AppModel::quitApplication() {
  if (requestQuit(*_manager, QApplication::activeWindow())) quitWithoutAsking();
}

void AppModel::applicationFocusChanged() {
  _surfaces->visibilityChanged();
}

void AppModel::focusSession(const ossel::Uuid& sessionId) {
  if (auto workspace = _manager->workspaceContaining(sessionId)) {
    _manager->setSelectedWorkspaceId(workspace->id);
    _manager->focusPane(sessionId);
  }
  showMainWindow();
}

void AppModel::shutdown() {
  if (_unity) _unity->stopServer();
  if (_bridge) _bridge->disconnect();
  if (_hookServer) _hookServer->stop();
  if (!_manager) return;
  _manager->stopAllChildren();
}

std::vector<pid_t> AppModel::paneProcessGroups() const {
  std::vector<pid_t> leaders;
  if (!_manager) return leaders;
  for (const auto& [id, session] : _manager->sessions()) {
    (void)session;
    if (auto pane = _manager->pty(id); pane && pane->childProcessId() > 0)
      leaders.push_back(pane->childProcessId());
  }
  return leaders;
}

std::size_t AppModel::panesStillRunning() const {
  std::size_t running = 0;
  if (!_manager) return running;
  for (const auto& [id, session] : _manager->sessions()) {
    (void)session;
    auto pane = _manager->pty(id);
    if (pane && pane->childProcessId() > 0 && !_manager->exited().count(id)) ++running;
  }
  return running;
}

} // namespace tavrin::app
