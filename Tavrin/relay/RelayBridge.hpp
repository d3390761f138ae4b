// RelayBridge: the one object through which this computer reaches its paired phones. It owns the
// pairing (RemoteIdentity, in the secret store), the per-phone secure channels (DeviceChannels),
// the relay's websocket and its outbox; it admits and approves phones, tells every phone with an
// open channel about sessions, folders, workspaces and activity, and sends each report's push.
// Every message a phone sends goes through one dispatch table to the part that answers it:
// terminals (PhoneTerminals), folders and panes (PhoneFolders), git (PhoneGit), chat, media and
// uploads (PhoneChat), permissions (PhonePermissions) and the play-test controller
// (PhoneDesktop). The parts reach the phones only through the bridge's PhoneLink face.
//
// Threads: main thread only. The relay connection and the REST client complete on their own I/O
// threads and hand their results to the main-thread executor, guarded by a weak handle, so a
// bridge that is gone hears nothing. Observed properties emit their signal only on a change;
// outboxDepth() may be read from any thread.
#pragma once

#include "Ossel/protocol/Message.hpp"
#include "Ossel/protocol/SessionPayloads.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/transport/NotifyKind.hpp"
#include "Ossel/transport/RelayFrames.hpp"
#include "Tavrin/agent/ClaudeAccount.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/attention/ActivityFeed.hpp"
#include "Tavrin/relay/DesktopController.hpp"
#include "Tavrin/relay/DeviceChannels.hpp"
#include "Tavrin/relay/PhoneLink.hpp"
#include "Tavrin/relay/RemoteIdentity.hpp"
#include "Tavrin/sessions/SessionObserver.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {
class Envelope;
class RelayAPI;
class RelayConnection;
struct RelayDevice;
struct RelayEvent;
} // namespace ossel

namespace tavrin {

class PhoneChat;
class PhoneDesktop;
class PhoneFolders;
class PhoneGit;
class PhonePermissions;
class PhoneTerminals;
class RelayOutbox;
class RemoteFolderStore;
struct RelayBridgeOptions;
class SessionManager;
class WorkerThreads;

// A phone whose first handshake waits for the user's Allow or Deny.
struct PendingDevice {
  std::string deviceId;
  std::string name; // "A new device" until the relay names it
  std::string code; // the key's fingerprint, as the phone shows it
  bool operator==(const PendingDevice&) const = default;
};

class RelayBridge : public QObject, public SessionObserver, public PhoneLink {
  Q_OBJECT

public:
  enum class Status : std::uint8_t { notPaired, connecting, connected, offline };

  static constexpr std::string_view newDeviceName = "A new device";
  static constexpr std::string_view relayURLKey = "relayURL";
  static constexpr std::chrono::seconds pairingWindowLength{600};
  static constexpr std::string_view stopReason = DesktopController::stoppedHere;

  // The link's settings (RelayBridgeOptions.hpp): kept out of this header, which is included
  // widely, since the relay's TLS settings bring the TLS library's headers with them.
  using Options = RelayBridgeOptions;

  RelayBridge(SessionManager& manager, RemoteIdentityStore store, Settings& defaults,
              vantrel::Executor& mainThread, Options options);
  ~RelayBridge() override;
  RelayBridge(const RelayBridge&) = delete;
  RelayBridge& operator=(const RelayBridge&) = delete;

  // ----- What the application installs ---------------------------------------------------------
  // Brings the main window forward and posts a desktop notification (the compositor may refuse
  // focus) when a phone waits for approval.
  std::function<void()> raiseMainWindow;
  std::function<void(const std::string& title, const std::string& body)> postNotification;
  // The agent accounts phones are shown.
  std::function<std::vector<ClaudeAccount>()> accounts;
  // Keeps the play-test controller and fills its hooks.
  void attachDesktop(std::shared_ptr<DesktopController> controller);

