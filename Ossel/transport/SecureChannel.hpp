// SecureChannel: the end-to-end channel between this computer and one paired phone. One
// derivation per handshake gives a key per direction; every message then travels as a numbered
// box sealed with ChaCha20-Poly1305 whose nonce is fixed by its counter. A box opens only when its
// counter is above every counter opened before, so nothing can be replayed or reordered.
// A plain value: the owner changes a copy with seal or open and stores it back on success.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Ossel/transport/Crypto.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

namespace ossel {

// Which end a channel belongs to: this computer or the phone.
enum class ChannelRole : std::uint8_t { desktop, device };

enum class SecureChannelError : std::uint8_t {
  invalidPeerKey,   // the peer key is not a raw X25519 key, or agreement with it fails
  invalidNonce,     // the transcript is not exactly 64 bytes
  replay,           // a box whose counter is not above the last one opened
  counterExhausted, // the send counter is at its largest value
};
std::string_view describe(SecureChannelError error);

// The cipher's own refusals, kept apart from the channel's rules.
enum class CryptoError : std::uint8_t {
  incorrectParameterSize, // a box shorter than nonce and tag
  authenticationFailure,  // a wrong nonce, or a box that does not authenticate
};
std::string_view describe(CryptoError error);

using ChannelFailure = std::variant<SecureChannelError, CryptoError>;

struct SealedBox {
  std::uint64_t counter = 0;
  Bytes ciphertext; // combined form: 12-byte nonce, encrypted bytes, 16-byte tag

  bool operator==(const SealedBox&) const = default;
};

namespace SessionNonce {
// Four zero bytes, then the counter as a big-endian 64-bit number.
std::array<std::uint8_t, crypto::nonceSize> make(std::uint64_t counter);
} // namespace SessionNonce

class SecureChannel {
public:
  static constexpr std::uint64_t maxCounter = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::size_t nonceSize = 32;
  static constexpr std::string_view desktopToDeviceInfo = "terminal.v1.m2d";
  static constexpr std::string_view deviceToDesktopInfo = "terminal.v1.d2m";

  // 32 bytes from the secure random source (handshake nonces, pairing secrets).
  static Bytes makeNonce();
  // The phone's nonce followed by this computer's; lengths are checked by derive.
  static Bytes transcript(ByteView deviceNonce, ByteView desktopNonce);

  // Derives both directions from X25519(own, peer) with HKDF-SHA256, salt = pair id bytes then
  // the 64-byte transcript. The transcript length is checked first.
  static Result<SecureChannel, SecureChannelError> derive(PrivateKey own, ByteView peerPublicKey,
                                                          std::string_view pairId,
                                                          ByteView transcript, ChannelRole role);

  // Leaves the channel unchanged on failure.
  Result<SealedBox, ChannelFailure> seal(ByteView plaintext);
  Result<Bytes, ChannelFailure> open(const SealedBox& box);
  // The same with the box's bytes in caller-owned memory reused from message to message: seal
  // gives the box's counter, open takes it apart from its bytes.
  Result<std::uint64_t, ChannelFailure> sealInto(ByteView plaintext, Bytes& ciphertext);
  std::optional<ChannelFailure> openInto(std::uint64_t counter, ByteView ciphertext,
                                         Bytes& plaintext);

  const SecretBytes& sendKey() const { return _sendKey; }
  const SecretBytes& receiveKey() const { return _receiveKey; }
  std::uint64_t sendCounter() const { return _sendCounter; }
  std::uint64_t lastReceived() const { return _lastReceived; }

  // Moves the send counter forward (never back: a counter used twice would reuse a nonce under
  // the same key). False, and nothing changed, for a counter not above the current one.
  bool skipSendCounterTo(std::uint64_t counter) {
    if (counter <= _sendCounter) return false;
    _sendCounter = counter;
    return true;
  }

private:
  SecureChannel(SecretBytes sendKey, SecretBytes receiveKey)
      : _sendKey(std::move(sendKey)), _receiveKey(std::move(receiveKey)) {}

  SecretBytes _sendKey;
  SecretBytes _receiveKey;
  std::uint64_t _sendCounter = 0;
  std::uint64_t _lastReceived = 0;
};

} // namespace ossel
