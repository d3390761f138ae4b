// RelayBridge: the one object through which this computer reaches its paired phones. It owns the
// per-phone secure channels (DeviceChannels), the relay's websocket and its outbox; it admits
// phones, tells every phone with an open channel about sessions, folders, workspaces and
// activity, and sends each report's push (those of a wait for permission as the request record,
// RequestSurfaces, decides). The pairing (the stored identity, codes, the device list, approval)
// is its part PhonePairing, which sees the bridge through the PairingLink face.
// Every message a phone sends goes through one dispatch table to the part that answers it:
// terminals (PhoneTerminals), folders and panes (PhoneFolders), git (PhoneGit), chat, media and
// uploads (PhoneChat), permissions (PhonePermissions) and the play-test controller
// (PhoneDesktop). The parts reach the phones only through the bridge's PhoneLink face.
//
// Threads: main thread only. The relay connection and the REST client complete on their own I/O
// threads and hand their results to the main-thread executor, guarded by a weak handle, so a
// bridge that is gone hears nothing. Observed properties announce on their Signal only on a
// change; outboxDepth() may be read from any thread.
#pragma once

#include "Ossel/protocol/Message.hpp"
#include "Ossel/protocol/SessionPayloads.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/transport/NotifyKind.hpp"
#include "Ossel/transport/RelayFrames.hpp"
#include "Tavrin/agent/ClaudeAccount.hpp"
#include "Tavrin/agent/PermissionBroker.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/attention/ActivityFeed.hpp"
#include "Tavrin/attention/RequestSurfaces.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/relay/DesktopController.hpp"
#include "Tavrin/relay/DeviceChannels.hpp"
#include "Tavrin/relay/PhoneLink.hpp"
#include "Tavrin/relay/PhonePairing.hpp"
#include "Tavrin/relay/RemoteIdentity.hpp"
#include "Tavrin/sessions/Workspace.hpp"
#include "Vantrel/core/sync/Executor.hpp"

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

class RelayBridge : public PhoneLink, public PairingLink {
public:
  enum class Status : std::uint8_t { notPaired, connecting, connected, offline };

  static constexpr std::string_view relayURLKey = PhonePairing::relayURLKey;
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
  // The pairing's own observed state (code, devices, waiting phones) is the pairing part's.
  Status status() const { return _status; }
  const std::set<std::string>& onlineDevices() const { return _onlineDevices; }
  const std::optional<std::string>& lastError() const { return _lastError; }
  // Each announces a change once, on the main thread.
  Signal<> statusChanged;
  Signal<> onlineDevicesChanged;
  Signal<> lastErrorChanged;

  // Empty once the bridge begins to go: what may outlive it (a sheet) holds this, not the bridge.
  using Weak = std::weak_ptr<RelayBridge*>;
  Weak weak() const { return _self; }

  // ----- Plain state ---------------------------------------------------------------------------
  const std::optional<DeviceChannels>& channels() const { return _channels; }
  bool hasConnection() const { return _connection != nullptr; }

  // ----- The parts -----------------------------------------------------------------------------
  PhonePairing& pairing() { return *_pairing; }
  const PhonePairing& pairing() const { return *_pairing; }
  PhoneTerminals& terminals() { return *_terminals; }
  PhoneFolders& folders() { return *_folders; }
  PhoneChat& chat() { return *_chat; }
  RemoteFolderStore& folderStore();

  // ----- The link ------------------------------------------------------------------------------
  // Reads the stored pairing (on the keyring's thread) and connects it once read.
  void start();
  void connect(const RemoteIdentity& identity) override;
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
  void setError(std::string text) override;

  // ----- Frames from phones --------------------------------------------------------------------
  void receiveFrame(std::string_view payload, const std::string& deviceId);
  void handleEnvelope(const ossel::Envelope& envelope, const std::string& deviceId);

  // ----- Pairing -------------------------------------------------------------------------------
  // The pairing part's state as the application reads it; its steps are the part's
  // (PhonePairing.hpp).
  const std::optional<std::string>& pairingQR() const { return _pairing->pairingQR(); }
  const std::optional<std::string>& pairingExpiresAt() const {
    return _pairing->pairingExpiresAt();
  }
  const std::vector<ossel::RelayDevice>& devices() const { return _pairing->devices(); }
  const std::vector<PendingDevice>& pendingDevices() const { return _pairing->pendingDevices(); }
  const std::optional<RemoteIdentity>& identity() const { return _pairing->identity(); }
  const RemoteIdentityStore& store() const { return _pairing->store(); }
  static std::string usableRelayURL(const std::optional<std::string>& stored) {
    return PhonePairing::usableRelayURL(stored);
  }
  // The link's side of forgetting the pairing, then the pairing part's.
  void resetPairing() override;

