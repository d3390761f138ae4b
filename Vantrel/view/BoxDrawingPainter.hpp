// Painting a box-drawing shape with QPainter, shared by the CPU path and the glyph atlas of the
// GPU path so both draw the same pixels.
#pragma once

#include "Vantrel/view/BoxDrawingGeometry.hpp"

#include <QColor>
#include <QPainter>
#include <cstdint>

namespace vantrel::view {

// The stroke of box-drawing and powerline lines, in device pixels.
std::int64_t boxLineWidth(double scale, double underlineThickness);

// Paints the shape with its top left corner at the painter's origin (logical units; `scale`
// device pixels each). `width` and `height` are the device-pixel size the shape was made for.
// The rectangles use the painter's current hints; corners and diagonals are antialiased.
void paintBoxDrawingShape(QPainter& painter, const BoxDrawingShape& shape, std::int64_t width,
                          std::int64_t height, double scale, const QColor& color);

} // namespace vantrel::view
