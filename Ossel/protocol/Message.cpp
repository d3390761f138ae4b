// The message catalogue: one table from kind to type string, direction and payload coding. The
// envelope writer and reader both go through it; adding a kind is one row.
#include "Ossel/protocol/Message.hpp"

#include <array>

namespace ossel {

namespace {

// How a kind's value travels under "payload".
struct Plain {}; // the value is the payload record
// Member is a pointer to member fixed at compile time, so one table row sets the field for both
// writing and reading. Two kinds may share a wrapper: termData and termInput both use
// DataPayload::data.
template <class Wire, auto Member>
struct Wrapped {}; // the value is the one member of a wire-only wrapper record
struct None {};    // nothing; {} is written and the key is never read

// A payload that must be a JSON object, whatever its record reads from it.
template <class T> struct ObjectPayload { T value; };
// The check comes before the record is read. On a non-object the reader gets a wrongType failure
// and the caller gets an empty value, so the result means something only if the reader holds no
// failure.
template <class T> ObjectPayload<T> readWire(WireReader& r, WireTag<ObjectPayload<T>>) {
  if (!r.isObject()) {
    r.fail(WireErrorCode::wrongType);
    return {};
  }
  return {r.get<T>()};
}

// Left undefined on purpose of the specialisations below: a row with any other coding does not
// compile.
template <MessageKind K, class Coding> struct RowCodec;

template <MessageKind K> struct RowCodec<K, Plain> {
  // The dereference needs get<K>() to be non-null. That holds because encodePayload picks the row
  // by the message's own kind.
  static void write(WireWriter& w, const Message& m) { w.put("payload", *m.get<K>()); }
  static Message read(WireReader& r) {
    // A failed read does not stop here: a message of kind K is still built around the empty value,
    // and only the reader knows that it failed.
    auto p = r.required<ObjectPayload<Message::ValueOf<K>>>("payload");
    return Message::make<K>(std::move(p.value));
  }
};

template <MessageKind K, class Wire, auto Member> struct RowCodec<K, Wrapped<Wire, Member>> {
  static void write(WireWriter& w, const Message& m) {
    Wire wire;
    // The message is const, so its value is copied into the wrapper, not moved out.
    wire.*Member = *m.get<K>();
    w.put("payload", wire);
  }
  static Message read(WireReader& r) {
    auto p = r.required<ObjectPayload<Wire>>("payload");
    return Message::make<K>(std::move(p.value.*Member));
  }
};

template <MessageKind K> struct RowCodec<K, None> {
  static void write(WireWriter& w, const Message&) { w.put("payload", EmptyPayload{}); }
  static Message read(WireReader&) {
    // This must be `if constexpr`, because make<K>() is constrained and does not accept `unknown`;
    // a plain `if` would not compile for that row. Decoding does not reach the `unknown` branch,
    // since rowForType skips its row, but the table still needs the function's address.
    if constexpr (K == MessageKind::unknown)
      return Message();
    else
      return Message::make<K>();
  }
};

// The two function pointers hide the template arguments, so a kind known only at run time leads to
// code compiled for exactly that kind.
struct Row {
  MessageCatalogueEntry entry;
  void (*write)(WireWriter&, const Message&);
  Message (*read)(WireReader&);
};

template <MessageKind K, class Coding>
constexpr Row row(std::string_view type, MessageDirection direction) {
  // hasPayload follows from the coding and cannot disagree with it: the sessionKill row becomes
  // {sessionKill, "session.kill", phoneToDesktop, false}. It is false for `unknown` too, although
  // that kind stores a string.
  return Row{{K, type, direction, !std::is_same_v<Coding, None>},
             &RowCodec<K, Coding>::write,
             &RowCodec<K, Coding>::read};
}

using K = MessageKind;
constexpr auto in = MessageDirection::phoneToDesktop;
constexpr auto out = MessageDirection::desktopToPhone;

// clang-format off
constexpr std::array<Row, kMessageKindCount> kCatalogue{{
    row<K::hello, Plain>("hello", in),
    row<K::sessionList, Wrapped<SessionsPayload, &SessionsPayload::sessions>>("session.list", out),
    row<K::sessionUpdated, Wrapped<SessionPayload, &SessionPayload::session>>("session.updated", out),
    row<K::sessionCreate, Plain>("session.create", in),
    row<K::sessionRename, Plain>("session.rename", in),
    row<K::sessionSplit, Plain>("session.split", in),
    row<K::gitStatus, Plain>("git.status", out),
    row<K::gitDiffRequest, Plain>("git.diff.request", in),
    row<K::gitDiff, Plain>("git.diff", out),
    row<K::accountList, Wrapped<AccountsPayload, &AccountsPayload::accounts>>("account.list", out),
    row<K::termSnapshot, Plain>("term.snapshot", out),
    row<K::termData, Wrapped<DataPayload, &DataPayload::data>>("term.data", out),
    row<K::termInput, Wrapped<DataPayload, &DataPayload::data>>("term.input", in),
    row<K::termResize, Plain>("term.resize", in),
    row<K::permissionRequest, Plain>("permission.request", out),
    row<K::permissionRespond, Plain>("permission.respond", MessageDirection::both),
    row<K::error, Plain>("error", out),
    row<K::desktopState, Plain>("desktop.state", out),
    row<K::desktopStreamStart, Plain>("desktop.stream.start", in),
    row<K::desktopStreamAck, Plain>("desktop.stream.ack", in),
    row<K::desktopStreamConfig, Plain>("desktop.stream.config", out),
    row<K::desktopStreamFrame, Plain>("desktop.stream.frame", out),
    row<K::desktopSession, Plain>("desktop.session", out),
    row<K::unityState, Plain>("unity.state", out),
    row<K::unityCommand, Plain>("unity.command", in),
    row<K::unityViewport, Plain>("unity.viewport", in),
    row<K::unityTouch, Plain>("unity.touch", in),
    row<K::unityLogs, Wrapped<UnityLogsPayload, &UnityLogsPayload::entries>>("unity.logs", out),
    row<K::chatSubscribe, Plain>("chat.subscribe", in),
    row<K::chatItems, Plain>("chat.items", out),
    row<K::chatSend, Plain>("chat.send", in),
    row<K::mediaRequest, Plain>("media.request", in),
    row<K::mediaChunk, Plain>("media.chunk", out),
    row<K::uploadBegin, Plain>("media.upload.begin", in),
    row<K::uploadChunk, Plain>("media.upload.chunk", in),
    row<K::uploadCancel, Plain>("media.upload.cancel", in),
    row<K::uploadState, Plain>("media.upload.state", out),
    row<K::workspaceList, Wrapped<WorkspacesPayload, &WorkspacesPayload::workspaces>>("workspace.list", out),
    row<K::workspaceAction, Plain>("workspace.action", in),
    row<K::folderList, Wrapped<FoldersPayload, &FoldersPayload::folders>>("folder.list", out),
    row<K::folderAction, Plain>("folder.action", in),
    row<K::dirList, Plain>("dir.list", in),
    row<K::dirListing, Plain>("dir.listing", out),
    row<K::unknown, None>("", MessageDirection::fromPeer),
    row<K::sessionRemoved, None>("session.removed", out),
    row<K::sessionKill, None>("session.kill", in),
    row<K::deviceUnpair, None>("device.unpair", in),
    row<K::gitStatusRequest, None>("git.status.request", in),
    row<K::termSubscribe, None>("term.subscribe", in),
    row<K::termUnsubscribe, None>("term.unsubscribe", in),
    row<K::desktopStreamStop, None>("desktop.stream.stop", in),
    row<K::desktopStreamKeyframe, None>("desktop.stream.keyframe", in),
    row<K::unityLogsRequest, None>("unity.logs.request", in),
    row<K::chatUnsubscribe, None>("chat.unsubscribe", in),
}};
// clang-format on

constexpr bool rowsFollowKinds() {
  // Lookups use the kind as an index, so row i must hold kind i. With hello (0) and sessionList
  // (1) swapped, index 0 would hold kind 1 and the build would stop. A forgotten last row is
  // caught as well: its slot is zero-filled and reads as hello.
  for (std::size_t i = 0; i < kCatalogue.size(); ++i)
    if (static_cast<std::size_t>(kCatalogue[i].entry.kind) != i) return false;
  return true;
}
static_assert(rowsFollowKinds(), "catalogue rows must be in MessageKind order");

// Compares each pair once, at compile time. With a duplicate, rowForType would return the first
// match and the later kind could not be decoded.
constexpr bool typesAreDistinct() {
  for (std::size_t i = 0; i < kCatalogue.size(); ++i)
    for (std::size_t j = i + 1; j < kCatalogue.size(); ++j)
      if (kCatalogue[i].entry.type == kCatalogue[j].entry.type) return false;
  return true;
}
static_assert(typesAreDistinct(), "every type string names exactly one kind");

// Callers get a span of entries, which needs them side by side without the function pointers,
// hence this second array.
constexpr std::array<MessageCatalogueEntry, kMessageKindCount> entries() {
  // This local `out` hides the direction constant of the same name.
  std::array<MessageCatalogueEntry, kMessageKindCount> out{};
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) out[i] = kCatalogue[i].entry;
  return out;
}
// Static storage keeps the spans and references handed out below valid for the whole run.
constexpr auto kEntries = entries();

// The `unknown` row is skipped, so no type string can select it; a string without a row gives
// nullptr, which each caller handles in its own way.
const Row* rowForType(std::string_view type) {
  for (const auto& r : kCatalogue)
    if (r.entry.kind != MessageKind::unknown && r.entry.type == type) return &r;
  return nullptr;
}

} // namespace

