/*
 * Copies the translations of the map a final byte selects into a plain list, in ascending byte
 * order.
 */
#include "Vantrel/core/terminal/CharsetDesignators.hpp"

#include "Vantrel/core/parser/CharSets.hpp"

namespace vantrel::CharsetDesignators {

std::optional<Entries> entries(std::uint8_t final) {
  const CharacterMap* map = CharSets::map(final);
  if (!map) return std::nullopt;
  Entries result;
  // Covers 0x20 to 0x7E; bytes the map does not translate are left out.
  for (std::uint8_t byte = 0x20; byte < 0x7F; ++byte)
    if (auto scalar = map->lookup(byte)) result.emplace_back(byte, *scalar);
  return result;
}

}  // namespace vantrel::CharsetDesignators
