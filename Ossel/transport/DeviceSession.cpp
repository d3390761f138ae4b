/*
 * Drives one secure channel from waiting to ready. start drops the channel and stores a nonce; the
 * acknowledgement that receive gets next is joined with that nonce into a transcript, the channel
 * is derived from it, and the caller sees Ready. From then on receive opens boxes into envelopes
 * and send seals envelopes into boxes through the same _channel, so until it exists a box and a
 * send both fail with notReady. Failures of the lower layers travel up inside DeviceSessionFailure
 * with their own types.
 */
#include "Ossel/transport/DeviceSession.hpp"

// g++ 12 at -O1 with the sanitizers takes moving an Event that holds `Ready` for reading the
// members of the Envelope it does not hold, a false positive of its flow analysis.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace ossel {

namespace {

// The held alternative is taken out and stored directly in the wider variant. This compiles only
// while DeviceSessionFailure can be built from every alternative of ChannelFailure.
DeviceSessionFailure fromChannel(const ChannelFailure& f) {
  return std::visit([](auto e) { return DeviceSessionFailure(e); }, f);
}

} // namespace

std::string_view describe(DeviceSessionError error) {
  switch (error) {
  case DeviceSessionError::notReady:
    return "notReady";
  case DeviceSessionError::unexpectedFrame:
    return "unexpectedFrame";
  }
  return "unknown";
}

std::string describe(const DeviceSessionFailure& failure) {
  struct Visitor {
    std::string operator()(DeviceSessionError e) const { return std::string(describe(e)); }
    std::string operator()(SecureChannelError e) const { return std::string(describe(e)); }
    std::string operator()(CryptoError e) const { return std::string(describe(e)); }
    std::string operator()(const WireError& e) const { return e.describe(); }
    std::string operator()(BadSealedFrame) const {
      return std::string(BadSealedFrame::description);
    }
  };
  return std::visit(Visitor{}, failure);
}

std::string DeviceSession::start() {
  _channel.reset();
  _pendingNonce = SecureChannel::makeNonce();
  Handshake handshake = Handshake::make(_deviceKey.publicKey(), _secret.view(), *_pendingNonce);
  return SealedFrame(std::move(handshake)).encode();
}

Result<DeviceSession::Event, DeviceSessionFailure>
DeviceSession::receive(std::string_view frameJson) {
  // Boxes, nearly every frame, are read and opened in memory kept from frame to frame.
  thread_local Bytes ciphertext;
  if (auto counter = SealedFrame::scanBox(frameJson, ciphertext))
    return openBox(*counter, ciphertext);
  auto frame = SealedFrame::decode(frameJson);
  if (!frame)
    return failure(
        std::visit([](const auto& e) { return DeviceSessionFailure(e); }, frame.error()));
  if (frame->handshake()) return failure(DeviceSessionFailure(DeviceSessionError::unexpectedFrame));
  if (const auto* ack = frame->ack()) return acknowledge(*ack);
  // Reached when scanBox did not take the frame but the full decoder found a box, so both paths
  // end in openBox.
  return openBox(frame->box()->counter, frame->box()->ciphertext);
}

Result<DeviceSession::Event, DeviceSessionFailure>
DeviceSession::acknowledge(const HandshakeAck& ack) {
  if (!_pendingNonce) return failure(DeviceSessionFailure(DeviceSessionError::unexpectedFrame));
  if (ack.nonce.size() != SecureChannel::nonceSize)
    return failure(DeviceSessionFailure(SecureChannelError::invalidNonce));
  Bytes transcript = SecureChannel::transcript(*_pendingNonce, ack.nonce);
  auto channel =
      SecureChannel::derive(_deviceKey, _desktopKey, _pairId, transcript, ChannelRole::device);
  if (!channel) return failure(DeviceSessionFailure(channel.error()));
  _channel = std::move(*channel);
  // The nonce is dropped only once the channel stands: a failed acknowledgement leaves the
  // handshake open for another, while a second one after success finds no nonce and cannot replace
  // the channel.
  _pendingNonce.reset();
  return Event(Ready{});
}

Result<DeviceSession::Event, DeviceSessionFailure> DeviceSession::openBox(std::uint64_t counter,
                                                                          ByteView ciphertext) {
  if (!_channel) return failure(DeviceSessionFailure(DeviceSessionError::notReady));
  // open leaves the channel unchanged when it fails.
  thread_local Bytes plaintext;
  if (auto failed = _channel->openInto(counter, ciphertext, plaintext))
    return failure(fromChannel(*failed));
  auto envelope = EnvelopeCodec::decode(std::span<const std::uint8_t>(plaintext));
  if (!envelope) return failure(DeviceSessionFailure(envelope.error()));
  return Event(std::move(*envelope));
}

Result<std::string, DeviceSessionFailure> DeviceSession::send(const Envelope& envelope) {
  if (!_channel) return failure(DeviceSessionFailure(DeviceSessionError::notReady));
  // Encoding comes before sealing, so an envelope that cannot be encoded fails before the channel
  // is touched.
  auto json = EnvelopeCodec::encode(envelope);
  if (!json) return failure(DeviceSessionFailure(json.error()));
  auto box = _channel->seal(asBytes(*json));
  if (!box) return failure(fromChannel(box.error()));
  return SealedFrame(std::move(*box)).encode();
}

} // namespace ossel
