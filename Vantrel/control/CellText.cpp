// Cell text as link detection sees it (one character per cell, the right half of a wide
// character reading as the character), the raw-code character constructor and the UTF-8 mouse
// coordinate encoder.
#include "Vantrel/control/CellText.hpp"

#include "Vantrel/control/MouseEncoding.hpp"
#include "Vantrel/control/links/ImplicitLinks.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/unicode/GraphemeBreak.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"

namespace vantrel::control {

namespace {

// Reads terminal cells as text for link detection, and builds cell data from raw codes.
// cellCharacter does the reading, and the other text functions build on it. They differ at the
// right half of a wide character: segmentText skips it, while linkCharacterAt and
// firstNonWhitespaceColumn fall back to the cell on its left. Surrogates and values above 0x10FFFF
// are no valid scalars and read as a space.
bool isScalar(std::uint32_t value) {
  return value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

} // namespace

// Absent for a column off the line, an empty cell, and a cluster that is missing from the arena,
// empty or led by 0. An empty cell must stay distinct from a space, because isSpacer and the
// fallback to the left cell depend on it.
std::optional<std::u32string> cellCharacter(const BufferLine& line, std::int64_t col,
                                            bool firstGraphemeOnly) {
  if (col < 0 || col >= line.count()) return std::nullopt;
  const PackedCell cell = line.packedCell(col);
  if (cell.kind() == PackedCell::Kind::scalar) {
    if (cell.payload() == 0) return std::nullopt;
    return std::u32string(1, isScalar(cell.payload()) ? char32_t(cell.payload()) : U' ');
  }
  if (cell.kind() != PackedCell::Kind::cluster) return std::nullopt;
  const ScalarList* scalars = line.arena() ? line.arena()->grapheme(cell.payload()) : nullptr;
  if (!scalars || scalars->empty() || scalars->front() == 0) return std::nullopt;
  std::u32string text;
  for (std::uint32_t s : *scalars) text.push_back(isScalar(s) ? char32_t(s) : U' ');
  // Cuts a cluster that holds more than one grapheme down to the first; an e with a combining
  // accent is one grapheme and stays whole.
  if (firstGraphemeOnly) text.resize(UnicodeUtil::nextGraphemeBoundary(text, 0));
  return text;
}

// The width of the left neighbour isn't enough: a cell with a character of its own is not a
// spacer.
bool isSpacer(const BufferLine& line, std::int64_t col) {
  return col > 0 && col < line.count() && line.packedCell(col - 1).widthCode() == 1 &&
         !cellCharacter(line, col, false);
}

// The end is exclusive, and both bounds are clamped to the line. A wide character, its spacer, an
// a and an empty cell give three characters for four cells, so an index into the result is not a
// column.
std::u32string segmentText(const BufferLine& line, std::int64_t startCol, std::int64_t end) {
  const std::int64_t start = std::max<std::int64_t>(startCol, 0);
  end = std::min(end, line.count());
  std::u32string text;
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

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t s : text) UnicodeUtil::appendUtf8(out, s);
  return out;
}

} // namespace vantrel::control

namespace vantrel {

CharData Terminal::makeCharData(const Attribute& attribute, std::int32_t code, std::int8_t size) {
  CharData data;
  data.code = code;
  data.width = size;
  data.attribute = attribute;
  // Derived from the same size as width, so the two agree.
  data.widthStateCode = widthStateCodeForSize(size);
  return data;
}

std::string Terminal::linkCharacterAt(const BufferLine& line, std::int64_t col) const {
  if (col < 0 || col >= line.count()) return {};
  if (std::optional<std::u32string> character = control::cellCharacter(line, col, false))
    return control::utf8(*character);
  // On a right half the answer is the whole wide character, so either half gives the same text; an
  // ordinary empty cell gives an empty string.
  if (col > 0 && line.packedCell(col - 1).widthCode() == 1)
    if (std::optional<std::u32string> lead = control::cellCharacter(line, col - 1, false))
      return control::utf8(*lead);
  return {};
}

std::string Terminal::implicitLineSegmentText(const BufferLine& line, std::int64_t startCol,
                                              std::int64_t end) const {
  return control::utf8(control::segmentText(line, startCol, end));
}

// Returns lineLimit when nothing but blanks is found.
std::int64_t Terminal::firstNonWhitespaceColumn(const BufferLine& line,
                                                std::int64_t lineLimit) const {
  if (lineLimit < 1) return 0;
  if (line.count() <= 0) return lineLimit;
  for (std::int64_t n = 0; n < lineLimit; ++n) {
    // Positions past the end read the last cell again. With 5 columns and a limit of 8, n = 5 to 7
    // repeat column 4, which was already found blank, so the result is 8.
    const std::int64_t col = std::min(n, line.count() - 1);
    std::optional<std::u32string> character = control::cellCharacter(line, col, true);
    if (!character && col > 0 && line.packedCell(col - 1).widthCode() == 1)
      character = control::cellCharacter(line, col - 1, true);
    if (character && !character->empty() && !links::isUnicodeWhitespace((*character)[0])) return n;
  }
  return lineLimit;
}

void Terminal::encodeMouseUtf(std::vector<std::uint8_t>& data, std::int64_t ch) {
  // The qualifier is needed: inside the class the plain name means this method, which would call
  // itself.
  control::encodeMouseUtf(data, ch);
}

} // namespace vantrel
