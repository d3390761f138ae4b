// Checks that a release was signed by the maker: an Ed25519 signature over the release's
// version, build and digest, against the public key built into the program.
#pragma once

#include "Tavrin/update/UpdateManifest.hpp"

#include <string>
#include <string_view>

namespace tavrin::update {

enum class SignatureCheck { trusted, unsigned_, badSignature, badKey };

// The key is a PEM "PUBLIC KEY" holding an Ed25519 key; anything else is `badKey`.
SignatureCheck checkReleaseSignature(const Release& release, std::string_view publicKeyPem);

} // namespace tavrin::update
