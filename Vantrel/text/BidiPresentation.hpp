// How a line is presented in bidirectional text: the derived presentation mode of a line's
// BidiPresentationState, its four-byte stored value, and the host's policy switch.
#pragma once

#include "Vantrel/screen/BidiPresentationState.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vantrel {

enum class BidiPresentationMode : std::uint8_t {
  implicitLeftToRight = 0,
  implicitRightToLeft = 1,
  implicitAutoLeftToRight = 2,
  implicitAutoRightToLeft = 3,
  explicitLeftToRight = 4,
  explicitRightToLeft = 5
};

// Chosen by the host view; legacyLeftToRight switches bidirectional presentation off.
enum class BidiHostPolicy : std::uint8_t { respectTerminal = 0, legacyLeftToRight = 1 };

// Explicit mode ignores autodetect; every mode follows the fallback direction.
constexpr BidiPresentationMode presentationMode(BidiPresentationState state) {
  const bool rtl = state.fallbackDirection == BidiDirection::rightToLeft;
  if (state.supportMode == BidiSupportMode::explicitMode)
    return rtl ? BidiPresentationMode::explicitRightToLeft
               : BidiPresentationMode::explicitLeftToRight;
  if (state.autodetectDirection)
    return rtl ? BidiPresentationMode::implicitAutoRightToLeft
               : BidiPresentationMode::implicitAutoLeftToRight;
  return rtl ? BidiPresentationMode::implicitRightToLeft
             : BidiPresentationMode::implicitLeftToRight;
}

// One field per byte from the lowest: support mode, autodetect, fallback direction, box
// mirroring (each 0 or 1).
constexpr std::uint32_t bidiStateValue(BidiPresentationState state) {
  return static_cast<std::uint32_t>(state.supportMode) |
         (static_cast<std::uint32_t>(state.autodetectDirection ? 1 : 0) << 8) |
         (static_cast<std::uint32_t>(state.fallbackDirection) << 16) |
         (static_cast<std::uint32_t>(state.boxMirroring ? 1 : 0) << 24);
}

// Any non-zero byte reads as 1.
constexpr BidiPresentationState bidiStateFromValue(std::uint32_t value) {
  return BidiPresentationState{
      (value & 0xFF) ? BidiSupportMode::explicitMode : BidiSupportMode::implicit,
      ((value >> 8) & 0xFF) != 0,
      ((value >> 16) & 0xFF) ? BidiDirection::rightToLeft : BidiDirection::leftToRight,
      ((value >> 24) & 0xFF) != 0};
}

} // namespace vantrel

template <> struct std::hash<vantrel::BidiPresentationState> {
  std::size_t operator()(vantrel::BidiPresentationState state) const {
    return std::hash<std::uint32_t>{}(vantrel::bidiStateValue(state));
  }
};
