#include "Vantrel/view/RowPainter.hpp"

#include "Vantrel/glyphs/TextShaper.hpp"
#include "Vantrel/text/ProceduralGlyphs.hpp"
#include "Vantrel/view/BoxDrawingGeometry.hpp"
#include "Vantrel/view/PowerlineGeometry.hpp"
#include "Vantrel/view/ProceduralPainter.hpp"
#include "Vantrel/glyphs/QtFontService.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantrel::view {

QColor toQColor(const SrgbColor& color) {
  return QColor::fromRgbF(std::clamp(color.red, 0.0f, 1.0f), std::clamp(color.green, 0.0f, 1.0f),
                          std::clamp(color.blue, 0.0f, 1.0f), std::clamp(color.alpha, 0.0f, 1.0f));
}

namespace {

double snap(double value, double scale) {
  return static_cast<double>(roundHalfAway(value * scale)) / scale;
}

// Glyphs of one font and colour, drawn in one call.
struct GlyphBatch {
  QRawFont font;
  QVector<quint32> glyphs;
  QVector<QPointF> positions;
};

void flush(QPainter& painter, std::vector<GlyphBatch>& batches) {
  for (auto& batch : batches) {
    if (batch.glyphs.isEmpty()) continue;
    QGlyphRun run;
    run.setRawFont(batch.font);
    run.setGlyphIndexes(batch.glyphs);
    run.setPositions(batch.positions);
    painter.drawGlyphRun(QPointF(0, 0), run);
  }
  batches.clear();
}

GlyphBatch& batchFor(std::vector<GlyphBatch>& batches, const QRawFont& font) {
  for (auto& batch : batches) {
    if (batch.font == font) return batch;
  }
  batches.push_back({font, {}, {}});
  return batches.back();
}

} // namespace

NormalFontMetrics RowPainter::normalMetrics(const SnapshotRenderContext& context) {
  if (_metricsFonts != context.fonts) {
    _metricsFonts = context.fonts;
    const QRawFont raw = _fonts.rawFont(context.fonts[0]);
    const QFontMetricsF fm(_fonts.font(context.fonts[0]));
    _metrics.ascent = raw.ascent();
    _metrics.descent = raw.descent();
    _metrics.leading = raw.leading();
    _metrics.underlinePosition = -fm.underlinePos();
    _metrics.underlineThickness = fm.lineWidth();
    for (std::size_t i = 0; i < 4; ++i)
      _cellRawFonts[i] = glyphs::layoutRawFont(_fonts.font(context.fonts[i]));
  }
  return _metrics;
}

bool RowPainter::isCellFont(const QRawFont& raw, const SnapshotRenderContext&) {
  if (!raw.isValid()) return false;
  // Engines are shared through Qt's font cache, so the cell fonts' own runs compare equal.
  return std::find(_cellRawFonts.begin(), _cellRawFonts.end(), raw) != _cellRawFonts.end();
}

const RowPainter::Shaped& RowPainter::shape(FontId font, const std::u16string& text) {
  if (text.size() == 1 && font < (1ull << 40)) {
    const std::uint64_t small = (font << 16) | text[0];
    if (auto it = _singleShapes.find(small); it != _singleShapes.end()) return it->second;
    if (_singleShapes.size() >= shapeCacheLimit) _singleShapes.clear();
    return _singleShapes.emplace(small, Shaped{glyphs::shapeText(_fonts.font(font), text)})
        .first->second;
  }
  std::u16string key;
  key.reserve(text.size() + 4);
  for (int i = 0; i < 4; ++i) key.push_back(static_cast<char16_t>((font >> (16 * i)) & 0xFFFF));
  key.append(text);
  if (auto it = _shapes.find(key); it != _shapes.end()) return it->second;
  if (_shapes.size() >= shapeCacheLimit) _shapes.clear();
  return _shapes.emplace(std::move(key), Shaped{glyphs::shapeText(_fonts.font(font), text)})
      .first->second;
}

