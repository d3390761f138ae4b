// Envelope and EnvelopeCodec: everything between the desktop and a paired phone travels as one
// envelope (protocol version, envelope id, the session it concerns, the message), written and
// read as wire JSON. Both ends of the protocol use this codec. The codec does not judge the
// version: the receiver answers a newer one with ProtocolError::newerVersion and an `unknown`
// message with ProtocolError::unsupported, both without a session id.
#pragma once

#include "Ossel/protocol/Message.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ossel {

class Envelope {
public:
  static constexpr std::int64_t currentVersion = 1;

  Envelope() = default;
  // Version 1. A sender passes a fresh Uuid::random() as the id of every envelope.
  Envelope(Uuid id, std::optional<Uuid> sessionId, Message message)
      : _id(id), _sessionId(sessionId), _message(std::move(message)) {}

  std::int64_t v() const { return _v; }
  const Uuid& id() const { return _id; }
  const std::optional<Uuid>& sessionId() const { return _sessionId; }
  const Message& message() const { return _message; }

  // Versions up to currentVersion, 0 and negative ones included.
  bool isSupportedVersion() const { return _v <= currentVersion; }

  bool operator==(const Envelope&) const = default;

private:
  friend Envelope readWire(WireReader& r, WireTag<Envelope>);

  std::int64_t _v = currentVersion;
  Uuid _id;
  std::optional<Uuid> _sessionId;
  Message _message;
};
constexpr std::string_view wireRecordName(WireTag<Envelope>) {
  return "Envelope";
}
void writeWire(WireWriter& w, const Envelope& envelope);
Envelope readWire(WireReader& r, WireTag<Envelope>);

namespace EnvelopeCodec {

// The envelope's JSON text as UTF-8 bytes; fails only for a value with no wire form (a
// non-finite number). Safe to call from any thread.
WireResult<std::string> encode(const Envelope& envelope);
// The same text in memory of this thread's, valid until its next call here: terminal output,
// the bulk of what phones receive, is written without a fresh heap block or a JSON tree.
WireResult<std::string_view> encodeReused(const Envelope& envelope);
// The same for an envelope of these parts, the message not copied.
WireResult<std::string_view> encodeReused(const Uuid& id, const std::optional<Uuid>& sessionId,
                                          const Message& message);
// One envelope from UTF-8 JSON text; fails on any breach of the reading rules, logging the
// record type and path only. Safe to call from any thread.
WireResult<Envelope> decode(std::string_view bytes);
WireResult<Envelope> decode(std::span<const std::uint8_t> bytes);

} // namespace EnvelopeCodec

} // namespace ossel
