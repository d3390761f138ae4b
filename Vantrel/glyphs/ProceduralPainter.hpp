// Painting box-drawing shapes and powerline paths with QPainter, shared by the CPU path and the
// glyph atlas of the GPU path so both draw the same pixels.
#pragma once

#include "Vantrel/glyphs/BoxDrawingGeometry.hpp"
#include "Vantrel/glyphs/PowerlineGeometry.hpp"
#include "Vantrel/text/ProceduralGlyphs.hpp"

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <cstdint>
#include <optional>

namespace vantrel::glyphs {

// The stroke of box-drawing and powerline lines, in device pixels.
std::int64_t boxLineWidth(double scale, double underlineThickness);

// The stroke of powerline outlines in logical pixels of a row drawn `rowScaleY` times as tall.
double powerlineLineWidth(double scale, double underlineThickness, double rowScaleY);

// A block element's rectangle, in eighths of the cells from (left, top), on whole device pixels
// unless antialiased; nothing when it covers no area.
std::optional<QRectF> blockElementArea(const BlockElementRect& rect, double left, double top,
                                       double cellsWidth, double cellHeight, double scale,
                                       bool antiAlias);

// Fills a block element's area: solid, or for the shades (light, medium, dark) with one, two or
// three of every four device pixels lit in a 2×2 pattern on the device grid, so neighbouring
// cells join into one even texture. `color` is the lit pixels' colour.
void fillBlockElement(QPainter& painter, const QRectF& area, BlockAlpha alpha, const QColor& color,
                      double scale);

// Paints the shape with its top left corner at the painter's origin (logical units; `scale`
// device pixels each). `width` and `height` are the device-pixel size the shape was made for.
// The rectangles use the painter's current hints; corners and diagonals are antialiased.
void paintBoxDrawingShape(QPainter& painter, const BoxDrawingShape& shape, std::int64_t width,
                          std::int64_t height, double scale, const QColor& color);

// Paints a powerline glyph's path (logical units; `scaleX` device pixels each across), with the
// one-pixel seam its flat side needs; `shapeClass` is the glyph's powerlineGlyphShape.
void paintPowerlinePath(QPainter& painter, const PowerlinePath& path, std::uint16_t shapeClass,
                        double scaleX, double lineWidth, const QColor& color);

} // namespace vantrel::glyphs
