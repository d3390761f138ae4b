#include "Vantrel/control/content/CellText.hpp"

#include "Vantrel/screen/Unicode.hpp"

namespace vantrel {

std::string cellText(const CellArena& arena, PackedCell cell) {
  std::string out;
  switch (cell.kind()) {
    case PackedCell::Kind::scalar:
      if (!isValidScalar(cell.payload())) return " ";
      appendUtf8(out, cell.payload());
      return out;
    case PackedCell::Kind::cluster: {
      const ScalarList* scalars = arena.grapheme(cell.payload());
      // An id without a cluster decodes as the empty cell.
      if (!scalars) return std::string(1, '\0');
      for (std::uint32_t scalar : *scalars)
        if (!isValidScalar(scalar)) return " ";
      return utf8FromScalars(*scalars);
    }
    case PackedCell::Kind::paletteBackground:
    case PackedCell::Kind::rgbBackground:
      break;
  }
  return std::string(1, '\0');
}

}  // namespace vantrel
