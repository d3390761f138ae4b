/*
 * Checks for updates on worker threads, decides on the main thread what the answer means, and
 * takes a chosen release through download, installation and restart. A check goes from
 * checkForUpdates through fetchManifest to applyCheck and applyDecision, which publish a new
 * state; an installation goes from install to finishInstall. Workers hand their results back
 * through post, so the state, the sheet flag and the check counters change on the main thread
 * alone. The restart target is process-wide: noteInstalled sets it, relaunchIfInstalled arms it
 * and execRelaunchIfArmed acts on it, in that order.
 */
#include "Tavrin/update/Updater.hpp"

#include "Log/Log.hpp"
#include "Tavrin/update/HttpsGet.hpp"
#include "Tavrin/update/ReleaseSignature.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace tavrin::update {
namespace {

using pellmoor::log::Level;

// The detail is logged twice, in the text and as a field of its own: "update state" with
// "available 1.4.0" gives the text "update state: available 1.4.0".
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
  installer.installRoot = settings.installRoot;
  installer.tls = settings.tls;
  installer.idleTimeout = settings.downloadIdleTimeout;
  installer.deadline = settings.downloadDeadline;
  installer.slowBytes = settings.downloadSlowBytes;
  installer.slowWindow = settings.downloadSlowWindow;
  return installer;
}

// The switch has no default, so a compiler can warn when a new kind is missing here; the last
// return covers values outside the enum.
const char* kindName(Updater::State::Kind kind) {
  using Kind = Updater::State::Kind;
  switch (kind) {
  case Kind::available:
    return "available";
  case Kind::required:
    return "required";
  case Kind::downloading:
    return "downloading";
  case Kind::installing:
    return "installing";
  case Kind::restarting:
    return "restarting";
  case Kind::failed:
    return "failed";
  case Kind::idle:
    return "idle";
  case Kind::checking:
    return "checking";
  case Kind::upToDate:
    return "upToDate";
  }
  return "idle";
}

Updater::State stateWith(Updater::State::Kind kind, std::optional<Release> release = {},
                         double progress = 0, std::string text = {}) {
  return Updater::State{kind, std::move(release), progress, std::move(text)};
}

// An installation sets the target but does not arm the restart. Both are needed before the process
// is replaced.
struct RelaunchState {
  std::optional<std::filesystem::path> target;
  bool armed = false;
};

// A function-local static is built on first use and belongs to no Updater, so the target is still
// there after the updater is destroyed.
RelaunchState& relaunchState() {
  static RelaunchState state;
  return state;
}

