// What the screen model needs of the terminal that owns it. The terminal implements this; the
// screen library stays free of the terminal core.
#pragma once

#include <cstdint>

namespace vantrel {

class ScreenHost {
public:
  virtual ~ScreenHost() = default;

  // A ring operation rewrote ring index `index` of the active buffer: widen the screen refresh
  // range to include it and the scroll-invariant range to include index + the active
  // buffer's yDisp. Negative values widen nothing.
  virtual void reportRowChanged(int64_t index) = 0;
};

} // namespace vantrel
