// The update settings fixed when the program is built (CMake options PELLMOOR_UPDATE_URL and
// PELLMOOR_UPDATE_PUBLIC_KEY); there is no run-time setting. Empty when not configured.
#pragma once

#include <string_view>

namespace tavrin::update {

std::string_view builtInManifestURL();
std::string_view builtInPublicKeyPem();

} // namespace tavrin::update