// Every descriptor above the standard three is closed by the exec, whoever opened it (the
// toolkit's display and bus connections, the instance lock), so the new version starts as
// clean as a fresh launch and can take the lock.
void closeDescriptorsOnExec() {
#ifdef SYS_close_range
  // The flag marks the descriptors instead of closing them now, so they keep working if the exec
  // fails. A kernel without the call or the flag returns an error, and the loop below marks them
  // one by one.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return;
  const int own = ::dirfd(folder);
  while (dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, the standard three, and the descriptor this
    // listing itself uses, which closedir closes.
    if (*end != '\0' || end == entry->d_name || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(folder);
}

} // namespace

std::optional<std::filesystem::path> Updater::relaunchTarget() {
  return relaunchState().target;
}

void Updater::noteInstalled(const std::filesystem::path& root) {
  relaunchState().target = root;
}

void Updater::relaunchIfInstalled() {
  auto& state = relaunchState();
  if (state.target) state.armed = true;
}

bool Updater::isRelaunchArmed() {
  return relaunchState().armed;
}

void Updater::execRelaunchIfArmed() {
  auto& state = relaunchState();
  if (!state.armed || !state.target) return;
  // Only once: a failed exec leaves an ordinary exit behind it.
  state.armed = false;
  const std::string program = (*state.target / "bin" / "pellmoor").string();
  logUpdate(Level::info, "restarting into the installed version", program);
  closeDescriptorsOnExec();
  // The argument list must end with a null pointer. execv keeps the current environment and
  // returns only when it fails, so the line after it is reached only then.
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execv(program.c_str(), argv);
  logUpdate(Level::error, "restart failed", program + ": " + std::strerror(errno));
}

// The initializers read _settings and not the parameter, which is already moved from. This relies
// on _settings being declared before _tls and _installer.
Updater::Updater(vantrel::Executor& mainThread, Settings& defaults, UpdaterSettings settings)
    : _main(mainThread), _defaults(defaults), _settings(std::move(settings)), _tls(_settings.tls),
      _installer(installerSettings(_settings)) {
  // The address is kept only when it parses, uses https and comes with a public key. isConfigured
  // tests nothing but this member, so failing one condition turns off the checks.
  if (auto address = WebAddress::parse(_settings.manifestURL);
      address && address->scheme == "https" && !_settings.publicKeyPem.empty())
    _manifestAddress = std::move(address);
  _installed = InstalledApp::ofBuild();
  if (_settings.installRoot) {
    // Without a readable version file the build's own version stays in place. Checks still work
    // then, but install refuses because _hasInstalledVersion is false.
    if (auto app = InstalledApp::readFromRoot(*_settings.installRoot)) {
      _installed = *app;
      _hasInstalledVersion = true;
    }
  }
}

// The order matters. Dropping _alive turns results still queued into no-ops, and _cancelled tells
// requests and downloads to stop. The joins come last because workers use this object's members.
// Holding the mutex while joining cannot deadlock, since no job takes it. The installation step is
// not handed the flag, so one under way is waited for.
Updater::~Updater() {
  _tick.cancel();
  _restart.cancel();
  _alive.reset();
  _cancelled = true;
  std::lock_guard lock(_workersMutex);
  for (auto& [thread, done] : _workers) thread.join();
}

void Updater::setSheetPresented(bool presented) {
  if (_sheetPresented == presented) return;
  _sheetPresented = presented;
  tellChanged();
}

// Equality covers the release, progress and text too, so setting an identical state neither logs
// nor notifies.
void Updater::setState(State state) {
  if (_state == state) return;
  // Progress alone is not worth a line.
  if (state.kind != _state.kind)
    logUpdate(Level::info, "update state",
              kindName(state.kind) +
                  (state.release ? " " + state.release->version.description() : std::string()) +
                  (state.text.empty() ? std::string() : " " + state.text));
  _state = std::move(state);
  tellChanged();
}

void Updater::tellChanged() {
  changed.notify();
}

std::chrono::nanoseconds Updater::bootTime() const {
  return _settings.bootClock ? _settings.bootClock() : bootClockNow();
}

// May be called from a worker. The weak handle is tested when the task runs, on the thread that
// also destroys the updater, so the updater cannot disappear between the test and the task.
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
    // The flag is set as the thread's last step, so this join hardly waits; a worker still running
    // is kept.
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
  // No installation runs yet, so whatever one left is an interrupted one's.
  auto swept = std::make_shared<std::promise<void>>();
  // The future is stored before the worker starts and is shared, so each later installation can
  // wait on its own copy.
  _swept = swept->get_future().share();
  runOnWorker([this, swept] {
    _installer.removeLeftovers();
    swept->set_value();
  });
  checkForUpdates(CheckOrigin::background);
  scheduleTick();
}

// The six-hour rhythm is read from the boot clock, which keeps counting while the computer
// sleeps; the executor's own clock only paces the minute ticks.
void Updater::scheduleTick() {
  std::weak_ptr<int> alive = _aliveWeak;
  // Each delayed call fires once, and tick schedules the next one.
  _tick = _main.asyncAfter(tickInterval, [this, alive] {
    if (!alive.lock()) return;
    tick();
  });
}

void Updater::tick() {
  // A result applied at boot hour 10 sets the next check for hour 16. If the computer sleeps from
  // hour 11 to 18, the first tick afterwards sees 18 >= 16 and checks.
  if (!_backgroundCheckRunning && bootTime() >= _nextBackgroundCheck)
    checkForUpdates(CheckOrigin::background);
  scheduleTick();
}