void RowPainter::draw(QPainter& painter, SnapshotTextBuilder& builder,
                      const TerminalSnapshot& snapshot, const SnapshotRenderContext& context,
                      const RowPaintFrame& frame) {
  const NormalFontMetrics metrics = normalMetrics(context);
  const double h = frame.cell.height;
  const QColor background = toQColor(context.effectiveBackgroundColor);

  painter.save();
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.fillRect(frame.dirty, background);
  painter.restore();

  _images.beginFrame(snapshot.kitty);
  _snapshot = &snapshot;
  const auto [first, last] = rowsInBand(frame.dirty.top(), frame.dirty.bottom(), h, snapshot.yDisp);
  for (std::int64_t r = first; r <= last; ++r) {
    if (r < 0) continue;
    const std::int64_t index = r - snapshot.firstRow;
    if (index < 0 || index >= static_cast<std::int64_t>(snapshot.rows.size())) continue;
    const std::int64_t j = r - snapshot.yDisp;
    const double top = static_cast<double>(j) * h;
    drawRow(painter, builder, *snapshot.rows[static_cast<std::size_t>(index)], r, top, context,
            frame, metrics);
  }
  _snapshot = nullptr;
}

void RowPainter::drawRow(QPainter& painter, SnapshotTextBuilder& builder,
                         const TerminalSnapshot::Row& row, std::int64_t absoluteRow, double top,
                         const SnapshotRenderContext& context, const RowPaintFrame& frame,
                         const NormalFontMetrics& metrics) {
  using Mode = BufferLine::RenderLineMode;
  const double w = frame.cell.width;
  const double h = frame.cell.height;
  const Mode mode = row.line->renderMode();
  painter.save();
  switch (mode) {
  case Mode::single:
    break;
  case Mode::doubleWidth:
    painter.scale(2, 1);
    break;
  case Mode::doubledTop:
    painter.setClipRect(QRectF(0, top, frame.dirty.right(), h), Qt::IntersectClip);
    painter.translate(0, top);
    painter.scale(2, 2);
    painter.translate(0, -top);
    break;
  case Mode::doubledDown:
    painter.setClipRect(QRectF(0, top, frame.dirty.right(), h), Qt::IntersectClip);
    painter.translate(0, top + h);
    painter.scale(2, 2);
    painter.translate(0, -(top + h));
    break;
  }

  const AttributedRowText text = builder.attributedRow(row.asSnapshotRow(), absoluteRow, context);
  const KittyGraphicsRenderSnapshot& kitty = _snapshot->kitty;
  const ImagePainter::Band band{top, absoluteRow - _snapshot->yDisp, frame.cell, frame.scale,
                                _snapshot->cols};
  _images.drawKittyLayer(painter, kitty, 0, band);

  // Backgrounds: the cell colour replaces a translucent fill instead of blending with it.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  if (context.translucentCellBackgroundAlpha)
    painter.setCompositionMode(QPainter::CompositionMode_Source);
  for (const ViewLineSegment& segment : text.segments) {
    for (const AttributedRange& range : segment.ranges) {
      const RunAttributes& a = *range.attributes;
      std::optional<SrgbColor> fill;
      if (a.selectionBackgroundColor)
        fill = a.selectionBackgroundColor;
      else if (a.explicitBackground)
        fill = a.background;
      if (!fill) continue;
      const auto [c0, c1] = cellOrdinalRange(range.start, range.length, segment.utf16ToCellOrdinal);
      const double start = segment.column + segment.columnWidth * c0;
      const double end = segment.column + segment.columnWidth * c1;
      if (end - start >= 1)
        painter.fillRect(QRectF(w * start, top, w * (end - start), h), toQColor(*fill));
    }
  }
  painter.restore();
  _images.drawKittyLayer(painter, kitty, 1, band);

  drawBoxDrawings(painter, text.boxDrawing, top, frame, metrics);
  drawBlockElements(painter, text.blockElements, top, frame);
  drawPowerline(painter, text.powerline, mode, top, frame, metrics);

  painter.setRenderHint(QPainter::TextAntialiasing, true);
  painter.setRenderHint(QPainter::Antialiasing, true);
  for (const ViewLineSegment& segment : text.segments) {
    if (!segment.text.empty()) drawSegmentText(painter, segment, top, context, frame, metrics);
  }
  _images.drawKittyLayer(painter, kitty, 2, band);
  _images.drawPlaceholders(painter, kitty, text.kittyPlaceholders, band);
  if (!row.images.empty()) _images.drawLineImages(painter, row.images, band);
  painter.restore();
}

