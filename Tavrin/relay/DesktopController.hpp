// DesktopController: what the phone bridge needs of the play-test (Unity Remote) controller,
// which runs play-test sessions for phones and reaches them only through the hooks the bridge
// fills (RelayBridge::attachDesktop). Until then the hooks do nothing, deviceName gives none and
// isCongested gives false. Every call is made on the main thread.
#pragma once

#include "Ossel/protocol/Message.hpp"
#include "Ossel/protocol/UnityRecords.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class DesktopController {
public:
  // Every stop made on this computer (banner, tray, settings, the bridge going down) says so.
  static constexpr std::string_view stoppedHere = "Stopped on this computer.";

  virtual ~DesktopController() = default;

  // ----- Hooks the bridge fills ----------------------------------------------------------------
  // A message to one phone.
  std::function<void(const ossel::Message&, const std::string& deviceId)> send =
      [](const ossel::Message&, const std::string&) {};
  // Announces the current desktop and play-test state to every phone.
  std::function<void()> broadcastState = [] {};
  // A message to every phone.
  std::function<void(const ossel::Message&)> broadcast = [](const ossel::Message&) {};
  // The paired phone's name, made safe to show.
  std::function<std::optional<std::string>(const std::string& deviceId)> deviceName =
      [](const std::string&) { return std::optional<std::string>(); };
  // Whether the relay link is congested; a streamer holds back then.
  std::function<bool()> isCongested = [] { return false; };

  // ----- What the bridge asks ------------------------------------------------------------------
  // The Unity Remote switch of the controller's settings.
  virtual bool unityRemoteEnabled() const = 0;
  // The phone watching the running session, if one runs.
  virtual std::optional<std::string> activeStreamDeviceId() const = 0;
  // The state phones are shown: the Unity Editor's while Unity Remote is on and an editor is
  // attached, else the empty state.
  virtual ossel::UnityState currentUnityState() const = 0;

  // ----- What the bridge tells -----------------------------------------------------------------
  // Ends the running session, if any, telling `deviceId` the reason. Harmless when idle.
  virtual void stop(std::string_view reason, const std::optional<std::string>& deviceId) = 0;
  // Ends the running session as this computer's own stop actions do: the stream leaves the
  // policy, then stop() with the reason and the stream's phone.
  virtual void stopActive(std::string_view reason) { stop(reason, activeStreamDeviceId()); }
  // A phone's link ended (offline, revoked, or replaced by a new handshake).
  virtual void deviceDisconnected(const std::string& deviceId) = 0;
  // One desktop or play-test message from a phone; the controller answers through its hooks,
  // possibly later.
  virtual void handleDeviceMessage(const ossel::Message& message, const std::string& deviceId) = 0;
};

} // namespace tavrin
