// The bidirectional presentation setting a line carries. The screen model stores, copies and
// compares it; the text-run builder is what interprets it.
#pragma once

#include <cstdint>

namespace vantrel {

enum class BidiSupportMode : uint8_t { implicit = 0, explicitMode = 1 };
enum class BidiDirection : uint8_t { leftToRight = 0, rightToLeft = 1 };

struct BidiPresentationState {
  BidiSupportMode supportMode = BidiSupportMode::implicit;
  bool autodetectDirection = true;
  BidiDirection fallbackDirection = BidiDirection::leftToRight;
  bool boxMirroring = false;

  friend bool operator==(const BidiPresentationState&, const BidiPresentationState&) = default;
};

static_assert(sizeof(BidiPresentationState) == 4);

} // namespace vantrel