  // ----- Observed state ------------------------------------------------------------------------
  // The devices' records are in Ossel/transport/RelayAPI.hpp.
  Status status() const { return _status; }
  const std::optional<std::string>& pairingQR() const { return _pairingQR; }
  const std::optional<std::string>& pairingExpiresAt() const { return _pairingExpiresAt; }
  const std::vector<ossel::RelayDevice>& devices() const { return _devices; }
  const std::vector<PendingDevice>& pendingDevices() const { return _pendingDevices; }
  const std::set<std::string>& onlineDevices() const { return _onlineDevices; }
  const std::optional<std::string>& lastError() const { return _lastError; }

  // ----- Plain state ---------------------------------------------------------------------------
  const std::optional<RemoteIdentity>& identity() const { return _identity; }
  const std::optional<DeviceChannels>& channels() const { return _channels; }
  const RemoteIdentityStore& store() const { return _store; }
  bool hasConnection() const { return _connection != nullptr; }

  // ----- The parts -----------------------------------------------------------------------------
  PhoneTerminals& terminals() { return *_terminals; }
  PhoneFolders& folders() { return *_folders; }
  PhoneChat& chat() { return *_chat; }
  RemoteFolderStore& folderStore();

  // ----- The link ------------------------------------------------------------------------------
  void start();
  void connect(const RemoteIdentity& identity);
  void disconnect();

  SendOutcome send(const ossel::Message& message, std::optional<ossel::Uuid> sessionId,
                   const std::string& deviceId) override;
  void sendAside(std::shared_ptr<const ossel::Message> message,
                 std::optional<ossel::Uuid> sessionId, const std::string& deviceId) override;
  // Virtual so the application's callback tests can record what reaches the phones.
  void broadcast(const ossel::Message& message, std::optional<ossel::Uuid> sessionId) override;
  std::vector<std::string> linkedDevices() const override;
  int outboxDepth() const override;
  bool isCongested() const override;
  std::optional<std::string> deviceName(const std::string& deviceId) const override;
  bool enqueue(ossel::RelayOutbound frame);
  void setError(std::string text);

  // ----- Frames from phones --------------------------------------------------------------------
  void receiveFrame(std::string_view payload, const std::string& deviceId);
  void handleEnvelope(const ossel::Envelope& envelope, const std::string& deviceId);

  // ----- Pairing -------------------------------------------------------------------------------
  void setRelayURL(std::string_view text);
  static std::string usableRelayURL(const std::optional<std::string>& stored);
  // `done` runs once the request has ended, whatever its outcome, while the bridge lives.
  void beginPairing(std::function<void()> done = {});
  void refreshDevices(std::function<void()> done = {});
  void revokeDevice(const std::string& deviceId, std::function<void()> done = {});
  void unpair();
  void resetPairing();
  // The pairing sheet closed: the code is withdrawn and no new phone may join.
  void closePairingWindow();

  // ----- Approval and accounts -----------------------------------------------------------------
  void allowDevice(const std::string& deviceId);
  void denyDevice(const std::string& deviceId);
  std::vector<ossel::ClaudeAccountSummary> accountSummaries() const;

  // ----- Push ----------------------------------------------------------------------------------
  // The push text of the session's report, sealed for every pinned phone (offline ones too).
  std::map<std::string, std::string> sealedPushContent(const ossel::AgentSession& session,
                                                       ossel::NotifyKind kind) const;

  // ----- Session observer ----------------------------------------------------------------------
  void sessionDidUpdate(const ossel::AgentSession& session,
                        const std::optional<ossel::AgentSession>& previous) override;
  void sessionDidClose(const ossel::Uuid& sessionId) override;
  void workspacesDidChange(const std::vector<Workspace>& workspaces) override;
  void permissionRequested(const PermissionBroker::Pending& pending) override;
  void sessionDidOutput(const ossel::Uuid& sessionId, std::span<const std::uint8_t> bytes) override;

signals:
  void statusChanged();
  void pairingQRChanged();
  void pairingExpiresAtChanged();
  void devicesChanged();
  void pendingDevicesChanged();
  void onlineDevicesChanged();
  void lastErrorChanged();

protected:
  void setDevices(std::vector<ossel::RelayDevice> devices);
  void setOnlineDevices(std::set<std::string> devices);
  void setStatus(Status status);
  void setPairingQR(std::optional<std::string> text);
  void setPairingExpiresAt(std::optional<std::string> text);
  void setPendingDevices(std::vector<PendingDevice> devices);
  void setLastError(std::optional<std::string> text);

private:
  using Weak = std::weak_ptr<RelayBridge*>;

