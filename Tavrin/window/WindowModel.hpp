// WindowModel: what the main window reads of the application: the session manager, the flags
// through which any part of the application asks for a sheet or an alert, and bringing the
// window forward. PhoneBridge: what it reads of the phone bridge (the link's state for the
// toolbar, phones waiting for approval). The application implements both; tests record them.
// Main thread only.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
class AccountStore;
}

namespace tavrin::window {

class WindowModel {
public:
  // The observed flags, named for listeners.
  enum class Flag : std::uint8_t {
    errorMessage,
    pairing,
    newSession,
    changes,
    broadcast,
    update,
  };

  virtual ~WindowModel() = default;

  virtual SessionManager& manager() = 0;
  // The agent accounts whose names the pane headers show; may be null.
  virtual const AccountStore* accounts() const = 0;

  virtual std::optional<std::string> errorMessage() const = 0;
  virtual void setErrorMessage(std::optional<std::string> message) = 0;
  virtual bool isPairingPresented() const = 0;
  virtual void setIsPairingPresented(bool presented) = 0;
  virtual std::optional<ossel::AgentKind> newSessionAgent() const = 0;
  virtual void setNewSessionAgent(std::optional<ossel::AgentKind> agent) = 0;
  virtual std::optional<ossel::Uuid> changesWorkspaceId() const = 0;
  virtual void setChangesWorkspaceId(std::optional<ossel::Uuid> id) = 0;
  virtual bool isBroadcastPresented() const = 0;
  virtual void setIsBroadcastPresented(bool presented) = 0;
  virtual bool isUpdateSheetPresented() const = 0;
  virtual void setIsUpdateSheetPresented(bool presented) = 0;

  // Activates the application and brings the main window forward.
  virtual void showMainWindow() = 0;

  // The user's settings (the sidebar keeps its scope there); null keeps them per window.
  virtual Settings* defaults() { return nullptr; }

  // Every flag change.
  Signal<Flag> flagChanged;

protected:
  void notifyFlag(Flag flag) { flagChanged.notify(flag); }
};

class PhoneBridge {
public:
  using Status = RelayBridge::Status;

  virtual ~PhoneBridge() = default;

  virtual Status status() const = 0;
  virtual std::vector<PendingDevice> pendingDevices() const = 0;
  virtual void approveDevice(const std::string& deviceId) = 0;
  virtual void denyDevice(const std::string& deviceId) = 0;

  Signal<> statusChanged;
  Signal<> pendingDevicesChanged;
};

// The relay bridge as the window sees it.
class RelayPhoneBridge final : public PhoneBridge {
public:
  explicit RelayPhoneBridge(RelayBridge& bridge);
  Status status() const override { return _bridge.status(); }
  std::vector<PendingDevice> pendingDevices() const override {
    return _bridge.pairing().pendingDevices();
  }
  void approveDevice(const std::string& deviceId) override {
    _bridge.pairing().allowDevice(deviceId);
  }
  void denyDevice(const std::string& deviceId) override { _bridge.pairing().denyDevice(deviceId); }

private:
  RelayBridge& _bridge;
  ScopedConnection _status;
  ScopedConnection _pending;
};

} // namespace tavrin::window
