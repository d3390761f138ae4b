/*
 * Turns one packed cell into UTF-8 text according to its kind, and reads the first scalar back out
 * of such text; neither function keeps state.
 */
#include "Vantrel/control/content/CellText.hpp"

#include "Vantrel/core/unicode/Utf8.hpp"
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
      // The payload here is an id, not a character, so the arena must be the one the cell belongs
      // to.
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

std::optional<char32_t> firstScalarOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (bytes[0] < 0x80) return bytes[0];
  const int length = UnicodeUtil::utf8SequenceLength(bytes[0]);
  // Checked before decoding so that a sequence cut short is not read past the view: a three-byte
  // lead with two bytes left gives none.
  if (length == 0 || static_cast<std::size_t>(length) > text.size()) return std::nullopt;
  return UnicodeUtil::decodeUtf8Sequence(bytes, length);
}

}  // namespace vantrel
