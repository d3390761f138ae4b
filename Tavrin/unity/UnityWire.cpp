// Unity socket framing and messages.
#include "Tavrin/unity/UnityWire.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>

namespace tavrin::UnityWire {
namespace {

// The caller must have four readable bytes at the pointer, since no size is passed. Each byte is
// widened before its shift, so a top byte of 128 or more is not shifted into the sign bit of an
// int. The bytes 0 0 1 2 give 258.
std::uint32_t readWord(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Gathers eight bytes, most significant first, into an integer and reinterprets its bits, so the
// result does not depend on the host's own byte order.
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
  // The edge tests come first because they bound the product: two edges of 8192 give 268,435,456
  // pixel bytes, far inside 64 bits, while unchecked words could wrap and match by accident. A 2
  // by 2 frame needs 16 + 20 = 36 bytes.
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
  // The size test must stay on the left: headerMatches reads from the pointer without knowing how
  // many bytes stand behind it.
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
  // The length counts the type byte but not itself, so a payload of 3 bytes gets length 4 and
  // makes a packet of 8 bytes.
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
    // The unread tail moves to the front only when at least half the buffer is consumed, so no
    // more bytes move than are removed. With 100 bytes held and _start at 60, 40 move; with _start
    // at 40, nothing happens yet.
    _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(_start));
    _start = 0;
  }
  // A skip is left over only when the previous call consumed everything it held, so these bytes
  // directly continue the oversized packet. With 300 still to skip and 1000 received, 300 are
  // dropped and 700 go on to be decoded.
  if (_skipping > 0) {
    const std::size_t dropped = std::min(_skipping, received.size());
    _skipping -= dropped;
    received = received.subspan(dropped);
  }
  _pending.insert(_pending.end(), received.begin(), received.end());

  std::vector<Packet> packets;
  while (_pending.size() - _start >= 4) {
    // Looked up afresh on each pass, because takePayload advances _start and may replace the
    // buffer.
    const std::uint8_t* head = _pending.data() + _start;
    const std::size_t available = _pending.size() - _start;
    const std::uint32_t length = readWord(head);
    // Refusing zero here also keeps every length - 1 below from wrapping around.
    if (length == 0 || length > maxLength) {
      return ossel::failure(WireError{WireError::Kind::tooLarge});
    }
    // Checked as soon as the fifth byte is in, without waiting for the payload. Past this point a
    // known type byte is either JSON or a frame, which the plain else below relies on.
    if (available >= 5 && head[4] != jsonType && head[4] != frameType) {
      return ossel::failure(WireError{WireError::Kind::unknownType, head[4]});
    }
    if (available >= 5 && head[4] == jsonType && length - 1 > maxJsonPayload) {
      // The whole packet includes its length word. For a length of 2,000,000 with 60,000 bytes
      // available, all 60,000 are consumed and 1,940,004 are left to skip in later calls.
      const std::size_t whole = std::size_t{length} + 4;
      const std::size_t here = std::min(whole, available);
      _skipping = whole - here;
      _start += here;
      ++_skippedJsonPackets;
      continue;
    }
    if (available >= 5 + frameHeaderSize && head[4] == frameType &&
        !headerMatches(head + 5, length - 1)) {
      return ossel::failure(WireError{WireError::Kind::badFrame});
    }
    // An incomplete packet stays where it is, and the next call starts again from its length word.
    if (available < std::size_t{length} + 4) {
      break;
    }
    if (head[4] == jsonType) {
      packets.emplace_back(JsonPacket{takePayload(length)});
    } else {
      // The early check needs 25 available bytes, so a complete frame packet shorter than that
      // reaches this line unchecked. With a length of 11, only 15 bytes may be there, and reading
      // the header would run past them.
      if (length - 1 < frameHeaderSize || !headerMatches(head + 5, length - 1)) {
        return ossel::failure(WireError{WireError::Kind::badFrame});
      }
      Frame frame;
      // The header must be read before takePayload runs, since after it head no longer points at
      // this packet's header.
      frame.width = readWord(head + 5);
      frame.height = readWord(head + 9);
      frame.bottomUp = (readWord(head + 13) & 1U) != 0;
      frame.timestamp = readDouble(head + 17);
      frame.pixels = takePayload(length);
      frame.pixels.erase(frame.pixels.begin(),
                         frame.pixels.begin() + static_cast<std::ptrdiff_t>(frameHeaderSize));
      packets.emplace_back(std::move(frame));
    }
  }
  return packets;
}