void RowPainter::drawSegmentText(QPainter& painter, const ViewLineSegment& segment, double top,
                                 const SnapshotRenderContext& context, const RowPaintFrame& frame,
                                 const NormalFontMetrics& metrics) {
  const double w = frame.cell.width;
  const double h = frame.cell.height;
  const double baseline = baselineOffset(metrics.ascent, metrics.descent, metrics.leading, h);
  const double baselineY = top + h - baseline;
  const auto& ordinals = segment.utf16ToCellOrdinal;
  const auto cellOf = [&](std::int32_t unit) -> std::int32_t {
    if (ordinals.empty()) return 0;
    if (unit < 0 || static_cast<std::size_t>(unit) >= ordinals.size())
      return std::max(0, ordinals.back());
    return ordinals[static_cast<std::size_t>(unit)];
  };
  std::vector<GlyphBatch> batches;

  for (const AttributedRange& range : segment.ranges) {
    const RunAttributes& a = *range.attributes;
    const FontId font =
        a.fontOverride ? a.fontOverride : context.fonts[static_cast<std::size_t>(a.font)];
    const QColor color = toQColor(a.foreground);
    painter.setPen(color);
    std::vector<QPointF> origins;
    std::int32_t unit = range.start;
    const std::int32_t end = range.start + range.length;
    while (unit < end) {
      const std::int32_t cell = cellOf(unit);
      std::int32_t next = unit + 1;
      while (next < end && cellOf(next) == cell) ++next;
      const std::u16string cellText = segment.text.substr(static_cast<std::size_t>(unit),
                                                          static_cast<std::size_t>(next - unit));
      unit = next;
      const double x0 = w * (segment.column + static_cast<double>(cell) * segment.columnWidth);
      origins.emplace_back(x0, baselineY);
      if (cellText == u" " || cellText.empty()) continue;

      const Shaped& shaped = shape(font, cellText);
      bool first = true;
      double firstX = 0;
      std::size_t glyphCount = 0;
      for (const auto& run : shaped.runs) glyphCount += run.glyphs.size();
      for (const glyphs::ShapedRun& run : shaped.runs) {
        const bool fallback = !isCellFont(run.font, context);
        for (std::size_t i = 0; i < run.glyphs.size(); ++i) {
          if (first) firstX = run.positions[i].x();
          QPointF position(x0 + run.positions[i].x() - firstX, baselineY + run.positions[i].y());
          GlyphSlotFit fit;
          const auto box = [&] {
            const QRectF r = run.font.boundingRect(run.glyphs[i]);
            return GlyphBox{r.x(), -r.bottom(), r.width(), r.height()};
          };
          if (a.glyphPolicy) {
            fit = policyGlyphAdjustment(frame.cell, segment.columnWidth, *a.glyphPolicy, box(),
                                        baseline, metrics.ascent);
          } else if (segment.columnWidth >= 2) {
            fit = wideGlyphAdjustment(frame.cell, segment.columnWidth, run.advances[i], box(),
                                      baseline);
          } else if (segment.columnWidth == 1 && fallback && first && glyphCount == 1) {
            fit = fallbackGlyphScale(frame.cell, run.advances[i]);
          }
          first = false;
          position += QPointF(fit.dx, -fit.dy);
          position = QPointF(snap(position.x(), frame.scale), snap(position.y(), frame.scale));
          if (fit.isIdentityScale()) {
            GlyphBatch& batch = batchFor(batches, run.font);
            batch.glyphs.push_back(run.glyphs[i]);
            batch.positions.push_back(position);
          } else {
            QGlyphRun single;
            single.setRawFont(run.font);
            single.setGlyphIndexes({run.glyphs[i]});
            single.setPositions({QPointF(0, 0)});
            painter.save();
            painter.translate(position);
            painter.scale(fit.scaleX, fit.scaleY);
            painter.drawGlyphRun(QPointF(0, 0), single);
            painter.restore();
          }
        }
      }
    }
    flush(painter, batches);
    const bool decorated =
        underlineStyleAttribute(a) != UnderlineStyle::none || a.strikethroughStyle != 0;
    if (decorated) {
      drawDecorations(painter, a, font, origins, std::ceil(w * segment.columnWidth), frame,
                      metrics);
    }
  }
}

