// The least interface of the Kitty keyboard encoder that the host input calls need. The
// encoder itself belongs to the terminal view's input handling; the terminal only builds key
// events and hands them to whichever encoder its host supplies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantrel {

// The functional keys of the Kitty keyboard protocol, in protocol order.
enum class KittyFunctionalKey : std::uint8_t {
  escape,
  enter,
  tab,
  backspace,
  insert,
  delete_,
  up,
  down,
  left,
  right,
  home,
  end,
  pageUp,
  pageDown,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
  f13,
  f14,
  f15,
  f16,
  f17,
  f18,
  f19,
  f20,
  f21,
  f22,
  f23,
  f24,
  f25,
  f26,
  f27,
  f28,
  f29,
  f30,
  f31,
  f32,
  f33,
  f34,
  f35,
  menu,
  capsLock,
  scrollLock,
  numLock,
  printScreen,
  pause,
  keypad0,
  keypad1,
  keypad2,
  keypad3,
  keypad4,
  keypad5,
  keypad6,
  keypad7,
  keypad8,
  keypad9,
  keypadDecimal,
  keypadDivide,
  keypadMultiply,
  keypadSubtract,
  keypadAdd,
  keypadEnter,
  keypadEqual,
  keypadSeparator,
  keypadLeft,
  keypadRight,
  keypadUp,
  keypadDown,
  keypadPageUp,
  keypadPageDown,
  keypadHome,
  keypadEnd,
  keypadInsert,
  keypadDelete,
  keypadBegin,
  mediaPlay,
  mediaPause,
  mediaPlayPause,
  mediaReverse,
  mediaStop,
  mediaFastForward,
  mediaRewind,
  mediaTrackNext,
  mediaTrackPrevious,
  mediaRecord,
  volumeDown,
  volumeUp,
  volumeMute,
  leftShift,
  leftControl,
  leftAlt,
  leftSuper,
  leftHyper,
  leftMeta,
  rightShift,
  rightControl,
  rightAlt,
  rightSuper,
  rightHyper,
  rightMeta,
  isoLevel3Shift,
  isoLevel5Shift,
};
inline constexpr int kittyFunctionalKeyCount =
    static_cast<int>(KittyFunctionalKey::isoLevel5Shift) + 1;
static_assert(kittyFunctionalKeyCount == 111);

// A key: none (text only), a Unicode scalar, or a functional key.
using KittyKey = std::variant<std::monostate, char32_t, KittyFunctionalKey>;

enum class KittyKeyboardEventType : std::uint8_t { press = 1, repeatPress = 2, release = 3 };

struct KittyKeyEvent {
  KittyKey key;
  std::uint32_t modifiers = 0; // Kitty modifier bits: shift 1, alt 2, control 4, super 8, …
  KittyKeyboardEventType eventType = KittyKeyboardEventType::press;
  std::optional<std::string> text;
  std::optional<char32_t> shiftedKey;
  std::optional<char32_t> baseLayoutKey;
  bool composing = false;
};

class KittyKeyboardEncoder {
public:
  virtual ~KittyKeyboardEncoder() = default;
  // The bytes for one key event, or absent when nothing is sent. The mode word holds
  // applicationCursor in bit 0, applicationKeypad in bit 8 and backarrowKeyMode in bit 16.
  virtual std::optional<std::vector<std::uint8_t>> encode(const KittyKeyEvent& event,
                                                          std::uint32_t enhancementFlags,
                                                          std::uint32_t modeWord) const = 0;
};

} // namespace vantrel
