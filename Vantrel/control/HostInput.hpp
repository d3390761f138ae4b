// The host input calls: an embedding host that is not the native terminal view hands typed
// text and key events to the terminal, which encodes them with the Kitty keyboard encoder the
// host supplies under its current modes. The host sends the bytes to the child on its own input
// road, which notes them as typed input (so a submitted line moves an armed prompt on). The
// caller holds the terminal lock.
#pragma once

#include "Vantrel/control/KittyKeyboard.hpp"
#include "Vantrel/control/Terminal.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::HostInput {

// The functional key for a web keyboard event's key and code names, if any.
std::optional<KittyFunctionalKey> functionalKey(std::string_view key, std::string_view code);

// Typed text as bytes for the child; none when the encoder produced nothing.
std::optional<std::vector<std::uint8_t>>
encodeHostText(Terminal& terminal, const KittyKeyboardEncoder& encoder, std::string_view text);

// Text pasted through the clipboard code's paste path: the filtered bytes for the child
// (bracketed while mode 2004 is on), or none when the paste was refused.
std::optional<std::vector<std::uint8_t>> pasteHostText(Terminal& terminal, std::string_view text,
                                                       bool allowUnsafe);

enum class KeyResult : int { notHandled = 0, sent = 1, nothingToDo = 2 };

// One encoded key event: sent carries the bytes for the child; notHandled tells the host to
// type the key itself.
struct HostKey {
  KeyResult result = KeyResult::nothingToDo;
  std::vector<std::uint8_t> bytes;
};

// Encodes one key event (eventType 1 press, 2 repeat, 3 release; shiftedKey and baseLayoutKey
// 0 for none).
HostKey encodeHostKey(Terminal& terminal, const KittyKeyboardEncoder& encoder, std::string_view key,
                      std::string_view code, std::uint32_t modifiers, int eventType,
                      const std::optional<std::string>& text, std::uint32_t shiftedKey,
                      std::uint32_t baseLayoutKey);

} // namespace vantrel::HostInput
