// Select graphic rendition as a pure function: the SGR parameter walk over an attribute, with
// both the colon (sub-parameter) and the semicolon forms of the extended colours. The
// terminal commits the result (interning, erase cells); this part needs no terminal state.
#pragma once

#include "Vantrel/screen/Attribute.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace vantrel::control {

struct ExtendedColor {
  std::optional<Attribute::Color> color; // absent when the form is invalid
  std::int64_t consumed = 0;             // parameters used after the 38, 48 or 58
};

// The 38/48/58 forms, starting at the parameter after the code. `colon` is true when the code
// itself is followed by a colon; bit i of colonMask means parameter i is followed by one.
ExtendedColor parseExtendedColor(std::span<const std::int64_t> pars, std::int64_t start, bool colon,
                                 std::uint64_t colonMask);

// Applies every SGR code of the list to the attribute and returns the result. Each code that
// means nothing is passed to `unknown` (for the diagnostic) and changes nothing.
Attribute applyGraphicRendition(Attribute attribute, std::span<const std::int64_t> pars,
                                std::uint64_t colonMask,
                                const std::function<void(std::int64_t code)>& unknown = nullptr);

} // namespace vantrel::control
