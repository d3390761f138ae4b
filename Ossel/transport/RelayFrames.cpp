// Relay frames over nlohmann-json: written compact with a fresh writer per frame, read by key.
#include "Ossel/transport/RelayFrames.hpp"

#include "Ossel/protocol/Base64Buffers.hpp"
#include "Ossel/protocol/JsonNesting.hpp"
#include "Ossel/transport/CompactJsonCursor.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ossel {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 2> roleNames = {"mac", "device"};

// The relay's frames are flat; anything nested deeper than this is refused before parsing, so
// hostile input cannot run the parser or the value's destructor into deep recursion.
constexpr std::size_t maxDepth = 64;

RelayFrameError badFrame(const std::string& t) {
  return {RelayFrameErrorKind::badFrame, "bad relay frame: " + t};
}

// Reads the optional keys of the one wire shape all four inbound frames share. A key that is
// present (not null) must have its type; the first mismatch is kept.
struct Wire {
  const Json& object;
  std::optional<RelayFrameError> error;

  const Json* find(const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void wrong(std::string key) {
    if (!error) error = RelayFrameError{RelayFrameErrorKind::wrongType, std::move(key)};
  }
  std::optional<std::string> string(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) {
      wrong(key);
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  std::optional<bool> boolean(const Json& in, const char* key, const std::string& path) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) {
      wrong(path);
      return std::nullopt;
    }
    return it->get<bool>();
  }
  std::optional<RelayRole> role(const Json& in, const std::string& path) {
    auto it = in.find("role");
    if (it == in.end() || it->is_null()) return std::nullopt;
    auto parsed =
        it->is_string() ? relayRoleFromString(it->get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) wrong(path);
    return parsed;
  }
  std::optional<RelayPeer> peer(const Json& in, const std::string& path) {
    if (!in.is_object()) {
      wrong(path);
      return std::nullopt;
    }
    auto id = in.find("id");
    std::optional<std::string> idText;
    if (id != in.end() && !id->is_null()) {
      if (id->is_string())
        idText = id->get<std::string>();
      else
        wrong(path + ".id");
    }
    auto r = role(in, path + ".role");
    auto online = boolean(in, "online", path + ".online");
    if (!idText || !r || !online) {
      if (!error) error = RelayFrameError{RelayFrameErrorKind::missingKey, path};
      return std::nullopt;
    }
    return RelayPeer{*idText, *r, *online};
  }
  std::optional<std::vector<RelayPeer>> peers() {
    const Json* v = find("peers");
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) {
      wrong("peers");
      return std::nullopt;
    }
    std::vector<RelayPeer> out;
    for (std::size_t i = 0; i < v->size(); ++i) {
      auto p = peer((*v)[i], "peers[" + std::to_string(i) + "]");
      if (!p) return std::nullopt;
      out.push_back(std::move(*p));
    }
    return out;
  }
};

} // namespace

std::optional<RelayRole> relayRoleFromString(std::string_view raw) {
  for (std::size_t i = 0; i < roleNames.size(); ++i)
    if (roleNames[i] == raw) return static_cast<RelayRole>(i);
  return std::nullopt;
}

std::string_view toString(RelayRole role) {
  return roleNames[static_cast<std::size_t>(role)];
}

std::optional<NotifyKind> notifyKindFromString(std::string_view raw) {
  constexpr auto names = wireNames(WireTag<NotifyKind>{});
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == raw) return static_cast<NotifyKind>(i);
  return std::nullopt;
}

std::string_view toString(NotifyKind kind) {
  return wireNames(WireTag<NotifyKind>{})[static_cast<std::size_t>(kind)];
}

