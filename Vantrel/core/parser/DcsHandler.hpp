// The interface of DCS string handlers (status-string and capability queries, sixel images).
#pragma once

#include "Vantrel/core/parser/CsiParameters.hpp"

#include <cstdint>
#include <span>

namespace vantrel {

// Called on the parse thread under the terminal lock, in the order hook, put..., unhook.
// A handler may be dropped without unhook when its string is abandoned (CAN/SUB, a C1 control,
// another DCS, a reset).
class DcsHandler {
public:
  virtual ~DcsHandler() = default;
  // At the final byte of the DCS header.
  virtual void hook(std::span<const std::uint8_t> collect, CsiParameters parameters,
                    std::uint8_t final) = 0;
  // Data bytes of the string: the data one parse call received arrives as one span, handed over
  // at the end of that call or, for the last chunk, at the terminator.
  virtual void put(std::span<const std::uint8_t> data) = 0;
  // At the string terminator (ESC or 0x9C).
  virtual void unhook() = 0;
};

} // namespace vantrel
