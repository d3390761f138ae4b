// Relay frames over nlohmann-json: written compact with a fresh writer per frame, read by key.
#include "Ossel/transport/RelayFrames.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ossel {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 2> roleNames = {"mac", "device"};

// The relay's frames are flat; anything nested deeper than this is refused before parsing, so
// hostile input cannot run the parser or the value's destructor into deep recursion.
constexpr std::size_t maxDepth = 64;

bool withinDepth(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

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
    auto parsed = it->is_string() ? relayRoleFromString(it->get_ref<const std::string&>())
                                  : std::nullopt;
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
      if (id->is_string()) idText = id->get<std::string>();
      else wrong(path + ".id");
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

std::string RelayOutbound::encode() const {
  Json j = Json::object();
  if (const auto* msg = std::get_if<Msg>(&_value)) {
    j["t"] = "msg";
    j["to"] = msg->to;
    j["d"] = base64Encode(msg->payload);
  } else if (const auto* notify = std::get_if<Notify>(&_value)) {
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
    const auto& activity = std::get<Activity>(_value);
    j["t"] = "activity";
    j["waiting"] = std::clamp<std::int64_t>(activity.waiting, 0, 999);
    j["working"] = std::clamp<std::int64_t>(activity.working, 0, 999);
  }
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<RelayInbound, RelayFrameError> RelayInbound::decode(std::span<const std::uint8_t> bytes) {
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<RelayInbound, RelayFrameError> RelayInbound::decode(std::string_view text) {
  if (!withinDepth(text)) return failure(RelayFrameError{RelayFrameErrorKind::malformedJson, {}});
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
    return RelayInbound(Welcome{*role, *selfId, peers.value_or(std::vector<RelayPeer>{})});
  }
  if (*t == "msg") {
    if (!from || !d) return failure(badFrame(*t));
    auto payload = base64Decode(*d);
    if (!payload) return failure(badFrame(*t));
    return RelayInbound(Msg{*from, std::move(*payload)});
  }
  if (*t == "presence") {
    if (!id || !role || !online) return failure(badFrame(*t));
    return RelayInbound(Presence{RelayPeer{*id, *role, *online}});
  }
  if (*t == "error")
    return RelayInbound(Error{code.value_or("unknown"), message.value_or(std::string())});
  return failure(badFrame(*t));
}

} // namespace ossel
