// This computer's end of the handshake and boxes, built from the channel and frame types alone
// (tag check, own nonce, derivation as `desktop`, acknowledgement), to drive the phone's session.
#pragma once

#include "Ossel/protocol/Envelope.hpp"
#include "Ossel/transport/SealedFrame.hpp"
#include "Ossel/transport/SecureChannel.hpp"

#include <optional>
#include <string>

namespace ossel::testing {

struct DesktopEnd {
  PrivateKey desktopKey = PrivateKey::generate();
  std::string pairId = "pair-7";
  SecretBytes secret = PairingSecret::generate();
  std::optional<SecureChannel> channel;

  // The acknowledgement frame for a phone's handshake frame, or none when it is refused.
  std::optional<std::string> accept(const std::string& frameJson) {
    auto frame = SealedFrame::decode(frameJson);
    if (!frame || !frame->handshake() || !frame->handshake()->verify(secret.view()))
      return std::nullopt;
    const Handshake& h = *frame->handshake();
    Bytes nonce = SecureChannel::makeNonce();
    auto derived =
        SecureChannel::derive(desktopKey, h.publicKey, pairId,
                              SecureChannel::transcript(h.nonce, nonce), ChannelRole::desktop);
    if (!derived) return std::nullopt;
    channel = std::move(*derived);
    return SealedFrame(HandshakeAck{nonce}).encode();
  }

  std::string send(const Envelope& envelope) {
    auto json = EnvelopeCodec::encode(envelope).value();
    return SealedFrame(channel->seal(asBytes(json)).value()).encode();
  }

  std::optional<Envelope> receive(const std::string& frameJson) {
    auto frame = SealedFrame::decode(frameJson);
    if (!frame || !frame->box()) return std::nullopt;
    auto plain = channel->open(*frame->box());
    if (!plain) return std::nullopt;
    auto envelope = EnvelopeCodec::decode(std::span<const std::uint8_t>(*plain));
    if (!envelope) return std::nullopt;
    return std::move(*envelope);
  }
};

} // namespace ossel::testing
