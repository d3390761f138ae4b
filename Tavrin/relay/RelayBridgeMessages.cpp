// RelayBridge: frames from phones, the envelope dispatch table, the hello reply, the lists every
// phone follows (sessions, folders, workspaces, activity counts) and the push that goes with a
// session's report (notify frames whose text only the pinned phones can open), and the account
// list phones are shown.
#include "Log/Log.hpp"
#include "Ossel/protocol/Envelope.hpp"
#include "Tavrin/relay/PhoneChat.hpp"
#include "Tavrin/relay/PhoneDesktop.hpp"
#include "Tavrin/relay/PhoneFolders.hpp"
#include "Tavrin/relay/PhoneGit.hpp"
#include "Tavrin/relay/PhonePermissions.hpp"
#include "Tavrin/relay/PhoneTerminals.hpp"
#include "Tavrin/relay/PushText.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/relay/RelayLog.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <filesystem>

namespace tavrin {

using namespace ossel;

namespace {

// Who answers a kind a phone sends: the bridge itself (hello, unpair, unsupported), one of its
// parts, or nobody (`drop`: kinds only this computer sends, which a phone has no business
// sending back).
enum class Row : std::uint8_t {
  hello,
  drop,
  unsupported,
  unpair,
  permission,
  desktop,
  chat,
  terminal,
  folders,
  git
};

// Lists the kinds one by one without a default, so a compiler that warns about unhandled
// enumerators points at a newly added kind. The return after the switch covers values outside the
// enum and drops them.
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
  // An unknown kind gets an error reply, where a dropped one gets silence, so the phone learns
  // that its request was not understood.
  case MessageKind::unknown:
    return Row::unsupported;
  case MessageKind::deviceUnpair:
    return Row::unpair;
  case MessageKind::termSubscribe:
  case MessageKind::termUnsubscribe:
  case MessageKind::termInput:
  case MessageKind::termResize:
    return Row::terminal;
  case MessageKind::dirList:
  case MessageKind::sessionCreate:
  case MessageKind::sessionRename:
  case MessageKind::sessionSplit:
  case MessageKind::sessionKill:
  case MessageKind::workspaceAction:
  case MessageKind::folderAction:
    return Row::folders;
  case MessageKind::gitStatusRequest:
  case MessageKind::gitDiffRequest:
    return Row::git;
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
  // Bytes of the form 10xxxxxx continue a character and are not counted; the cut falls on the
  // first byte of character limit + 1. With limit 2, "aéb" is four bytes: a and é bring the count
  // to 2, é's second byte is skipped, and b at index 3 ends the result as "aé".
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == limit) return text.substr(0, i);
  }
  return text;
}

} // namespace

// Tries the frame as a handshake, then as an ack, and otherwise opens it as a sealed envelope.
// Whatever fails on the way is logged and dropped without a reply to the phone.
void RelayBridge::receiveFrame(std::string_view payload, const std::string& deviceId) {
  // Channels exist while there is a pairing; without them there is no key to open anything with.
  if (!_channels) return;
  // Changed in place: a phone waiting for approval is kept, and the receive counter moves even
  // when no envelope comes out.
  DeviceChannels& working = *_channels;
  // A box as this side spells it, nearly every frame, goes straight to be opened.
  const bool plainBox = payload.starts_with(R"({"c":")");
  // The empty box is only a placeholder that makes the handshake and ack checks below come out
  // negative. The real contents are read from payload by open(), so a malformed box is still
  // caught there.
  auto frame = plainBox ? Result<SealedFrame, FrameDecodeError>(SealedFrame(SealedBox{}))
                        : SealedFrame::decode(payload);
  if (!frame) {
    logRejected(deviceId, std::visit([](const auto& e) { return describe(FrameDecodeError(e)); },
                                     frame.error()));
    return;
  }
  if (const auto* handshake = frame->handshake()) {
    // needsApproval is no failure: the handshake stays waiting in the channels while the pairing
    // part asks the user. The other errors end the attempt with a log line.
    auto accepted = working.accept(*handshake, deviceId, now());
    if (!accepted) {
      if (isError(accepted.error(), DeviceChannelError::needsApproval))
        _pairing->requestApproval(deviceId);
      else
        logRejected(deviceId, describe(accepted.error()));
      return;
    }
    completeHandshake(accepted->ack, accepted->pinnedKey, deviceId);
    return;
  }
  // Acks are what this side sends in answer to a handshake, so one coming from a phone has no use
  // here.
  if (frame->ack()) return;
  auto envelope = working.open(payload, deviceId);
  if (!envelope) {
    logRejected(deviceId, describe(envelope.error()));
    return;
  }
  handleEnvelope(*envelope, deviceId);
}

