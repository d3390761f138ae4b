// Crypto: the primitives of the phone channel (X25519, HKDF-SHA256, ChaCha20-Poly1305, HMAC-SHA256,
// SHA-256, secure random bytes). This file is the only caller of the crypto library; everything
// else in the transport goes through these wrappers. Secrets live in SecretBytes, which is wiped
// when it goes away and compared in constant time.
#pragma once

#include "Ossel/protocol/Base64.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ossel {

using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

namespace crypto {
constexpr std::size_t keySize = 32;   // X25519 keys, symmetric keys, HMAC-SHA256 tags
constexpr std::size_t nonceSize = 12; // ChaCha20-Poly1305 nonce
constexpr std::size_t tagSize = 16;   // Poly1305 tag
constexpr std::size_t boxOverhead = nonceSize + tagSize;
} // namespace crypto

// Bytes that must not outlive their use: wiped on destruction and before reuse, compared in
// constant time, and never printed.
class SecretBytes {
public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView bytes) : _bytes(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::size_t size) : _bytes(size, 0) {}
  // Takes the buffer over, leaving no copy behind.
  explicit SecretBytes(Bytes&& bytes) noexcept : _bytes(std::move(bytes)) {}
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes(SecretBytes&& other) noexcept : _bytes(std::move(other._bytes)) { other.wipe(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::size_t size() const { return _bytes.size(); }
  bool empty() const { return _bytes.empty(); }
  const std::uint8_t* data() const { return _bytes.data(); }
  std::uint8_t* data() { return _bytes.data(); }
  ByteView view() const { return {_bytes.data(), _bytes.size()}; }
  // A plain copy for the wire (a public key, a nonce the protocol sends).
  Bytes copyOut() const { return _bytes; }

  // Constant time in the length of the shorter operand; different lengths never compare equal.
  bool operator==(const SecretBytes& other) const;

private:
  void wipe() noexcept;
  std::vector<std::uint8_t> _bytes;
};

// An X25519 private key (raw 32 bytes) and its public half.
class PrivateKey {
public:
  static PrivateKey generate();
  // Absent unless exactly 32 bytes.
  static std::optional<PrivateKey> fromRaw(ByteView raw);

  const SecretBytes& raw() const { return _raw; }
  const Bytes& publicKey() const { return _public; }
  bool operator==(const PrivateKey& other) const { return _raw == other._raw; }

private:
  PrivateKey(SecretBytes raw, Bytes publicKey)
      : _raw(std::move(raw)), _public(std::move(publicKey)) {}
  SecretBytes _raw;
  Bytes _public;
};

namespace crypto {

// Bytes from the operating system's secure random source. Aborts when the source fails: there is
// no safe way to go on without it.
Bytes randomBytes(std::size_t count);
SecretBytes randomSecret(std::size_t count);

// Constant-time equality of two byte strings of the same length; false for different lengths.
bool constantTimeEqual(ByteView a, ByteView b);

// The X25519 shared secret; absent when the peer key is not 32 bytes or the agreement fails or
// gives all zeros (a small-order peer key).
std::optional<SecretBytes> x25519(const PrivateKey& own, ByteView peerPublicKey);

// HKDF-SHA256 (extract and expand) with `length` bytes of output.
SecretBytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

// ChaCha20-Poly1305 in the combined form: nonce, ciphertext, tag. `nonce` must be 12 bytes and
// `key` 32; the result is `plaintext.size() + 28` bytes.
Bytes chachaSeal(const SecretBytes& key, ByteView nonce, ByteView plaintext, ByteView aad = {});
// The same into `out`, whose memory is reused (it is only filled where it grows).
void chachaSealInto(const SecretBytes& key, ByteView nonce, ByteView plaintext, Bytes& out,
                    ByteView aad = {});
// The plaintext of a combined box, or absent when it is shorter than 28 bytes or does not
// authenticate under the key.
std::optional<Bytes> chachaOpen(const SecretBytes& key, ByteView combined, ByteView aad = {});
// The same into `out` (reused as above); false, and `out` wiped, when the box does not open.
bool chachaOpenInto(const SecretBytes& key, ByteView combined, Bytes& out, ByteView aad = {});

std::array<std::uint8_t, 32> hmacSha256(ByteView key, ByteView message);
std::array<std::uint8_t, 32> sha256(ByteView data);

} // namespace crypto

} // namespace ossel
