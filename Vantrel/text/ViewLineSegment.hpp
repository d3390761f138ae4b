// A run of a row's drawn text whose cells all have one width: UTF-16 text (as shapers take
// it) with attribute ranges, and the cell each UTF-16 unit belongs to.
#pragma once

#include "Vantrel/text/RunAttributes.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

struct AttributedRange {
  std::int32_t start = 0; // UTF-16 units
  std::int32_t length = 0;
  RunAttributesPtr attributes;
};

struct ViewLineSegment {
  std::int32_t column = 0;      // first visual column
  std::int32_t columnWidth = 1; // every cell's width, 1 or 2
  std::int32_t characterCount = 0;
  std::u16string text;
  std::vector<AttributedRange> ranges;
  std::vector<std::int32_t> utf16ToCellOrdinal;
  std::int32_t nextCellOrdinal = 0;
};

// Appends text with its attributes; every listed cell takes its UTF-16 length (at least one)
// of entries in the ordinal map.
void appendSegmentText(std::u16string_view text, RunAttributesPtr attributes,
                       std::span<const std::int32_t> cellLengths, ViewLineSegment& segment);

// The cells [first, last) that a UTF-16 range covers; 0..<0 for an empty range.
std::pair<std::int32_t, std::int32_t>
cellOrdinalRange(std::int32_t utf16Start, std::int32_t utf16Length,
                 std::span<const std::int32_t> utf16ToCellOrdinal);

} // namespace vantrel
