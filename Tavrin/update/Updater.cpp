#include "Tavrin/update/Updater.hpp"

#include "Log/Log.hpp"
#include "Tavrin/update/HttpsGet.hpp"

#include <QSettings>
#include <QString>
#include <QVariant>
#include <time.h>

namespace tavrin::update {
namespace {

using pellmoor::log::Level;

void logUpdate(Level level, std::string_view message, const std::string& detail) {
  std::string text = std::string(message) + ": " + detail;
  pellmoor::log::write("pellmoor", "update", level, text, {{"detail", detail}});
}

std::chrono::nanoseconds bootClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

UpdateInstallerSettings installerSettings(const UpdaterSettings& settings) {
  UpdateInstallerSettings installer;
  installer.publicKeyPem = settings.publicKeyPem;
  installer.downloadFolder = settings.cachesFolder / "updates";
  installer.tls = settings.tls;
  installer.idleTimeout = settings.downloadIdleTimeout;
  return installer;
}

Updater::State stateWith(Updater::State::Kind kind, std::optional<Release> release = {},
                         double progress = 0, std::string text = {}) {
  return Updater::State{kind, std::move(release), progress, std::move(text)};
}

} // namespace

Updater::Updater(vantrel::Executor& mainThread, QSettings& defaults, UpdaterSettings settings)
    : _main(mainThread), _defaults(defaults), _settings(std::move(settings)),
      _installer(installerSettings(_settings)) {
  if (auto address = WebAddress::parse(_settings.manifestURL);
      address && address->scheme == "https" && !_settings.publicKeyPem.empty())
    _manifestAddress = std::move(address);
  if (_settings.installRoot) {
    if (auto app = InstalledApp::readFromRoot(*_settings.installRoot)) {
      _installed = *app;
      _hasInstalledVersion = true;
    }
  }
  if (_manifestAddress) _tls = ossel::TlsClientContext::make(_settings.tls);
}

Updater::~Updater() {
  _tick.cancel();
  _alive.reset();
  _cancelled = true;
  std::lock_guard lock(_workersMutex);
  for (auto& [thread, done] : _workers) thread.join();
}

void Updater::setSheetPresented(bool presented) {
  if (_sheetPresented == presented) return;
  _sheetPresented = presented;
  changed();
}

void Updater::setState(State state) {
  if (_state == state) return;
  _state = std::move(state);
  changed();
}

void Updater::changed() {
  if (_observer) _observer();
}

std::chrono::nanoseconds Updater::bootTime() const {
  return _settings.bootClock ? _settings.bootClock() : bootClockNow();
}

void Updater::post(std::function<void()> task) {
  std::weak_ptr<int> alive = _aliveWeak;
  _main.async([alive, task = std::move(task)] {
    if (alive.lock()) task();
  });
}

void Updater::runOnWorker(std::function<void()> job) {
  std::lock_guard lock(_workersMutex);
  // Finished workers are joined here so the list stays short.
  std::erase_if(_workers, [](auto& worker) {
    if (!worker.second->load()) return false;
    worker.first.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  _workers.emplace_back(std::thread([job = std::move(job), done] {
                          job();
                          done->store(true);
                        }),
                        done);
}

void Updater::start() {
  if (_started || !isConfigured()) return;
  _started = true;
  checkForUpdates(CheckOrigin::background);
  scheduleTick();
}

// The six-hour rhythm is read from the boot clock, which keeps counting while the computer
// sleeps; the executor's own clock only paces the minute ticks.
void Updater::scheduleTick() {
  std::weak_ptr<int> alive = _aliveWeak;
  _tick = _main.asyncAfter(tickInterval, [this, alive] {
    if (!alive.lock()) return;
    tick();
  });
}

void Updater::tick() {
  if (!_backgroundCheckRunning && bootTime() >= _nextBackgroundCheck)
    checkForUpdates(CheckOrigin::background);
  scheduleTick();
}

void Updater::checkForUpdates(CheckOrigin origin) {
  if (!isConfigured()) {
    if (origin == CheckOrigin::user)
      setState(stateWith(State::Kind::failed, {}, 0, notConfiguredText));
    return;
  }
  if (_state.isBusy()) {
    if (origin == CheckOrigin::background) _nextBackgroundCheck = bootTime() + checkInterval;
    return;
  }
  if (origin == CheckOrigin::user)
    setState(stateWith(State::Kind::checking));
  else
    _backgroundCheckRunning = true;
  ++_checksInFlight;
  runOnWorker([this, origin] {
    CheckResult result = fetchManifest();
    post([this, origin, result = std::move(result)] { applyCheck(origin, result); });
  });
}

Updater::CheckResult Updater::fetchManifest() const {
  if (!_tls) return {std::nullopt, "TLS is not available"};
  std::string body;
  int status = 0;
  bool tooLarge = false;
  HttpsGetRequest request{
      *_manifestAddress, {{"Cache-Control", "no-cache"}}, _settings.checkTimeout};
  auto result = httpsGet(
      *_tls, request,
      [&](const HttpsResponseHead& head) {
        status = head.status;
        tooLarge = head.contentLength && *head.contentLength > UpdateManifest::maximumSize;
        return status == 200 && !tooLarge;
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        tooLarge = body.size() > UpdateManifest::maximumSize;
        return !tooLarge;
      },
      &_cancelled);
  if (status != 0 && status != 200)
    return {std::nullopt, "the server answered HTTP " + std::to_string(status)};
  if (tooLarge) return {std::nullopt, "the update information is larger than 1 MiB"};
  if (!result) return {std::nullopt, result.error().description};
  auto manifest = UpdateManifest::decode(body);
  if (!manifest)
    return {std::nullopt, "the update information could not be read (" + manifest.error() + ")"};
  return {std::move(*manifest), {}};
}

void Updater::applyCheck(CheckOrigin origin, const CheckResult& result) {
  --_checksInFlight;
  if (origin == CheckOrigin::background) {
    _backgroundCheckRunning = false;
    _nextBackgroundCheck = bootTime() + checkInterval;
  }
  // An installation that started while the request was out owns the state now.
  if (_state.isBusy()) return;
  if (!result.manifest) {
    logUpdate(Level::error, "update check failed", result.failure);
    if (origin == CheckOrigin::user)
      setState(
          stateWith(State::Kind::failed, {}, 0, "Couldn't check for updates: " + result.failure));
    return;
  }
  std::optional<std::string> skipped;
  if (origin == CheckOrigin::background) {
    QVariant value = _defaults.value(skippedVersionKey);
    if (value.isValid()) skipped = value.toString().toStdString();
  }
  auto validation = UpdatePolicy::validate(*result.manifest, _manifestAddress->host);
  applyDecision(UpdatePolicy::decide(_installed, validation, *result.manifest,
                                     std::chrono::system_clock::now(), skipped),
                origin);
}

void Updater::applyDecision(const UpdateDecision& decision, CheckOrigin origin) {
  bool user = origin == CheckOrigin::user;
  switch (decision.kind) {
  case UpdateDecision::Kind::required:
    setState(stateWith(State::Kind::required, decision.release));
    setSheetPresented(true);
    return;
  case UpdateDecision::Kind::invalid:
    logUpdate(Level::error, "rejected update manifest", decision.message);
    if (user)
      setState(stateWith(State::Kind::failed, {}, 0,
                         "The update information looks wrong (" + decision.message + ")."));
    return;
  case UpdateDecision::Kind::upToDate:
    setState(stateWith(State::Kind::upToDate));
    if (user) setSheetPresented(true);
    return;
  case UpdateDecision::Kind::available: {
    bool offered = _state.kind == State::Kind::available || _state.kind == State::Kind::required;
    bool isNew = !offered || _state.release != decision.release;
    setState(stateWith(State::Kind::available, decision.release));
    if (user || isNew) setSheetPresented(true);
    return;
  }
  }
}

void Updater::skip(const Release& release) {
  _defaults.setValue(skippedVersionKey, QString::fromStdString(release.version.description()));
  setState(stateWith(State::Kind::upToDate));
  setSheetPresented(false);
}

void Updater::install(const Release& release) {
  if (_state.isBusy()) return;
  bool wasRequired = _state.kind == State::Kind::required;
  if (!_settings.installRoot || !_hasInstalledVersion) {
    finishInstall(
        release, wasRequired,
        ossel::failure(UpdateError{UpdateError::Kind::installFailed,
                                   "this copy of Pellmoor was not installed from a release",
                                   {}}));
    return;
  }
  setState(stateWith(State::Kind::downloading, release, 0));
  runOnWorker([this, release, wasRequired] {
    auto downloaded = _installer.download(
        release,
        [this, release](double fraction) {
          post([this, release, fraction] {
            if (_state.kind == State::Kind::downloading)
              setState(stateWith(State::Kind::downloading, release, fraction));
          });
        },
        &_cancelled);
    if (!downloaded) {
      auto failed = ossel::Result<InstalledApp, UpdateError>(ossel::failure(downloaded.error()));
      post([this, release, wasRequired, failed] { finishInstall(release, wasRequired, failed); });
      return;
    }
    post([this, release] {
      if (_state.kind == State::Kind::downloading)
        setState(stateWith(State::Kind::installing, release));
    });
    auto installed = _installer.install(release, *downloaded, *_settings.installRoot, _installed);
    std::error_code ignored;
    std::filesystem::remove(*downloaded, ignored);
    post([this, release, wasRequired, installed] {
      finishInstall(release, wasRequired, installed);
    });
  });
}

void Updater::finishInstall(const Release& release, bool wasRequired,
                            const ossel::Result<InstalledApp, UpdateError>& result) {
  if (result) {
    setState(stateWith(State::Kind::restarting, release));
    setSheetPresented(false);
    if (_installedHandler) _installedHandler(*_settings.installRoot);
    return;
  }
  std::string text = result.error().errorDescription();
  logUpdate(Level::error, "update failed", text);
  if (wasRequired) {
    setState(stateWith(State::Kind::required, release));
    if (_lastInstallError != text) {
      _lastInstallError = text;
      changed();
    }
  } else {
    setState(stateWith(State::Kind::failed, {}, 0, text));
  }
}

} // namespace tavrin::update
