// The one way the drawing paths shape a cell's text: Qt's layout with the cell font (and Noto
// Color Emoji first for text that asks for colour emoji), left to right without wrapping,
// giving each glyph run's raw font, glyphs, positions from the pen (y down from the
// baseline) and advances. The pen starts at the cluster's first cell, so a renderer draws
// every glyph at its cell's x plus its position, whatever the cluster's width.
#pragma once

#include <QFont>
#include <QPointF>
#include <QRawFont>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel::glyphs {

struct ShapedRun {
  QRawFont font;
  std::vector<std::uint32_t> glyphs;
  std::vector<QPointF> positions;
  std::vector<double> advances;
  bool fallback = false; // shaped by a font other than the cell's own (set for cell clusters)
};

// Text that asks for colour emoji: an emoji-presentation scalar, or any scalar with U+FE0F.
bool wantsColorEmoji(std::u16string_view text);

// The cell font as glyphs are drawn: without font smoothing, aliased and fully hinted.
QFont drawnFont(QFont font, bool fontSmoothing);

// Runs in visual order (Qt lists them by font, so an emoji's selector that another font
// shaped may come first). Runs no font could shape (malformed text) are left out.
std::vector<ShapedRun> shapeText(const QFont& font, std::u16string_view text);

// How far the pen moves over the runs: the end of the glyph that reaches furthest.
double shapedAdvance(const std::vector<ShapedRun>& runs);

// The x from the cluster's first cell at which to draw a glyph shaped at `x`. A cluster that
// overruns its cells by more than half a cell had marks its font could not attach (they follow
// their base as spacing glyphs): all its glyphs start at the first cell, where a mark's outline
// sits over its base, so nothing spills into the next cell.
double glyphXInCells(double x, double advance, double cellsWidth, double cellWidth);

// The raw font Qt's layout draws a font's own glyphs with (what shaped runs compare equal to).
QRawFont layoutRawFont(const QFont& font);

} // namespace vantrel::glyphs
