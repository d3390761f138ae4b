// Reads Unicode placeholder cells (U+10EEEE with row, column and id marks) along a row for
// the drawing path, in the terms of the graphics code, without its types.
#pragma once

#include "Vantrel/screen/Attribute.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vantrel::surface {

struct PlaceholderFields {
  std::int64_t row = 0;
  std::int64_t col = 0;
  std::uint32_t imageId = 0;
  std::uint32_t placementId = 0;
  std::int64_t placeholderRow = 0;
  std::int64_t placeholderCol = 0;
  std::int64_t msb = 0;
};

// One scanner per frame. `continues` says the previous cell of the row was a placeholder,
// whose marks a cell without its own may inherit.
using PlaceholderScanner = std::function<std::optional<PlaceholderFields>(
    std::u32string_view text, const Attribute& attribute, std::int64_t screenRow, std::int64_t col,
    bool continues)>;
PlaceholderScanner makePlaceholderScanner();

} // namespace vantrel::surface
