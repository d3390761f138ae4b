// The host input calls: an embedding host that is not the native terminal view hands typed
// text and key events to the terminal, which encodes them with the Kitty keyboard encoder the
// host supplies and sends the bytes to the child as typed input (so a submitted line moves an
// armed prompt on). The caller holds the terminal lock.
#pragma once

#include "Vantrel/control/KittyKeyboard.hpp"
#include "Vantrel/control/Terminal.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::HostInput {

// The functional key for a web keyboard event's key and code names, if any.
std::optional<KittyFunctionalKey> functionalKey(std::string_view key, std::string_view code);

// Sends typed text; false when the encoder produced nothing.
bool sendHostText(Terminal& terminal, const KittyKeyboardEncoder& encoder, std::string_view text);

// Pastes text through the clipboard code's paste path (a Kitty paste event, or filtered text,
// bracketed while mode 2004 is on); true exactly when the text itself was sent.
bool sendHostTextPaste(Terminal& terminal, std::string_view text, bool allowUnsafe);

enum class KeyResult : int { notHandled = 0, sent = 1, nothingToDo = 2 };

// Sends one key event (eventType 1 press, 2 repeat, 3 release; shiftedKey and baseLayoutKey
// 0 for none). notHandled tells the host to type the key itself.
KeyResult sendHostKey(Terminal& terminal, const KittyKeyboardEncoder& encoder, std::string_view key,
                      std::string_view code, std::uint32_t modifiers, int eventType,
                      const std::optional<std::string>& text, std::uint32_t shiftedKey,
                      std::uint32_t baseLayoutKey);

} // namespace vantrel::HostInput
