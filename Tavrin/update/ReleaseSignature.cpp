/*
 * Ties an update to the Ed25519 release key in two stages. A served manifest is first held to a
 * size cap, its signed text is derived from the bytes and checked against its signature, and
 * decoding follows once that has succeeded. Later a Release, which carries its own signed text and
 * signature, is checked again and compared with what that text announces, so one that differs from
 * it is turned down. Both stages go through checkSignature, which keeps no state between calls.
 */
#include "Tavrin/update/ReleaseSignature.hpp"

#include "Ossel/protocol/Base64.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace tavrin::update {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char above 127 may become.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Number, version and address fields are parsed before comparing, so values count rather than
// spelling. The announced digest is lowered first: "AB12" matches a release holding "ab12", but
// release.sha256 itself must already be lower case. One absent field fails the whole comparison.
bool announces(const std::map<std::string, std::string>& fields, const Release& release) {
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto found = fields.find(key);
    if (found == fields.end()) return std::nullopt;
    return found->second;
  };
  auto version = field("version");
  auto build = field("build");
  auto url = field("url");
  auto size = field("size");
  auto sha256 = field("sha256");
  if (!version || !build || !url || !size || !sha256) return false;
  auto address = WebAddress::parse(*url);
  return AppVersion::parse(*version) == release.version &&
         parseDecimalInteger(*build) == release.build && lowered(*sha256) == release.sha256 &&
         parseDecimalInteger(*size) == release.size && address == release.downloadURL;
}

} // namespace

SignatureCheck checkSignature(std::string_view message, const std::optional<std::string>& signature,
                              std::string_view publicKeyPem) {
  // The BIO reads the caller's memory in place, with an explicit length, so the view needs no
  // terminating null.
  BIO* bio = BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size()));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio != nullptr ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr,
      EVP_PKEY_free);
  BIO_free(bio);
  // A failed PEM read leaves entries in OpenSSL's per-thread error queue, where a later TLS call
  // on this thread could mistake them for its own.
  ERR_clear_error();
  // The key is judged before the signature, so an unusable key gives `badKey` even for an unsigned
  // message.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return SignatureCheck::badKey;
  if (!signature) return SignatureCheck::unsigned_;
  auto bytes = ossel::base64Decode(*signature);
  if (!bytes || bytes->size() != 64) return SignatureCheck::badSignature;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // Ed25519 hashes internally, so the digest argument is null and the message goes through the
  // one-shot verify call. A mismatch gives 0 and an error may give a negative value, hence the
  // comparison with 1.
  bool ok =
      context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), bytes->data(), bytes->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok ? SignatureCheck::trusted : SignatureCheck::badSignature;
}

ossel::Result<std::string, std::string> verifyManifest(std::string_view bytes,
                                                       std::string_view publicKeyPem) {
  using ossel::failure;
  auto signedText = manifestSignedText(bytes);
  if (!signedText) return failure(std::string("not a JSON object"));
  // Only the signature is looked at before the check; every other field waits for it.
  auto json = nlohmann::json::parse(bytes, nullptr, false);
  // Stays absent when the field is missing or is not a string; both are then reported as "not
  // signed".
  std::optional<std::string> signature;
  if (auto found = json.find("signature"); found != json.end() && found->is_string())
    signature = found->get<std::string>();
  switch (checkSignature(*signedText, signature, publicKeyPem)) {
  case SignatureCheck::trusted:
    break;
  case SignatureCheck::unsigned_:
    return failure(std::string("not signed"));
  case SignatureCheck::badSignature:
    return failure(std::string("signature does not match the release key"));
  case SignatureCheck::badKey:
    return failure(std::string("the built-in release key is unusable"));
  }
  return std::move(*signedText);
}

ossel::Result<ReadManifest, ManifestRefusal> readManifest(std::string_view bytes,
                                                          std::string_view publicKeyPem) {
  using Kind = ManifestRefusal::Kind;
  // Comes before any parsing, so an oversized reply costs no parse. Exactly maximumSize bytes
  // still pass.
  if (bytes.size() > UpdateManifest::maximumSize)
    return ossel::failure(ManifestRefusal{Kind::tooLarge, manifestTooLargeText,
                                          std::to_string(bytes.size()) + " bytes"});
  auto signedText = verifyManifest(bytes, publicKeyPem);
  if (!signedText) return ossel::failure(ManifestRefusal{Kind::rejected, {}, signedText.error()});
  auto manifest = UpdateManifest::decode(bytes);
  if (!manifest)
    return ossel::failure(ManifestRefusal{
        Kind::malformed, "the update information could not be read", manifest.error()});
  return ReadManifest{std::move(*manifest), std::move(*signedText)};
}

SignatureCheck checkReleaseSignature(const Release& release, std::string_view publicKeyPem) {
  auto check = checkSignature(release.signedText, release.signature, publicKeyPem);
  if (check != SignatureCheck::trusted) return check;
  // The fields are read from the signed text after its signature has held. A good signature over
  // some other release's text ends as `badSignature` too.
  auto fields = signedManifestFields(release.signedText);
  return fields && announces(*fields, release) ? SignatureCheck::trusted
                                               : SignatureCheck::badSignature;
}

} // namespace tavrin::update
