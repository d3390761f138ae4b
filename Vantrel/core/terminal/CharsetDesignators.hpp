// A neutral view of the character-set designator table: the translated bytes of the map a
// designator final selects. Kept free of both the parser's and the screen model's map types,
// which share a name, so either side can include it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vantrel::CharsetDesignators {

using Entries = std::vector<std::pair<std::uint8_t, char32_t>>;

// The (byte, scalar) entries of the map a final byte designates (empty for ASCII), or none
// when the final is not a designator.
std::optional<Entries> entries(std::uint8_t final);

}  // namespace vantrel::CharsetDesignators
