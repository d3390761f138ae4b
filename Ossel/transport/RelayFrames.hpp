// RelayFrames: everything that travels on a peer's websocket to the relay. A peer sends
// `RelayOutbound` frames (msg, notify, activity) and receives `RelayInbound` frames (welcome, msg,
// presence, error). The relay only routes: msg payloads and the sealed notify map are opaque here.
// Relay frames are compact JSON read by key; they do not follow the envelope's wire rules.
#pragma once

#include "Ossel/protocol/Base64.hpp"
#include "Ossel/protocol/Result.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/transport/NotifyKind.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ossel {

enum class RelayRole : std::uint8_t { desktop, device };
std::optional<RelayRole> relayRoleFromString(std::string_view raw);
std::string_view toString(RelayRole role);

std::optional<NotifyKind> notifyKindFromString(std::string_view raw);
std::string_view toString(NotifyKind kind);

struct RelayPeer {
  std::string id;
  RelayRole role = RelayRole::desktop;
  bool online = false;
  bool operator==(const RelayPeer&) const = default;
};

class RelayOutbound {
public:
  struct Msg {
    std::string to;
    Bytes payload;
    bool operator==(const Msg&) const = default;
  };
  struct Notify {
    NotifyKind kind = NotifyKind::permission;
    std::int64_t badge = 0;
    std::optional<Uuid> sessionId;
    std::map<std::string, std::string> sealed;
    bool operator==(const Notify&) const = default;
  };
  struct Activity {
    std::int64_t waiting = 0;
    std::int64_t working = 0;
    bool operator==(const Activity&) const = default;
  };
  using Value = std::variant<Msg, Notify, Activity>;

  RelayOutbound(Value value) : _value(std::move(value)) {}
  RelayOutbound(Msg msg) : _value(std::move(msg)) {}
  RelayOutbound(Notify notify) : _value(std::move(notify)) {}
  RelayOutbound(Activity activity) : _value(activity) {}
  const Value& value() const { return _value; }

  // Compact JSON; text that is not UTF-8 has its bad sequences replaced by U+FFFD.
  std::string encode() const;

  bool operator==(const RelayOutbound&) const = default;

private:
  Value _value;
};

enum class RelayFrameErrorKind : std::uint8_t {
  malformedJson, // not one JSON object
  missingKey,    // no "t"
  wrongType,     // a present key of the wrong type, or a role that is none of the two
  badFrame,      // an unknown "t", or a known one without its keys or with a bad "d"
};

struct RelayFrameError {
  RelayFrameErrorKind kind{};
  // For badFrame "bad relay frame: " and the frame's "t"; otherwise the offending key. Never
  // shown to a user, and never logged (it may quote what the relay sent).
  std::string description;
  bool operator==(const RelayFrameError&) const = default;
};

class RelayInbound {
public:
  struct Welcome {
    RelayRole role = RelayRole::desktop; // the receiving peer's own role
    std::string selfId;
    std::vector<RelayPeer> peers;
    bool operator==(const Welcome&) const = default;
  };
  struct Msg {
    std::string from;
    Bytes payload;
    bool operator==(const Msg&) const = default;
  };
  struct Presence {
    RelayPeer peer;
    bool operator==(const Presence&) const = default;
  };
  struct Error {
    std::string code;
    std::string message;
    bool operator==(const Error&) const = default;
  };
  using Value = std::variant<Welcome, Msg, Presence, Error>;

  RelayInbound(Value value) : _value(std::move(value)) {}
  RelayInbound(Welcome welcome) : _value(std::move(welcome)) {}
  RelayInbound(Msg msg) : _value(std::move(msg)) {}
  RelayInbound(Presence presence) : _value(std::move(presence)) {}
  RelayInbound(Error error) : _value(std::move(error)) {}
  const Value& value() const { return _value; }
  template <class T> const T* get() const { return std::get_if<T>(&_value); }

  static Result<RelayInbound, RelayFrameError> decode(std::span<const std::uint8_t> bytes);
  static Result<RelayInbound, RelayFrameError> decode(std::string_view text);

  bool operator==(const RelayInbound&) const = default;

private:
  Value _value;
};

// The general JSON road and the compact one for msg frames, apart for the tests that hold them
// equal.
namespace relay_frames_detail {
std::optional<RelayInbound> scanCompact(std::string_view text);
Result<RelayInbound, RelayFrameError> decodeGeneral(std::string_view text);
std::string encodeCompactMsg(const RelayOutbound::Msg& msg);
std::string encodeGeneral(const RelayOutbound& frame);
} // namespace relay_frames_detail

} // namespace ossel
