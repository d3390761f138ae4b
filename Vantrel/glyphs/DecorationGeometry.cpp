/*
 * Turns a run's attributes into decoration shapes and strokes them with a painter. underlineOf and
 * strikethroughOf take font numbers, which DecorationMetricsCache can supply, and return a shape
 * whose lengths are already settled for the device scale. strokeDecorationPiece then draws that
 * shape for one cell, getting its pen from decorationPen and, for curly lines, its points from
 * curlyWave.
 */
#include "Vantrel/glyphs/DecorationGeometry.hpp"

#include "Vantrel/glyphs/CellMetrics.hpp"
#include "Vantrel/glyphs/QtFontService.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace vantrel::glyphs {

namespace {

// Half a logical pixel at the least, else the font's number in whole device pixels.
double deviceThickness(double thickness, double scale) {
  // A thickness of 1.3 at scale 2 becomes 3 device pixels, or 1.5. At scale 1, 0.2 rounds to 0 and
  // the minimum keeps the line visible.
  return std::max(0.5, static_cast<double>(roundHalfAway(thickness * scale)) / scale);
}

} // namespace

DecorationFontMetrics decorationFontMetrics(const QFont& font) {
  const QFontMetricsF fm(font);
  // Qt counts the underline position downwards from the baseline, so it is negated to y up;
  // underlineOf negates it back.
  return {-fm.underlinePos(), fm.lineWidth(), fm.xHeight()};
}

const DecorationFontMetrics& DecorationMetricsCache::of(const QtFontService* fonts, FontId font) {
  for (const auto& [id, metrics] : _fonts) {
    if (id == font) return metrics;
  }
  // The whole list is dropped at 16 fonts. A returned reference is therefore good only until a
  // later call adds a font or the cache is cleared.
  if (_fonts.size() >= 16) _fonts.clear();
  _fonts.emplace_back(font, decorationFontMetrics(fonts ? fonts->font(font) : QFont()));
  return _fonts.back().second;
}

std::uint64_t DecorationShape::hash(double length) const {
  // Strokes give 1 to 4 and doubling adds 16, so the starting values never coincide.
  std::uint64_t key = static_cast<std::uint64_t>(stroke) + 1 + (doubled ? 16 : 0);
  for (const double value : {length, y, thickness, dash, dot, amplitude, wavelength}) {
    std::uint64_t bits = 0;
    // Hashes the exact bits, so lengths that differ only slightly get separate keys.
    std::memcpy(&bits, &value, sizeof bits);
    key = (key ^ bits) * 0x100000001B3ull;
  }
  return key;
}

bool isDecorated(const RunAttributes& attributes) {
  return underlineStyleAttribute(attributes) != UnderlineStyle::none ||
         attributes.strikethroughStyle != 0;
}

std::optional<Decoration> underlineOf(const RunAttributes& attributes,
                                      const DecorationFontMetrics& normal, double scale) {
  const UnderlineStyle style = underlineStyleAttribute(attributes);
  if (style == UnderlineStyle::none) return std::nullopt;
  Decoration out;
  out.color = attributes.underlineColor;
  DecorationShape& shape = out.shape;
  const double lw = deviceThickness(normal.lineWidth, scale);
  shape.y = -normal.underlinePosition;
  shape.thickness = lw;
  switch (style) {
  case UnderlineStyle::none:
  case UnderlineStyle::single:
    break;
  case UnderlineStyle::doubled:
    shape.doubled = true;
    break;
  case UnderlineStyle::curly:
    shape.stroke = DecorationStroke::curly;
    // The wavelength is always four amplitudes, since both grow from the same thickness: 0.5 gives
    // 1 and 4, 2 gives 2 and 8. curlyWave relies on this ratio.
    shape.amplitude = std::max(lw, 1.0);
    shape.wavelength = std::max(4 * lw, 4.0);
    break;
  case UnderlineStyle::dotted:
    shape.stroke = DecorationStroke::dotted;
    shape.dot = std::max(lw, 1.0);
    break;
  case UnderlineStyle::dashed:
    shape.stroke = DecorationStroke::dashed;
    shape.dash = std::max(2 * lw, 2.0);
    break;
  }
  return out;
}

std::optional<Decoration> strikethroughOf(const RunAttributes& attributes,
                                          const DecorationFontMetrics& font, double scale) {
  const int style = attributes.strikethroughStyle;
  if (style == 0) return std::nullopt;
  Decoration out;
  out.color = attributes.strikethroughColor;
  DecorationShape& shape = out.shape;
  shape.thickness = deviceThickness(font.lineWidth, scale);
  // Negative is above the baseline: a thickness of 1 and an x-height of 7 give -4.
  shape.y = -(shape.thickness + font.xHeight) / 2;
  // Both bits must be set; 0x01 alone stays a single line. Dashing is tested separately, so 0x209
  // is doubled and dashed.
  shape.doubled = (style & 0x09) == 0x09;
  if (style & 0x200) {
    shape.stroke = DecorationStroke::dashed;
    shape.dash = 2;
  }
  return out;
}

QList<QPointF> curlyWave(const DecorationShape& shape, double length) {
  QList<QPointF> points;
  const double amplitude = shape.amplitude;
  // Steps a quarter wave at a time: amplitude 1 and wavelength 4 give heights 0, -1, 0, 1, 0. The
  // amplitude must be positive or the loop would not advance.
  for (double x = 0; x <= length; x += amplitude)
    points.append(QPointF(x, -amplitude * std::sin(2 * std::numbers::pi * x / shape.wavelength)));
  return points;
}

QPen decorationPen(const DecorationShape& shape, const QColor& color) {
  const double lw = shape.thickness;
  QPen pen(color, lw, Qt::SolidLine, Qt::FlatCap);
  switch (shape.stroke) {
  case DecorationStroke::solid:
  case DecorationStroke::curly:
    break;
  case DecorationStroke::dotted:
    pen.setStyle(Qt::CustomDashLine);
    pen.setCapStyle(Qt::RoundCap);
    // Qt reads dash patterns in multiples of the pen width, hence the division: a length of 2 with
    // a pen of 0.5 is 4 units.
    pen.setDashPattern({shape.dot / lw, 2 * shape.dot / lw});
    break;
  case DecorationStroke::dashed:
    pen.setStyle(Qt::CustomDashLine);
    pen.setDashPattern({shape.dash / lw, shape.dash / lw});
    break;
  }
  return pen;
}

void strokeDecorationPiece(QPainter& painter, const DecorationShape& shape, double length, double y,
                           const QColor& color) {
  // The pen stays set on the painter afterwards, as does the cleared brush after a curly piece.
  // Drawing starts at x = 0, so the caller moves the painter to the cell's left edge first.
  painter.setPen(decorationPen(shape, color));
  if (shape.stroke == DecorationStroke::curly) {
    QPainterPath path;
    path.moveTo(0, y);
    for (const QPointF& point : curlyWave(shape, length)) path.lineTo(point.x(), y + point.y());
    // drawPath would otherwise fill the wave with the painter's current brush.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    return;
  }
  QList<QLineF> lines{QLineF(0, y, length, y)};
  if (shape.doubled) lines.append(QLineF(0, shape.secondLine(y), length, shape.secondLine(y)));
  painter.drawLines(lines);
}

} // namespace vantrel::glyphs
