// Mapping a match over a logical line back to the cells and rows it covers.
#include "Vantrel/control/links/ImplicitLinkLine.hpp"

#include "Vantrel/control/links/ImplicitLinks.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"

#include <algorithm>
#include <map>

namespace vantrel::links {

// Records which cell each character came from, then turns a text match back into screen columns.
// append() grows text, characterStarts and cells together, so one index names both a character and
// its cell. findImplicitLink() finds the characters under the looked-up position and has the
// matcher propose links overlapping them. Its accept callback checks each candidate against the
// cells and leaves the per-row spans from which the hit is built.
void ImplicitLinkLine::append(std::u32string_view character, ImplicitLinkCellRef cell) {
  characterStarts.push_back(static_cast<std::uint32_t>(text.size()));
  if (character.empty())
    text.push_back(U' ');
  else
    text.append(character);
  cells.push_back(cell);
}

namespace {

[[nodiscard]] int columnsOf(const ImplicitLinkCellRef& cell) {
  // A width of zero or less counts as one column, so such a cell can still be looked up.
  return std::max(cell.width, 1);
}

[[nodiscard]] bool containsColumn(const ImplicitLinkCellRef& cell, int column) {
  return cell.col <= column && column < cell.col + columnsOf(cell);
}

} // namespace

std::optional<ImplicitLinkHit> findImplicitLink(const ImplicitLinkLine& line) {
  const std::size_t count = std::min(line.cells.size(), line.characterStarts.size());
  // A zero count must stop here: the matcher reads an empty start list as one character per
  // scalar.
  if (count == 0 || line.text.empty()) return std::nullopt;
  // The looked-up span: the first and the last cell of the looked-up row that contain the
  // column (one cell, unless cells overlap).
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ImplicitLinkCellRef& cell = line.cells[i];
    if (cell.row == line.row && containsColumn(cell, line.column)) {
      if (!first) first = i;
      last = i;
    }
  }
  if (!first) return std::nullopt;

  const std::span<const std::uint32_t> starts(line.characterStarts.data(), count);
  // Column spans per row of the match being tried.
  std::map<int, LinkRowRange> spans;
  const auto accept = [&](const LinkSpan& match) {
    // Drops what a rejected candidate left, so after acceptance the spans describe the returned
    // match alone.
    spans.clear();
    bool coversColumn = false;
    for (std::size_t i = match.start; i < std::min(match.end, count); ++i) {
      const ImplicitLinkCellRef& cell = line.cells[i];
      const int end = cell.col + columnsOf(cell);
      const auto [it, inserted] =
          spans.try_emplace(cell.row, LinkRowRange{cell.row, cell.col, end});
      if (!inserted) {
        // Cells at column 4 (width 2) and column 6 (width 1) merge into 4 ..< 7; gaps between
        // cells are covered too.
        it->second.start = std::min(it->second.start, cell.col);
        it->second.end = std::max(it->second.end, end);
      }
      // Overlapping first..last is not enough, as cells between those two may lie elsewhere.
      if (cell.row == line.row && containsColumn(cell, line.column)) coversColumn = true;
    }
    const auto onRow = spans.find(line.row);
    return coversColumn && onRow != spans.end() && onRow->second.start < onRow->second.end;
  };
  const auto match =
      findImplicitLinkOverlapping(line.text, starts, LinkSpan{*first, last + 1}, accept);
  if (!match) return std::nullopt;

  ImplicitLinkHit hit;
  const std::size_t from = starts[match->start];
  // A match ending at the last character has no following start, so its text runs to the end.
  const std::size_t to = match->end < count ? starts[match->end] : line.text.size();
  for (std::size_t i = from; i < to; ++i) UnicodeUtil::appendUtf8(hit.text, line.text[i]);
  hit.range = spans.at(line.row);
  // The map iterates in ascending row order, which rowRanges promises.
  for (const auto& [row, span] : spans) {
    if (span.start < span.end) hit.rowRanges.push_back(span);
  }
  return hit;
}

} // namespace vantrel::links