// Ends a handshake for a phone accepted at once by receiveFrame as well as for one the user has
// just allowed.
void RelayBridge::completeHandshake(const std::string& ack, const std::optional<Bytes>& approvedKey,
                                    const std::string& deviceId) {
  // A new channel: the phone watches nothing yet, and the old link's sizes and session go.
  _terminals->deviceLinked(deviceId);
  // The leftovers of the old link are cleared before the ack is queued, so the clearing can't wipe
  // out something the phone asks for over the new channel.
  _desktop->deviceGone(deviceId);
  // The ack is queued as bare bytes and not through send(), because the phone needs it before it
  // can open sealed envelopes.
  enqueue(RelayOutbound::Msg{deviceId, Bytes(ack.begin(), ack.end())});
  if (!approvedKey) return;
  _pairing->phoneJoined();
}

// The version is checked before the message is looked at, so a newer format is never acted on by
// the rules of this one. The phone gets an error naming the version it used.
void RelayBridge::handleEnvelope(const Envelope& envelope, const std::string& deviceId) {
  if (!envelope.isSupportedVersion()) {
    send(Message::make<MessageKind::error>(ProtocolError::newerVersion(envelope.v())), std::nullopt,
         deviceId);
    return;
  }
  dispatch(envelope, deviceId);
}

// Routes by rowOf alone. The parts that work on sessions also get the envelope's session id, which
// may be absent, so checking for it is left to them.
void RelayBridge::dispatch(const Envelope& envelope, const std::string& deviceId) {
  const Message& message = envelope.message();
  const auto& sessionId = envelope.sessionId();
  switch (rowOf(message.kind())) {
  case Row::hello:
    helloReply(deviceId);
    return;
  case Row::drop:
    return;
  case Row::terminal:
    _terminals->handle(message, sessionId, deviceId);
    return;
  case Row::folders:
    _folders->handle(message, sessionId, deviceId);
    return;
  case Row::git:
    _git->handle(message, sessionId, deviceId);
    return;
  case Row::permission:
    // rowOf gives this row to permissionRespond alone, which is why the result of get() is used
    // without a check. Mapping another kind to the row would break that.
    _permissions->respond(*message.get<MessageKind::permissionRespond>(), deviceId);
    return;
  case Row::desktop:
    _desktop->handle(message, deviceId);
    return;
  case Row::chat:
    _chat->handle(message, sessionId, deviceId);
    return;
  case Row::unsupported: {
    const std::string type(message.type());
    logRelay(pellmoor::log::Level::notice, "unsupported message type " + type + " from device");
    // The type is the phone's own text, so the reply repeats no more than 64 characters of it.
    send(Message::make<MessageKind::error>(ProtocolError::unsupported(firstCharacters(type, 64))),
         std::nullopt, deviceId);
    return;
  }
  case Row::unpair:
    pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::notice,
                         "device unpaired itself", {{"device", deviceId, true}});
    // Posted, so the revocation starts after this frame has been dealt with and not while
    // receiveFrame is still working with the phone's channel.
    post([deviceId](RelayBridge& bridge) { bridge._pairing->revokeDevice(deviceId); });
    return;
  }
}

