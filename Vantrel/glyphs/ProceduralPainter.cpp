/*
 * Draws block elements, box-drawing shapes and powerline paths through the caller's QPainter. Box
 * shapes arrive in device pixels and powerline paths in logical units, and the scale converts
 * between the two. The width helpers and blockElementArea compute values of the kind the painting
 * functions take as arguments. Where a function changes the clip, hints or pen, it saves the
 * painter first and restores it at the end.
 */
#include "Vantrel/glyphs/ProceduralPainter.hpp"

#include "Vantrel/glyphs/CellMetrics.hpp"

#include <QBrush>
#include <QImage>
#include <QPainterPath>
#include <QPen>
#include <QTransform>
#include <algorithm>
#include <cmath>

namespace vantrel::glyphs {

// The largest of three candidates wins, so a line is at least one device pixel wide. At scale 2
// with thickness 1 they are 1, 2 and 2.7 rounded to 3, giving 3.
std::int64_t boxLineWidth(double scale, double underlineThickness) {
  return std::max<std::int64_t>(
      {1, roundHalfAway(scale), roundHalfAway(underlineThickness * scale * 1.35)});
}

// The width doubles for any row scale above 1, then is divided back to logical units. With scale 2
// and a box line of 3, row scale 1 gives 3 / 2 = 1.5 and row scale 2 gives 6 / 4 = 1.5.
double powerlineLineWidth(double scale, double underlineThickness, double rowScaleY) {
  const double m = static_cast<double>(boxLineWidth(scale, underlineThickness));
  return std::max(1.0, m * (rowScaleY > 1 ? 2 : 1)) / (scale * rowScaleY);
}

std::optional<QRectF> blockElementArea(const BlockElementRect& rect, double left, double top,
                                       double cellsWidth, double cellHeight, double scale,
                                       bool antiAlias) {
  const double across = cellsWidth / 8;
  const double down = cellHeight / 8;
  double x0 = left + rect.x0 * across;
  double x1 = left + rect.x1 * across;
  double y0 = top + rect.y0 * down;
  double y1 = top + rect.y1 * down;
  if (!antiAlias && scale > 0) {
    // Rounding outwards lets neighbours overlap rather than leave a gap. In a cell 9 wide at scale
    // 1, the edge at three eighths is 3.375: a block ending there reaches 4, and one starting
    // there begins at 3.
    x0 = std::floor(x0 * scale) / scale;
    y0 = std::floor(y0 * scale) / scale;
    x1 = std::ceil(x1 * scale) / scale;
    y1 = std::ceil(y1 * scale) / scale;
  }
  if (x1 - x0 <= 0 || y1 - y0 <= 0) return std::nullopt;
  return QRectF(x0, y0, x1 - x0, y1 - y0);
}

void fillBlockElement(QPainter& painter, const QRectF& area, BlockAlpha alpha, const QColor& color,
                      double scale) {
  if (alpha == BlockAlpha::full) {
    painter.fillRect(area, color);
    return;
  }
  // Lit pixels of the 2×2 tile, by x + 2·y: light one, medium the diagonal, dark all but one.
  const bool lit[3][4] = {
      {true, false, false, false}, {true, false, false, true}, {true, true, true, false}};
  const int shade = alpha == BlockAlpha::light ? 0 : alpha == BlockAlpha::medium ? 1 : 2;
  QImage tile(2, 2, QImage::Format_ARGB32_Premultiplied);
  tile.fill(Qt::transparent);
  for (int i = 0; i < 4; ++i)
    if (lit[shade][i]) tile.setPixelColor(i % 2, i / 2, color);
  QBrush brush(tile);
  // One tile pixel per device pixel, whatever the painter's scale.
  brush.setTransform(QTransform::fromScale(1 / scale, 1 / scale));
  // The texture is anchored at the painter's brush origin, not at the area's corner, so separate
  // areas continue one pattern while that origin stays put.
  painter.fillRect(area, brush);
}

void paintBoxDrawingShape(QPainter& painter, const BoxDrawingShape& shape, std::int64_t width,
                          std::int64_t height, double scale, const QColor& color) {
  const double s = scale;
  for (const PixelRect& r : shape.rects) {
    painter.fillRect(QRectF(static_cast<double>(r.x0) / s, static_cast<double>(r.y0) / s,
                            static_cast<double>(r.x1 - r.x0) / s,
                            static_cast<double>(r.y1 - r.y0) / s),
                     color);
  }
  if (!shape.corner && !shape.diagonals) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  // From here one unit is one device pixel, so the corner and diagonal coordinates need no
  // division.
  painter.scale(1 / s, 1 / s);
  painter.setClipRect(QRectF(0, 0, static_cast<double>(width), static_cast<double>(height)),
                      Qt::IntersectClip);
  if (shape.corner) {
    const auto& c = *shape.corner;
    painter.setClipRect(QRectF(static_cast<double>(c.clip.x0), static_cast<double>(c.clip.y0),
                               static_cast<double>(c.clip.x1 - c.clip.x0),
                               static_cast<double>(c.clip.y1 - c.clip.y0)),
                        Qt::IntersectClip);
    QPainterPath ring;
    // The inner ellipse cuts a hole under this rule, and the clip above keeps just the wanted part
    // of the ring. An inner radius of zero or less leaves a full disc.
    ring.setFillRule(Qt::OddEvenFill);
    ring.addEllipse(QPointF(c.centreX, c.centreY), c.outerRadius, c.outerRadius);
    if (c.innerRadius > 0)
      ring.addEllipse(QPointF(c.centreX, c.centreY), c.innerRadius, c.innerRadius);
    painter.fillPath(ring, color);
  }
  if (shape.diagonals) {
    const auto& d = *shape.diagonals;
    const double wpx = static_cast<double>(width);
    const double hpx = static_cast<double>(height);
    // Extends the diagonals past the cell without changing their slope, so the flat caps fall
    // outside the clip. For 10 by 20, ex is 0.5 and ey is 1: the line spans 10.5 by 21, still a
    // slope of 2.
    const double ex = wpx >= hpx ? 1 : wpx / hpx;
    const double ey = wpx >= hpx ? hpx / wpx : 1;
    painter.setPen(QPen(color, d.lineWidth, Qt::SolidLine, Qt::FlatCap));
    if (d.rising) painter.drawLine(QPointF(wpx + ex / 2, -ey / 2), QPointF(-ex / 2, hpx + ey / 2));
    if (d.falling) painter.drawLine(QPointF(-ex / 2, -ey / 2), QPointF(wpx + ex / 2, hpx + ey / 2));
  }
  painter.restore();
}

void paintPowerlinePath(QPainter& painter, const PowerlinePath& path, std::uint16_t shapeClass,
                        double scaleX, double lineWidth, const QColor& color) {
  const int direction = shapeClass & 0xFF;
  const int kind = shapeClass >> 8;
  const QRectF snapped(QPointF(path.bounds.x0, path.bounds.y0),
                       QPointF(path.bounds.x1, path.bounds.y1));
  painter.save();
  if (kind == 0 || kind == 2 || kind == 4 || kind == 5 || kind == 8) {
    // A one-pixel seam on the flat side closes the gap to the neighbouring cell's background.
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The seam lies just outside the bounds, so it must be filled before the clip below is set.
    // With scaleX 2, direction 1 and a left edge at 10, it covers 9.5 to 10.
    const double seam = 1 / scaleX;
    const double x = direction == 1 ? snapped.left() - seam : snapped.right();
    painter.fillRect(QRectF(x, snapped.top(), seam, snapped.height()), color);
  }
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setClipRect(snapped, Qt::IntersectClip);
  QPainterPath qpath;
  for (const PowerlineCommand& c : path.commands) {
    switch (c.kind) {
    case PowerlineCommand::Kind::move:
      qpath.moveTo(c.x, c.y);
      break;
    case PowerlineCommand::Kind::line:
      qpath.lineTo(c.x, c.y);
      break;
    case PowerlineCommand::Kind::quad:
      // Commands hold the end point in x and y, while Qt takes the control points first.
      qpath.quadTo(c.c1x, c.c1y, c.x, c.y);
      break;
    case PowerlineCommand::Kind::cubic:
      qpath.cubicTo(c.c1x, c.c1y, c.c2x, c.c2y, c.x, c.y);
      break;
    case PowerlineCommand::Kind::close:
      qpath.closeSubpath();
      break;
    case PowerlineCommand::Kind::rect:
      qpath.addRect(QRectF(c.x, c.y, c.c1x, c.c1y));
      break;
    }
  }
  if (path.stroked) {
    painter.setPen(QPen(color, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Without this, drawPath would also fill the outline with the caller's brush.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(qpath);
  } else {
    qpath.setFillRule(path.evenOdd ? Qt::OddEvenFill : Qt::WindingFill);
    painter.fillPath(qpath, color);
  }
  painter.restore();
}

} // namespace vantrel::glyphs