void Updater::checkForUpdates(CheckOrigin origin) {
  if (!isConfigured()) {
    if (origin == CheckOrigin::user) {
      setState(stateWith(State::Kind::failed, {}, 0, notConfiguredText));
      setSheetPresented(true);
    }
    return;
  }
  if (_state.isBusy()) {
    // Moves the due time on by six hours; otherwise the ticks would ask again each minute while
    // the updater is busy.
    if (origin == CheckOrigin::background) _nextBackgroundCheck = bootTime() + checkInterval;
    return;
  }
  // Both kinds of check get a flag, but only a user check's is stored below, so a newer user check
  // does not stop a background one.
  auto superseded = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t generation = 0;
  if (origin == CheckOrigin::user) {
    if (_userCheckSuperseded) _userCheckSuperseded->store(true);
    _userCheckSuperseded = superseded;
    generation = ++_userCheckGeneration;
    // The sheet shows the check under way; it may take up to the check's deadline.
    setState(stateWith(State::Kind::checking));
    setSheetPresented(true);
  } else {
    _backgroundCheckRunning = true;
  }
  // Balanced by the first line of applyCheck, which also runs for results that are then dropped.
  ++_checksInFlight;
  // The job holds its own share of the flag, which keeps it alive for fetchManifest after a newer
  // check replaces the stored pointer.
  runOnWorker([this, origin, generation, superseded] {
    CheckResult result = fetchManifest(*superseded);
    post([this, origin, generation, result = std::move(result)] {
      applyCheck(origin, generation, result);
    });
  });
}

// Runs on a worker and returns the outcome by value, leaving all publishing to applyCheck.
Updater::CheckResult Updater::fetchManifest(const std::atomic<bool>& superseded) const {
  const auto* tls = _manifestAddress ? _tls.get() : nullptr;
  if (!tls) return {std::nullopt, {}, "TLS is not available", {}, false};
  std::string body;
  int status = 0;
  bool tooLarge = false;
  HttpsGetRequest request{
      *_manifestAddress, {{"Cache-Control", "no-cache"}}, _settings.checkTimeout};
  request.deadline = _settings.checkDeadline;
  auto result = httpsGet(
      *tls, request,
      [&](const HttpsResponseHead& head) {
        status = head.status;
        // An announced length over the limit is refused before any body is read.
        tooLarge = head.contentLength && *head.contentLength > UpdateManifest::maximumSize;
        return status == 200 && !tooLarge;
      },
      [&](std::string_view chunk) {
        // Counts the bytes that really arrive, since the length may not be announced. A body of
        // exactly 1,048,576 bytes passes; one byte more does not.
        body.append(chunk);
        tooLarge = body.size() > UpdateManifest::maximumSize;
        return !tooLarge;
      },
      [this, &superseded] { return _cancelled.load() || superseded.load(); });
  // Status and size are tested before the result, so the user reads the real reason and not the
  // error of a transfer stopped by the callbacks above. A status of 0 means no response head
  // arrived.
  if (status != 0 && status != 200)
    return {std::nullopt, {}, "the server answered HTTP " + std::to_string(status), {}, false};
  if (tooLarge) return {std::nullopt, {}, manifestTooLargeText, {}, false};
  if (!result) {
    CheckResult failed{std::nullopt, {}, result.error().description, {}, false};
    failed.timedOut = result.error().kind == HttpsGetError::Kind::timedOut;
    return failed;
  }
  auto read = readManifest(body, _settings.publicKeyPem);
  if (!read) {
    const auto& refusal = read.error();
    return {std::nullopt,
            {},
            refusal.failure,
            refusal.detail,
            refusal.kind == ManifestRefusal::Kind::rejected};
  }
  return {std::move(read->manifest), std::move(read->signedText), {}, {}, false};
}

