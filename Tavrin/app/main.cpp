// pellmoor-app: the application's entry, started by the light launcher (launcher/) when no
// instance answers. One instance per support folder (a launch that loses the race for the lock
// hands its request, to come forward or to open folders, to the first and exits without a
// display),
// then the application object, the model with its whole start-up sequence, the commands, the
// main window and the main loop. Quitting shuts the model down, gives
// every pane's child the same kill delay, kills what is left and reaps it before returning;
// after an installed update the very last step replaces the process with the new version.
#include "Log/Log.hpp"
#include "Log/LogFile.hpp"
#include "Log/journal/JournalSink.hpp"
#include "Tavrin/app/AppCommands.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/FileSettings.hpp"
#include "Tavrin/app/InstanceClient.hpp"
#include "Tavrin/app/InstanceLock.hpp"
#include "Tavrin/app/InstanceServer.hpp"
#include "Tavrin/app/PaneShutdown.hpp"
#include "Tavrin/app/QuitConfirmation.hpp"
#include "Tavrin/app/RootView.hpp"
#include "Tavrin/app/SignalPipe.hpp"
#include "Tavrin/app/SupportDirectory.hpp"
#include "Tavrin/app/SystemDesktop.hpp"
#include "Tavrin/app/TrayIcon.hpp"
#include "Tavrin/commands/OpenFolders.hpp"
#include "Tavrin/update/UpdateBuildSettings.hpp"
#include "Tavrin/update/UpdateManifest.hpp"
#include "Tavrin/update/Updater.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/Theme.hpp"
#include "Vantrel/mainloop/QtExecutor.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its configuration until the process ends and never frees it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif

namespace {

using namespace tavrin::app;
namespace commands = tavrin::commands;
namespace log = pellmoor::log;

constexpr std::chrono::milliseconds kForwardTimeout{5000};
constexpr std::chrono::milliseconds kReapTimeout{3000};

void logApp(log::Level level, std::string_view message, std::vector<log::Field> fields = {}) {
  log::write("pellmoor", "app", level, message, std::move(fields));
}

void forwardQtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  log::Level level = log::Level::info;
  switch (type) {
  case QtDebugMsg:
    level = log::Level::debug;
    break;
  case QtInfoMsg:
    level = log::Level::info;
    break;
  case QtWarningMsg:
    level = log::Level::warning;
    break;
  case QtCriticalMsg:
    level = log::Level::error;
    break;
  case QtFatalMsg:
    level = log::Level::fault;
    break;
  }
  log::write("pellmoor", "qt", level, text.toStdString());
}

// A later launch: hand the request over and leave everything as it is.
int forwardToRunningInstance(const std::filesystem::path& folder, const std::string& request) {
  auto answer = forwardInstanceRequest(folder / InstanceServer::fileName, request, kForwardTimeout);
  if (!answer) {
    const std::string text = answer.error().description();
    logApp(log::Level::error, "could not reach the running instance", {{"reason", text}});
    std::fprintf(stderr, "pellmoor: %s\n", text.c_str());
    return 1;
  }
  auto refusal = instanceRefusal(*answer);
  if (!refusal) return 0;
  std::fprintf(stderr, "pellmoor: %s\n", refusal->c_str());
  return 1;
}

#ifdef PELLMOOR_TEST_HOOKS
std::string readSmallFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
#endif

// The build's update server and key; a test build may take them (and the authority that signs
// the test server's certificate) from PELLMOOR_TEST_UPDATE_URL, _KEY and _CA, the last two
// naming PEM files.
tavrin::update::UpdaterSettings updaterSettings(const tavrin::AppPaths& paths) {
  tavrin::update::UpdaterSettings settings;
  settings.manifestURL = std::string(tavrin::update::builtInManifestURL());
  settings.publicKeyPem = std::string(tavrin::update::builtInPublicKeyPem());
  settings.installRoot = tavrin::update::runningInstallRoot();
  settings.cachesFolder = paths.cachesDirectory();
#ifdef PELLMOOR_TEST_HOOKS
  if (const char* url = std::getenv("PELLMOOR_TEST_UPDATE_URL")) settings.manifestURL = url;
  if (const char* key = std::getenv("PELLMOOR_TEST_UPDATE_KEY"))
    settings.publicKeyPem = readSmallFile(key);
  if (const char* authority = std::getenv("PELLMOOR_TEST_UPDATE_CA"))
    settings.tls.extraCertificateAuthorityPem = readSmallFile(authority);
#endif
  return settings;
}

