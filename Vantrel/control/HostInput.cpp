// The host input calls and their key-name tables (web keyboard event key and code names).
#include "Vantrel/control/HostInput.hpp"

#include <array>
#include <utility>

namespace vantrel::HostInput {

namespace {

using K = KittyFunctionalKey;
using Entry = std::pair<std::string_view, KittyFunctionalKey>;

// Turns a 1-based function key number into its enumerator by offset from K::f1, so f(1) is K::f1
// and f(5) is four places further on. This depends on f1 to f35 being consecutive in
// KittyFunctionalKey.
constexpr K f(int n) {
  return static_cast<K>(static_cast<int>(K::f1) + n - 1);
}

// The table is computed at compile time from three runs: 27 literal entries, 35 function keys and
// 11 media and volume keys, 73 in all. The array size has to follow any entry added or removed. A
// bare modifier name carries no side, so "Shift" maps to the left key here and byCode has to
// settle the side first.
constexpr std::array<Entry, 73> byKeyName = [] {
  std::array<Entry, 73> table{{
      {"Escape", K::escape},
      {"Enter", K::enter},
      {"Tab", K::tab},
      {"Backspace", K::backspace},
      {"Insert", K::insert},
      {"Delete", K::delete_},
      {"ArrowUp", K::up},
      {"ArrowDown", K::down},
      {"ArrowLeft", K::left},
      {"ArrowRight", K::right},
      {"Home", K::home},
      {"End", K::end},
      {"PageUp", K::pageUp},
      {"PageDown", K::pageDown},
      {"CapsLock", K::capsLock},
      {"NumLock", K::numLock},
      {"ScrollLock", K::scrollLock},
      {"PrintScreen", K::printScreen},
      {"Pause", K::pause},
      {"ContextMenu", K::menu},
      {"Shift", K::leftShift},
      {"Control", K::leftControl},
      {"Alt", K::leftAlt},
      {"Meta", K::leftSuper},
      {"Super", K::leftSuper},
      {"Hyper", K::leftHyper},
      {"AltGraph", K::rightAlt},
  }};
  constexpr std::string_view functionNames[35] = {
      "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
      "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
      "F25", "F26", "F27", "F28", "F29", "F30", "F31", "F32", "F33", "F34", "F35"};
  // The first free slot after the 27 literal entries. It must move with them: too low overwrites
  // literals, and too high leaves an entry with an empty name in between.
  std::size_t i = 27;
  for (int n = 1; n <= 35; ++n) table[i++] = {functionNames[n - 1], f(n)};
  table[i++] = {"MediaPlay", K::mediaPlay};
  table[i++] = {"MediaPause", K::mediaPause};
  table[i++] = {"MediaPlayPause", K::mediaPlayPause};
  table[i++] = {"MediaStop", K::mediaStop};
  table[i++] = {"MediaFastForward", K::mediaFastForward};
  table[i++] = {"MediaRewind", K::mediaRewind};
  table[i++] = {"MediaTrackNext", K::mediaTrackNext};
  table[i++] = {"MediaTrackPrevious", K::mediaTrackPrevious};
  table[i++] = {"AudioVolumeDown", K::volumeDown};
  table[i++] = {"AudioVolumeUp", K::volumeUp};
  table[i++] = {"AudioVolumeMute", K::volumeMute};
  return table;
}();

// Physical codes tell apart keys that share a key name: "Shift" is reported for both sides, while
// "ShiftRight" gives K::rightShift. The same holds for keypad digits, whose key name is just the
// digit.
constexpr std::array<Entry, 26> byCode = {{
    {"Numpad0", K::keypad0},
    {"Numpad1", K::keypad1},
    {"Numpad2", K::keypad2},
    {"Numpad3", K::keypad3},
    {"Numpad4", K::keypad4},
    {"Numpad5", K::keypad5},
    {"Numpad6", K::keypad6},
    {"Numpad7", K::keypad7},
    {"Numpad8", K::keypad8},
    {"Numpad9", K::keypad9},
    {"NumpadDecimal", K::keypadDecimal},
    {"NumpadDivide", K::keypadDivide},
    {"NumpadMultiply", K::keypadMultiply},
    {"NumpadSubtract", K::keypadSubtract},
    {"NumpadAdd", K::keypadAdd},
    {"NumpadEnter", K::keypadEnter},
    {"NumpadEqual", K::keypadEqual},
    {"NumpadComma", K::keypadSeparator},
    {"ShiftLeft", K::leftShift},
    {"ShiftRight", K::rightShift},
    {"ControlLeft", K::leftControl},
    {"ControlRight", K::rightControl},
    {"AltLeft", K::leftAlt},
    {"AltRight", K::rightAlt},
    {"MetaLeft", K::leftSuper},
    {"MetaRight", K::rightSuper},
}};

// Navigation keys of the numeric keypad, by key name; used only for codes starting "Numpad".
constexpr std::array<Entry, 11> keypadNavigation = {{
    {"ArrowLeft", K::keypadLeft},
    {"ArrowRight", K::keypadRight},
    {"ArrowUp", K::keypadUp},
    {"ArrowDown", K::keypadDown},
    {"PageUp", K::keypadPageUp},
    {"PageDown", K::keypadPageDown},
    {"Home", K::keypadHome},
    {"End", K::keypadEnd},
    {"Insert", K::keypadInsert},
    {"Delete", K::keypadDelete},
    {"Clear", K::keypadBegin},
}};

// A linear scan with exact, case-sensitive comparison. The first match wins, and an unknown name
// gives no value.
template <std::size_t N>
std::optional<KittyFunctionalKey> find(const std::array<Entry, N>& table, std::string_view name) {
  for (const Entry& entry : table)
    if (entry.first == name) return entry.second;
  return std::nullopt;
}

// The text as exactly one Unicode scalar, or absent.
std::optional<char32_t> singleScalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  // The lead byte fixes the length of the sequence: 0xC3 shifted right by 5 is 6, so two bytes. A
  // continuation byte such as 0xA9 matches no case and gets 0.
  const std::size_t length = lead < 0x80         ? 1
                             : (lead >> 5) == 6  ? 2
                             : (lead >> 4) == 14 ? 3
                             : (lead >> 3) == 30 ? 4
                                                 : 0;
  // Requiring the whole text to be one sequence is what rejects key names of several letters:
  // "Dead" starts with a one-byte lead but is four bytes long.
  if (length == 0 || text.size() != length) return std::nullopt;
  // The mask strips the length bits from the lead byte: for two bytes 0x7F >> 2 is 0x1F. The bytes
  // C3 A9 thus start as 3, and the loop makes (3 << 6) | 0x29, which is 0xE9.
  char32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    scalar = (scalar << 6) | (next & 0x3F);
  }
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return std::nullopt;
  return scalar;
}