// Needs a complete packet at _start, where length is its length word. The payload begins after the
// word and the type byte: with _start 10 and length 101 it spans offsets 15 to 115, which is 100
// bytes. Both paths leave _start just behind the packet.
std::vector<std::uint8_t> Decoder::takePayload(std::size_t length) {
  constexpr std::size_t smallPayload = 64 * 1024;
  const std::size_t begin = _start + 5;
  const std::size_t end = _start + 4 + length;
  // A small payload is copied and the buffer stays in place, so a run of small packets does not
  // copy the remaining bytes again for each one.
  if (length - 1 < smallPayload) {
    _start = end;
    return {_pending.begin() + static_cast<std::ptrdiff_t>(begin),
            _pending.begin() + static_cast<std::ptrdiff_t>(end)};
  }
  // What follows the packet came with its last read: little to copy.
  std::vector<std::uint8_t> rest(_pending.begin() + static_cast<std::ptrdiff_t>(end),
                                 _pending.end());
  // The tail has to be copied out before this move gives the buffer away. Cutting the end and
  // erasing the front then work within the same allocation.
  std::vector<std::uint8_t> payload = std::move(_pending);
  payload.resize(end);
  payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(begin));
  _pending = std::move(rest);
  _start = 0;
  return payload;
}

} // namespace tavrin::UnityWire

namespace tavrin {
namespace {

using nlohmann::json;

// The enumerator's number is the index into the name table, so the table must keep the order of
// the enumerators; logLevel relies on the same order in reverse.
template <class T> std::string_view wireName(T value) {
  return ossel::wireNames(ossel::WireTag<T>{})[static_cast<std::size_t>(value)];
}

// The top-level members of an object that the inbound messages read, gathered while parsing:
// nested values and other members are passed over without being built. A later duplicate
// member replaces an earlier one; any value other than a string, a Boolean or an integer that
// fits 64 signed bits is kept as "other".
class TopLevelMembers {
public:
  using Value = std::variant<std::monostate, bool, std::int64_t, std::string>;

  bool isObject() const { return _isObject; }
  std::optional<std::string> stringAt(const char* key) {
    auto* value = find(key);
    if (value == nullptr || !std::holds_alternative<std::string>(*value)) return std::nullopt;
    // Moves the text out of the map, so each key should be read only once.
    return std::move(std::get<std::string>(*value));
  }
  bool booleanAt(const char* key) {
    auto* value = find(key);
    return value != nullptr && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
  }
  std::optional<std::int64_t> integerAt(const char* key) {
    auto* value = find(key);
    if (value == nullptr || !std::holds_alternative<std::int64_t>(*value)) return std::nullopt;
    return std::get<std::int64_t>(*value);
  }