void RowPainter::drawDecorations(QPainter& painter, const RunAttributes& a, FontId font,
                                 const std::vector<QPointF>& origins, double length,
                                 const RowPaintFrame& frame, const NormalFontMetrics& metrics) {
  const double s = frame.scale;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  const UnderlineStyle kind = underlineStyleAttribute(a);
  if (kind != UnderlineStyle::none) {
    const QColor color =
        a.underlineColor ? toQColor(*a.underlineColor) : frame.defaultDecorationColor;
    const double p = metrics.underlinePosition; // y-up, negative below the baseline
    const double lw =
        std::max(0.5, static_cast<double>(roundHalfAway(metrics.underlineThickness * s)) / s);
    const double dash = std::max(2 * lw, 2.0);
    const double dot = std::max(lw, 1.0);
    const double amplitude = std::max(lw, 1.0);
    const double wave = std::max(4 * lw, 4.0);
    // Every cell gets its own piece; the pieces of a run go to the painter in one call.
    QList<QLineF> lines;
    lines.reserve(static_cast<qsizetype>(origins.size()) * 2);
    for (const QPointF& origin : origins) {
      const double y = origin.y() - p; // y-down
      lines.append(QLineF(origin.x(), y, origin.x() + length, y));
      if (kind == UnderlineStyle::doubled)
        lines.append(QLineF(origin.x(), y + lw + 1, origin.x() + length, y + lw + 1));
    }
    QPen pen(color, lw, Qt::SolidLine, Qt::FlatCap);
    switch (kind) {
    case UnderlineStyle::none:
      break;
    case UnderlineStyle::single:
    case UnderlineStyle::doubled:
      painter.setPen(pen);
      painter.drawLines(lines);
      break;
    case UnderlineStyle::curly: {
      // One wave per cell, starting in phase at the cell's left edge.
      QList<QPointF> wavePoints;
      for (double X = 0; X <= length; X += amplitude)
        wavePoints.append(QPointF(X, -amplitude * std::sin(2 * std::numbers::pi * X / wave)));
      QPainterPath path;
      for (const QPointF& origin : origins) {
        const QPointF start(origin.x(), origin.y() - p);
        path.moveTo(start);
        for (const QPointF& point : wavePoints) path.lineTo(start + point);
      }
      painter.setPen(pen);
      painter.drawPath(path);
      break;
    }
    case UnderlineStyle::dotted:
      pen.setStyle(Qt::CustomDashLine);
      pen.setCapStyle(Qt::RoundCap);
      pen.setDashPattern({dot / lw, 2 * dot / lw});
      painter.setPen(pen);
      painter.drawLines(lines);
      break;
    case UnderlineStyle::dashed:
      pen.setStyle(Qt::CustomDashLine);
      pen.setDashPattern({dash / lw, dash / lw});
      painter.setPen(pen);
      painter.drawLines(lines);
      break;
    }
  }
  if (a.strikethroughStyle != 0) {
    const int v = a.strikethroughStyle;
    const QColor color =
        a.strikethroughColor ? toQColor(*a.strikethroughColor) : frame.defaultDecorationColor;
    const QFontMetricsF fm(_fonts.font(font));
    const double lw = std::max(0.5, static_cast<double>(roundHalfAway(fm.lineWidth() * s)) / s);
    const double xHeight = fm.xHeight();
    QPen pen(color, lw, Qt::SolidLine, Qt::FlatCap);
    if (v & 0x200) {
      pen.setStyle(Qt::CustomDashLine);
      pen.setDashPattern({2 / lw, 2 / lw});
    }
    painter.setPen(pen);
    QList<QLineF> lines;
    for (const QPointF& origin : origins) {
      const double y = origin.y() - (lw + xHeight) / 2;
      lines.append(QLineF(origin.x(), y, origin.x() + length, y));
      if ((v & 0x09) == 0x09)
        lines.append(QLineF(origin.x(), y + lw + 1, origin.x() + length, y + lw + 1));
    }
    painter.drawLines(lines);
  }
  painter.restore();
}

