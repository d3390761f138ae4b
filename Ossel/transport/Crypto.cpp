// OpenSSL 3 behind the wrappers of Crypto.hpp. Fetched algorithms are kept for the life of the
// process; contexts are made per call, so every function is safe on any thread.
#include "Ossel/transport/Crypto.hpp"

#include "Log/Log.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace ossel {

namespace {

// For failures that leave no usable result to return. A peer key of the wrong size or a box that
// does not authenticate is reported to the caller instead, by x25519 and chachaOpenInto.
[[noreturn]] void fatal(const char* what) {
  pellmoor::log::write("ossel", "crypto", pellmoor::log::Level::fault,
                       std::string(what) + " failed");
  std::abort();
}

// These deleters let the functions below return early at any step without leaking an OpenSSL
// object.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

const EVP_CIPHER* chacha() {
  // Static initialisation runs the fetch once, even when several threads arrive together, and the
  // pointer is then shared by all calls.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!cipher) fatal("fetching ChaCha20-Poly1305");
  return cipher;
}

EVP_KDF* hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) fatal("fetching HKDF");
  return kdf;
}

// OpenSSL takes lengths as int; every buffer of ours is far below that, and a larger one is a
// programming error.
int intLength(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) fatal("length check");
  return static_cast<int>(size);
}

// A non-null pointer for empty inputs, which some calls refuse as null.
const unsigned char* ptr(ByteView v) {
  static const unsigned char empty = 0;
  return v.empty() ? &empty : v.data();
}

} // namespace

// The old secret is wiped before the vector assignment, which may free its buffer without clearing
// it. The self-assignment test matters because wiping would otherwise destroy the source as well.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    _bytes = other._bytes;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    _bytes = std::move(other._bytes);
    // A moved-from vector is only guaranteed to be valid, so this makes sure that the source ends
    // up empty.
    other.wipe();
  }
  return *this;
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  return crypto::constantTimeEqual(view(), other.view());
}

void SecretBytes::wipe() noexcept {
  // OPENSSL_cleanse is not optimised away as a plain memset before a free may be. It must run
  // before clear, which sets the size to 0.
  if (!_bytes.empty()) OPENSSL_cleanse(_bytes.data(), _bytes.size());
  _bytes.clear();
}

// X25519 accepts any 32 random bytes as a private key, so a failure in fromRaw means the library
// failed and a retry would not help.
PrivateKey PrivateKey::generate() {
  SecretBytes raw = crypto::randomSecret(crypto::keySize);
  auto key = fromRaw(raw.view());
  if (!key) fatal("X25519 key generation");
  return std::move(*key);
}

// The public key is computed from the private one, so the two halves always belong together. A
// wrong length gives no key.
std::optional<PrivateKey> PrivateKey::fromRaw(ByteView raw) {
  if (raw.size() != crypto::keySize) return std::nullopt;
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  if (!pkey) return std::nullopt;
  Bytes pub(crypto::keySize);
  // Holds the buffer's capacity going in and the number of bytes written coming out, hence the
  // check afterwards.
  std::size_t length = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &length) != 1 ||
      length != crypto::keySize)
    return std::nullopt;
  return PrivateKey(SecretBytes(raw), std::move(pub));
}

namespace crypto {

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), intLength(count)) != 1) fatal("RAND_bytes");
  return out;
}

// The bytes are generated directly inside the SecretBytes, so no plain copy is left behind to
// wipe.
SecretBytes randomSecret(std::size_t count) {
  SecretBytes out(count);
  if (count > 0 && RAND_bytes(out.data(), intLength(count)) != 1) fatal("RAND_bytes");
  return out;
}

// The time taken does not depend on where the contents differ. Unequal lengths return at once, so
// the length itself is not hidden.
bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Absent when the peer key has the wrong size, when OpenSSL refuses a step, or when the shared
// secret is all zeros.
std::optional<SecretBytes> x25519(const PrivateKey& own, ByteView peerPublicKey) {
  if (peerPublicKey.size() != keySize) return std::nullopt;
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own.raw().data(), keySize));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), keySize));
  if (!mine || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1)
    return std::nullopt;
  SecretBytes shared(keySize);
  std::size_t length = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != keySize)
    return std::nullopt;
  // A small-order peer key gives all zeros; refuse it whether or not the library already did.
  static const std::uint8_t zeros[keySize] = {};
  if (constantTimeEqual(shared.view(), ByteView(zeros, keySize))) return std::nullopt;
  return shared;
}

SecretBytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
  KdfCtx ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) fatal("HKDF context");
  // A writable array because the parameter constructor takes a char*; the length 0 passed with it
  // tells OpenSSL to measure the string.
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies, so the digest name and the three input views must
  // stay alive until EVP_KDF_derive returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<unsigned char*>(ptr(inputKey)), inputKey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(ptr(salt)),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(ptr(info)),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(length);
  // HKDF with SHA-256 yields at most 255 × 32 = 8160 bytes; asking for more fails and ends the
  // process.
  if (EVP_KDF_derive(ctx.get(), out.data(), length, params) != 1) fatal("HKDF");
  return out;
}

// Writes nonce, ciphertext and tag one after the other: with a 12-byte nonce and a 16-byte tag, 5
// bytes of plaintext become 33. The caller must never repeat a nonce under the same key. No input
// view may point into out, because the resize can move its buffer.
void chachaSealInto(const SecretBytes& key, ByteView nonce, ByteView plaintext, Bytes& out,
                    ByteView aad) {
  if (key.size() != keySize || nonce.size() != nonceSize) fatal("ChaCha20-Poly1305 parameters");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  out.resize(nonceSize + plaintext.size() + tagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int written = 0;
  int finalLength = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), chacha(), key.data(), nonce.data(), nullptr) != 1)
    fatal("ChaCha20-Poly1305 init");
  // A null output buffer marks the data as additional: it is covered by the tag but not stored in
  // out, so the opener must supply the same bytes.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &written, aad.data(), intLength(aad.size())) != 1)
    fatal("ChaCha20-Poly1305 aad");
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + nonceSize, &written,
                                              plaintext.data(), intLength(plaintext.size())) != 1)
    fatal("ChaCha20-Poly1305 seal");
  // The tag exists only after the final call, so the order of these two calls is fixed.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + nonceSize + written, &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tagSize,
                          out.data() + nonceSize + plaintext.size()) != 1)
    fatal("ChaCha20-Poly1305 tag");
}

Bytes chachaSeal(const SecretBytes& key, ByteView nonce, ByteView plaintext, ByteView aad) {
  Bytes out;
  chachaSealInto(key, nonce, plaintext, out, aad);
  return out;
}

// Undoes chachaSealInto. A box too short for nonce and tag, or a key of the wrong size, gives
// false rather than ending the process. When the result is false, the contents of out must not be
// used.
bool chachaOpenInto(const SecretBytes& key, ByteView combined, Bytes& out, ByteView aad) {
  if (combined.size() < boxOverhead || key.size() != keySize) return false;
  // A 33-byte box with 28 bytes of overhead leaves 5 bytes of ciphertext, and the tag starts right
  // after them.
  const std::size_t length = combined.size() - boxOverhead;
  const std::uint8_t* nonce = combined.data();
  const std::uint8_t* body = combined.data() + nonceSize;
  const std::uint8_t* tag = body + length;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), chacha(), key.data(), nonce, nullptr) != 1)
    fatal("ChaCha20-Poly1305 init");
  out.resize(length);
  int written = 0;
  int finalLength = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &written, aad.data(), intLength(aad.size())) != 1)
    return false;
  // This already writes plaintext to out, but nothing has vouched for it until the final call
  // below has compared the tag.
  if (length > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &written, body, intLength(length)) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, tagSize,
                          const_cast<std::uint8_t*>(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &finalLength) != 1) {
    // The tag did not match, so the unauthenticated plaintext is erased; out keeps its size.
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  return true;
}

// An empty plaintext that authenticates gives an empty Bytes, which is different from the absent
// value of a failure.
std::optional<Bytes> chachaOpen(const SecretBytes& key, ByteView combined, ByteView aad) {
  Bytes out;
  if (!chachaOpenInto(key, combined, out, aad)) return std::nullopt;
  return out;
}

std::array<std::uint8_t, 32> hmacSha256(ByteView key, ByteView message) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  // HMAC takes the key length as int but the message length as size_t, so only the key goes
  // through intLength.
  if (!HMAC(EVP_sha256(), ptr(key), intLength(key.size()), ptr(message), message.size(), out.data(),
            &length) ||
      length != out.size())
    fatal("HMAC-SHA256");
  return out;
}

// Empty input is valid and gives the SHA-256 of the empty string.
std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size())
    fatal("SHA-256");
  return out;
}

} // namespace crypto

} // namespace ossel