  // The parser's events.
  bool null() { return keep(std::monostate{}); }
  bool boolean(bool value) { return keep(value); }
  bool number_integer(json::number_integer_t value) { return keep(std::int64_t{value}); }
  // The parser reports non-negative integers here and negative ones through number_integer. A
  // value of 9223372036854775808, one above the signed maximum, becomes "other" and reads as
  // missing.
  bool number_unsigned(json::number_unsigned_t value) {
    if (value > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
      return keep(std::monostate{});
    }
    return keep(static_cast<std::int64_t>(value));
  }
  bool number_float(json::number_float_t, const json::string_t&) { return keep(std::monostate{}); }
  bool string(json::string_t& value) { return keep(std::move(value)); }
  bool binary(json::binary_t&) { return keep(std::monostate{}); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    // Nested keys leave _key alone, while an unwanted top-level key clears it so that its value is
    // ignored.
    if (_depth == 1) {
      _key = wanted(name) ? std::optional(std::move(name)) : std::nullopt;
    }
    return true;
  }
  // Returning false makes sax_parse report failure, so malformed input ends in an empty result
  // from parse rather than an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

private:
  // A message member that is not listed here is discarded during parsing, and the lookups would
  // then find it missing. A new inbound member must be added to this list too.
  static bool wanted(std::string_view name) {
    static constexpr std::string_view names[] = {
        "t",          "project", "unityVersion", "playing", "paused", "compiling", "gameWidth",
        "gameHeight", "level",   "message",      "stack",   "width",  "height"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  }
  Value* find(const char* key) {
    auto it = _members.find(key);
    return it == _members.end() ? nullptr : &it->second;
  }
  // A value: kept when it is a wanted member of the top-level object.
  bool keep(Value value) {
    // While a nested container is being read, _key still holds that container's name. Without the
    // depth test, the inner values would overwrite its entry.
    if (_depth == 1 && _key) {
      _members[*_key] = std::move(value);
    }
    return true;
  }
  bool open(bool object) {
    if (_depth == 0) {
      _isObject = object;
    } else {
      keep(std::monostate{}); // a container member counts as "other"
    }
    // Raised only after keep, which accepts values at depth 1 alone. For "message": {"x": "a"} the
    // member is stored as "other" at depth 1, and "a" is then ignored at depth 2.
    ++_depth;
    return true;
  }
  bool close() {
    --_depth;
    return true;
  }

  std::size_t _depth = 0;
  bool _isObject = false;
  std::optional<std::string> _key;
  std::map<std::string, Value, std::less<>> _members;
};

ossel::UnityLogLevel logLevel(const std::optional<std::string>& name) {
  if (name) {
    const auto names = ossel::wireNames(ossel::WireTag<ossel::UnityLogLevel>{});
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *name) {
        return static_cast<ossel::UnityLogLevel>(i);
      }
    }
  }
  // A missing or unknown level falls back to log, so the message itself is still delivered.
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
    // Made an array explicitly, so an empty touch list is written as [] and not as null.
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
    // Writes compact text, and the replace handler substitutes invalid UTF-8 in strings instead of
    // throwing.
    text = jsonObject().dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return {};
  }
  return UnityWire::encode(UnityWire::jsonType,
                           {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::optional<UnityInbound> UnityInbound::parse(std::span<const std::uint8_t> payload) {
  TopLevelMembers object;
  // A valid array or bare value parses without error, so the object test is needed as well.
  if (!json::sax_parse(payload.begin(), payload.end(), &object) || !object.isObject()) {
    return std::nullopt;
  }
  // All members are gathered before this lookup, so "t" may stand anywhere in the object.
  auto type = object.stringAt("t");
  if (!type) {
    return std::nullopt;
  }
  if (*type == "hello") {
    return UnityInbound{Hello{object.stringAt("project").value_or("Unity"),
                              object.stringAt("unityVersion").value_or("")}};
  }
  if (*type == "state") {
    // Absent flags read as false, while absent sizes stay empty, so an unknown size is distinct
    // from zero.
    return UnityInbound{State{object.booleanAt("playing"), object.booleanAt("paused"),
                              object.booleanAt("compiling"), object.integerAt("gameWidth"),
                              object.integerAt("gameHeight")}};
  }
  if (*type == "log") {
    const auto level = logLevel(object.stringAt("level"));
    return UnityInbound{
        Log{level, object.stringAt("message").value_or(""), object.stringAt("stack")}};
  }
  if (*type == "viewportApplied") {
    const auto width = object.integerAt("width");
    const auto height = object.integerAt("height");
    if (!width || !height) {
      return std::nullopt;
    }
    return UnityInbound{ViewportApplied{*width, *height}};
  }
  return std::nullopt;
}

} // namespace tavrin
