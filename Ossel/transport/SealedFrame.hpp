// SealedFrame, Handshake and PairingSecret: what this computer and a paired phone put in the
// payload of a relay message. A frame is the phone's handshake (its public key, a tag that proves
// it knows the pairing secret, and a fresh nonce), this computer's acknowledgement (its own
// nonce), or a sealed box of the secure channel. Frames are compact JSON:
//   {"k":"hs","pub":…,"tag":…,"nonce":…}  {"k":"ack","nonce":…}  {"k":"box","n":1,"c":…}
// Decoding tests no lengths; the channel and the handshake rules do.
#pragma once

#include "Ossel/protocol/WireJson.hpp"
#include "Ossel/transport/Crypto.hpp"
#include "Ossel/transport/SecureChannel.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ossel {

namespace PairingSecret {
constexpr std::size_t length = 32;
// A fresh secret for one pairing window.
SecretBytes generate();
} // namespace PairingSecret

struct Handshake {
  Bytes publicKey; // the phone's raw X25519 public key
  Bytes tag;       // HMAC-SHA256 of publicKey under the pairing secret
  Bytes nonce;     // the phone's handshake nonce (not covered by the tag: it enters the keys)

  static Handshake make(ByteView devicePublicKey, ByteView secret, ByteView nonce);
  // Constant time; a tag that is not exactly 32 bytes never verifies.
  bool verify(ByteView secret) const;

  bool operator==(const Handshake&) const = default;
};
constexpr auto wireFields(WireTag<Handshake>) {
  return std::tuple{wireField("publicKey", &Handshake::publicKey),
                    wireField("tag", &Handshake::tag), wireField("nonce", &Handshake::nonce)};
}
constexpr std::string_view wireRecordName(WireTag<Handshake>) {
  return "Handshake";
}

struct HandshakeAck {
  Bytes nonce; // this computer's nonce
  bool operator==(const HandshakeAck&) const = default;
};

// The JSON read, but "k" names no kind or the kind's fields are missing.
struct BadSealedFrame {
  static constexpr std::string_view description = "bad sealed frame";
  bool operator==(const BadSealedFrame&) const = default;
};
using FrameDecodeError = std::variant<WireError, BadSealedFrame>;
std::string describe(const FrameDecodeError& error);

class SealedFrame {
public:
  using Payload = std::variant<Handshake, HandshakeAck, SealedBox>;

  SealedFrame(Handshake h) : _payload(std::move(h)) {}
  SealedFrame(HandshakeAck a) : _payload(std::move(a)) {}
  SealedFrame(SealedBox b) : _payload(std::move(b)) {}

  const Payload& payload() const { return _payload; }
  const Handshake* handshake() const { return std::get_if<Handshake>(&_payload); }
  const HandshakeAck* ack() const { return std::get_if<HandshakeAck>(&_payload); }
  const SealedBox* box() const { return std::get_if<SealedBox>(&_payload); }

  std::string encode() const;
  static Result<SealedFrame, FrameDecodeError> decode(std::string_view json);

  // The hot path of every message, without a fresh heap block per message: a box frame's JSON
  // (as encode() spells it) in memory of this thread's, valid until its next call here...
  static std::string_view encodeBox(std::uint64_t counter, ByteView ciphertext);
  // ...and the counter of a box frame in that spelling, its bytes read into `ciphertext` (whose
  // memory is reused). None for any other text: decode() reads it, or says what is wrong.
  static std::optional<std::uint64_t> scanBox(std::string_view json, Bytes& ciphertext);

  bool operator==(const SealedFrame&) const = default;

private:
  Payload _payload;
};

// The two readers and writers behind decode and encode, open to the tests and the fuzzer that
// check they agree: the compact ones take only plain compact JSON (no white space, no escapes but
// "\/", each known key once) and give up on anything else.
namespace sealed_frame_detail {
std::optional<SealedFrame> scanCompact(std::string_view json);
Result<SealedFrame, FrameDecodeError> decodeGeneral(std::string_view json);
std::string encodeCompact(const SealedFrame& frame);
std::string encodeGeneral(const SealedFrame& frame);
} // namespace sealed_frame_detail

} // namespace ossel
