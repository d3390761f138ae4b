/*
 * Turns packed cells into text in two forms. cellText gives UTF-8 and still yields a character,
 * possibly U+0000, for a blank cell, while cellCharacter gives UTF-32 and reports a blank as no
 * value. The spacer test and segmentText both build on cellCharacter, so they agree on which cells
 * hold a character. A cluster cell's payload is only an id, so reading it needs the arena that
 * holds it.
 */
#include "Vantrel/screen/CellText.hpp"

#include "Vantrel/core/unicode/GraphemeBreak.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"
#include "Vantrel/screen/Unicode.hpp"

#include <algorithm>

namespace vantrel {

namespace {

// The scalars of a cluster cell; nullptr when the arena does not hold the id (packing never
// stores an empty cluster).
const ScalarList* heldCluster(const CellArena* arena, PackedCell cell) {
  const ScalarList* scalars = arena ? arena->grapheme(cell.payload()) : nullptr;
  return scalars && !scalars->empty() ? scalars : nullptr;
}

char32_t scalarOrSpace(std::uint32_t value) {
  return isValidScalar(value) ? char32_t(value) : U' ';
}

} // namespace

std::string cellText(const CellArena& arena, PackedCell cell, UnheldCluster unheld) {
  std::string out;
  switch (cell.kind()) {
  case PackedCell::Kind::scalar:
    if (!isValidScalar(cell.payload())) return " ";
    appendUtf8(out, cell.payload());
    return out;
  case PackedCell::Kind::cluster: {
    const ScalarList* scalars = heldCluster(&arena, cell);
    // The U+0000 string is built by length, because one made from a literal would end at the zero
    // and be empty.
    if (!scalars) return unheld == UnheldCluster::space ? std::string(" ") : std::string(1, '\0');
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

std::optional<std::u32string> cellCharacter(const BufferLine& line, std::int64_t col,
                                            bool firstGraphemeOnly) {
  if (col < 0 || col >= line.count()) return std::nullopt;
  const PackedCell cell = line.packedCell(col);
  if (cell.kind() == PackedCell::Kind::scalar) {
    if (cell.payload() == 0) return std::nullopt;
    return std::u32string(1, scalarOrSpace(cell.payload()));
  }
  if (cell.kind() != PackedCell::Kind::cluster) return std::nullopt;
  const ScalarList* scalars = heldCluster(line.arena().get(), cell);
  // heldCluster has already turned an empty list into nullptr, so front() has a scalar to read.
  if (!scalars || scalars->front() == 0) return std::nullopt;
  std::u32string text;
  for (std::uint32_t s : *scalars) text.push_back(scalarOrSpace(s));
  if (firstGraphemeOnly) text.resize(UnicodeUtil::nextGraphemeBoundary(text, 0));
  return text;
}

bool isSpacer(const BufferLine& line, std::int64_t col) {
  // Width code 1 marks the lead half of a wide character. Column 0 has no left neighbour, so it is
  // never a spacer.
  return col > 0 && col < line.count() && line.packedCell(col - 1).widthCode() == 1 &&
         !cellCharacter(line, col, false);
}

std::u32string segmentText(const BufferLine& line, std::int64_t startCol, std::int64_t end) {
  const std::int64_t start = std::max<std::int64_t>(startCol, 0);
  end = std::min(end, line.count());
  std::u32string text;
  // Indexes into the result are not columns: a one-scalar wide character in column 0, its spacer,
  // then an "a" in column 2 give two characters, with the "a" at index 1.
  for (std::int64_t col = start; col < end; ++col) {
    if (isSpacer(line, col)) continue;
    const std::optional<std::u32string> character = cellCharacter(line, col, true);
    if (!character || character->empty() || (*character)[0] == 0)
      text.push_back(U' ');
    else
      text += *character;
  }
  return text;
}

std::string utf8Of(std::u32string_view text) {
  std::string out;
  for (char32_t s : text) UnicodeUtil::appendUtf8(out, s);
  return out;
}

std::optional<char32_t> firstScalarOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (bytes[0] < 0x80) return bytes[0];
  const int length = UnicodeUtil::utf8SequenceLength(bytes[0]);
  // Keeps the decoder inside the text: the two bytes E2 82 announce a sequence of three, so the
  // result is none.
  if (length == 0 || static_cast<std::size_t>(length) > text.size()) return std::nullopt;
  return UnicodeUtil::decodeUtf8Sequence(bytes, length);
}

} // namespace vantrel
