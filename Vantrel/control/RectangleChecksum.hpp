// Checksum arithmetic of DECRQCRA: what one cell adds to the sum and how the sum is written.
#pragma once

#include "Vantrel/screen/PackedCell.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vantrel::control {

// The sum of the Unicode scalar values of a cell's text. Empty cells, the right half of a wide
// character, colour-only blanks and text that does not decode count as one space.
std::uint32_t cellChecksumValue(PackedCell cell,
                                const std::function<std::string(PackedCell)>& clusterText);

// Upper-case hexadecimal, at least four digits; a longer sum is written whole.
std::string formatChecksum(std::uint32_t sum);

} // namespace vantrel::control
