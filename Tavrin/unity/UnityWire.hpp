// The packets that cross the Unity Editor socket: a big-endian length word, a type byte (1 JSON,
// 2 frame) and the payload; the frame layout; and the JSON messages in each direction.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Ossel/protocol/UnityRecords.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::UnityWire {

inline constexpr std::uint32_t maxLength = 67'108'864; // 64 MiB: type byte plus payload
// A JSON message (a log line with its stack, the editor's state) is small; a larger JSON
// payload is skipped as it arrives, never held, and the connection goes on.
inline constexpr std::uint32_t maxJsonPayload = 1'048'576;
inline constexpr std::uint32_t maxFrameEdge = 8192;
inline constexpr std::size_t frameHeaderSize = 20;
inline constexpr std::uint8_t jsonType = 1;
inline constexpr std::uint8_t frameType = 2;

struct WireError {
  enum class Kind : std::uint8_t { unknownType, tooLarge, badFrame };
  Kind kind = Kind::badFrame;
  std::uint8_t type = 0; // for unknownType

  // The text form logs use: "unknownType(7)", "tooLarge", "badFrame".
  std::string text() const;
  bool operator==(const WireError&) const = default;
};

struct Frame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool bottomUp = false;
  double timestamp = 0;
  std::vector<std::uint8_t> pixels; // rows of width * 4 bytes, blue green red alpha

  static ossel::Result<Frame, WireError> decode(std::span<const std::uint8_t> payload);
  bool operator==(const Frame&) const = default;
};

struct JsonPacket {
  std::vector<std::uint8_t> payload;
  bool operator==(const JsonPacket&) const = default;
};

using Packet = std::variant<JsonPacket, Frame>;

// The packet bytes for a payload: length word (payload size + 1), type, payload.
std::vector<std::uint8_t> encode(std::uint8_t type, std::span<const std::uint8_t> payload);

// One connection's decoding state. The pending buffer only ever holds bytes that arrived, so a
// length word alone never makes it allocate; a frame's header is checked as soon as its 20
// bytes are in, before the pixels arrive. A large packet's payload is handed out in the buffer
// it arrived in, not copied.
class Decoder {
public:
  // Appends the bytes and returns every packet they complete, in arrival order. An error means
  // the connection must be dropped; packets completed in the same call are not delivered.
  ossel::Result<std::vector<Packet>, WireError> decode(std::span<const std::uint8_t> received);
  std::size_t pendingSize() const { return _pending.size() - _start; }
  // JSON packets over maxJsonPayload met since the last call.
  std::size_t takeSkippedJsonPackets() { return std::exchange(_skippedJsonPackets, 0); }

private:
  // The payload of the complete packet at the start, taken out of the pending bytes.
  std::vector<std::uint8_t> takePayload(std::size_t length);

  std::vector<std::uint8_t> _pending;
  std::size_t _start = 0;
  std::size_t _skipping = 0; // bytes of an oversized JSON packet still to come
  std::size_t _skippedJsonPackets = 0;
};

} // namespace tavrin::UnityWire

namespace tavrin {

// Application to editor package.
struct UnityOutbound {
  struct Command {
    ossel::UnityAction action;
    bool operator==(const Command&) const = default;
  };
  struct Viewport {
    std::int64_t width;
    std::int64_t height;
    bool operator==(const Viewport&) const = default;
  };
  struct Capture {
    bool enabled;
    std::int64_t maxFPS;
    std::int64_t maxEdge;
    bool operator==(const Capture&) const = default;
  };
  struct Touch {
    std::vector<ossel::TouchPoint> touches;
    bool operator==(const Touch&) const = default;
  };

  std::variant<Command, Viewport, Capture, Touch> message;

  nlohmann::json jsonObject() const;
  // The framed JSON packet for the message.
  std::vector<std::uint8_t> packet() const;
  bool operator==(const UnityOutbound&) const = default;
};

// Editor package to application.
struct UnityInbound {
  struct Hello {
    std::string project;
    std::string unityVersion;
    bool operator==(const Hello&) const = default;
  };
  struct State {
    bool playing = false;
    bool paused = false;
    bool compiling = false;
    std::optional<std::int64_t> gameWidth;
    std::optional<std::int64_t> gameHeight;
    bool operator==(const State&) const = default;
  };
  struct Log {
    ossel::UnityLogLevel level = ossel::UnityLogLevel::log;
    std::string message;
    std::optional<std::string> stack;
    bool operator==(const Log&) const = default;
  };
  struct ViewportApplied {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const ViewportApplied&) const = default;
  };

  std::variant<Hello, State, Log, ViewportApplied> message;

  // None for anything that is not one of the four messages: bad JSON, not an object, no
  // string "t", an unknown "t", a viewportApplied without both integers. A member of the wrong
  // JSON type counts as missing (1 is no Boolean, 2.0 no integer). Only the members the
  // messages read are kept while parsing, so the memory spent stays near the payload's size.
  static std::optional<UnityInbound> parse(std::span<const std::uint8_t> payload);
  bool operator==(const UnityInbound&) const = default;
};

} // namespace tavrin