std::vector<WorkspaceInfo> RelayBridge::workspaceInfos(const std::vector<Workspace>& list) const {
  std::vector<WorkspaceInfo> infos;
  infos.reserve(list.size());
  // Each workspace is flattened for the phones: its layout tree is reduced to the ids of its
  // leaves, so the way the panes are split is not sent.
  for (const auto& w : list)
    infos.emplace_back(w.id, w.title, w.isPinned, w.color, w.isUnread, w.layout.leafIds(),
                       w.folderId);
  return infos;
}

std::vector<ClaudeAccountSummary> RelayBridge::accountSummaries() const {
  // With no accounts callback set, the phones get an empty list. An account whose email can't be
  // read is still listed, just without one.
  std::vector<ClaudeAccountSummary> summaries;
  if (!accounts) return summaries;
  for (const auto& account : accounts()) {
    auto email =
        ClaudeAccount::readEmail(std::filesystem::path(account.configDir) / ".claude.json");
    summaries.emplace_back(account.id, account.name,
                           email ? std::optional<std::string_view>(*email) : std::nullopt);
  }
  return summaries;
}

// Gives one phone the whole current state; later changes reach it through the broadcasts below.
// Folders go before workspaces, here and in workspacesSaved, because a workspace refers to its
// folder by id.
void RelayBridge::helloReply(const std::string& deviceId) {
  send(Message::make<MessageKind::sessionList>(_manager.allSessions()), std::nullopt, deviceId);
  send(Message::make<MessageKind::accountList>(accountSummaries()), std::nullopt, deviceId);
  send(Message::make<MessageKind::folderList>(_manager.folders()), std::nullopt, deviceId);
  send(Message::make<MessageKind::workspaceList>(workspaceInfos(_manager.workspaces())),
       std::nullopt, deviceId);
  // Open permission requests follow the session list, so the phone already knows the sessions they
  // belong to.
  _permissions->sendPending(deviceId);
  _desktop->greet(deviceId);
}

// ----- Session observer --------------------------------------------------------------------------

void RelayBridge::publishActivity() {
  // Counts afresh from the manager and queues only a change, so callers may call this freely. The
  // first call finds no earlier counts and always sends; after that, 1 waiting and 2 working
  // followed by the same again queues nothing.
  const ActivityCounts counts{_manager};
  if (_lastActivityCounts && *_lastActivityCounts == counts) return;
  _lastActivityCounts = counts;
  enqueue(RelayOutbound::Activity{counts.waiting, counts.working});
}

void RelayBridge::follow(RequestSurfaces& surfaces, std::shared_ptr<RelayBridge> bridge) {
  // The handler holds the bridge by shared pointer, so the bridge lives at least as long as this
  // connection does.
  surfaces.push.connect([bridge](const AgentSession& session,
                                 const std::optional<PermissionBroker::Pending>& request) {
    bridge->pushRequest(session, request);
  });
}

void RelayBridge::follow(SessionManager& manager, std::shared_ptr<RelayBridge> bridge) {
  // These handlers share ownership of the bridge as well, so a signal can't reach one that has
  // been destroyed. They only forward; the work is in the methods below.
  manager.sessionUpdated.connect(
      [bridge](const AgentSession& session, const std::optional<AgentSession>& previous) {
        bridge->sessionDidUpdate(session, previous);
      });
  manager.sessionClosed.connect([bridge](const Uuid& id) { bridge->sessionDidClose(id); });
  manager.sessionOutput.connect([bridge](const Uuid& id, std::span<const std::uint8_t> bytes) {
    bridge->sessionDidOutput(id, bytes);
  });
  manager.permissionRequested.connect(
      [bridge](const PermissionBroker::Pending& pending) { bridge->permissionRequested(pending); });
  manager.workspacesSaved.connect(
      [bridge](const std::vector<Workspace>& workspaces) { bridge->workspacesSaved(workspaces); });
}

void RelayBridge::sessionDidUpdate(const AgentSession& session,
                                   const std::optional<AgentSession>& previous) {
  broadcast(Message::make<MessageKind::sessionUpdated>(session), session.id());
  // No previous state means a new session. Otherwise only a change of status can move the waiting
  // and working counts, so a new title, say, is broadcast without a recount.
  if (!previous || previous->status() != session.status()) publishActivity();
  publishPush(session, previous);
}