void Updater::applyCheck(CheckOrigin origin, std::uint64_t generation, const CheckResult& result) {
  --_checksInFlight;
  if (origin == CheckOrigin::background) {
    _backgroundCheckRunning = false;
    // Set before the early returns below, so a failed background check also waits six hours before
    // the next.
    _nextBackgroundCheck = bootTime() + checkInterval;
  } else if (generation != _userCheckGeneration) {
    // With two user checks, numbered 1 and 2, the first result arrives while the counter is 2 and
    // is dropped here.
    return; // a newer user check replaced this one
  } else {
    _userCheckSuperseded.reset();
  }
  // An installation that started while the request was out owns the state now.
  if (_state.isBusy()) return;
  // A failed background check is only logged; the published state, such as an offered release,
  // stays.
  if (!result.manifest) {
    // One line per refused manifest; a check the user started also says so in the sheet.
    if (result.rejected)
      logUpdate(Level::error, "rejected update manifest", result.detail);
    else
      logUpdate(Level::error, "update check failed",
                result.failure + (result.detail.empty() ? "" : " (" + result.detail + ")"));
    if (origin == CheckOrigin::user) {
      std::string text = result.timedOut   ? std::string(timedOutText)
                         : result.rejected ? std::string("The update information is not signed by "
                                                         "Pellmoor's developer.")
                                           : "Couldn't check for updates: " + result.failure + ".";
      setState(stateWith(State::Kind::failed, {}, 0, std::move(text)));
      setSheetPresented(true);
    }
    return;
  }
  std::optional<std::string> skipped;
  // A user check passes no skipped version, so its decision is made without regard to an earlier
  // skip.
  if (origin == CheckOrigin::background) {
    skipped = _defaults.string(skippedVersionKey);
  }
  // The address is present here, because checks start only when it is and nothing clears it later.
  auto validation = UpdatePolicy::validate(*result.manifest, _manifestAddress->host);
  // validate sees only the manifest, so the signed text is added here before the release is passed
  // on to the installer.
  if (validation) validation.value().signedText = result.signedText;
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
    if (user) {
      setState(stateWith(State::Kind::failed, {}, 0,
                         "The update information looks wrong (" + decision.message + ")."));
      setSheetPresented(true);
    }
    return;
  case UpdateDecision::Kind::upToDate:
    setState(stateWith(State::Kind::upToDate));
    if (user) setSheetPresented(true);
    return;
  case UpdateDecision::Kind::available: {
    // Compared before setState overwrites the old state. A background check that finds the same
    // release again leaves a closed sheet closed; a release differing in any field, even its
    // notes, opens it.
    bool offered = _state.kind == State::Kind::available || _state.kind == State::Kind::required;
    bool isNew = !offered || _state.release != decision.release;
    setState(stateWith(State::Kind::available, decision.release));
    if (user || isNew) setSheetPresented(true);
    return;
  }
  }
}

void Updater::skip(const Release& release) {
  // Stores the version without its build, such as "1.4.0", under the key applyCheck reads.
  _defaults.setString(skippedVersionKey, release.version.description());
  setState(stateWith(State::Kind::upToDate));
  setSheetPresented(false);
}

void Updater::install(const Release& release) {
  if (_state.isBusy()) return;
  // Read before the state becomes downloading, so that a failure can return to required.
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
  runOnWorker([this, release, wasRequired, swept = _swept] {
    // The sweep at start-up must not take this installation's files for leftovers.
    if (swept.valid()) swept.wait();
    auto downloaded = _installer.download(
        release,
        [this, release](double fraction) {
          post([this, release, fraction] {
            // Drops progress that arrives after the state has left downloading, which would
            // otherwise move it backwards.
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
    // The root was checked before this worker started, and _installed is written only by the
    // constructor, so both can be read here.
    auto installed = _installer.install(release, *downloaded, *_settings.installRoot, _installed);
    std::error_code ignored;
    // The downloaded file goes whether or not the installation succeeded; a failed removal does
    // not change the result.
    std::filesystem::remove(*downloaded, ignored);
    post([this, release, wasRequired, installed] {
      finishInstall(release, wasRequired, installed);
    });
  });
}

void Updater::finishInstall(const Release& release, bool wasRequired,
                            const ossel::Result<InstalledApp, UpdateError>& result) {
  if (result) {
    // Recorded before the quit is requested, so that termination finds a target to arm.
    noteInstalled(*_settings.installRoot);
    setState(stateWith(State::Kind::restarting, release));
    setSheetPresented(false);
    std::weak_ptr<int> alive = _aliveWeak;
    _restart = _main.asyncAfter(restartDelay, [this, alive] {
      if (alive.lock() && _quitRequest) _quitRequest();
    });
    return;
  }
  std::string text = result.error().errorDescription();
  logUpdate(Level::error, "update failed", text);
  if (wasRequired) {
    setState(stateWith(State::Kind::required, release));
    // The error is kept outside the state, so a change to it needs its own notification. When
    // install refuses a required release at once, setState sees no change and this is the only
    // one.
    if (_lastInstallError != text) {
      _lastInstallError = text;
      tellChanged();
    }
  } else {
    // The release stays, so the sheet can offer to try again.
    setState(stateWith(State::Kind::failed, release, 0, text));
  }
}

} // namespace tavrin::update
