// The self-updater's owner on the main thread: checks the manifest every six hours (and when
// the user asks), publishes what it found, remembers a skipped version and drives the
// download and installation on a worker thread. Once a release is installed it asks the
// application to quit; the entry's last step then replaces the process with the new version.
#pragma once

#include "Ossel/transport/TlsClientContext.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/update/HttpsGet.hpp"
#include "Tavrin/update/UpdateInstaller.hpp"
#include "Tavrin/update/UpdateManifest.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::update {

struct UpdaterSettings {
  // The build's manifest address and public key; either empty leaves updates unconfigured.
  std::string manifestURL;
  std::string publicKeyPem;
  // The running install tree (runningInstallRoot()); absent in a build tree.
  std::optional<std::filesystem::path> installRoot;
  // $XDG_CACHE_HOME/Pellmoor; downloads go to its "updates" folder.
  std::filesystem::path cachesFolder;
  ossel::TlsClientOptions tls;
  std::chrono::milliseconds checkTimeout{20000};
  // The whole check, however the server paces its bytes.
  std::chrono::milliseconds checkDeadline{30000};
  std::chrono::milliseconds downloadIdleTimeout{60000};
  // The download's deadline base and rate floor (UpdateInstallerSettings).
  std::chrono::milliseconds downloadDeadline{std::chrono::minutes(5)};
  std::uint64_t downloadSlowBytes = 16 * 1024;
  std::chrono::milliseconds downloadSlowWindow{25000};
  // Time since boot, counting suspended time; CLOCK_BOOTTIME when empty.
  std::function<std::chrono::nanoseconds()> bootClock;
};

class Updater {
public:
  struct State {
    enum class Kind {
      available,
      required,
      downloading,
      installing,
      restarting,
      failed,
      idle,
      checking,
      upToDate
    };
    Kind kind = Kind::idle;
    // available, required, downloading, installing, restarting; failed after an install
    std::optional<Release> release;
    double progress = 0; // downloading
    std::string text;    // failed

    bool isBusy() const {
      return kind == Kind::downloading || kind == Kind::installing || kind == Kind::restarting;
    }
    bool operator==(const State&) const = default;
  };

  enum class CheckOrigin { background, user };

  static constexpr std::chrono::hours checkInterval{6};
  static constexpr std::chrono::seconds tickInterval{60};
  static constexpr const char* skippedVersionKey = "updateSkippedVersion";
  static constexpr const char* notConfiguredText = "Updates are not configured for this build.";
  static constexpr const char* timedOutText = "The update server did not answer in time.";
  // The pause between a finished installation and the quit request, so the sheet's last state
  // is seen.
  static constexpr std::chrono::milliseconds restartDelay{300};

  // `defaults` holds the skipped version; both must outlive the updater and be used only on
  // the main thread, which `mainThread` runs.
  Updater(vantrel::Executor& mainThread, Settings& defaults, UpdaterSettings settings);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const State& state() const { return _state; }
  bool isSheetPresented() const { return _sheetPresented; }
  void setSheetPresented(bool presented);
  const InstalledApp& installed() const { return _installed; }
  const std::optional<std::string>& lastInstallError() const { return _lastInstallError; }
  bool isConfigured() const { return _manifestAddress.has_value(); }
  // Whether a check's request is out and its result not applied yet.
  bool isCheckInFlight() const { return _checksInFlight > 0; }

  // Told on the main thread after state, the sheet flag or the last install error changed.
  Signal<> changed;
  // The application's ordinary quit request (it may ask the user first, who may cancel: the
  // state then stays restarting and the next quit starts the new version).
  void setQuitRequest(std::function<void()> request) { _quitRequest = std::move(request); }

  // Process-wide, for the entry's termination: the install root to restart into once a release
  // was installed in this process.
  static std::optional<std::filesystem::path> relaunchTarget();
  // Records that a release was installed at `root` (done by a successful install).
  static void noteInstalled(const std::filesystem::path& root);
  // At termination: arms the restart when a release was installed; an ordinary quit does
  // nothing.
  static void relaunchIfInstalled();
  static bool isRelaunchArmed();
  // The entry's very last step, after every child is reaped and the windows are gone: when
  // armed, replaces this process with `<root>/bin/pellmoor` (same environment, every
  // descriptor closed by the exec). Returns only when there is nothing to do or the exec
  // failed, which is logged.
  static void execRelaunchIfArmed();

  // Starts the periodic checks (the first one at once); later calls do nothing.
  void start();
  void checkForUpdates(CheckOrigin origin);
  void skip(const Release& release);
  // Refused while a download, installation or restart is under way.
  void install(const Release& release);

private:
  struct CheckResult {
    std::optional<UpdateManifest> manifest;
    std::string signedText;
    // What went wrong, for the user; the detail goes only to the log.
    std::string failure;
    std::string detail;
    // The server answered, but with a manifest the release key did not sign.
    bool rejected = false;
    bool timedOut = false;
  };

  void setState(State state);
  void tellChanged();
  void scheduleTick();
  void tick();
  std::chrono::nanoseconds bootTime() const;
  void runOnWorker(std::function<void()> job);
  void post(std::function<void()> task);
  void applyCheck(CheckOrigin origin, std::uint64_t generation, const CheckResult& result);
  void applyDecision(const UpdateDecision& decision, CheckOrigin origin);
  void finishInstall(const Release& release, bool wasRequired,
                     const ossel::Result<InstalledApp, UpdateError>& result);
  CheckResult fetchManifest(const std::atomic<bool>& superseded) const;

  vantrel::Executor& _main;
  Settings& _defaults;
  UpdaterSettings _settings;
  std::optional<WebAddress> _manifestAddress;
  LazyTlsContext _tls;
  InstalledApp _installed;
  bool _hasInstalledVersion = false;
  UpdateInstaller _installer;

  State _state;
  bool _sheetPresented = false;
  std::optional<std::string> _lastInstallError;
  std::function<void()> _quitRequest;
  vantrel::DelayedWork _restart;

  bool _started = false;
  // Ready once start-up removed what an interrupted installation left.
  std::shared_future<void> _swept;
  bool _backgroundCheckRunning = false;
  int _checksInFlight = 0;
  // A user check asked for while another runs replaces it: the older one stops and its result,
  // should it still arrive, is dropped.
  std::uint64_t _userCheckGeneration = 0;
  std::shared_ptr<std::atomic<bool>> _userCheckSuperseded;
  std::chrono::nanoseconds _nextBackgroundCheck{0};
  vantrel::DelayedWork _tick;

  // Posted results run only while the updater lives; workers read only the weak handle.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
  const std::weak_ptr<int> _aliveWeak = _alive;
  std::atomic<bool> _cancelled{false};
  std::mutex _workersMutex;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> _workers;
};

} // namespace tavrin::update
