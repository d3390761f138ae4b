/*
 * Works out which columns of a row are selected and hashes the settings that decide how text
 * looks. columnRange turns two end points, given in either order, into a half-open column range
 * for one row. appearanceIdentity folds the settings one after another into a single value by way
 * of the mix helpers. Both read their object without changing it.
 */
#include "Vantrel/text/SnapshotRenderContext.hpp"

#include <algorithm>
#include <bit>

namespace vantrel {

namespace {

// The result depends on the order of the values, and the added constant lets a zero value change
// the hash too.
std::uint64_t mix(std::uint64_t h, std::uint64_t value) {
  h ^= value + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

std::uint64_t mixColor(std::uint64_t h, const SrgbColor& c) {
  h = mix(h, std::bit_cast<std::uint32_t>(c.red));
  h = mix(h, std::bit_cast<std::uint32_t>(c.green));
  h = mix(h, std::bit_cast<std::uint32_t>(c.blue));
  return mix(h, std::bit_cast<std::uint32_t>(c.alpha));
}

// The leading 1 or 0 keeps an absent colour apart from a present one.
std::uint64_t mixOptional(std::uint64_t h, const std::optional<SrgbColor>& c) {
  return c ? mixColor(mix(h, 1), *c) : mix(h, 0);
}

} // namespace

std::optional<std::pair<std::int64_t, std::int64_t>>
SnapshotSelectionResolver::columnRange(std::int64_t row) const {
  if (!active) return std::nullopt;
  if (row < std::min(start.row, end.row) || row > std::max(start.row, end.row)) return std::nullopt;
  // An end column is exclusive, except that the last column includes itself: with 80 columns, 40
  // stays 40 and 79 becomes 80. Without this the last column could not be reached.
  auto x = [&](std::int64_t c) { return c == cols - 1 ? c + 1 : c; };
  std::int64_t first = 0, last = 0;
  if (isBlock) {
    if (start.col == end.col) return std::nullopt;
    first = std::min(start.col, end.col);
    last = x(std::max(start.col, end.col));
  } else if (start.row == end.row) {
    if (start.col == end.col) return std::nullopt;
    if (start.col < end.col) {
      first = start.col;
      last = x(end.col);
    } else {
      first = end.col;
      last = start.col;
    }
  } else {
    // Across several rows the first runs from its column to the right edge, the last from the left
    // edge to its column, and those between are full.
    const SelectionPoint& top = start.row < end.row ? start : end;
    const SelectionPoint& bottom = start.row < end.row ? end : start;
    if (row == top.row) {
      first = top.col;
      last = cols;
    } else if (row == bottom.row) {
      first = 0;
      last = x(bottom.col);
    } else {
      first = 0;
      last = cols;
    }
  }
  // Points outside the row are cut to its width, and a range left empty by that counts as no
  // selection.
  first = std::clamp<std::int64_t>(first, 0, cols);
  last = std::clamp<std::int64_t>(last, 0, cols);
  if (first >= last) return std::nullopt;
  return std::make_pair(first, last);
}

// Selection, blink phase, link ranges and column count are left out: they may change between
// frames without changing this value, so nothing cached under it may depend on them.
std::uint64_t appearanceIdentity(const SnapshotRenderContext& c) {
  std::uint64_t h = 0x7E47;
  for (FontId font : c.fonts) h = mix(h, font);
  h = mix(h, std::bit_cast<std::uint64_t>(c.normalFontPointSize));
  h = mixColor(h, c.effectiveForegroundColor);
  h = mixColor(h, c.effectiveBackgroundColor);
  h = mixColor(h, c.selectedTextForegroundColor);
  h = mixColor(h, c.selectionFillColor);
  h = mixOptional(h, c.linkColor);
  h = mixOptional(h, c.linkUnderlineColor);
  h = mix(h, c.ansiColors.size());
  for (const SrgbColor& color : c.ansiColors) h = mixColor(h, color);
  // The provider's address tells one provider from another; its revision catches changed answers
  // from the same one.
  h = mix(h, reinterpret_cast<std::uintptr_t>(c.glyphFallbackProvider.get()));
  h = mix(h, c.glyphFallbackProvider ? c.glyphFallbackProvider->revision() : 0);
  h = mix(h, reinterpret_cast<std::uintptr_t>(c.fontService.get()));
  h = mix(h, (c.useBrightColors ? 1 : 0) | (c.collapseBrightColorsToBase ? 2 : 0) |
                 (c.enableOsc8Hyperlinks ? 4 : 0) | (c.customBlockGlyphs ? 8 : 0));
  h = mix(h, std::bit_cast<std::uint64_t>(c.minimumContrastRatio));
  // An alpha of 0.0 has all bits zero, so an absent alpha needs a nonzero marker to differ from
  // it.
  h = mix(h, c.translucentCellBackgroundAlpha
                 ? std::bit_cast<std::uint64_t>(*c.translucentCellBackgroundAlpha)
                 : 0x1234567ull);
  return h;
}

} // namespace vantrel