  // ----- Accounts ------------------------------------------------------------------------------
  std::vector<ossel::ClaudeAccountSummary> accountSummaries() const;

  // ----- Push ----------------------------------------------------------------------------------
  // The push text of the session's report, sealed for every pinned phone (offline ones too). A
  // permission push names `request` (its tool, summary and id) unless it is a plan approval.
  std::map<std::string, std::string>
  sealedPushContent(const ossel::AgentSession& session, ossel::NotifyKind kind,
                    const std::optional<PermissionBroker::Pending>& request = std::nullopt) const;
  // A permission push for the pane, naming the request the request record chose (none: the
  // pane waits with nothing a phone can answer).
  void pushRequest(const ossel::AgentSession& session,
                   const std::optional<PermissionBroker::Pending>& request);

  // ----- What the session manager announces ---------------------------------------------------
  // Has `bridge` hear every announcement of `manager` it passes on to phones, for the manager's
  // life.
  static void follow(SessionManager& manager, std::shared_ptr<RelayBridge> bridge);
  // Has `bridge` push the waits for permission `surfaces` decides on.
  static void follow(RequestSurfaces& surfaces, std::shared_ptr<RelayBridge> bridge);
  void sessionDidUpdate(const ossel::AgentSession& session,
                        const std::optional<ossel::AgentSession>& previous);
  void sessionDidClose(const ossel::Uuid& sessionId);
  void workspacesSaved(const std::vector<Workspace>& workspaces);
  void permissionRequested(const PermissionBroker::Pending& pending);
  void sessionDidOutput(const ossel::Uuid& sessionId, std::span<const std::uint8_t> bytes);

protected:
  void setOnlineDevices(std::set<std::string> devices);
  void setStatus(Status status);
  void setLastError(std::optional<std::string> text);

private:
  void started(const PhonePairing::LoadResult& loaded);

  // ----- Pairing link (the part's face of the bridge) ------------------------------------------
  DeviceChannels* pairedChannels() override { return _channels ? &*_channels : nullptr; }
  void completeHandshake(const std::string& ack, const std::optional<ossel::Bytes>& approvedKey,
                         const std::string& deviceId) override;
  // A phone's link ended (offline, revoked): every part forgets it.
  void deviceGone(const std::string& deviceId) override;
  void clearError() override { setLastError(std::nullopt); }
  void alertUser(const std::string& title, const std::string& body) override;

  void handleRelayEvent(const ossel::RelayEvent& event);
  void handleRelayFrame(const ossel::RelayInbound& frame);
  // Runs `task` on the main thread while this bridge lives.
  void post(std::function<void(RelayBridge&)> task);
  void drainEvents(const ossel::RelayConnection* connection);
  void onUnauthorized();
  void publishActivity();
  void helloReply(const std::string& deviceId);
  void logRejected(const std::string& deviceId, const std::string& reason);
  void dispatch(const ossel::Envelope& envelope, const std::string& deviceId);
  std::vector<ossel::WorkspaceInfo> workspaceInfos(const std::vector<Workspace>& list) const;
  std::chrono::system_clock::time_point now() const;
  void publishPush(const ossel::AgentSession& session,
                   const std::optional<ossel::AgentSession>& previous);
  // A frame left the outbox.
  void outboxDidSend();

  SessionManager& _manager;
  vantrel::Executor& _mainThread;
  std::unique_ptr<const Options> _options;

  Status _status = Status::notPaired;
  std::set<std::string> _onlineDevices;
  std::optional<std::string> _lastError;
  std::optional<ActivityCounts> _lastActivityCounts;

  std::optional<DeviceChannels> _channels;

  std::shared_ptr<ossel::RelayConnection> _connection;
  std::unique_ptr<RelayOutbox> _outbox;
  vantrel::DelayedWork _reauthorize;

  struct RejectLog {
    vantrel::Executor::TimePoint last{};
    bool seen = false;
    std::size_t suppressed = 0;
  };
  std::map<std::string, RejectLog> _rejectLogs;

  // Its REST calls in flight are waited for when it goes.
  std::unique_ptr<PhonePairing> _pairing;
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
