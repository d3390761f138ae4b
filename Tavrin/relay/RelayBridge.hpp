// RelayBridge: the one object through which this computer reaches its paired phones. It owns the
// pairing (RemoteIdentity, in the secret store), the per-phone secure channels (DeviceChannels),
// the relay's websocket and its outbox, admits and approves phones, answers every message a
// phone sends, and tells every phone with an open channel about sessions and workspaces.
//
// Threads: main thread only. The relay connection and the REST client complete on their own I/O
// threads and hand their results to the main-thread executor, guarded by a weak handle, so a
// bridge that is gone hears nothing. Observed properties emit their signal only on a change;
// outboxDepth() may be read from any thread.
#pragma once

#include "Ossel/protocol/Envelope.hpp"
#include "Ossel/protocol/Message.hpp"
#include "Ossel/protocol/Result.hpp"
#include "Ossel/protocol/SessionPayloads.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/transport/Backoff.hpp"
#include "Ossel/transport/NotifyKind.hpp"
#include "Ossel/transport/RelayAPI.hpp"
#include "Ossel/transport/RelayConnection.hpp"
#include "Ossel/transport/RelayFrames.hpp"
#include "Ossel/transport/TlsClientContext.hpp"
#include "Tavrin/agent/ClaudeAccount.hpp"
#include "Tavrin/agent/UserDefaults.hpp"
#include "Tavrin/attention/ActivityFeed.hpp"
#include "Tavrin/media/FileMediaStore.hpp"
#include "Tavrin/media/MediaDigest.hpp"
#include "Tavrin/media/UploadStore.hpp"
#include "Tavrin/relay/ChatHub.hpp"
#include "Tavrin/relay/DesktopController.hpp"
#include "Tavrin/relay/DeviceChannels.hpp"
#include "Tavrin/relay/RelayOutbox.hpp"
#include "Tavrin/relay/RemoteFolderStore.hpp"
#include "Tavrin/relay/RemoteIdentity.hpp"
#include "Tavrin/relay/WorkerThreads.hpp"
#include "Tavrin/sessions/GitSupport.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/sessions/SessionObserver.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <QObject>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// A phone whose first handshake waits for the user's Allow or Deny.
struct PendingDevice {
  std::string deviceId;
  std::string name; // "A new device" until the relay names it
  std::string code; // the key's fingerprint, as the phone shows it
  bool operator==(const PendingDevice&) const = default;
};

class RelayBridge : public QObject, public SessionObserver {
  Q_OBJECT

public:
  enum class Status : std::uint8_t { notPaired, connecting, connected, offline };
  // What became of one message for one phone. A caller that can shrinks or splits a message
  // refused as tooLarge; nothing is dropped without the caller knowing.
  enum class SendOutcome : std::uint8_t { queued, noChannel, sealFailed, tooLarge, noOutbox };

  static constexpr std::size_t maxSealedBytes = 368'640;
  static constexpr std::string_view newDeviceName = "A new device";
  static constexpr std::string_view relayURLKey = "relayURL";
  static constexpr std::chrono::seconds pairingWindowLength{600};

  struct Options {
    // Extra trust for the relay's TLS (tests); absent: the system's trust store.
    std::optional<ossel::TlsClientContext> tls;
    ossel::Backoff backoff{0.5, 30, 0.2};
    // After a refused upgrade that the REST check did not confirm.
    std::chrono::milliseconds reauthorizeDelay{60'000};
    std::function<std::chrono::system_clock::time_point()> clock;
    // The id of each envelope sent; a fresh random one unless a test fixes it.
    std::function<ossel::Uuid()> envelopeId;
    // Sees every frame the outbox takes (the fuzzer reads the replies here).
    std::function<void(const ossel::RelayOutbound&)> outboxObserver;
    // Where git lives for the phones' git requests, and the home folder phones' paths start
    // from (absent: the user's).
    GitConfiguration git;
    std::optional<std::string> homeFolder;
    // The decoding helper for media (absent: the one installed beside the program).
    std::optional<std::filesystem::path> mediaHelper;
    // Free space where uploads go (tests); absent: the volume's.
    UploadStore::FreeSpace uploadFreeSpace;
    // The name phones are shown for this computer (tests); absent: computerName().
    std::optional<std::string> computerName;
  };

