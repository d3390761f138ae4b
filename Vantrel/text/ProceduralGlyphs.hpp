// The characters the terminal draws itself instead of taking them from a font: the classes of
// the powerline symbols, the block-element rectangles, and the items the attributed rows hand
// to the drawing paths for them.
#pragma once

#include "Vantrel/text/SrgbColor.hpp"

#include <cstdint>
#include <span>

namespace vantrel {

// Low byte the direction (1 points right, 0 points left, 2 not drawn by the terminal), high
// byte the shape.
std::uint16_t powerlineGlyphShape(std::uint32_t codePoint);
constexpr bool isPowerlineGlyph(std::uint16_t shapeClass) {
  return (shapeClass & 0xFF) != 2;
}
inline bool isPowerlineGlyph(std::uint32_t codePoint) {
  return isPowerlineGlyph(powerlineGlyphShape(codePoint));
}

enum class BlockAlpha : std::uint8_t { full, dark, medium, light };
constexpr double blockAlphaValue(BlockAlpha alpha) {
  switch (alpha) {
  case BlockAlpha::full:
    return 1.0;
  case BlockAlpha::dark:
    return 0.75;
  case BlockAlpha::medium:
    return 0.5;
  case BlockAlpha::light:
    return 0.25;
  }
  return 1.0;
}

// In eighths of the cell, x from the left edge, y from the top.
struct BlockElementRect {
  std::uint8_t x0 = 0;
  std::uint8_t x1 = 0;
  std::uint8_t y0 = 0;
  std::uint8_t y1 = 0;
  BlockAlpha alpha = BlockAlpha::full;
  friend constexpr bool operator==(const BlockElementRect&, const BlockElementRect&) = default;
};

// The rectangles of U+2580...U+259F; empty for any other code point.
std::span<const BlockElementRect> blockElementRects(std::uint32_t codePoint);

struct BlockElementRenderItem {
  std::int32_t column = 0;
  std::int32_t columnWidth = 1;
  std::uint32_t codePoint = 0;
  std::span<const BlockElementRect> rects;
  SrgbColor foregroundColor;
};

struct BoxDrawingRenderItem {
  std::int32_t column = 0;
  std::int32_t columnWidth = 1;
  std::uint32_t codePoint = 0;
  SrgbColor foregroundColor;
};

struct PowerlineRenderItem {
  std::int32_t column = 0;
  std::int32_t columnWidth = 1;
  std::uint32_t codePoint = 0;
  SrgbColor foregroundColor;
};

} // namespace vantrel
