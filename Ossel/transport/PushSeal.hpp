// PushKey and PushSeal: a push text sealed for one phone. The key comes from this computer's
// long-term key, the phone's pinned key and the pair id, so both ends derive it without a live
// channel; the sealed text is base64 of a ChaCha20-Poly1305 box with a random nonce.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Ossel/transport/Crypto.hpp"
#include "Ossel/transport/PushContent.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ossel {

enum class PushSealError : std::uint8_t {
  invalidPeerKey,       // the peer key is not a raw X25519 key, or agreement fails
  malformed,            // cannot encode or seal; or the text is no valid sealed record
  authenticationFailed, // the box does not authenticate under the key
  tooLarge,             // the sealed text would exceed 2048 characters
};
std::string_view describe(PushSealError error);

namespace PushKey {
constexpr std::string_view info = "terminal.v1.push";
Result<SecretBytes, PushSealError> derive(const PrivateKey& privateKey, ByteView peerPublicKey,
                                          std::string_view pairId);
} // namespace PushKey

namespace PushSeal {
constexpr std::size_t maxSealedBytes = 2048;
Result<std::string, PushSealError> seal(const PushContent& content, const SecretBytes& key);
Result<PushContent, PushSealError> open(std::string_view sealed, const SecretBytes& key);
} // namespace PushSeal

} // namespace ossel
