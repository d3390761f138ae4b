// Message: the closed set of things the desktop and a paired phone say to each other. Each kind has
// one wire type string, one direction and one payload record; a type string this system does
// not know reads as `unknown`. The catalogue is one table (Message.cpp) that both the writer and
// the reader use.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/Base64.hpp"
#include "Ossel/protocol/ChatRecords.hpp"
#include "Ossel/protocol/DesktopRecords.hpp"
#include "Ossel/protocol/DirectoryRecords.hpp"
#include "Ossel/protocol/FolderRecords.hpp"
#include "Ossel/protocol/GitRecords.hpp"
#include "Ossel/protocol/MediaRecords.hpp"
#include "Ossel/protocol/PermissionPayloads.hpp"
#include "Ossel/protocol/ProtocolError.hpp"
#include "Ossel/protocol/SessionPayloads.hpp"
#include "Ossel/protocol/UnityRecords.hpp"
#include "Ossel/protocol/UploadRecords.hpp"
#include "Ossel/protocol/WireJson.hpp"
#include "Ossel/protocol/WorkspaceRecords.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ossel {

// In catalogue order: the kinds with a payload, `unknown`, then the kinds without one.
enum class MessageKind : std::uint8_t {
  hello,
  sessionList,
  sessionUpdated,
  sessionCreate,
  sessionRename,
  sessionSplit,
  gitStatus,
  gitDiffRequest,
  gitDiff,
  accountList,
  termSnapshot,
  termData,
  termInput,
  termResize,
  permissionRequest,
  permissionRespond,
  error,
  desktopState,
  desktopStreamStart,
  desktopStreamAck,
  desktopStreamConfig,
  desktopStreamFrame,
  desktopSession,
  unityState,
  unityCommand,
  unityViewport,
  unityTouch,
  unityLogs,
  chatSubscribe,
  chatItems,
  chatSend,
  mediaRequest,
  mediaChunk,
  uploadBegin,
  uploadChunk,
  uploadCancel,
  uploadState,
  workspaceList,
  workspaceAction,
  folderList,
  folderAction,
  dirList,
  dirListing,
  unknown,
  sessionRemoved,
  sessionKill,
  deviceUnpair,
  gitStatusRequest,
  termSubscribe,
  termUnsubscribe,
  desktopStreamStop,
  desktopStreamKeyframe,
  unityLogsRequest,
  chatUnsubscribe,
};
inline constexpr std::size_t kMessageKindCount =
    static_cast<std::size_t>(MessageKind::chatUnsubscribe) + 1;

// What this system does with a kind: handles it (phoneToDesktop), sends it (desktopToPhone), both,
// or answers it with an error (fromPeer, the `unknown` kind only).
enum class MessageDirection : std::uint8_t { phoneToDesktop, desktopToPhone, both, fromPeer };

// One row of the catalogue as callers may read it.
struct MessageCatalogueEntry {
  MessageKind kind;
  std::string_view type; // empty for `unknown`
  MessageDirection direction;
  bool hasPayload;
};

// Every row, indexed by MessageKind.
std::span<const MessageCatalogueEntry> messageCatalogue();
const MessageCatalogueEntry& catalogueEntry(MessageKind kind);
// The kind a type string names: exact, case-sensitive, no aliases; none for anything else.
std::optional<MessageKind> messageKindForType(std::string_view type);

