/*
 * Keeps a segment's text, attribute ranges and ordinal map in step while cells are appended, and
 * maps UTF-16 ranges back to cells.
 */
#include "Vantrel/text/ViewLineSegment.hpp"

#include <algorithm>

namespace vantrel {

void appendSegmentText(std::u16string_view text, RunAttributesPtr attributes,
                       std::span<const std::int32_t> cellLengths, ViewLineSegment& segment) {
  if (!text.empty()) {
    const auto start = static_cast<std::int32_t>(segment.text.size());
    segment.text.append(text);
    segment.ranges.push_back(
        AttributedRange{start, static_cast<std::int32_t>(text.size()), std::move(attributes)});
  }
  ++segment.characterCount;
  for (std::int32_t length : cellLengths) {
    // With nextCellOrdinal at 3, a cell of two units adds 3, 3; a length of zero still adds one
    // entry.
    segment.utf16ToCellOrdinal.insert(segment.utf16ToCellOrdinal.end(),
                                      static_cast<std::size_t>(std::max(length, 1)),
                                      segment.nextCellOrdinal);
    ++segment.nextCellOrdinal;
  }
}

// With the map {0, 1, 1, 2}, start 1 and length 2 read entries 1 and 2 and give {1, 2}. Indices
// past either end use the nearest entry.
std::pair<std::int32_t, std::int32_t> cellOrdinalRange(std::int32_t utf16Start,
                                                       std::int32_t utf16Length,
                                                       std::span<const std::int32_t> map) {
  if (utf16Length < 1) return {0, 0};
  auto at = [&](std::int64_t index) -> std::int32_t {
    if (map.empty()) return 0;
    if (index < 0) index = 0;
    if (index >= static_cast<std::int64_t>(map.size())) return std::max(map.back(), 0);
    return map[static_cast<std::size_t>(index)];
  };
  const std::int32_t lower = at(utf16Start);
  // The sum is taken in 64 bits so that a large start plus length cannot overflow.
  const std::int32_t upper =
      std::max(lower, at(static_cast<std::int64_t>(utf16Start) + utf16Length - 1)) + 1;
  return {lower, upper};
}

} // namespace vantrel