std::span<const MessageCatalogueEntry> messageCatalogue() {
  return kEntries;
}

// There is no range check: `kind` must be a declared enumerator. The order check on the catalogue
// makes the index land on the right row.
const MessageCatalogueEntry& catalogueEntry(MessageKind kind) {
  return kEntries[static_cast<std::size_t>(kind)];
}

std::optional<MessageKind> messageKindForType(std::string_view type) {
  const Row* r = rowForType(type);
  if (!r) return std::nullopt;
  return r->entry.kind;
}

Message::Message() = default;
Message::Message(const Message&) = default;
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(const Message&) = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;
// The kind has to be compared along with the value: sessionKill and deviceUnpair both hold
// monostate, and termData and termInput both hold Bytes.
bool Message::operator==(const Message&) const = default;

// Does not check that the value fits the kind. It is private so that make and unknown, which pair
// them correctly, are the ways in.
Message::Message(MessageKind kind, Value value) : _kind(kind), _value(std::move(value)) {}

Message Message::unknown(std::string type) {
  return Message(MessageKind::unknown, Value(std::move(type)));
}

std::string_view Message::type() const {
  // This view points into the message itself, so it must not outlive the message or a change to
  // it. For other kinds the view is of a string literal.
  if (_kind == MessageKind::unknown) return std::get<std::string>(_value);
  return catalogueEntry(_kind).type;
}

Message Message::decodePayload(std::string_view type, WireReader& envelope) {
  const Row* r = rowForType(type);
  // An unrecognised type is not a failure: the payload stays unread and nothing is recorded on the
  // envelope.
  if (!r) return Message::unknown(std::string(type));
  return r->read(envelope);
}

void Message::encodePayload(WireWriter& envelope) const {
  // The row turns the run-time kind back into the matching codec. An `unknown` message writes {}
  // and its stored type string is not part of that.
  kCatalogue[static_cast<std::size_t>(_kind)].write(envelope, *this);
}

} // namespace ossel
