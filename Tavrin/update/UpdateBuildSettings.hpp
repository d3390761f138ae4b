// The update settings fixed when the program is built (CMake options PELLMOOR_UPDATE_URL and
// PELLMOOR_UPDATE_PUBLIC_KEY); there is no run-time setting. Empty when not configured. Also the
// project's version, the one every version this program shows comes from.
#pragma once

#include <string_view>

namespace tavrin::update {

std::string_view builtInManifestURL();
std::string_view builtInPublicKeyPem();
// "0.1.0": the project's version as the build was configured.
std::string_view builtVersion();

} // namespace tavrin::update
