// The keyboard encoder: one key event into the bytes a child reads, xterm-style while the
// program has pushed no Kitty keyboard flags and the Kitty protocol's CSI u, CSI ~ and
// CSI 1;m letter forms once it has. A pure value computation: the caller reads the flags and
// the cursor-key, keypad and backarrow modes under the terminal lock and passes them in.
#pragma once

#include "Vantrel/control/KittyKeyboard.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vantrel {

// The progressive-enhancement flags pushed with CSI > flags u.
namespace KittyFlags {
inline constexpr std::uint32_t disambiguate = 1;
inline constexpr std::uint32_t reportEvents = 2;
inline constexpr std::uint32_t reportAlternates = 4;
inline constexpr std::uint32_t reportAllKeys = 8;
inline constexpr std::uint32_t reportText = 16;
inline constexpr std::uint32_t knownMask = 31;
} // namespace KittyFlags

// Modifier bits of a key event; the wire carries the value plus one.
namespace KittyModifiers {
inline constexpr std::uint32_t shift = 1;
inline constexpr std::uint32_t alt = 2;
inline constexpr std::uint32_t ctrl = 4;
inline constexpr std::uint32_t super = 8;
inline constexpr std::uint32_t hyper = 16;
inline constexpr std::uint32_t meta = 32;
inline constexpr std::uint32_t capsLock = 64;
inline constexpr std::uint32_t numLock = 128;
inline constexpr std::uint32_t lockMask = capsLock | numLock;
} // namespace KittyModifiers

struct KeyEncoderSettings {
  std::uint32_t flags = 0;
  bool applicationCursor = false;      // DECCKM
  bool applicationKeypad = false;      // DECKPAM
  bool backspaceSendsControlH = false; // DECBKM or the view's own setting

  // From the mode word of `KittyKeyboardEncoder::encode`.
  static KeyEncoderSettings from(std::uint32_t flags, std::uint32_t modeWord) {
    return {flags, (modeWord & 1) != 0, (modeWord & 0x100) != 0, (modeWord & 0x10000) != 0};
  }
};

// True for the modifier keys themselves (shifts, controls, …, caps and num lock).
bool isModifierKey(KittyFunctionalKey key);

// The bytes for one key event, or absent when the key sends nothing under these settings
// (the caller then falls back or drops the key).
std::optional<std::vector<std::uint8_t>> encodeKey(const KittyKeyEvent& event,
                                                   const KeyEncoderSettings& settings);

// The encoder the view and the host input calls share.
class KeyEncoder final : public KittyKeyboardEncoder {
public:
  std::optional<std::vector<std::uint8_t>> encode(const KittyKeyEvent& event,
                                                  std::uint32_t enhancementFlags,
                                                  std::uint32_t modeWord) const override {
    return encodeKey(event, KeyEncoderSettings::from(enhancementFlags, modeWord));
  }
};

} // namespace vantrel
