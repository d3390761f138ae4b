// The decoded form of one screen cell, as the parser, control functions and renderers hand it
// around. CellArena packs it into a 64-bit PackedCell.
#pragma once

#include "Vantrel/screen/Attribute.hpp"
#include "Vantrel/screen/SemanticContent.hpp"
#include "Vantrel/screen/TinyAtom.hpp"
#include "Vantrel/screen/Unicode.hpp"

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

struct CharData {
  // The scalar value; for a cluster its first scalar; 0 is the empty cell.
  int32_t code = 0;
  // The whole cluster when it has more than one scalar.
  std::optional<ScalarList> graphemeScalarValues;
  // Columns occupied: 1, 2 (first half of a wide character) or 0 (second half, zero width).
  int8_t width = 1;
  TinyAtom payload;
  uint8_t semanticContentCode = 0; // 0-6
  uint8_t widthStateCode = 0;      // 0-3
  bool isProtected = false;
  Attribute attribute;

  // Code 0, width 1, no payload, the default attribute.
  static const CharData& null();

  // Stores code, drops the cluster, sets width to size and the width code from it.
  void setValue(int32_t newCode, int size);
  // First scalar of the text (0 when empty); the cluster when it has several scalars.
  void assignCharacter(std::string_view text, int size);

  // The cluster's text (a space when a scalar is invalid, empty for an empty list), or the
  // one-scalar text of `code` (U+0000 for the empty cell, a space for an invalid code).
  std::string getText() const;
  // The cell's character: its text, or a space when that is empty. A cell holds at most one
  // grapheme cluster, so the whole text is the character.
  std::string getCharacter() const;
  std::string debugDescription() const;

  bool isSimpleRune() const { return !graphemeScalarValues.has_value(); }
  bool hasPayload() const { return payload.code != 0; }
  void setPayload(TinyAtom atom) { payload = atom; }
  void setProtected(bool value) { isProtected = value; }
  // The value stored under the payload code in the shared atom table.
  std::optional<std::any> getPayload() const;
  SemanticContent semanticContent() const { return SemanticContent::fromCode(semanticContentCode); }

  friend bool operator==(const CharData&, const CharData&) = default;
};

// Width code for a column count: 2 for 0 columns, 1 for 2 columns, else 0.
constexpr uint8_t widthStateCodeForSize(int size) {
  return size == 0 ? 2 : (size == 2 ? 1 : 0);
}

} // namespace vantrel
