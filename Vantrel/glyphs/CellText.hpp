// A row segment's text on the cell grid as both drawing paths lay it out: the four cell fonts
// and the normal font's numbers, each range cut into its cells' clusters, each cluster shaped
// once (its runs told apart by whether a fallback font shaped them), and each glyph placed
// from its cluster's first cell whatever the cluster's width, fitted into its cells (the host's
// placement policy, wide cells, a lone fallback glyph) and snapped to device pixels.
#pragma once

#include "Vantrel/glyphs/CellMetrics.hpp"
#include "Vantrel/glyphs/DecorationGeometry.hpp"
#include "Vantrel/glyphs/LruCache.hpp"
#include "Vantrel/glyphs/TextShaper.hpp"
#include "Vantrel/text/ViewLineSegment.hpp"

#include <QFont>
#include <QPointF>
#include <QRawFont>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel::glyphs {

class QtFontService;

// The normal font's numbers the drawing rules use (y up, as fonts state them).
struct NormalFontMetrics {
  double ascent = 0;
  double descent = 0;
  double leading = 0;
  DecorationFontMetrics decoration;
};

// A frame's four cell fonts (normal, bold, italic, bold italic): the normal font's numbers, and
// the raw fonts their own glyphs are drawn with, which tell a fallback font's runs apart.
class CellFonts {
public:
  // Measures again when the fonts or the smoothing changed; true then, as clusters shaped before
  // were judged against the other fonts.
  bool update(const QtFontService& fonts, const std::array<FontId, 4>& ids, bool fontSmoothing);
  // The next update measures whatever it is given (another service's ids name other fonts).
  void forget() { _ids = {}; }
  const NormalFontMetrics& normal() const { return _normal; }
  bool isCellFont(const QRawFont& raw) const;

private:
  std::array<FontId, 4> _ids{};
  bool _fontSmoothing = true;
  NormalFontMetrics _normal;
  std::array<QRawFont, 4> _raw;
};

// A cell's text shaped with its font as drawn: runs in visual order, and how far they move the
// pen.
struct ShapedCluster {
  std::vector<ShapedRun> runs; // each told whether a fallback font shaped it
  double advance = 0;
};
ShapedCluster shapeCluster(const QFont& drawn, std::u16string_view text, const CellFonts& cells);

// Shaped clusters by font and text; past the limit the least recently used goes.
template <typename Shaped> class ClusterCache {
public:
  explicit ClusterCache(std::size_t limit) : _map(limit) {}

  // A reference stays valid until the entry is evicted, at the earliest by a later find.
  template <typename Make> Shaped& find(FontId font, std::u16string_view text, Make&& make) {
    _key.clear();
    for (int i = 0; i < 4; ++i) _key.push_back(static_cast<char16_t>((font >> (16 * i)) & 0xFFFF));
    _key.append(text);
    return _map.find(_key, std::forward<Make>(make));
  }
  std::size_t size() const { return _map.size(); }
  std::size_t evictions() const { return _map.evictions(); }
  void clear() { _map.clear(); }

private:
  LruCache<std::u16string, Shaped> _map;
  std::u16string _key;
};

// Calls visit(cell, text) for each cell of a range in order, with the UTF-16 units it holds;
// returns the first and last cells visited (-1 for none).
template <typename Visit>
std::pair<std::int32_t, std::int32_t> forEachCluster(const ViewLineSegment& segment,
                                                     const AttributedRange& range, Visit&& visit) {
  const auto& ordinals = segment.utf16ToCellOrdinal;
  const auto cellOf = [&](std::int32_t unit) -> std::int32_t {
    if (ordinals.empty()) return 0;
    if (unit < 0 || static_cast<std::size_t>(unit) >= ordinals.size())
      return std::max(0, ordinals.back());
    return ordinals[static_cast<std::size_t>(unit)];
  };
  const std::u16string_view all(segment.text);
  std::int32_t first = -1;
  std::int32_t last = -1;
  std::int32_t unit = range.start;
  const std::int32_t end = range.start + range.length;
  while (unit < end) {
    const std::int32_t cell = cellOf(unit);
    std::int32_t next = unit + 1;
    while (next < end && cellOf(next) == cell) ++next;
    const std::u16string_view text =
        all.substr(static_cast<std::size_t>(unit), static_cast<std::size_t>(next - unit));
    unit = next;
    if (first < 0) first = cell;
    last = cell;
    visit(cell, text);
  }
  return {first, last};
}

// Nothing to draw in a cell: no text, or a space.
inline bool isBlankCluster(std::u16string_view text) {
  return text.empty() || text == u" ";
}

// One shaped glyph as placement reads it: from the pen, y down.
struct ClusterGlyph {
  double x = 0;
  double y = 0;
  double advance = 0;
  bool loneFallback = false; // its cluster's only glyph, from a fallback font
};

struct PlacedGlyph {
  QPointF position; // on whole device pixels
  GlyphSlotFit fit; // scale about the position
};

// A segment's place on the cell grid, in logical pixels from the row band's left edge.
struct SegmentGrid {
  CellSize cell;
  double scale = 1;
  std::int32_t column = 0;
  std::int32_t columnWidth = 1;
  double baseline = 0;  // above the band's lower edge
  double baselineY = 0; // y down
  double normalAscent = 0;

  SegmentGrid(const ViewLineSegment& segment, CellSize cell, double scale,
              const NormalFontMetrics& normal, double top);

  // The left edge of the segment's cell with this ordinal.
  double cellX(std::int32_t ordinal) const {
    return cell.width * (column + static_cast<double>(ordinal) * columnWidth);
  }
  // Each cell's piece of a decoration.
  double pieceLength() const { return std::ceil(cell.width * columnWidth); }

  // `box` gives the glyph's ink box, asked only when a fit needs it.
  template <typename Box>
  PlacedGlyph place(const RunAttributes& attributes, double cellX, double clusterAdvance,
                    const ClusterGlyph& glyph, Box&& box) const {
    const double w = cell.width;
    const double x = glyphXInCells(glyph.x, clusterAdvance, w * columnWidth, w);
    QPointF position(cellX + x, baselineY + glyph.y);
    GlyphSlotFit fit;
    if (attributes.glyphPolicy) {
      fit = policyGlyphAdjustment(cell, columnWidth, *attributes.glyphPolicy, box(), baseline,
                                  normalAscent);
    } else if (columnWidth >= 2) {
      fit = wideGlyphAdjustment(cell, columnWidth, glyph.advance, box(), baseline);
    } else if (columnWidth == 1 && glyph.loneFallback) {
      fit = fallbackGlyphScale(cell, glyph.advance);
    }
    position += QPointF(fit.dx, -fit.dy);
    return {QPointF(snapToDevicePixel(position.x(), scale), snapToDevicePixel(position.y(), scale)),
            fit};
  }
};

} // namespace vantrel::glyphs
