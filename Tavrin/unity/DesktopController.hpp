// DesktopController: runs Unity Remote sessions for paired phones. It judges each phone message
// by the policy, drives the Unity controller and one streamer per session, tells phones their
// session state, and shows this computer's user who is in control (banner, notification, the
// viewer's name, the session log). Sessions end on either side's stop, a takeover, the phone or
// the editor going away, the switch, the idle timeout and the one-hour limit. Main thread only;
// it reaches phones only through the hooks the relay bridge fills.
#pragma once

#include "Tavrin/base/Signal.hpp"
#include "Tavrin/relay/DesktopController.hpp"
#include "Tavrin/unity/DesktopPolicy.hpp"
#include "Tavrin/unity/SessionLog.hpp"
#include "Tavrin/unity/UnityController.hpp"
#include "Tavrin/unity/UnityStreamer.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QSettings;

namespace tavrin {

// What this computer's user sees of a session: the banner (or what stands in for it where no
// window may float above the others) and the notice posted at the start. Its Stop announces
// stopRequested.
class SessionBanner {
public:
  virtual ~SessionBanner() = default;
  virtual void show(const std::string& viewerName) = 0;
  // Harmless when nothing is shown.
  virtual void hide() = 0;
  virtual void postStartNotification(const std::string& viewerName) = 0;

  // The user pressed Stop on this computer.
  Signal<> stopRequested;
};

} // namespace tavrin

namespace tavrin::remote {

// The bridge sees it through the interface of the same name one level up.
class DesktopController final : public ::tavrin::DesktopController,
                                public std::enable_shared_from_this<DesktopController> {
public:
  using Clock = std::function<PolicyTime()>;

  static constexpr std::chrono::seconds watchInterval{15};
  static constexpr std::chrono::seconds sessionLimit{3600};
  static constexpr std::string_view takenOver = "Another device took over Unity Remote.";
  static constexpr std::string_view editorGone = "The Unity Editor disconnected.";
  static constexpr std::string_view turnedOff = "Unity Remote was turned off on this computer.";
  static constexpr std::string_view endedIdle = "Ended after being idle.";
  static constexpr std::string_view endedLimit =
      "Session time limit reached (1 hour). Start again if you still need it.";
  static constexpr std::string_view unknownDevice = "Phone";

  // The settings load from `defaults`, which must outlive the controller. The clock is the
  // policy's (suspend counts); tests give a manual one.
  static std::shared_ptr<DesktopController> create(vantrel::Executor& mainThread,
                                                   QSettings& defaults,
                                                   std::optional<std::string> logPath,
                                                   Clock now = policyNow);

  // Takes the banner and points its Stop at stopActive.
  void setBanner(std::shared_ptr<SessionBanner> banner);
  // Takes the Unity controller's state, log and disconnect callbacks.
  void attachUnity(std::shared_ptr<UnityController> unity);

  const DesktopSettings& settings() const { return _settings; }
  const std::optional<std::string>& viewerName() const { return _viewerName; }
  const DesktopPolicy& policy() const { return _policy; }
  UnityStreamer* streamer() const { return _streamer.get(); }
  const SessionLog& log() const { return _log; }

  // The idle timeout is held to 60...1800 s. A value equal to the current one changes nothing.
  void setUnityRemoteEnabled(bool enabled);
  void setIdleTimeout(double seconds);

  // For the settings tab and the tray.
  Signal<> settingsChanged;
  Signal<> viewerNameChanged;
  Signal<> unityStateChanged;

  // ----- The bridge's interface ----------------------------------------------------------------
  bool unityRemoteEnabled() const override { return _settings.unityRemoteEnabled; }
  std::optional<std::string> activeStreamDeviceId() const override;
  ossel::UnityState currentUnityState() const override;
  void stop(std::string_view reason, const std::optional<std::string>& deviceId) override;
  void stopActive(std::string_view reason) override;
  void deviceDisconnected(const std::string& deviceId) override;
  void handleDeviceMessage(const ossel::Message& message, const std::string& deviceId) override;

  // The session's end steps; the policy is left as it is. A reason goes to `notify` when
  // given, and to the log when given or while a viewer was shown.
  void endSession(const std::optional<std::string>& reason,
                  const std::optional<std::string>& notify);

private:
  DesktopController(vantrel::Executor& mainThread, QSettings& defaults,
                    std::optional<std::string> logPath, Clock now);

  std::string nameOf(const std::string& deviceId) const;
  void deny(DesktopDenial denial, const std::string& deviceId);
  void sendNotConnected(const std::string& deviceId);
  void sendSession(const std::string& deviceId, bool active, std::optional<std::string> reason);
  void startStream(const ossel::StreamRequest& request, const std::string& deviceId);
  void deliverOutput(const UnityStreamer::Output& output, const std::string& streamId,
                     const std::string& deviceId);
  void handleTouch(const ossel::UnityTouch& touch, const std::string& deviceId);
  void applySettings(const DesktopSettings& next);
  void setViewerName(std::optional<std::string> name);
  void startWatch();
  void watch();
  void broadcastUnityState();
  void broadcastUnityLogs(const std::vector<ossel::UnityLogEntry>& entries);
  void unityDisconnected();

  vantrel::Executor& _mainThread;
  Clock _now;
  DesktopSettingsStore _store;
  DesktopSettings _settings;
  std::optional<std::string> _viewerName;
  DesktopPolicy _policy;
  std::shared_ptr<UnityStreamer> _streamer;
  std::shared_ptr<UnityController> _unity;
  std::vector<ScopedConnection> _unityConnections;
  InputRateLimiter _limiter;
  DenialMemory _denials;
  vantrel::DelayedWork _watch;
  SessionLog _log;
  std::shared_ptr<SessionBanner> _banner;
  ScopedConnection _bannerStop;
};

} // namespace tavrin::remote
