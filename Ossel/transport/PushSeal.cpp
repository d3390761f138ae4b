/*
 * Turns a push content into a short encrypted text and back, under a key both ends can compute.
 * derive runs an X25519 agreement and mixes the result with the pair id, so the same two keys give
 * another secret for another pair. seal goes from content to JSON to box to base64, and open walks
 * the same steps backwards, checking at each one.
 */
#include "Ossel/transport/PushSeal.hpp"

namespace ossel {

std::string_view describe(PushSealError error) {
  switch (error) {
  case PushSealError::invalidPeerKey:
    return "invalidPeerKey";
  case PushSealError::malformed:
    return "malformed";
  case PushSealError::authenticationFailed:
    return "authenticationFailed";
  case PushSealError::tooLarge:
    return "tooLarge";
  }
  return "unknown";
}

Result<SecretBytes, PushSealError>
PushKey::derive(const PrivateKey& privateKey, ByteView peerPublicKey, std::string_view pairId) {
  auto shared = crypto::x25519(privateKey, peerPublicKey);
  if (!shared) return failure(PushSealError::invalidPeerKey);
  return crypto::hkdfSha256(shared->view(), asBytes(pairId), asBytes(info), crypto::keySize);
}

Result<std::string, PushSealError> PushSeal::seal(const PushContent& content,
                                                  const SecretBytes& key) {
  if (key.size() != crypto::keySize) return failure(PushSealError::malformed);
  auto json = wire::encode(content);
  if (!json) return failure(PushSealError::malformed);
  Bytes nonce = crypto::randomBytes(crypto::nonceSize);
  Bytes box = crypto::chachaSeal(key, nonce, asBytes(*json));
  std::string text = base64Encode(box);
  // The limit counts base64 characters, not box bytes: 2048 characters carry at most 1536 bytes of
  // box.
  if (text.size() > maxSealedBytes) return failure(PushSealError::tooLarge);
  return text;
}

Result<PushContent, PushSealError> PushSeal::open(std::string_view sealed, const SecretBytes& key) {
  if (sealed.size() > maxSealedBytes) return failure(PushSealError::malformed);
  auto box = base64Decode(sealed);
  // Lengths are checked before decryption, so authenticationFailed is left for a box of plausible
  // shape that the key does not open.
  if (!box || box->size() < crypto::boxOverhead || key.size() != crypto::keySize)
    return failure(PushSealError::malformed);
  auto json = crypto::chachaOpen(key, *box);
  if (!json) return failure(PushSealError::authenticationFailed);
  auto content = wire::decode<PushContent>(
      std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  if (!content || content->v != PushContent::currentVersion)
    return failure(PushSealError::malformed);
  return std::move(*content);
}

} // namespace ossel
