/*
 * Builds a callback that decodes one placeholder cell per call and remembers the result with its
 * colours. The next call offers that memory to the decoder only when the caller says the run
 * continues, so calls must follow the cells' order along a row.
 */
#include "Vantrel/surface/PlaceholderScanner.hpp"

#include "Vantrel/graphics/KittyPlaceholders.hpp"

#include <memory>
#include <vector>

namespace vantrel::surface {

PlaceholderScanner makePlaceholderScanner() {
  struct Previous {
    std::optional<KittyPlaceholderCell> cell;
    KittyPlaceholderColours colours;
  };
  // Shared ownership lets copies of the returned function carry on the same run.
  auto previous = std::make_shared<Previous>();
  return [previous](std::u32string_view text, const Attribute& attribute, std::int64_t row,
                    std::int64_t col, bool continues) -> std::optional<PlaceholderFields> {
    if (text.empty() || text.front() != kittyPlaceholderCharacter) {
      // Ordinary text ends the run, even if a later call passes continues as true.
      previous->cell.reset();
      return std::nullopt;
    }
    const std::vector<std::uint32_t> scalars(text.begin(), text.end());
    const KittyPlaceholderColours colours{attribute.fg, attribute.underlineColor};
    std::optional<KittyPlaceholderCell::Previous> before;
    if (continues && previous->cell)
      before.emplace(KittyPlaceholderCell::Previous{*previous->cell, previous->colours});
    // The old cell and colours must be in before by now, since both are overwritten here. A failed
    // decode leaves no cell to inherit from.
    previous->cell = KittyPlaceholderCell::decodeScalars(scalars, colours, row, col, before);
    previous->colours = colours;
    if (!previous->cell) return std::nullopt;
    const KittyPlaceholderCell& cell = *previous->cell;
    return PlaceholderFields{cell.row,
                             cell.col,
                             cell.imageId,
                             cell.placementId,
                             cell.placeholderRow,
                             cell.placeholderCol,
                             cell.msb};
  };
}

} // namespace vantrel::surface
