/*
 * Answers lookups by code point from two fixed tables, one of packed powerline classes and one of
 * block-element rectangles. The powerline table is built at compile time and the block table on
 * the first request. Both lookups check the range before indexing and give a "not drawn" class or
 * an empty span outside it.
 */
#include "Vantrel/text/ProceduralGlyphs.hpp"

#include <array>
#include <vector>

namespace vantrel {

namespace {

// Direction 1 with shape 6 packs to 0x0601.
constexpr std::uint16_t shapeClass(int direction, int shape) {
  return static_cast<std::uint16_t>((shape << 8) | direction);
}

// U+E0B0...U+E0D7.
constexpr std::array<std::uint16_t, 40> powerlineClasses = [] {
  std::array<std::uint16_t, 40> table{};
  // Zeroed entries would read as direction 0, a drawn glyph pointing left, so the table is first
  // filled with the undrawn class. U+E0C4 to U+E0D5 keep it.
  for (auto& entry : table) entry = shapeClass(2, 0);
  constexpr int rows[][3] = {
      {0xE0B0, 1, 0},  {0xE0B1, 1, 1},  {0xE0B2, 0, 0}, {0xE0B3, 0, 1}, {0xE0B4, 1, 2},
      {0xE0B5, 1, 3},  {0xE0B6, 0, 2},  {0xE0B7, 0, 3}, {0xE0B8, 1, 4}, {0xE0B9, 1, 6},
      {0xE0BA, 0, 4},  {0xE0BB, 0, 7},  {0xE0BC, 1, 5}, {0xE0BD, 0, 7}, {0xE0BE, 0, 5},
      {0xE0BF, 1, 6},  {0xE0C0, 1, 8},  {0xE0C1, 1, 9}, {0xE0C2, 0, 8}, {0xE0C3, 0, 9},
      {0xE0D6, 0, 10}, {0xE0D7, 1, 10},
  };
  for (const auto& row : rows)
    table[static_cast<std::size_t>(row[0] - 0xE0B0)] = shapeClass(row[1], row[2]);
  return table;
}();

using Rects = std::vector<BlockElementRect>;

// The vectors live in a function-local static, built once even with several threads calling, so
// the spans handed out stay valid after the call returns.
const std::array<Rects, 32>& blockTable() {
  static const std::array<Rects, 32> table = [] {
    std::array<Rects, 32> t;
    auto r = [](int x0, int x1, int y0, int y1, BlockAlpha alpha = BlockAlpha::full) {
      return BlockElementRect{static_cast<std::uint8_t>(x0), static_cast<std::uint8_t>(x1),
                              static_cast<std::uint8_t>(y0), static_cast<std::uint8_t>(y1), alpha};
    };
    t[0x00] = {r(0, 8, 0, 4)};
    // Lower blocks grow from the bottom: k = 3 covers y from 5 to 8.
    for (int k = 1; k <= 7; ++k) t[static_cast<std::size_t>(k)] = {r(0, 8, 8 - k, 8)};
    t[0x08] = {r(0, 8, 0, 8)};
    // Left blocks shrink as the code point rises: k = 1 is seven eighths wide, k = 7 one eighth.
    for (int k = 1; k <= 7; ++k) t[static_cast<std::size_t>(8 + k)] = {r(0, 8 - k, 0, 8)};
    t[0x10] = {r(4, 8, 0, 8)};
    t[0x11] = {r(0, 8, 0, 8, BlockAlpha::light)};
    t[0x12] = {r(0, 8, 0, 8, BlockAlpha::medium)};
    t[0x13] = {r(0, 8, 0, 8, BlockAlpha::dark)};
    t[0x14] = {r(0, 8, 0, 1)};
    t[0x15] = {r(7, 8, 0, 8)};
    // From here to the end the cell is cut into quadrants of 4 by 4 eighths, and a glyph lists the
    // quadrants it fills.
    t[0x16] = {r(0, 4, 4, 8)};
    t[0x17] = {r(4, 8, 4, 8)};
    t[0x18] = {r(0, 4, 0, 4)};
    t[0x19] = {r(0, 4, 0, 4), r(0, 4, 4, 8), r(4, 8, 4, 8)};
    t[0x1A] = {r(0, 4, 0, 4), r(4, 8, 4, 8)};
    t[0x1B] = {r(0, 4, 0, 4), r(4, 8, 0, 4), r(0, 4, 4, 8)};
    t[0x1C] = {r(0, 4, 0, 4), r(4, 8, 0, 4), r(4, 8, 4, 8)};
    t[0x1D] = {r(4, 8, 0, 4)};
    t[0x1E] = {r(4, 8, 0, 4), r(0, 4, 4, 8)};
    t[0x1F] = {r(4, 8, 0, 4), r(0, 4, 4, 8), r(4, 8, 4, 8)};
    return t;
  }();
  return table;
}

} // namespace

std::uint16_t powerlineGlyphShape(std::uint32_t codePoint) {
  if (codePoint < 0xE0B0 || codePoint > 0xE0D7) return shapeClass(2, 0);
  return powerlineClasses[codePoint - 0xE0B0];
}

std::span<const BlockElementRect> blockElementRects(std::uint32_t codePoint) {
  if (codePoint < 0x2580 || codePoint > 0x259F) return {};
  return blockTable()[codePoint - 0x2580];
}

} // namespace vantrel