namespace message_detail {
template <MessageKind K> struct ValueOf;
#define OSSEL_MESSAGE_VALUE(kind, ...)                                                             \
  template <> struct ValueOf<MessageKind::kind> { using type = __VA_ARGS__; };
OSSEL_MESSAGE_VALUE(hello, Hello)
OSSEL_MESSAGE_VALUE(sessionList, std::vector<AgentSession>)
OSSEL_MESSAGE_VALUE(sessionUpdated, AgentSession)
OSSEL_MESSAGE_VALUE(sessionCreate, SessionCreate)
OSSEL_MESSAGE_VALUE(sessionRename, SessionRename)
OSSEL_MESSAGE_VALUE(sessionSplit, SessionSplit)
OSSEL_MESSAGE_VALUE(gitStatus, GitStatusReply)
OSSEL_MESSAGE_VALUE(gitDiffRequest, GitDiffRequest)
OSSEL_MESSAGE_VALUE(gitDiff, GitDiffReply)
OSSEL_MESSAGE_VALUE(accountList, std::vector<ClaudeAccountSummary>)
OSSEL_MESSAGE_VALUE(termSnapshot, TermSnapshot)
OSSEL_MESSAGE_VALUE(termData, Bytes)
OSSEL_MESSAGE_VALUE(termInput, Bytes)
OSSEL_MESSAGE_VALUE(termResize, TermSize)
OSSEL_MESSAGE_VALUE(permissionRequest, PermissionRequest)
OSSEL_MESSAGE_VALUE(permissionRespond, PermissionResponse)
OSSEL_MESSAGE_VALUE(error, ProtocolError)
OSSEL_MESSAGE_VALUE(desktopState, DesktopState)
OSSEL_MESSAGE_VALUE(desktopStreamStart, StreamRequest)
OSSEL_MESSAGE_VALUE(desktopStreamAck, StreamAck)
OSSEL_MESSAGE_VALUE(desktopStreamConfig, StreamConfig)
OSSEL_MESSAGE_VALUE(desktopStreamFrame, StreamFrame)
OSSEL_MESSAGE_VALUE(desktopSession, DesktopSessionInfo)
OSSEL_MESSAGE_VALUE(unityState, UnityState)
OSSEL_MESSAGE_VALUE(unityCommand, UnityCommand)
OSSEL_MESSAGE_VALUE(unityViewport, UnityViewport)
OSSEL_MESSAGE_VALUE(unityTouch, UnityTouch)
OSSEL_MESSAGE_VALUE(unityLogs, std::vector<UnityLogEntry>)
OSSEL_MESSAGE_VALUE(chatSubscribe, ChatSubscribe)
OSSEL_MESSAGE_VALUE(chatItems, ChatItems)
OSSEL_MESSAGE_VALUE(chatSend, ChatSend)
OSSEL_MESSAGE_VALUE(mediaRequest, MediaRequest)
OSSEL_MESSAGE_VALUE(mediaChunk, MediaChunk)
OSSEL_MESSAGE_VALUE(uploadBegin, UploadBegin)
OSSEL_MESSAGE_VALUE(uploadChunk, UploadChunk)
OSSEL_MESSAGE_VALUE(uploadCancel, UploadCancel)
OSSEL_MESSAGE_VALUE(uploadState, UploadState)
OSSEL_MESSAGE_VALUE(workspaceList, std::vector<WorkspaceInfo>)
OSSEL_MESSAGE_VALUE(workspaceAction, WorkspaceAction)
OSSEL_MESSAGE_VALUE(folderList, std::vector<WorkspaceFolder>)
OSSEL_MESSAGE_VALUE(folderAction, FolderAction)
OSSEL_MESSAGE_VALUE(dirList, DirectoryListRequest)
OSSEL_MESSAGE_VALUE(dirListing, DirectoryListing)
OSSEL_MESSAGE_VALUE(unknown, std::string)
OSSEL_MESSAGE_VALUE(sessionRemoved, std::monostate)
OSSEL_MESSAGE_VALUE(sessionKill, std::monostate)
OSSEL_MESSAGE_VALUE(deviceUnpair, std::monostate)
OSSEL_MESSAGE_VALUE(gitStatusRequest, std::monostate)
OSSEL_MESSAGE_VALUE(termSubscribe, std::monostate)
OSSEL_MESSAGE_VALUE(termUnsubscribe, std::monostate)
OSSEL_MESSAGE_VALUE(desktopStreamStop, std::monostate)
OSSEL_MESSAGE_VALUE(desktopStreamKeyframe, std::monostate)
OSSEL_MESSAGE_VALUE(unityLogsRequest, std::monostate)
OSSEL_MESSAGE_VALUE(chatUnsubscribe, std::monostate)
#undef OSSEL_MESSAGE_VALUE
} // namespace message_detail

class Message {
public:
  // The value a kind carries.
  template <MessageKind K> using ValueOf = typename message_detail::ValueOf<K>::type;

  // Every distinct value type once; the kind says which one is held.
  using Value =
      std::variant<std::monostate, std::string, Hello, std::vector<AgentSession>, AgentSession,
                   SessionCreate, SessionRename, SessionSplit, GitStatusReply, GitDiffRequest,
                   GitDiffReply, std::vector<ClaudeAccountSummary>, TermSnapshot, Bytes, TermSize,
                   PermissionRequest, PermissionResponse, ProtocolError, DesktopState,
                   StreamRequest, StreamAck, StreamConfig, StreamFrame, DesktopSessionInfo,
                   UnityState, UnityCommand, UnityViewport, UnityTouch, std::vector<UnityLogEntry>,
                   ChatSubscribe, ChatItems, ChatSend, MediaRequest, MediaChunk, UploadBegin,
                   UploadChunk, UploadCancel, UploadState, std::vector<WorkspaceInfo>,
                   WorkspaceAction, std::vector<WorkspaceFolder>, FolderAction,
                   DirectoryListRequest, DirectoryListing>;

  // Out of line, so that only Message.cpp instantiates the copies, moves and destruction of
  // the value variant; every includer would otherwise pay for them again.
  Message(); // `unknown` with an empty type string
  Message(const Message&);
  Message(Message&&) noexcept;
  Message& operator=(const Message&);
  Message& operator=(Message&&) noexcept;
  ~Message();

  // The case constructors: Message::make<MessageKind::hello>(Hello{...}),
  // Message::make<MessageKind::sessionKill>().
  template <MessageKind K>
  requires(K != MessageKind::unknown && !std::is_same_v<ValueOf<K>, std::monostate>) static Message
      make(ValueOf<K> value) {
    return Message(K, Value(std::in_place_type<ValueOf<K>>, std::move(value)));
  }
  template <MessageKind K>
  requires std::is_same_v<ValueOf<K>, std::monostate>
  static Message make() { return Message(K, Value()); }
  // Made only when reading a type string that names no kind, never to send.
  static Message unknown(std::string type);

  MessageKind kind() const { return _kind; }
  // The wire type string: the catalogue's, or the stored one for `unknown`.
  std::string_view type() const;
  MessageDirection direction() const { return catalogueEntry(_kind).direction; }

  // The value of kind K, or nullptr when this message is another kind.
  template <MessageKind K> const ValueOf<K>* get() const {
    if (_kind != K) return nullptr;
    return std::get_if<ValueOf<K>>(&_value);
  }
  const Value& value() const { return _value; }

  // The message a type string gives, reading the envelope's "payload" key only for kinds
  // that have one; a payload that does not read records the failure on `envelope`.
  static Message decodePayload(std::string_view type, WireReader& envelope);
  // Writes the envelope's "payload" key: the kind's record, its wrapper record, or {}.
  void encodePayload(WireWriter& envelope) const;

  bool operator==(const Message&) const;

private:
  Message(MessageKind kind, Value value);

  MessageKind _kind = MessageKind::unknown;
  Value _value = std::string();
};

} // namespace ossel