  void handleRelayEvent(const ossel::RelayEvent& event);
  void handleRelayFrame(const ossel::RelayInbound& frame);
  void saveIdentity();
  void requestApproval(const std::string& deviceId);
  // Runs `task` on the main thread while this bridge lives.
  void post(std::function<void(RelayBridge&)> task);
  std::shared_ptr<ossel::RelayAPI> api(const std::string& base);
  void drainEvents(const ossel::RelayConnection* connection);
  void onUnauthorized();
  void publishActivity();
  void helloReply(const std::string& deviceId);
  void logRejected(const std::string& deviceId, const std::string& reason);
  void dispatch(const ossel::Envelope& envelope, const std::string& deviceId);
  void completeHandshake(const std::string& ack, const std::optional<ossel::Bytes>& approvedKey,
                         const std::string& deviceId);
  // A phone's link ended (offline, revoked): every part forgets it.
  void deviceGone(const std::string& deviceId);
  // Deletes a pair the relay made for a pairing that then failed here (best effort, logged).
  void abandonPair(const RemoteIdentity& identity);
  void finishPairing(const ossel::Url& url, RemoteIdentity base, std::string code,
                     std::string expiresAt);
  std::string shownComputerName() const;
  void refreshPendingName(const std::string& deviceId);
  std::vector<ossel::WorkspaceInfo> workspaceInfos(const std::vector<Workspace>& list) const;
  std::chrono::system_clock::time_point now() const;
  void publishPush(const ossel::AgentSession& session,
                   const std::optional<ossel::AgentSession>& previous);
  // A frame left the outbox.
  void outboxDidSend();

  SessionManager& _manager;
  RemoteIdentityStore _store;
  Settings& _defaults;
  vantrel::Executor& _mainThread;
  std::unique_ptr<const Options> _options;

  Status _status = Status::notPaired;
  std::optional<std::string> _pairingQR;
  std::optional<std::string> _pairingExpiresAt;
  std::vector<ossel::RelayDevice> _devices;
  std::vector<PendingDevice> _pendingDevices;
  std::set<std::string> _onlineDevices;
  std::optional<std::string> _lastError;
  std::optional<ActivityCounts> _lastActivityCounts;

  std::optional<RemoteIdentity> _identity;
  std::optional<DeviceChannels> _channels;

  std::shared_ptr<ossel::RelayConnection> _connection;
  std::unique_ptr<RelayOutbox> _outbox;
  vantrel::DelayedWork _reauthorize;
  std::map<std::string, std::shared_ptr<ossel::RelayAPI>> _apis;

  struct RejectLog {
    vantrel::Executor::TimePoint last{};
    bool seen = false;
    std::size_t suppressed = 0;
  };
  std::map<std::string, RejectLog> _rejectLogs;

  std::unique_ptr<PhoneTerminals> _terminals;
  std::unique_ptr<PhoneFolders> _folders;
  std::unique_ptr<PhoneGit> _git;
  std::unique_ptr<PhoneChat> _chat;
  std::unique_ptr<PhonePermissions> _permissions;
  std::unique_ptr<PhoneDesktop> _desktop;
  // Listings, chat reads, media and uploads; destroyed first, so it waits for what still runs
  // before anything their results are handed to goes.
  std::unique_ptr<WorkerThreads> _workers;

  std::shared_ptr<RelayBridge*> _self;
};

std::string_view toString(RelayBridge::Status status);

} // namespace tavrin