// Zero is the caller's way of saying "no key". Surrogates and values above 0x10FFFF are treated as
// absent too, so the encoder isn't handed a number that is no Unicode scalar.
std::optional<char32_t> optionalScalar(std::uint32_t value) {
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

} // namespace

std::optional<KittyFunctionalKey> functionalKey(std::string_view key, std::string_view code) {
  // Keypad navigation has to come before byCode, because the physical code is the same with and
  // without Num Lock. "Numpad4" with key "ArrowLeft" gives keypadLeft; with key "4" nothing
  // matches here and byCode gives keypad4.
  if (code.starts_with("Numpad"))
    if (std::optional<KittyFunctionalKey> found = find(keypadNavigation, key)) return found;
  if (std::optional<KittyFunctionalKey> found = find(byCode, code)) return found;
  return find(byKeyName, key);
}

std::optional<std::vector<std::uint8_t>>
encodeHostText(Terminal& terminal, const KittyKeyboardEncoder& encoder, std::string_view text) {
  // Only the text is filled in; key, modifiers and event type keep the defaults of KittyKeyEvent.
  KittyKeyEvent event;
  event.text = std::string(text);
  // Each mode contributes its own bit, so the sum works as a bitwise or.
  const std::uint32_t modeWord = (terminal.modes().applicationKeypad ? 256u : 0u) +
                                 (terminal.modes().applicationCursor ? 1u : 0u);
  std::optional<std::vector<std::uint8_t>> bytes =
      encoder.encode(event, terminal.keyboardEnhancementFlags(), modeWord);
  // An empty result is folded into "none", so the caller has a single case to test.
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::uint8_t>> pasteHostText(Terminal& terminal, std::string_view text,
                                                       bool allowUnsafe) {
  TerminalPasteRequest request{pasteBytes(text), std::nullopt};
  // Any result other than textSent counts as refused. The bytes are taken out of the request after
  // paste has returned, so the request must stay alive until then.
  if (terminal.paste(request, allowUnsafe) != TerminalPasteResult::textSent) return std::nullopt;
  return std::move(request.text);
}

HostKey encodeHostKey(Terminal& terminal, const KittyKeyboardEncoder& encoder, std::string_view key,
                      std::string_view code, std::uint32_t modifiers, int eventType,
                      const std::optional<std::string>& text, std::uint32_t shiftedKey,
                      std::uint32_t baseLayoutKey) {
  // An event type out of range yields the default HostKey, nothingToDo with no bytes. The check
  // also guards the cast to KittyKeyboardEventType below.
  if (eventType < 1 || eventType > 3) return {};
  // notHandled asks the host to type the key itself, which makes no sense for a release, so a
  // release reports nothingToDo instead.
  const HostKey notHandled{eventType == 3 ? KeyResult::nothingToDo : KeyResult::notHandled, {}};
  const std::uint32_t flags = terminal.keyboardEnhancementFlags();
  KittyKeyEvent event;
  // The functional lookup goes before the scalar test; otherwise a keypad "4" would be encoded as
  // the plain character.
  if (std::optional<KittyFunctionalKey> functional = functionalKey(key, code)) {
    event.key = *functional;
  } else if (std::optional<char32_t> scalar = singleScalar(key)) {
    // Plain typing without enhancements is the host's own business.
    constexpr std::uint32_t altControlSuper = 0xE;
    // Bit 0 isn't in the mask, so with flags 0 a modifier value of 1 still leaves the key to the
    // host, while 4 goes on to the encoder.
    if (flags == 0 && (modifiers & altControlSuper) == 0) return notHandled;
    event.key = *scalar;
  } else {
    return notHandled;
  }
  event.modifiers = modifiers;
  event.eventType = static_cast<KittyKeyboardEventType>(eventType);
  event.text = text;
  event.shiftedKey = optionalScalar(shiftedKey);
  event.baseLayoutKey = optionalScalar(baseLayoutKey);
  const std::uint32_t modeWord = (terminal.modes().backarrowKeyMode ? 65536u : 0u) +
                                 (terminal.modes().applicationKeypad ? 256u : 0u) +
                                 (terminal.modes().applicationCursor ? 1u : 0u);
  std::optional<std::vector<std::uint8_t>> bytes = encoder.encode(event, flags, modeWord);
  // The encoder declined the event, so the result is nothingToDo rather than notHandled, and the
  // host isn't asked to type the key.
  if (!bytes) return {};
  return {KeyResult::sent, std::move(*bytes)};
}

} // namespace vantrel::HostInput
