// Envelope: its wire form and the codec entry points.
#include "Ossel/protocol/Envelope.hpp"

namespace ossel {

void writeWire(WireWriter& w, const Envelope& envelope) {
  w.put("v", envelope.v());
  w.put("id", envelope.id());
  w.put("sessionId", envelope.sessionId());
  w.put("type", envelope.message().type());
  envelope.message().encodePayload(w);
}

Envelope readWire(WireReader& r, WireTag<Envelope>) {
  Envelope e;
  e._v = r.required<std::int64_t>("v");
  e._id = r.required<Uuid>("id");
  e._sessionId = r.optional<Uuid>("sessionId");
  auto type = r.required<std::string>("type");
  if (!r.ok()) return e;
  e._message = Message::decodePayload(type, r);
  return e;
}

namespace EnvelopeCodec {

WireResult<std::string> encode(const Envelope& envelope) {
  return wire::encode(envelope);
}

WireResult<Envelope> decode(std::string_view bytes) {
  return wire::decode<Envelope>(bytes);
}

WireResult<Envelope> decode(std::span<const std::uint8_t> bytes) {
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace EnvelopeCodec

} // namespace ossel
