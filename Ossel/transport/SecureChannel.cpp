/*
 * Turns an X25519 agreement into one key per direction and moves numbered boxes through them. The
 * owning forms seal and open wrap sealInto and openInto, which hold the checks and the counters.
 * Sending and receiving share no state: each advances its own counter as its last step, so a
 * refused call leaves both as they were. The two ends must derive with the same pair id and
 * transcript but opposite roles.
 */
#include "Ossel/transport/SecureChannel.hpp"

#include <algorithm>

namespace ossel {

std::string_view describe(SecureChannelError error) {
  switch (error) {
  case SecureChannelError::invalidPeerKey:
    return "invalidPeerKey";
  case SecureChannelError::invalidNonce:
    return "invalidNonce";
  case SecureChannelError::replay:
    return "replay";
  case SecureChannelError::counterExhausted:
    return "counterExhausted";
  }
  return "unknown";
}

std::string_view describe(CryptoError error) {
  switch (error) {
  case CryptoError::incorrectParameterSize:
    return "incorrectParameterSize";
  case CryptoError::authenticationFailure:
    return "authenticationFailure";
  }
  return "unknown";
}

std::array<std::uint8_t, crypto::nonceSize> SessionNonce::make(std::uint64_t counter) {
  std::array<std::uint8_t, crypto::nonceSize> nonce{};
  // Counter 258 (0x0102) puts 0x02 at index 11 and 0x01 at index 10; the first four bytes are
  // never written and keep their zeros.
  for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

Bytes SecureChannel::makeNonce() {
  return crypto::randomBytes(nonceSize);
}

Bytes SecureChannel::transcript(ByteView deviceNonce, ByteView desktopNonce) {
  Bytes out(deviceNonce.begin(), deviceNonce.end());
  out.insert(out.end(), desktopNonce.begin(), desktopNonce.end());
  return out;
}

Result<SecureChannel, SecureChannelError>
SecureChannel::derive(PrivateKey own, ByteView peerPublicKey, std::string_view pairId,
                      ByteView transcript, ChannelRole role) {
  if (transcript.size() != 2 * nonceSize) return failure(SecureChannelError::invalidNonce);
  auto shared = crypto::x25519(own, peerPublicKey);
  if (!shared) return failure(SecureChannelError::invalidPeerKey);
  // The transcript has a fixed length, so bytes cannot shift between it and the variable-length
  // pair id to give the same salt.
  Bytes salt(pairId.begin(), pairId.end());
  salt.insert(salt.end(), transcript.begin(), transcript.end());
  SecretBytes desktopToDevice =
      crypto::hkdfSha256(shared->view(), salt, asBytes(desktopToDeviceInfo), crypto::keySize);
  SecretBytes deviceToDesktop =
      crypto::hkdfSha256(shared->view(), salt, asBytes(deviceToDesktopInfo), crypto::keySize);
  // The constructor takes the send key first; swapping by role makes one end's send key the other
  // end's receive key.
  if (role == ChannelRole::desktop)
    return SecureChannel(std::move(desktopToDevice), std::move(deviceToDesktop));
  return SecureChannel(std::move(deviceToDesktop), std::move(desktopToDevice));
}

Result<std::uint64_t, ChannelFailure> SecureChannel::sealInto(ByteView plaintext,
                                                              Bytes& ciphertext) {
  // One more than the largest value would wrap to 0 and start repeating nonces under the same key.
  if (_sendCounter == maxCounter)
    return failure(ChannelFailure(SecureChannelError::counterExhausted));
  const std::uint64_t counter = _sendCounter + 1;
  auto nonce = SessionNonce::make(counter);
  crypto::chachaSealInto(_sendKey, nonce, plaintext, ciphertext);
  _sendCounter = counter;
  return counter;
}

Result<SealedBox, ChannelFailure> SecureChannel::seal(ByteView plaintext) {
  SealedBox box;
  auto counter = sealInto(plaintext, box.ciphertext);
  if (!counter) return failure(counter.error());
  box.counter = *counter;
  return box;
}

std::optional<ChannelFailure> SecureChannel::openInto(std::uint64_t counter, ByteView ciphertext,
                                                      Bytes& plaintext) {
  if (counter <= _lastReceived) return ChannelFailure(SecureChannelError::replay);
  if (ciphertext.size() < crypto::boxOverhead)
    return ChannelFailure(CryptoError::incorrectParameterSize);
  // The nonce is fixed by the counter, so a box cannot be replayed under another number.
  auto expected = SessionNonce::make(counter);
  // The size check must come first, since this reads the nonce at the front of the box.
  if (!std::equal(expected.begin(), expected.end(), ciphertext.begin()))
    return ChannelFailure(CryptoError::authenticationFailure);
  if (!crypto::chachaOpenInto(_receiveKey, ciphertext, plaintext))
    return ChannelFailure(CryptoError::authenticationFailure);
  // Recorded only after authentication, so a bad box with a huge number cannot make later good
  // ones look like replays. Gaps are accepted: after 5, box 9 opens, and 6 to 8 are then refused.
  _lastReceived = counter;
  return std::nullopt;
}

Result<Bytes, ChannelFailure> SecureChannel::open(const SealedBox& box) {
  Bytes plaintext;
  if (auto failed = openInto(box.counter, box.ciphertext, plaintext)) return failure(*failed);
  return plaintext;
}

} // namespace ossel
