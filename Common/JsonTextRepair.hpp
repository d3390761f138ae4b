// Hook input is JSON text an agent wrote, and agents cut strings anywhere: in the middle of a
// UTF-8 sequence, or between the two halves of a surrogate pair (a lone "\ud83d" escape is valid
// JSON but no character). A strict parser refuses the whole event for it. Both ends of the hook
// socket repair such text before reading it, so the event arrives with U+FFFD in place of the
// broken character instead of not at all. Standard library only, so skerrit can link it.
#pragma once

#include <string>
#include <string_view>

namespace pellmoor {

// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD, and, inside
// strings, every surrogate escape without its other half replaced by "\ufffd". Everything else,
// malformed JSON included, is left for the parser to judge.
std::string repairedJsonText(std::string_view text);

} // namespace pellmoor