  RelayBridge(SessionManager& manager, RemoteIdentityStore store, UserDefaults& defaults,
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

  // ----- Observed state ------------------------------------------------------------------------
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
  const std::optional<ActivityCounts>& lastActivityCounts() const { return _lastActivityCounts; }
  const std::map<std::string, std::set<ossel::Uuid>>& subscriptions() const {
    return _subscriptions;
  }
  const std::map<ossel::Uuid, std::string>& sizeOwners() const { return _sizeOwners; }
  const RemoteIdentityStore& store() const { return _store; }
  int outboxDepth() const { return _outbox.depth(); }
  bool isCongested() const { return _outbox.isCongested(); }
  bool hasConnection() const { return _connection != nullptr; }

  // ----- The link ------------------------------------------------------------------------------
  void start();
  void connect(const RemoteIdentity& identity);
  void disconnect();

  SendOutcome send(const ossel::Message& message, std::optional<ossel::Uuid> sessionId,
                   const std::string& deviceId);
  // Like send, for a large message nobody waits on: it takes its place in the outbox now and is
  // encoded and sealed on a worker thread. A failure is logged and the message dropped.
  void sendAside(ossel::Message message, std::optional<ossel::Uuid> sessionId,
                 const std::string& deviceId);
  // The same for a message several phones get: it is shared, not copied.
  void sendAside(std::shared_ptr<const ossel::Message> message,
                 std::optional<ossel::Uuid> sessionId, const std::string& deviceId);
  // Virtual so the application's callback tests can record what reaches the phones.
  virtual void broadcast(const ossel::Message& message, std::optional<ossel::Uuid> sessionId);
  bool enqueue(ossel::RelayOutbound frame);
  void setError(std::string text);

  void handleRelayEvent(const ossel::RelayEvent& event);
  void handleRelayFrame(const ossel::RelayInbound& frame);

  // ----- Frames from phones --------------------------------------------------------------------
  void receiveFrame(std::string_view payload, const std::string& deviceId);
  void completeHandshake(const std::string& ack, const std::optional<ossel::Bytes>& approvedKey,
                         const std::string& deviceId);
  void releaseDevice(const std::string& deviceId);
  void handleEnvelope(const ossel::Envelope& envelope, const std::string& deviceId);

  // ----- Pairing -------------------------------------------------------------------------------
  void setRelayURL(std::string_view text);
  static std::string usableRelayURL(const std::optional<std::string>& stored);
  // `done` runs once the request has ended, whatever its outcome, while the bridge lives.
  void beginPairing(std::function<void()> done = {});
  void refreshDevices(std::function<void()> done = {});
  void revokeDevice(const std::string& deviceId, std::function<void()> done = {});
  void saveIdentity();
  void unpair();
  void resetPairing();
  // The pairing sheet closed: the code is withdrawn and no new phone may join.
  void closePairingWindow();

  // ----- Approval and accounts -----------------------------------------------------------------
  void requestApproval(const std::string& deviceId);
  void allowDevice(const std::string& deviceId);
  void denyDevice(const std::string& deviceId);
  std::vector<ossel::ClaudeAccountSummary> accountSummaries() const;

  // ----- Permissions and push ------------------------------------------------------------------
  static constexpr std::string_view stopReason = DesktopController::stoppedHere;
  // A phone's permission.respond, routed to the broker with its answers cleaned: "stale" when
  // nothing was pending, "mode_not_allowed" (request kept) for a plan mode a phone may not set.
  void respondToPermission(const ossel::PermissionResponse& response, const std::string& deviceId);
  // The push text of the session's report, sealed for every pinned phone (offline ones too).
  std::map<std::string, std::string> sealedPushContent(const ossel::AgentSession& session,
                                                       ossel::NotifyKind kind) const;

  // ----- The play-test controller --------------------------------------------------------------
  // Keeps the controller and fills its hooks.
  void attachDesktop(std::shared_ptr<DesktopController> controller);
  const std::shared_ptr<DesktopController>& desktop() const { return _desktop; }
  // desktop.state, then unity.state, to one phone or (no id) to every phone.
  void sendDesktopState(DesktopController& controller, const std::optional<std::string>& deviceId);
  // Hands one desktop or play-test message to the controller on its own main-thread task.
  void forwardToDesktop(std::shared_ptr<DesktopController> controller, ossel::Message message,
                        std::string deviceId);
  // The relay's name of a paired phone, made safe to show; none for an unlisted id.
  std::optional<std::string> deviceName(const std::string& deviceId) const;
  bool isOutboxCongested() const { return isCongested(); }

  // ----- Session observer ----------------------------------------------------------------------
  void sessionDidUpdate(const ossel::AgentSession& session,
                        const std::optional<ossel::AgentSession>& previous) override;
  void sessionDidClose(const ossel::Uuid& sessionId) override;
  void workspacesDidChange(const std::vector<Workspace>& workspaces) override;
  void permissionRequested(const PermissionBroker::Pending& pending) override;
  void sessionDidOutput(const ossel::Uuid& sessionId, std::span<const std::uint8_t> bytes) override;

  // ----- Terminals, folders, panes and git for phones ------------------------------------------
  // (RelayBridgeTerminals.cpp, RelayBridgeFolders.cpp, RelayBridgeControl.cpp, RelayBridgeGit.cpp)
  static constexpr auto outputInterval = std::chrono::milliseconds(33);
  static constexpr std::size_t maxTermDataBytes = 96 * 1024;
  static constexpr std::size_t maxWaitingOutput = 16 * 1024 * 1024;
  static constexpr std::size_t snapshotBytes = 131'072;
  static constexpr std::size_t lineSearchWindow = 8'192;
  static constexpr std::size_t maxInputBytes = 16'384;
  static constexpr auto enterDelay = std::chrono::milliseconds(60);
  static constexpr std::size_t maxSessionTitle = 80;
  static constexpr int createsPerMinute = 10;
  static constexpr std::size_t gitCommandsPerDevice = 2;
  static constexpr std::string_view busyText = "Too many requests. Try again in a moment.";

  // Sends what each watched session gathered: each session at most once per outputInterval, in
  // pieces of at most maxTermDataBytes, while the outbox is not congested.
  void flushOutput();
  void releaseSizeOwner(const ossel::Uuid& sessionId, const std::string& deviceId);
  // The last `limit` bytes, from just after the first line feed of their first
  // lineSearchWindow bytes when there is one.
  static std::vector<std::uint8_t> scrollbackTail(std::span<const std::uint8_t> bytes,
                                                  std::size_t limit);
  // Trailing CR and LF bytes dropped (one byte always stays), and whether any was.
  static std::pair<std::span<const std::uint8_t>, bool>
  trimmingTrailingNewlines(std::span<const std::uint8_t> bytes);

  RemoteFolderStore& folderStore() { return _folderStore; }
  void handleDirectoryList(const std::optional<std::string>& path, const std::string& deviceId);
  // The resolved folder a phone may start a session in, or the refusal to send it.
  ossel::Result<std::string, ossel::ProtocolError> checkSessionFolder(std::string_view cwd);
  void createRemoteSession(const ossel::SessionCreate& request, const std::string& deviceId);

  // ----- Chat, media and uploads (RelayBridgeChat.cpp) ----------------------------------------
  static constexpr auto chatPollInterval = std::chrono::milliseconds(400);
  static constexpr auto congestionPause = std::chrono::milliseconds(25);
  static constexpr std::size_t maxMediaTransfers = 4;
  static constexpr auto uploadSweepInterval = std::chrono::hours(24);

  // Made on first use: the chat hub with its media cache, and the upload store.
  ChatHub& chat();
  UploadStore& uploads();
  const MediaDigest& mediaDigest();
  bool isChatPolling() const { return _chatPolling; }
  std::size_t mediaTransferCount() const { return _mediaTransfers.size(); }
  // chat.subscribe, chat.unsubscribe, chat.send, media.request and the three upload messages.
  void handleChatMessage(const ossel::Message& message, const std::optional<ossel::Uuid>& sessionId,
                         const std::string& deviceId);
  void stopChatPolling();
  // A phone went away: its chat streams, its uploads in progress and its transfers end.
  void dropDeviceState(const std::string& deviceId);
  // The text typed into the agent's pane for a message with attachments.
  static std::string attachmentPrompt(std::string_view text, const std::vector<ReadyUpload>& ready);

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

  // Runs `task` on the main thread while this bridge lives.
  void post(std::function<void(RelayBridge&)> task);
  std::shared_ptr<ossel::RelayAPI> api(const std::string& base);
  void drainEvents(const ossel::RelayConnection* connection);
  void onUnauthorized();
  void publishActivity();
  void helloReply(const std::string& deviceId);
  void logRejected(const std::string& deviceId, const std::string& reason);
  void dispatch(const ossel::Envelope& envelope, const std::string& deviceId);
  // Deletes a pair the relay made for a pairing that then failed here (best effort, logged).
  void abandonPair(const RemoteIdentity& identity);
  void finishPairing(const ossel::Url& url, RemoteIdentity base, std::string code,
                     std::string expiresAt);
  std::string shownComputerName() const;
  void refreshPendingName(const std::string& deviceId);
  std::vector<ossel::WorkspaceInfo> workspaceInfos(const std::vector<Workspace>& list) const;
  // The terminal, folder, pane and git messages; false for every other kind.
  bool dispatchPhoneControl(const ossel::Envelope& envelope, const std::string& deviceId);
  void subscribeTerminal(const std::optional<ossel::Uuid>& sessionId, const std::string& deviceId);
  void unsubscribeTerminal(const std::optional<ossel::Uuid>& sessionId,
                           const std::string& deviceId);
  void typeIntoTerminal(std::span<const std::uint8_t> bytes,
                        const std::optional<ossel::Uuid>& sessionId);
  void resizeTerminal(const ossel::TermSize& size, const std::optional<ossel::Uuid>& sessionId,
                      const std::string& deviceId);
  void sendEnterLater(const ossel::Uuid& sessionId);
  void scheduleFlush();
  // Terminal output waits while the outbox holds more than the congestion line per watching
  // phone.
  bool outputCongested() const;
  void outboxDidSend();
  bool isWatched(const ossel::Uuid& sessionId) const;
  bool allowCreate(const std::string& deviceId);
  void splitRemoteSession(ossel::AgentKind agent, const std::optional<ossel::Uuid>& sessionId,
                          const std::string& deviceId);
  void replyGitStatus(const ossel::Uuid& sessionId, const std::string& deviceId);
  void replyGitDiff(const std::string& path, const ossel::Uuid& sessionId,
                    const std::string& deviceId);
  void sendDiff(ossel::GitDiffReply reply, const ossel::Uuid& sessionId,
                const std::string& deviceId);
  std::chrono::system_clock::time_point now() const;
  void publishPush(const ossel::AgentSession& session,
                   const std::optional<ossel::AgentSession>& previous);
  // permission.request to one phone; one too large for the relay goes with its detail cut.
  void sendPermissionRequest(const PermissionBroker::Pending& pending, const std::string& deviceId);
  // The controller hears that a phone's link ended.
  void desktopDeviceGone(const std::string& deviceId);
  struct MediaTransfer;
  void handleChatSend(const ossel::ChatSend& request, const std::optional<ossel::Uuid>& sessionId,
                      const std::string& deviceId);
  void handleMediaRequest(const std::string& mediaId, const std::optional<ossel::Uuid>& sessionId,
                          const std::string& deviceId);
  void handleUploadChunk(const ossel::UploadChunk& chunk,
                         const std::optional<ossel::Uuid>& sessionId, const std::string& deviceId);
  void startChatPolling();
  void chatPollStep();
  void pumpTransfer(const std::shared_ptr<MediaTransfer>& transfer);
  void endTransfer(const std::shared_ptr<MediaTransfer>& transfer);
  // A frame went out: transfers held back by congestion go on without waiting out their pause.
  void resumeMediaTransfers();
  void sendChatItems(const ossel::ChatItems& items, const ossel::Uuid& sessionId,
                     const std::string& deviceId);
  void refreshMediaScope();
  void scheduleUploadSweep();

  SessionManager& _manager;
  RemoteIdentityStore _store;
  UserDefaults& _defaults;
  vantrel::Executor& _mainThread;
  Options _options;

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
  std::map<std::string, std::set<ossel::Uuid>> _subscriptions;
  std::map<ossel::Uuid, std::string> _sizeOwners;

  std::shared_ptr<ossel::RelayConnection> _connection;
  RelayOutbox _outbox;
  vantrel::DelayedWork _reauthorize;
  std::map<std::string, std::shared_ptr<ossel::RelayAPI>> _apis;

  struct RejectLog {
    vantrel::Executor::TimePoint last{};
    bool seen = false;
    std::size_t suppressed = 0;
  };
  std::map<std::string, RejectLog> _rejectLogs;

  std::shared_ptr<DesktopController> _desktop;

  // Terminal output waiting for phones, per watched session.
  struct OutputStream {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0; // bytes at the front already sent
    std::optional<vantrel::Executor::TimePoint> lastSent;
    bool resync = false; // output was dropped: the next flush sends a snapshot instead
  };
  std::map<ossel::Uuid, OutputStream> _outputs;
  vantrel::DelayedWork _flushTask;
  std::optional<vantrel::Executor::TimePoint> _flushAt;
  RemoteFolderStore _folderStore;
  RequestThrottle _directoryThrottle;
  RequestThrottle _createThrottle{createsPerMinute, std::chrono::minutes(1), {}};
  std::map<std::string, std::size_t> _gitInFlight;
  std::unique_ptr<GitSupport> _git;
  // Chat, media and uploads.
  struct MediaScope;
  std::shared_ptr<MediaScope> _mediaScope;
  std::optional<MediaDigest> _digest;
  std::shared_ptr<FileMediaStore> _media;
  std::unique_ptr<ChatHub> _chat;
  std::unique_ptr<UploadStore> _uploads;
  bool _chatPolling = false;
  // Answers waiting for a stream's first read on a worker thread.
  std::map<ChatHub::Key, std::vector<std::function<void()>>> _chatWaiting;
  std::uint64_t _chatPollGeneration = 0;
  vantrel::DelayedWork _chatPollTimer;
  std::map<std::string, std::shared_ptr<MediaTransfer>> _mediaTransfers;
  vantrel::DelayedWork _uploadSweep;
  WorkerThreads _workers;

  std::shared_ptr<RelayBridge*> _self;
};

std::string_view toString(RelayBridge::Status status);
std::string_view toString(RelayBridge::SendOutcome outcome);

} // namespace tavrin