void RelayBridge::sessionDidClose(const Uuid& sessionId) {
  // The terminal and chat parts let go of the session before its removal is announced, so they
  // don't go on serving one the phones have been told is gone.
  _terminals->sessionClosed(sessionId);
  _chat->sessionClosed(sessionId);
  broadcast(Message::make<MessageKind::sessionRemoved>(), sessionId);
  // There is no earlier state to compare with here, so the counts are always taken again;
  // publishActivity drops them if the closed session was in neither.
  publishActivity();
}

void RelayBridge::workspacesSaved(const std::vector<Workspace>& workspaces) {
  // The workspaces come from the signal, but the folders are read from the manager, since the
  // signal carries none.
  broadcast(Message::make<MessageKind::folderList>(_manager.folders()), std::nullopt);
  broadcast(Message::make<MessageKind::workspaceList>(workspaceInfos(workspaces)), std::nullopt);
}

void RelayBridge::permissionRequested(const PermissionBroker::Pending& pending) {
  _permissions->requested(pending);
}

void RelayBridge::sessionDidOutput(const Uuid& sessionId, std::span<const std::uint8_t> bytes) {
  _terminals->sessionDidOutput(sessionId, bytes);
}

// ----- Push --------------------------------------------------------------------------------------

std::map<std::string, std::string>
RelayBridge::sealedPushContent(const AgentSession& session, NotifyKind kind,
                               const std::optional<PermissionBroker::Pending>& request) const {
  // Maps a device id to the text sealed for that phone. Every early return gives an empty map, and
  // the callers still queue their notify frame, which then carries just the kind, the waiting
  // count and the session id.
  std::map<std::string, std::string> sealed;
  const auto& identity = _pairing->identity();
  if (!identity || !_channels) return sealed;
  const auto desktopKey = PrivateKey::fromRaw(identity->desktopPrivateKey.view());
  if (!desktopKey) return sealed;
  // Filled only for a permission request that is not a plan. The tool, the summary and the request
  // id below all depend on it, so they are present or absent together.
  std::optional<PermissionBroker::Pending> pending;
  // A plan approval gets no tool line and no request id.
  if (kind == NotifyKind::permission && request && !request->plan) pending = request;
  const std::string body = pushBody(
      session, kind, pending ? std::optional<std::string_view>(pending->tool) : std::nullopt,
      pending ? std::optional<std::string_view>(pending->summary) : std::nullopt);
  const PushContent content(session.id(), kind, session.title(), body, now(),
                            pending ? std::optional<std::string_view>(pending->id) : std::nullopt);
  // Each phone has its own key, so the same content is sealed once per pinned phone. If sealing
  // fails for one, that phone is left out and the others still get theirs.
  for (const auto& [device, key] : _channels->pinned())
    if (auto text = sealPush(key, *desktopKey, identity->pairId, content))
      sealed.emplace(device, std::move(*text));
  return sealed;
}

void RelayBridge::publishPush(const AgentSession& session,
                              const std::optional<AgentSession>& previous) {
  // pushKind compares the session with its earlier state; no kind means the change is not worth a
  // notification.
  const auto kind = pushKind(session, previous);
  // A wait for permission is pushed as the request record decides (pushRequest).
  if (!kind || *kind == NotifyKind::permission) return;
  const ActivityCounts counts{_manager};
  enqueue(RelayOutbound::Notify{*kind, counts.waiting, session.id(),
                                sealedPushContent(session, *kind)});
}

// Sends the permission pushes that publishPush leaves out. The request may be absent, and the push
// then goes out without tool, summary or request id.
void RelayBridge::pushRequest(const AgentSession& session,
                              const std::optional<PermissionBroker::Pending>& request) {
  const ActivityCounts counts{_manager};
  enqueue(RelayOutbound::Notify{NotifyKind::permission, counts.waiting, session.id(),
                                sealedPushContent(session, NotifyKind::permission, request)});
}

} // namespace tavrin
