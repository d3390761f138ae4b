// RelayBridge: frames from phones, the envelope dispatch table, the hello reply, and the lists
// every phone follows (sessions, folders, workspaces, activity counts).
#include "Log/Log.hpp"
#include "Tavrin/relay/RelayBridge.hpp"

namespace tavrin {

using namespace ossel;

namespace {

void logRelay(pellmoor::log::Level level, std::string_view message) {
  pellmoor::log::write("pellmoor", "relay", level, message);
}

// What the dispatcher does with a kind by itself. Rows of handlers that do not exist in this
// build act as `later`: the message is taken and nothing is answered.
enum class Row : std::uint8_t {
  hello,
  drop,
  unsupported,
  unpair,
  permission,
  desktop,
  chat,
  later
};

constexpr Row rowOf(MessageKind kind) {
  switch (kind) {
  case MessageKind::hello:
    return Row::hello;
  case MessageKind::permissionRespond:
    return Row::permission;
  case MessageKind::desktopStreamStart:
  case MessageKind::desktopStreamAck:
  case MessageKind::unityCommand:
  case MessageKind::unityViewport:
  case MessageKind::unityTouch:
  case MessageKind::desktopStreamStop:
  case MessageKind::desktopStreamKeyframe:
  case MessageKind::unityLogsRequest:
    return Row::desktop;
  case MessageKind::unknown:
    return Row::unsupported;
  case MessageKind::deviceUnpair:
    return Row::unpair;
  case MessageKind::sessionCreate:
  case MessageKind::sessionRename:
  case MessageKind::sessionSplit:
  case MessageKind::gitDiffRequest:
  case MessageKind::termInput:
  case MessageKind::termResize:
  case MessageKind::workspaceAction:
  case MessageKind::folderAction:
  case MessageKind::dirList:
  case MessageKind::sessionKill:
  case MessageKind::gitStatusRequest:
  case MessageKind::termSubscribe:
  case MessageKind::termUnsubscribe:
    return Row::later;
  case MessageKind::chatSubscribe:
  case MessageKind::chatSend:
  case MessageKind::mediaRequest:
  case MessageKind::uploadBegin:
  case MessageKind::uploadChunk:
  case MessageKind::uploadCancel:
  case MessageKind::chatUnsubscribe:
    return Row::chat;
  case MessageKind::sessionList:
  case MessageKind::sessionUpdated:
  case MessageKind::gitStatus:
  case MessageKind::gitDiff:
  case MessageKind::accountList:
  case MessageKind::termSnapshot:
  case MessageKind::termData:
  case MessageKind::permissionRequest:
  case MessageKind::error:
  case MessageKind::desktopState:
  case MessageKind::desktopStreamConfig:
  case MessageKind::desktopStreamFrame:
  case MessageKind::desktopSession:
  case MessageKind::unityState:
  case MessageKind::unityLogs:
  case MessageKind::chatItems:
  case MessageKind::mediaChunk:
  case MessageKind::uploadState:
  case MessageKind::workspaceList:
  case MessageKind::folderList:
  case MessageKind::dirListing:
  case MessageKind::sessionRemoved:
    return Row::drop;
  }
  return Row::drop;
}

// The first `limit` characters of UTF-8 text (continuation bytes ride with their character).
std::string_view firstCharacters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == limit) return text.substr(0, i);
  }
  return text;
}

} // namespace

void RelayBridge::receiveFrame(std::string_view payload, const std::string& deviceId) {
  if (!_channels) return;
  // Changed in place: a phone waiting for approval is kept, and the receive counter moves even
  // when no envelope comes out.
  DeviceChannels& working = *_channels;
  // A box as this side spells it, nearly every frame, goes straight to be opened.
  const bool plainBox = payload.starts_with(R"({"c":")");
  auto frame = plainBox ? Result<SealedFrame, FrameDecodeError>(SealedFrame(SealedBox{}))
                        : SealedFrame::decode(payload);
  if (!frame) {
    logRejected(deviceId, std::visit([](const auto& e) { return describe(FrameDecodeError(e)); },
                                     frame.error()));
    return;
  }
  if (const auto* handshake = frame->handshake()) {
    auto accepted = working.accept(*handshake, deviceId, now());
    if (!accepted) {
      if (isError(accepted.error(), DeviceChannelError::needsApproval))
        requestApproval(deviceId);
      else
        logRejected(deviceId, describe(accepted.error()));
      return;
    }
    completeHandshake(accepted->ack, accepted->pinnedKey, deviceId);
    return;
  }
  if (frame->ack()) return;
  auto envelope = working.open(payload, deviceId);
  if (!envelope) {
    logRejected(deviceId, describe(envelope.error()));
    return;
  }
  handleEnvelope(*envelope, deviceId);
}

