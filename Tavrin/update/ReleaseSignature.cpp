#include "Tavrin/update/ReleaseSignature.hpp"

#include "Ossel/protocol/Base64.hpp"

#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace tavrin::update {

SignatureCheck checkReleaseSignature(const Release& release, std::string_view publicKeyPem) {
  BIO* bio = BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size()));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio != nullptr ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr,
      EVP_PKEY_free);
  BIO_free(bio);
  ERR_clear_error();
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return SignatureCheck::badKey;
  if (!release.signature) return SignatureCheck::unsigned_;
  auto signature = ossel::base64Decode(*release.signature);
  if (!signature || signature->size() != 64) return SignatureCheck::badSignature;

  std::string message = releaseSignedText(release.version, release.build, release.sha256);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  bool ok =
      context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok ? SignatureCheck::trusted : SignatureCheck::badSignature;
}

} // namespace tavrin::update