namespace relay_frames_detail {

std::string encodeGeneral(const RelayOutbound& frame) {
  Json j = Json::object();
  if (const auto* msg = std::get_if<RelayOutbound::Msg>(&frame.value())) {
    j["t"] = "msg";
    j["to"] = msg->to;
    j["d"] = base64Encode(msg->payload);
  } else if (const auto* notify = std::get_if<RelayOutbound::Notify>(&frame.value())) {
    j["t"] = "notify";
    j["kind"] = std::string(toString(notify->kind));
    j["badge"] = notify->badge;
    if (notify->sessionId) {
      std::string sid = notify->sessionId->toString();
      std::transform(sid.begin(), sid.end(), sid.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      j["sid"] = sid;
    }
    if (!notify->sealed.empty()) j["e"] = notify->sealed;
  } else {
    const auto& activity = std::get<RelayOutbound::Activity>(frame.value());
    j["t"] = "activity";
    j["waiting"] = std::clamp<std::int64_t>(activity.waiting, 0, 999);
    j["working"] = std::clamp<std::int64_t>(activity.working, 0, 999);
  }
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The msg frame as the general writer spells it (keys in sorted order), without copying the
// payload's base64 through a JSON value.
std::string encodeCompactMsg(const RelayOutbound::Msg& msg) {
  static constexpr std::string_view head = R"({"d":")", middle = R"(","t":"msg","to":)";
  const std::string to = Json(msg.to).dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::size_t size =
      head.size() + base64Length(msg.payload.size()) + middle.size() + to.size() + 1;
  // Made in reused memory and copied once: a string sized up front is first filled with zeros.
  thread_local ScratchBuffer scratch;
  char* const start = scratch.reserve(size);
  char* o = std::copy(head.begin(), head.end(), start);
  o = base64EncodeTo(msg.payload.data(), msg.payload.size(), o);
  o = std::copy(middle.begin(), middle.end(), o);
  o = std::copy(to.begin(), to.end(), o);
  *o = '}';
  return std::string(start, size);
}

Result<RelayInbound, RelayFrameError> decodeGeneral(std::string_view text) {
  if (!jsonNestingWithin(text, maxDepth))
    return failure(RelayFrameError{RelayFrameErrorKind::malformedJson, {}});
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object())
    return failure(RelayFrameError{RelayFrameErrorKind::malformedJson, {}});

  Wire wire{j, std::nullopt};
  auto t = wire.string("t");
  if (wire.error) return failure(*wire.error);
  if (!t) return failure(RelayFrameError{RelayFrameErrorKind::missingKey, "t"});
  // Every key is type-checked before the frame is chosen, as one shape serves all four.
  auto role = wire.role(j, "role");
  auto selfId = wire.string("selfId");
  auto peers = wire.peers();
  auto from = wire.string("from");
  auto d = wire.string("d");
  auto id = wire.string("id");
  auto online = wire.boolean(j, "online", "online");
  auto code = wire.string("code");
  auto message = wire.string("message");
  if (wire.error) return failure(*wire.error);

  if (*t == "welcome") {
    if (!role || !selfId) return failure(badFrame(*t));
    return RelayInbound(
        RelayInbound::Welcome{*role, *selfId, peers.value_or(std::vector<RelayPeer>{})});
  }
  if (*t == "msg") {
    if (!from || !d) return failure(badFrame(*t));
    auto payload = base64Decode(*d);
    if (!payload) return failure(badFrame(*t));
    return RelayInbound(RelayInbound::Msg{*from, std::move(*payload)});
  }
  if (*t == "presence") {
    if (!id || !role || !online) return failure(badFrame(*t));
    return RelayInbound(RelayInbound::Presence{RelayPeer{*id, *role, *online}});
  }
  if (*t == "error")
    return RelayInbound(
        RelayInbound::Error{code.value_or("unknown"), message.value_or(std::string())});
  return failure(badFrame(*t));
}

namespace {

// Reads one msg frame written compactly: an object of exactly "t", "from" and "d" in any order,
// no white space, "t" and "from" plain printable ASCII, "d" base64 whose only escape is "\/".
// Anything else is left to the general reader, which also gives every error its kind.
class CompactMsgScanner : private CompactJsonCursor {
public:
  explicit CompactMsgScanner(std::string_view s) : CompactJsonCursor(s) {}

  std::optional<RelayInbound> scan() {
    std::string_view t, from;
    std::optional<Bytes> payload;
    bool seen[3] = {};
    if (!take('{')) return std::nullopt;
    do {
      std::string_view key;
      if (!plain(key) || !take(':')) return std::nullopt;
      static constexpr std::string_view keys[] = {"t", "from", "d"};
      std::size_t index = std::find(std::begin(keys), std::end(keys), key) - std::begin(keys);
      if (index == std::size(keys) || seen[index]) return std::nullopt;
      seen[index] = true;
      bool ok = index == 0 ? plain(t) : index == 1 ? plain(from) : bytes(payload);
      if (!ok) return std::nullopt;
    } while (take(','));
    if (!take('}') || !atEnd() || !seen[0] || !seen[1] || !seen[2] || t != "msg")
      return std::nullopt;
    return RelayInbound(RelayInbound::Msg{std::string(from), std::move(*payload)});
  }

private:
  // A string of printable ASCII without escapes.
  bool plain(std::string_view& out) {
    if (!take('"')) return false;
    std::size_t start = _i;
    while (_i < _s.size() && _s[_i] != '"') {
      auto c = static_cast<unsigned char>(_s[_i]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++_i;
    }
    out = _s.substr(start, _i - start);
    return take('"');
  }
};

} // namespace

std::optional<RelayInbound> scanCompact(std::string_view text) {
  return CompactMsgScanner(text).scan();
}

} // namespace relay_frames_detail

// Msg frames carry every byte between the peers; the general JSON reader and writer copy their
// base64 text several times over and cost far more than the TLS under them. The compact forms give
// the same bytes and the same frames, and anything not plainly compact takes the general road.
std::string RelayOutbound::encode() const {
  if (const auto* msg = std::get_if<Msg>(&_value))
    return relay_frames_detail::encodeCompactMsg(*msg);
  return relay_frames_detail::encodeGeneral(*this);
}

Result<RelayInbound, RelayFrameError> RelayInbound::decode(std::span<const std::uint8_t> bytes) {
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<RelayInbound, RelayFrameError> RelayInbound::decode(std::string_view text) {
  if (auto frame = relay_frames_detail::scanCompact(text)) return std::move(*frame);
  return relay_frames_detail::decodeGeneral(text);
}

} // namespace ossel
