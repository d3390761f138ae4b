// Envelope: its wire form and the codec entry points.
#include "Ossel/protocol/Envelope.hpp"

#include "Ossel/protocol/Base64Buffers.hpp"

namespace ossel {

namespace {

// An envelope's fields by reference, written as the envelope: a message is never copied to be
// sent.
struct EnvelopeParts {
  std::int64_t v;
  // These references own nothing, so the parts may live only as long as the objects they were
  // built from. Each use here is a temporary consumed within one encoding call.
  const Uuid& id;
  const std::optional<Uuid>& sessionId;
  const Message& message;
};
constexpr std::string_view wireRecordName(WireTag<EnvelopeParts>) {
  return "Envelope";
}
void writeWire(WireWriter& w, const EnvelopeParts& envelope) {
  w.put("v", envelope.v);
  w.put("id", envelope.id);
  w.put("sessionId", envelope.sessionId);
  // The type goes in beside the payload, which the message writes into the same object; readWire
  // needs it to choose how the payload is decoded.
  w.put("type", envelope.message.type());
  envelope.message.encodePayload(w);
}

} // namespace

void writeWire(WireWriter& w, const Envelope& envelope) {
  writeWire(w,
            EnvelopeParts{envelope.v(), envelope.id(), envelope.sessionId(), envelope.message()});
}

Envelope readWire(WireReader& r, WireTag<Envelope>) {
  Envelope e;
  e._v = r.required<std::int64_t>("v");
  e._id = r.required<Uuid>("id");
  e._sessionId = r.optional<Uuid>("sessionId");
  auto type = r.required<std::string>("type");
  // The payload is decoded only once all four reads above have succeeded. Otherwise a partly
  // filled envelope goes back, and the failure is found in the reader, not in the value.
  if (!r.ok()) return e;
  e._message = Message::decodePayload(type, r);
  return e;
}

namespace EnvelopeCodec {

WireResult<std::string> encode(const Envelope& envelope) {
  if (envelope.message().kind() == MessageKind::termData) {
    // The view points into this thread's buffer, which the next call overwrites, so the text is
    // copied into a string the caller owns.
    auto text = encodeReused(envelope);
    if (!text) return failure(text.error());
    return std::string(*text);
  }
  return wire::encode(envelope);
}

WireResult<std::string_view> encodeReused(const Envelope& envelope) {
  return encodeReused(envelope.id(), envelope.sessionId(), envelope.message());
}

WireResult<std::string_view> encodeReused(const Uuid& id, const std::optional<Uuid>& sessionId,
                                          const Message& message) {
  thread_local std::string general;
  const auto* data = message.get<MessageKind::termData>();
  if (!data) {
    auto text = wire::encode(EnvelopeParts{Envelope::currentVersion, id, sessionId, message});
    if (!text) return failure(text.error());
    // The text moves into the thread's string first, because a view of the local result would
    // dangle on return.
    general = std::move(*text);
    return std::string_view(general);
  }
  // The general writer spells everything around the bytes; they go in between its quotes.
  const Message empty = Message::make<MessageKind::termData>(Bytes{});
  auto frame = wire::encode(EnvelopeParts{Envelope::currentVersion, id, sessionId, empty});
  if (!frame) return failure(frame.error());
  static constexpr std::string_view field = R"("data":"")";
  // The field text is 9 characters long, so adding 8 to its start lands on the closing quote,
  // where the bytes must go in. The search relies on the writer putting no space after the colon.
  const std::size_t at = frame->find(field) + field.size() - 1;
  thread_local ScratchBuffer scratch;
  // Leaves room for every base64 character to take two once escaped: 3 bytes make 4 characters, so
  // 8 are reserved beyond the frame.
  char* const start = scratch.reserve(frame->size() + 2 * base64Length(data->size()));
  char* o = std::copy(frame->begin(), frame->begin() + static_cast<std::ptrdiff_t>(at), start);
  o = base64EncodeEscapedTo(data->data(), data->size(), o);
  // The rest of the frame starts with that closing quote. The length comes from the write
  // position, since escaping may use less than was reserved.
  o = std::copy(frame->begin() + static_cast<std::ptrdiff_t>(at), frame->end(), o);
  return std::string_view(start, static_cast<std::size_t>(o - start));
}

WireResult<Envelope> decode(std::string_view bytes) {
  return wire::decode<Envelope>(bytes);
}

WireResult<Envelope> decode(std::span<const std::uint8_t> bytes) {
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace EnvelopeCodec

} // namespace ossel
