#include "Ossel/transport/SealedFrame.hpp"

#include <cstdint>
#include <optional>

namespace ossel {

namespace {

// The frame as it travels: every field but "k" optional.
struct FrameWire {
  std::string k;
  std::optional<Bytes> pub;
  std::optional<Bytes> tag;
  std::optional<std::uint64_t> n;
  std::optional<Bytes> c;
  std::optional<Bytes> nonce;
};
constexpr auto wireFields(WireTag<FrameWire>) {
  return std::tuple{wireField("k", &FrameWire::k),     wireField("pub", &FrameWire::pub),
                    wireField("tag", &FrameWire::tag), wireField("n", &FrameWire::n),
                    wireField("c", &FrameWire::c),     wireField("nonce", &FrameWire::nonce)};
}
constexpr std::string_view wireRecordName(WireTag<FrameWire>) {
  return "SealedFrame";
}

} // namespace

Bytes PairingSecret::generate() {
  return crypto::randomBytes(length);
}

Handshake Handshake::make(ByteView devicePublicKey, ByteView secret, ByteView nonce) {
  auto tag = crypto::hmacSha256(secret, devicePublicKey);
  return Handshake{Bytes(devicePublicKey.begin(), devicePublicKey.end()),
                   Bytes(tag.begin(), tag.end()), Bytes(nonce.begin(), nonce.end())};
}

bool Handshake::verify(ByteView secret) const {
  if (tag.size() != crypto::keySize) return false;
  auto expected = crypto::hmacSha256(secret, publicKey);
  return crypto::constantTimeEqual(expected, tag);
}

std::string describe(const FrameDecodeError& error) {
  if (const auto* wire = std::get_if<WireError>(&error)) return wire->describe();
  return std::string(BadSealedFrame::description);
}

std::string SealedFrame::encode() const {
  FrameWire wire;
  if (const auto* h = handshake()) {
    wire.k = "hs";
    wire.pub = h->publicKey;
    wire.tag = h->tag;
    wire.nonce = h->nonce;
  } else if (const auto* a = ack()) {
    wire.k = "ack";
    wire.nonce = a->nonce;
  } else if (const auto* b = box()) {
    wire.k = "box";
    wire.n = b->counter;
    wire.c = b->ciphertext;
  }
  // Strings, bytes and an integer always have a wire form.
  return std::move(wire::encode(wire).value());
}

Result<SealedFrame, FrameDecodeError> SealedFrame::decode(std::string_view json) {
  auto read = wire::decode<FrameWire>(json);
  if (!read) return failure(FrameDecodeError(read.error()));
  FrameWire& w = *read;
  if (w.k == "hs" && w.nonce && w.pub && w.tag)
    return SealedFrame(Handshake{std::move(*w.pub), std::move(*w.tag), std::move(*w.nonce)});
  if (w.k == "ack" && w.nonce) return SealedFrame(HandshakeAck{std::move(*w.nonce)});
  if (w.k == "box" && w.n && w.c) return SealedFrame(SealedBox{*w.n, std::move(*w.c)});
  return failure(FrameDecodeError(BadSealedFrame{}));
}

} // namespace ossel
