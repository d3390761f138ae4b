// Checks that an update was signed by the maker: an Ed25519 signature over the whole manifest
// as served, against the public key built into the program. The manifest is verified before
// any of its fields is read, and the installer checks the release against it again.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Tavrin/update/UpdateManifest.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::update {

enum class SignatureCheck { trusted, unsigned_, badSignature, badKey };

// The key is a PEM "PUBLIC KEY" holding an Ed25519 key; anything else is `badKey`. The
// signature is Base64.
SignatureCheck checkSignature(std::string_view message, const std::optional<std::string>& signature,
                              std::string_view publicKeyPem);

// Checks the served bytes before anything in them is read: the signed text when the release
// key signed it, else in a few words why not ("not signed", "signature does not match ...").
ossel::Result<std::string, std::string> verifyManifest(std::string_view bytes,
                                                       std::string_view publicKeyPem);

// A served manifest as the updater reads it, and why it was refused: `tooLarge` over the size
// cap, `rejected` when the release key did not sign it, `malformed` when it does not decode.
struct ReadManifest {
  UpdateManifest manifest;
  std::string signedText;
};
struct ManifestRefusal {
  enum class Kind { tooLarge, rejected, malformed };
  Kind kind = Kind::malformed;
  std::string failure; // for the user, inside a sentence
  std::string detail;  // for the log
};
inline constexpr const char* manifestTooLargeText = "the update information is larger than 1 MiB";

// Every check the updater makes of the bytes it was served, in its order: the size cap, the
// signature, the format. The release tool runs the same reader before it publishes.
ossel::Result<ReadManifest, ManifestRefusal> readManifest(std::string_view bytes,
                                                          std::string_view publicKeyPem);

// The release's signed text carries a good signature and announces this very release (version,
// build, digest, address and size).
SignatureCheck checkReleaseSignature(const Release& release, std::string_view publicKeyPem);

} // namespace tavrin::update