nlohmann::json answerInstanceRequest(const nlohmann::json& request) {
  const auto name = request.value("request", std::string());
  if (name == "activate") {
    if (AppModel::hasShared()) AppModel::shared().showMainWindow();
    return InstanceServer::okAnswer();
  }
  if (name == commands::openRequestName) {
    auto open = commands::decodeOpenRequest(request.dump());
    if (!open) return InstanceServer::errorAnswer("The request to open folders is not readable.");
    auto* applicationCommands = AppCommands::current();
    if (!applicationCommands) return InstanceServer::errorAnswer("Pellmoor is still starting.");
    if (auto error = applicationCommands->open(*open)) return InstanceServer::errorAnswer(*error);
    return InstanceServer::okAnswer();
  }
  return InstanceServer::errorAnswer("Unknown request.");
}

// The version of the installed tree, else of this build.
std::string versionText() {
  return tavrin::update::InstalledApp::running(tavrin::update::runningInstallRoot()).description();
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Answered before anything needs a display, a bus or the support folder.
  switch (commands::earlyRequest(arguments)) {
  case commands::EarlyRequest::help:
    std::fputs(commands::usageText().c_str(), stdout);
    return 0;
  case commands::EarlyRequest::version:
    std::printf("pellmoor %s\n", versionText().c_str());
    return 0;
  case commands::EarlyRequest::unknown:
    std::fputs(commands::unknownArgumentText(arguments).c_str(), stderr);
    return 2;
  case commands::EarlyRequest::none:
    break;
  }
  log::installJournalSink();
  qInstallMessageHandler(forwardQtMessage);
  // "--new-agent PATH…" and "--new-shell PATH…" open folders (or, without paths, start a new
  // agent or shell) in the one running instance.
  std::error_code noFolder;
  const auto cwd = std::filesystem::current_path(noFolder);
  const auto openRequest = commands::parseOpenArguments(arguments, cwd);
  if (openRequest && !openRequest->paths.empty()) {
    // Nothing to open: say which paths do not exist, without starting or asking anyone.
    const auto missing = commands::missingPaths(openRequest->paths);
    if (missing.size() == openRequest->paths.size()) {
      std::fprintf(stderr, "pellmoor: %s\n", commands::missingFoldersText(missing).c_str());
      return 1;
    }
  }
  const std::string request = openRequest ? commands::encodeOpenRequest(*openRequest)
                                          : nlohmann::json{{"request", "activate"}}.dump();

  const tavrin::AppPaths resolved = tavrin::AppPaths::fromProcessEnvironment();
  PreparedPaths prepared = prepareSupportDirectory(resolved);
  const std::filesystem::path folder = prepared.paths.supportDirectory();

  // One instance per support folder, decided before anything else is made.
  auto outcome = InstanceLock::acquire(folder);
  if (std::holds_alternative<InstanceLock::HeldElsewhere>(outcome)) {
    return forwardToRunningInstance(folder, request);
  }
  std::optional<InstanceLock> lock;
  if (auto* held = std::get_if<InstanceLock>(&outcome)) {
    lock.emplace(std::move(*held));
  } else {
    logApp(log::Level::error, "instance lock unavailable; running without it",
           {{"reason", std::strerror(std::get<InstanceLock::Failed>(outcome).code)}});
  }

  // Beside the journal, the application's own small log file: Diagnostics reads it where no
  // journal runs.
  log::addLogFile(log::LogFile::open(folder / log::LogFile::fileName));

  SignalPipe signalPipe;
  int exitCode = 0;
  {
    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName("pellmoor");
    QCoreApplication::setOrganizationName("Pellmoor");
    QCoreApplication::setApplicationName("Pellmoor");
    QApplication::setQuitOnLastWindowClosed(false);
    // One dark look whatever the desktop's.
    tavrin::window::Theme::applyToApplication();
    // Kept to the end of the process: a thread of a pane that outlived the wait above may still
    // post to it, and then finds its context gone instead of a freed executor.
    static vantrel::QtExecutor* const mainThread = new vantrel::QtExecutor(&application);

    InstanceServer instance(answerInstanceRequest);
    if (lock) {
      if (auto error = instance.listen(folder / InstanceServer::fileName)) {
        logApp(log::Level::error, "instance socket failed", {{"error", error.message()}});
      }
    }

    const bool testing =
        std::getenv(std::string(tavrin::AppPaths::testSupportVariable).c_str()) != nullptr;
    auto defaults = std::make_shared<FileSettings>();
    AppModel::prepareShared(AppModel::Launch{
        .mainThread = mainThread,
        .paths = std::move(prepared),
        .defaults = defaults,
        // The desktop's keyboard focus on one of our windows: a window merely shown behind
        // another application's is not seen.
        .isApplicationActive = [] { return QGuiApplication::focusWindow() != nullptr; },
        .isTesting = testing,
        .relay = {},
        .terminalFactory = tavrin::window::viewTerminalFactory(defaults),
        .desktopServices = std::make_shared<tavrin::app::SystemDesktop>(),
        .updates = updaterSettings(resolved),
    });
    AppModel& model = AppModel::shared();
    QObject::connect(&application, &QGuiApplication::focusWindowChanged, &application, [] {
      if (AppModel::hasShared()) AppModel::shared().applicationFocusChanged();
    });
    logApp(log::Level::info, "running " + model.updater().installed().description(),
           {{"version", model.updater().installed().description()}});
    model.raiseMainWindow = [] { return RootView::raiseFirst(); };
    AppCommands applicationCommands(model);
    RootView::open(model);
    if (openRequest) {
      if (auto error = applicationCommands.open(*openRequest)) {
        logApp(log::Level::error, "nothing to open", {{"reason", *error}});
        std::fprintf(stderr, "pellmoor: %s\n", error->c_str());
      }
    }
    TrayIcon::Actions trayActions;
    trayActions.showMainWindow = [&model] { model.showMainWindow(); };
    trayActions.focusSession = [&model](const ossel::Uuid& id) { model.focusSession(id); };
    trayActions.quit = [&model] {
      if (requestQuit(model.manager())) quitWithoutAsking();
    };
    trayActions.checkForUpdates = [&model] {
      if (model.receivers.checkForUpdates) model.receivers.checkForUpdates();
    };
    trayActions.openSettings = [&model] {
      if (model.receivers.openSettings) model.receivers.openSettings();
    };
    trayActions.stopUnityRemote = [&model] {
      model.desktop().stopActive(tavrin::DesktopController::stoppedHere);
    };
    trayActions.viewerName = [&model] { return model.desktop().viewerName(); };
    std::optional<TrayIcon> tray;
    tray.emplace(model.feed(), std::move(trayActions));
    model.desktop().viewerNameChanged.connect([&tray] {
      if (tray) tray->rebuild();
    });
    RootView::trayShown = [&tray] { return tray && tray->isShown(); };

    model.manager().quitPending = [] { return SignalPipe::received(); };
    signalPipe.listen([&model](int signal) {
      logApp(log::Level::notice, "quitting on a signal", {{"signal", std::to_string(signal)}});
      // A logout ends the panes' children too, maybe before the quit below stops them: their
      // ends are the application's, not failures.
      model.manager().beginQuit();
      quitWithoutAsking();
    });
    exitCode = application.exec();

    // Termination: no new requests, the model's services stop, then the panes' children end,
    // each as closing its pane ends it and all at once, within the quit's limit.
    instance.close();
    const auto leaders = model.paneProcessGroups();
    model.shutdown();
    tavrin::update::Updater::relaunchIfInstalled();
    // The windows go from the screen at once: shells hung up on may take a while to save
    // their history.
    for (QWidget* widget : QApplication::topLevelWidgets()) widget->hide();
    QCoreApplication::processEvents();
    // The tray's menu is a window of its own: it goes with the tray, before the others.
    RootView::trayShown = nullptr;
    tray.reset();
    // Windows go before the model they show; owned windows go with their owners.
    std::vector<QPointer<QWidget>> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (!widget->parentWidget()) windows.emplace_back(widget);
    }
    for (auto& window : windows) delete window.data();
    AppModel::destroyShared();
    // The children's ends run on threads of their own, each killing what is left of its child
    // at the quit's limit; this process stays until every child is reaped. A process object's
    // output still on its way to the main loop keeps it, and so its child's end, waiting: the
    // loop lets it through (to no pane) meanwhile.
    if (!waitUntilReaped(leaders, tavrin::SessionManager::quitEndLimit + kReapTimeout,
                         [] { QCoreApplication::processEvents(); })) {
      logApp(log::Level::error, "a pane's child was not reaped in time");
    }
    qInstallMessageHandler(nullptr);
  }
  // Children reaped, windows and the application object gone: the new version may start in
  // this process. The lock goes first so it finds the instance free.
  if (tavrin::update::Updater::isRelaunchArmed()) {
    lock.reset();
    tavrin::update::Updater::execRelaunchIfArmed();
  }
  return exitCode;
}