namespace {

QColor clampedAlpha(const SrgbColor& color) {
  return toQColor(color);
}

} // namespace

void RowPainter::drawBoxDrawings(QPainter& painter, const std::vector<BoxDrawingRenderItem>& items,
                                 double top, const RowPaintFrame& frame,
                                 const NormalFontMetrics& metrics) {
  if (items.empty()) return;
  const double s = frame.scale;
  const std::int64_t base = boxLineWidth(s, metrics.underlineThickness);
  const std::int64_t pw = std::max<std::int64_t>(1, roundHalfAway(frame.cell.width * s));
  const std::int64_t ph = std::max<std::int64_t>(1, roundHalfAway(frame.cell.height * s));
  const double y = snap(top, s);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  for (const BoxDrawingRenderItem& item : items) {
    const std::int64_t width = pw * item.columnWidth;
    const double x = static_cast<double>(pw * item.column) / s;
    const QColor color = clampedAlpha(item.foregroundColor);
    const BoxDrawingShape shape = boxDrawingShape(item.codePoint, width, ph, base, s);
    painter.save();
    painter.translate(x, y);
    paintBoxDrawingShape(painter, shape, width, ph, s, color);
    painter.restore();
  }
  painter.restore();
}

void RowPainter::drawBlockElements(QPainter& painter,
                                   const std::vector<BlockElementRenderItem>& items, double top,
                                   const RowPaintFrame& frame) {
  if (items.empty()) return;
  const double s = frame.scale;
  const double w = frame.cell.width;
  const double h = frame.cell.height;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, frame.antiAliasBlocks);
  for (const BlockElementRenderItem& item : items) {
    const double left = w * item.column;
    const double across = w * item.columnWidth / 8;
    const double down = h / 8;
    const double a = std::clamp(item.foregroundColor.alpha, 0.0f, 1.0f);
    for (const BlockElementRect& r : item.rects) {
      double x0 = left + r.x0 * across;
      double x1 = left + r.x1 * across;
      double y0 = top + r.y0 * down;
      double y1 = top + r.y1 * down;
      if (!frame.antiAliasBlocks && s > 0) {
        x0 = std::floor(x0 * s) / s;
        y0 = std::floor(y0 * s) / s;
        x1 = std::ceil(x1 * s) / s;
        y1 = std::ceil(y1 * s) / s;
      }
      if (x1 - x0 <= 0 || y1 - y0 <= 0) continue;
      QColor color = toQColor(item.foregroundColor);
      color.setAlphaF(static_cast<float>(std::min(1.0, a * blockAlphaValue(r.alpha))));
      painter.fillRect(QRectF(x0, y0, x1 - x0, y1 - y0), color);
    }
  }
  painter.restore();
}

void RowPainter::drawPowerline(QPainter& painter, const std::vector<PowerlineRenderItem>& items,
                               BufferLine::RenderLineMode mode, double top,
                               const RowPaintFrame& frame, const NormalFontMetrics& metrics) {
  if (items.empty()) return;
  using Mode = BufferLine::RenderLineMode;
  const double s = frame.scale;
  const bool doubledHeight = mode == Mode::doubledTop || mode == Mode::doubledDown;
  const double sx = mode == Mode::single ? s : 2 * s;
  const double sy = doubledHeight ? 2 * s : s;
  const double m = static_cast<double>(boxLineWidth(s, metrics.underlineThickness));
  const double lineWidth = std::max(1.0, m * (doubledHeight ? 2 : 1)) / sy;
  for (const PowerlineRenderItem& item : items) {
    const std::uint16_t shapeClass = powerlineGlyphShape(item.codePoint);
    if (!isPowerlineGlyph(shapeClass)) continue;
    const PowerlineRect cellRect{frame.cell.width * item.column, top,
                                 frame.cell.width * item.columnWidth, frame.cell.height};
    const PowerlinePath path = powerlinePath(item.codePoint, cellRect, sx, sy);
    if (path.commands.empty()) continue;
    paintPowerlinePath(painter, path, shapeClass, sx, lineWidth, toQColor(item.foregroundColor));
  }
}

} // namespace vantrel::view
