// A character-set translation: byte to replacement text. Buffers save the active one with the
// cursor (DECSC); the tables themselves belong to the character-set code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace vantrel {

using CharacterMap = std::unordered_map<uint8_t, std::string>;
// Absent (nullptr) means no translation.
using CharacterMapRef = std::shared_ptr<const CharacterMap>;

} // namespace vantrel
