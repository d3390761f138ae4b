// Unity socket framing and messages.
#include "Tavrin/unity/UnityWire.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace tavrin::UnityWire {
namespace {

std::uint32_t readWord(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

double readDouble(const std::uint8_t* bytes) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    bits = (bits << 8) | bytes[i];
  }
  return std::bit_cast<double>(bits);
}

bool validEdge(std::uint32_t edge) {
  return edge >= 1 && edge <= maxFrameEdge;
}

// The header's size claim must match the packet: width * height * 4 pixel bytes after it.
bool headerMatches(const std::uint8_t* header, std::uint64_t payloadSize) {
  const std::uint32_t width = readWord(header);
  const std::uint32_t height = readWord(header + 4);
  return validEdge(width) && validEdge(height) &&
         std::uint64_t{width} * height * 4 + frameHeaderSize == payloadSize;
}

} // namespace

std::string WireError::text() const {
  switch (kind) {
  case Kind::unknownType:
    return "unknownType(" + std::to_string(type) + ")";
  case Kind::tooLarge:
    return "tooLarge";
  case Kind::badFrame:
    return "badFrame";
  }
  return "badFrame";
}

ossel::Result<Frame, WireError> Frame::decode(std::span<const std::uint8_t> payload) {
  if (payload.size() < frameHeaderSize || !headerMatches(payload.data(), payload.size())) {
    return ossel::failure(WireError{WireError::Kind::badFrame});
  }
  Frame frame;
  frame.width = readWord(payload.data());
  frame.height = readWord(payload.data() + 4);
  frame.bottomUp = (readWord(payload.data() + 8) & 1U) != 0;
  frame.timestamp = readDouble(payload.data() + 12);
  frame.pixels.assign(payload.begin() + frameHeaderSize, payload.end());
  return frame;
}

std::vector<std::uint8_t> encode(std::uint8_t type, std::span<const std::uint8_t> payload) {
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(payload.size() + 5);
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  bytes.push_back(type);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

ossel::Result<std::vector<Packet>, WireError>
Decoder::decode(std::span<const std::uint8_t> received) {
  // Drop consumed bytes before growing, so the buffer stays within one packet plus one read.
  if (_start > 0 && (_start == _pending.size() || _start >= _pending.size() / 2)) {
    _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(_start));
    _start = 0;
  }
  _pending.insert(_pending.end(), received.begin(), received.end());

  std::vector<Packet> packets;
  while (_pending.size() - _start >= 4) {
    const std::uint8_t* head = _pending.data() + _start;
    const std::size_t available = _pending.size() - _start;
    const std::uint32_t length = readWord(head);
    if (length == 0 || length > maxLength) {
      return ossel::failure(WireError{WireError::Kind::tooLarge});
    }
    if (available >= 5 && head[4] != jsonType && head[4] != frameType) {
      return ossel::failure(WireError{WireError::Kind::unknownType, head[4]});
    }
    if (available >= 5 + frameHeaderSize && head[4] == frameType &&
        !headerMatches(head + 5, length - 1)) {
      return ossel::failure(WireError{WireError::Kind::badFrame});
    }
    if (available < std::size_t{length} + 4) {
      break;
    }
    const std::span<const std::uint8_t> payload(head + 5, length - 1);
    if (head[4] == jsonType) {
      packets.emplace_back(JsonPacket{{payload.begin(), payload.end()}});
    } else {
      auto frame = Frame::decode(payload);
      if (!frame) {
        return ossel::failure(frame.error());
      }
      packets.emplace_back(std::move(frame).value());
    }
    _start += std::size_t{length} + 4;
  }
  return packets;
}

} // namespace tavrin::UnityWire

namespace tavrin {
namespace {

using nlohmann::json;

template <class T> std::string_view wireName(T value) {
  return ossel::wireNames(ossel::WireTag<T>{})[static_cast<std::size_t>(value)];
}

std::optional<std::string> stringMember(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool boolMember(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::int64_t> integerMember(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return std::nullopt;
  }
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    return it->get<std::int64_t>();
  }
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

ossel::UnityLogLevel logLevel(const std::optional<std::string>& name) {
  if (name) {
    const auto names = ossel::wireNames(ossel::WireTag<ossel::UnityLogLevel>{});
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *name) {
        return static_cast<ossel::UnityLogLevel>(i);
      }
    }
  }
  return ossel::UnityLogLevel::log;
}

struct OutboundJson {
  json operator()(const UnityOutbound::Command& command) const {
    return {{"t", "command"}, {"action", wireName(command.action)}};
  }
  json operator()(const UnityOutbound::Viewport& viewport) const {
    return {{"t", "viewport"}, {"width", viewport.width}, {"height", viewport.height}};
  }
  json operator()(const UnityOutbound::Capture& capture) const {
    return {{"t", "capture"},
            {"enabled", capture.enabled},
            {"maxFPS", capture.maxFPS},
            {"maxEdge", capture.maxEdge}};
  }
  json operator()(const UnityOutbound::Touch& touch) const {
    json touches = json::array();
    for (const ossel::TouchPoint& point : touch.touches) {
      touches.push_back(
          {{"id", point.id}, {"phase", wireName(point.phase)}, {"x", point.x}, {"y", point.y}});
    }
    return {{"t", "touch"}, {"touches", std::move(touches)}};
  }
};

} // namespace

json UnityOutbound::jsonObject() const {
  return std::visit(OutboundJson{}, message);
}

std::vector<std::uint8_t> UnityOutbound::packet() const {
  // Non-finite touch coordinates cannot be written as JSON; such a message is dropped.
  std::string text;
  try {
    text = jsonObject().dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return {};
  }
  return UnityWire::encode(UnityWire::jsonType,
                           {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::optional<UnityInbound> UnityInbound::parse(std::span<const std::uint8_t> payload) {
  const json object = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto type = stringMember(object, "t");
  if (!type) {
    return std::nullopt;
  }
  if (*type == "hello") {
    return UnityInbound{Hello{stringMember(object, "project").value_or("Unity"),
                              stringMember(object, "unityVersion").value_or("")}};
  }
  if (*type == "state") {
    return UnityInbound{State{boolMember(object, "playing"), boolMember(object, "paused"),
                              boolMember(object, "compiling"), integerMember(object, "gameWidth"),
                              integerMember(object, "gameHeight")}};
  }
  if (*type == "log") {
    return UnityInbound{Log{logLevel(stringMember(object, "level")),
                            stringMember(object, "message").value_or(""),
                            stringMember(object, "stack")}};
  }
  if (*type == "viewportApplied") {
    const auto width = integerMember(object, "width");
    const auto height = integerMember(object, "height");
    if (!width || !height) {
      return std::nullopt;
    }
    return UnityInbound{ViewportApplied{*width, *height}};
  }
  return std::nullopt;
}

} // namespace tavrin
