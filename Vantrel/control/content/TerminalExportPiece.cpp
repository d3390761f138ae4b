// Splitting a captured row into export pieces, and the width and cluster tests behind their
// placement.
#include "Vantrel/control/content/TerminalExportPiece.hpp"

#include "Vantrel/core/unicode/ClusterDecision.hpp"
#include "Vantrel/core/unicode/GraphemeBreak.hpp"
#include "Vantrel/core/unicode/UnicodeUtil.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"
#include "Vantrel/screen/CellText.hpp"
#include "Vantrel/screen/Unicode.hpp"

#include <algorithm>

namespace vantrel {

namespace {

namespace U = UnicodeUtil;

constexpr std::uint8_t visibleBlankStyles =
    CharacterStyle::inverse | CharacterStyle::underline | CharacterStyle::crossedOut;

bool hasVisibleBlankStyle(const Attribute& attribute) {
  return (attribute.style.rawValue & visibleBlankStyles) != 0;
}

bool hasDefaultBackground(const Attribute& attribute) {
  return attribute.bg.kind == Attribute::Color::Kind::defaultColor ||
         attribute.bg.kind == Attribute::Color::Kind::defaultInvertedColor;
}

// A blank with this attribute looks like an untouched cell.
bool hasPlainLook(const Attribute& attribute) {
  return !hasVisibleBlankStyle(attribute) && hasDefaultBackground(attribute);
}

// What of an attribute shows on a blank cell: everything when a style draws on blanks, else
// only the background.
Attribute blankLook(Attribute attribute) {
  if (hasVisibleBlankStyle(attribute)) return attribute;
  attribute.fg = Attribute::Color::defaultColor();
  attribute.style = CharacterStyle{};
  attribute.underlineStyle = UnderlineStyle::none;
  attribute.underlineColor.reset();
  return attribute;
}

bool isPrintableAscii(char32_t s) {
  return s >= 0x20 && s <= 0x7E;
}

TerminalExportPiece textPiece(const TerminalCellSnapshot& cell, std::int64_t column,
                              std::int64_t columns) {
  using P = TerminalExportPiece::Placement;
  P placement = P::inPlace;
  if (cell.width == 1 && hasWidthSensitiveTail(cell.text)) {
    placement = P::fromLastColumn;
  } else if (cell.width == 1 && columns > 1 && column == columns - 1) {
    // A one-column cell whose character is wide on its own would wrap if printed here.
    const std::optional<char32_t> first = firstScalarOf(cell.text);
    if (first && !isPrintableAscii(*first) && U::width(*first) == 2)
      placement = P::fromPreviousColumn;
  }
  return TerminalExportPiece{column, cell.width, cell.attribute, cell.text, cell.text, placement};
}

} // namespace

std::vector<TerminalExportPiece>
TerminalExportPiece::pieces(std::span<const TerminalCellSnapshot> cells, std::int64_t columns,
                            bool nextRowIsWrapped) {
  std::int64_t count = std::min<std::int64_t>(static_cast<std::int64_t>(cells.size()),
                                              std::max<std::int64_t>(columns, 0));
  auto at = [&](std::int64_t i) -> const TerminalCellSnapshot& {
    return cells[static_cast<std::size_t>(i)];
  };
  if (!nextRowIsWrapped)
    while (count > 0 && at(count - 1).isBlank() && hasPlainLook(at(count - 1).attribute)) --count;

  std::vector<TerminalExportPiece> result;
  std::int64_t i = 0;
  while (i < count) {
    const TerminalCellSnapshot& cell = at(i);
    if (cell.width < 1) {
      ++i;
      continue;
    }
    const bool beyond = cell.width >= 2 && i + cell.width > columns;
    if (!cell.isBlank() && !beyond) {
      result.push_back(textPiece(cell, i, columns));
      ++i;
      continue;
    }
    if (cell.isBlank() && !beyond && hasPlainLook(cell.attribute)) {
      ++i;
      continue;
    }
    // A blank run: erase it in its background, or draw spaces when a style shows on blanks.
    const Attribute look = blankLook(cell.attribute);
    std::int64_t width = beyond ? 1 : cell.width;
    std::int64_t next = i + 1;
    while (next < count && at(next).width >= 1 && at(next).isBlank() &&
           blankLook(at(next).attribute) == look) {
      width += at(next).width;
      ++next;
    }
    TerminalExportPiece run{i, width, look, {}, std::nullopt, Placement::inPlace};
    if (hasVisibleBlankStyle(look)) {
      run.text = std::string(static_cast<std::size_t>(width), ' ');
      run.lastCell = " ";
    } else {
      const std::string n = std::to_string(width);
      run.text = "\x1b[" + n + "X\x1b[" + n + "C";
    }
    result.push_back(std::move(run));
    i = next;
  }
  return result;
}

bool hasWidthSensitiveTail(std::string_view text) {
  // A single scalar has no tail.
  if (text.size() <= 1) return false;
  if (const int length = U::utf8SequenceLength(static_cast<std::uint8_t>(text[0]));
      length > 0 && static_cast<std::size_t>(length) == text.size())
    return false;
  const ScalarList scalars = scalarsFromUtf8(text);
  for (std::size_t k = 1; k < scalars.size(); ++k) {
    const char32_t s = scalars[k];
    if (s == U::emojiPresentationSelector) {
      if (U::isEmojiVariationBase(scalars[k - 1])) return true;
      continue;
    }
    if (s == U::textPresentationSelector) continue;
    if (isPrintableAscii(s)) return true;
    const int width = U::width(s);
    if (width == 1 || width == 2) return true;
    // Spacing marks widen a cell in the print path unless they link an Indic conjunct.
    const std::uint8_t indic = U::graphemeProperty(s) & U::propertyIndicMask;
    if (U::isSpacingMark(s) && indic != U::propertyIndicLinker && !U::isVirama(s)) return true;
  }
  return false;
}

bool joinsPreviousCluster(std::string_view lastCell, char32_t scalar) {
  // Printable ASCII after printable ASCII never joins: the common case of a row of text.
  if (isPrintableAscii(scalar) && !lastCell.empty() &&
      isPrintableAscii(static_cast<unsigned char>(lastCell.back())))
    return false;
  const ScalarList scalars = scalarsFromUtf8(lastCell);
  if (scalars.empty()) return false;
  const int width = U::width(scalar);
  if (width < 0) return false;
  switch (U::clusterDecision(scalar, width, scalars.back(), false)) {
  case U::ClusterDecision::newCell:
    return false;
  case U::ClusterDecision::extend:
    return true;
  case U::ClusterDecision::join:
    return U::joinCheck(std::u32string(scalars.begin(), scalars.end()), scalar);
  }
  return false;
}

} // namespace vantrel