void RelayBridge::completeHandshake(const std::string& ack, const std::optional<Bytes>& approvedKey,
                                    const std::string& deviceId) {
  releaseDevice(deviceId);
  desktopDeviceGone(deviceId); // the old link of this phone is gone
  _subscriptions[deviceId] = {};
  enqueue(RelayOutbound::Msg{deviceId, Bytes(ack.begin(), ack.end())});
  if (!approvedKey) return;
  setPairingQR(std::nullopt);
  setPairingExpiresAt(std::nullopt);
  saveIdentity();
  refreshDevices();
}

void RelayBridge::releaseDevice(const std::string& deviceId) {
  for (const auto& [session, owner] : std::map(_sizeOwners)) {
    auto current = _sizeOwners.find(session);
    if (current == _sizeOwners.end() || current->second != deviceId) continue;
    _sizeOwners.erase(current);
    // The pane takes its own view's size back.
    _manager.setRemoteSize(std::nullopt, session);
  }
}

void RelayBridge::handleEnvelope(const Envelope& envelope, const std::string& deviceId) {
  if (!envelope.isSupportedVersion()) {
    send(Message::make<MessageKind::error>(ProtocolError::newerVersion(envelope.v())), std::nullopt,
         deviceId);
    return;
  }
  dispatch(envelope, deviceId);
}

void RelayBridge::dispatch(const Envelope& envelope, const std::string& deviceId) {
  const Message& message = envelope.message();
  if (dispatchPhoneControl(envelope, deviceId)) return;
  switch (rowOf(message.kind())) {
  case Row::hello:
    helloReply(deviceId);
    return;
  case Row::drop:
  case Row::later:
    return;
  case Row::permission:
    respondToPermission(*message.get<MessageKind::permissionRespond>(), deviceId);
    return;
  case Row::desktop:
    if (_desktop) forwardToDesktop(_desktop, message, deviceId);
    return;
  case Row::chat:
    handleChatMessage(message, envelope.sessionId(), deviceId);
    return;
  case Row::unsupported: {
    const std::string type(message.type());
    logRelay(pellmoor::log::Level::notice, "unsupported message type " + type + " from device");
    send(Message::make<MessageKind::error>(ProtocolError::unsupported(firstCharacters(type, 64))),
         std::nullopt, deviceId);
    return;
  }
  case Row::unpair:
    pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::notice,
                         "device unpaired itself", {{"device", deviceId, true}});
    post([deviceId](RelayBridge& bridge) { bridge.revokeDevice(deviceId); });
    return;
  }
}

std::vector<WorkspaceInfo> RelayBridge::workspaceInfos(const std::vector<Workspace>& list) const {
  std::vector<WorkspaceInfo> infos;
  infos.reserve(list.size());
  for (const auto& w : list)
    infos.emplace_back(w.id, w.title, w.isPinned, w.color, w.isUnread, w.layout.leafIds(),
                       w.folderId);
  return infos;
}

void RelayBridge::helloReply(const std::string& deviceId) {
  send(Message::make<MessageKind::sessionList>(_manager.allSessions()), std::nullopt, deviceId);
  send(Message::make<MessageKind::accountList>(accountSummaries()), std::nullopt, deviceId);
  send(Message::make<MessageKind::folderList>(_manager.folders()), std::nullopt, deviceId);
  send(Message::make<MessageKind::workspaceList>(workspaceInfos(_manager.workspaces())),
       std::nullopt, deviceId);
  for (const auto& p : _manager.permissions().pending()) sendPermissionRequest(p, deviceId);
  if (_desktop)
    post([deviceId](RelayBridge& bridge) {
      if (auto desktop = bridge._desktop) bridge.sendDesktopState(*desktop, deviceId);
    });
}

// ----- Session observer --------------------------------------------------------------------------

void RelayBridge::publishActivity() {
  const auto sessions = _manager.allSessions();
  const ActivityCounts counts{std::span<const AgentSession>(sessions)};
  if (_lastActivityCounts && *_lastActivityCounts == counts) return;
  _lastActivityCounts = counts;
  enqueue(RelayOutbound::Activity{counts.waiting, counts.working});
}

void RelayBridge::sessionDidUpdate(const AgentSession& session,
                                   const std::optional<AgentSession>& previous) {
  broadcast(Message::make<MessageKind::sessionUpdated>(session), session.id());
  if (!previous || previous->status() != session.status()) publishActivity();
  publishPush(session, previous);
}

void RelayBridge::sessionDidClose(const Uuid& sessionId) {
  _sizeOwners.erase(sessionId);
  _outputs.erase(sessionId);
  for (auto& [device, sessions] : _subscriptions) sessions.erase(sessionId);
  chat().forget(sessionId);
  uploads().forgetSession(sessionId);
  broadcast(Message::make<MessageKind::sessionRemoved>(), sessionId);
  publishActivity();
}

void RelayBridge::workspacesDidChange(const std::vector<Workspace>& workspaces) {
  broadcast(Message::make<MessageKind::folderList>(_manager.folders()), std::nullopt);
  broadcast(Message::make<MessageKind::workspaceList>(workspaceInfos(workspaces)), std::nullopt);
}

} // namespace tavrin
