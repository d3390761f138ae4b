#include "Vantrel/view/RowPainter.hpp"

#include "Vantrel/glyphs/BoxDrawingGeometry.hpp"
#include "Vantrel/glyphs/PowerlineGeometry.hpp"
#include "Vantrel/glyphs/ProceduralPainter.hpp"
#include "Vantrel/glyphs/QtFontService.hpp"
#include "Vantrel/glyphs/TextShaper.hpp"
#include "Vantrel/text/ProceduralGlyphs.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace vantrel::view {

QColor toQColor(const SrgbColor& color) {
  return QColor::fromRgbF(std::clamp(color.red, 0.0f, 1.0f), std::clamp(color.green, 0.0f, 1.0f),
                          std::clamp(color.blue, 0.0f, 1.0f), std::clamp(color.alpha, 0.0f, 1.0f));
}

namespace {

double snap(double value, double scale) {
  return static_cast<double>(glyphs::roundHalfAway(value * scale)) / scale;
}

std::uint64_t shapeKey(std::uint64_t kind, double a, double b, double c, double d) {
  std::uint64_t key = kind;
  for (const double value : {a, b, c, d}) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    key = (key ^ bits) * 0x100000001B3ull;
  }
  return key;
}

// Straight pieces of one run, each a separate piece from its cell's origin.
QList<QLineF> pieceLines(const std::vector<double>& xs, double y, double length) {
  QList<QLineF> lines;
  lines.reserve(static_cast<qsizetype>(xs.size()));
  for (const double x : xs) lines.append(QLineF(x, y, x + length, y));
  return lines;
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
      _cellRawFonts[i] = glyphs::layoutRawFont(drawnFont(context.fonts[i]));
    // Shaped glyphs know whether their font is a cell font.
    _shapes.clear();
    _asciiShapes.clear();
    _asciiShapeCount = 0;
    _rawFonts.clear();
  }
  return _metrics;
}

QFont RowPainter::drawnFont(FontId font) const {
  return glyphs::drawnFont(_fonts.font(font), _fontSmoothing);
}

std::uint16_t RowPainter::rawFontIndex(const QRawFont& raw) {
  for (std::size_t i = 0; i < _rawFonts.size(); ++i) {
    if (_rawFonts[i] == raw) return static_cast<std::uint16_t>(i);
  }
  _rawFonts.push_back(raw);
  return static_cast<std::uint16_t>(_rawFonts.size() - 1);
}

RowPainter::Shaped RowPainter::shapeUncached(FontId font, std::u16string_view text) {
  Shaped out;
  const std::vector<glyphs::ShapedRun> runs = glyphs::shapeText(drawnFont(font), text);
  out.advance = glyphs::shapedAdvance(runs);
  for (const glyphs::ShapedRun& run : runs) {
    const std::uint16_t index = rawFontIndex(run.font);
    // Engines are shared through Qt's font cache, so the cell fonts' own runs compare equal.
    const bool cellFont =
        run.font.isValid() &&
        std::find(_cellRawFonts.begin(), _cellRawFonts.end(), run.font) != _cellRawFonts.end();
    for (std::size_t i = 0; i < run.glyphs.size(); ++i) {
      out.glyphs.push_back({run.glyphs[i], index, cellFont, run.positions[i].x(),
                            run.positions[i].y(), run.advances[i]});
    }
  }
  return out;
}

const RowPainter::Shaped& RowPainter::shape(FontId font, const std::u16string_view& text) {
  if (text.size() == 1 && text[0] < 128) {
    auto table = std::find_if(_asciiShapes.begin(), _asciiShapes.end(),
                              [&](const AsciiShapes& t) { return t.font == font; });
    if (table == _asciiShapes.end()) {
      _asciiShapes.push_back({font, {}});
      table = _asciiShapes.end() - 1;
    }
    std::optional<Shaped>& entry = table->shapes[text[0]];
    if (!entry) {
      entry = shapeUncached(font, text);
      ++_asciiShapeCount;
    }
    return *entry;
  }
  _key.clear();
  for (int i = 0; i < 4; ++i) _key.push_back(static_cast<char16_t>((font >> (16 * i)) & 0xFFFF));
  _key.append(text);
  if (auto it = _shapes.find(_key); it != _shapes.end()) return it->second;
  if (_shapes.size() >= shapeCacheLimit) _shapes.clear();
  return _shapes.emplace(_key, shapeUncached(font, text)).first->second;
}

void RowPainter::draw(QPainter& painter, SnapshotTextBuilder& builder,
                      const TerminalSnapshot& snapshot, const SnapshotRenderContext& context,
                      const RowPaintFrame& frame) {
  if (frame.fontSmoothing != _fontSmoothing) {
    // Every shape holds raw fonts drawn the other way: measure and shape afresh.
    _fontSmoothing = frame.fontSmoothing;
    _metricsFonts = {};
  }
  const NormalFontMetrics metrics = normalMetrics(context);
  const double h = frame.cell.height;
  const QColor background = toQColor(context.effectiveBackgroundColor);

  // The clear goes a band at a time, two rows ahead of the drawing, so each band is still in
  // the cache when its row is drawn, and what a row draws past its lower edge survives.
  double cleared = frame.dirty.top();
  const auto clearTo = [&](double y) {
    y = std::min(y, frame.dirty.bottom());
    if (y <= cleared) return;
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRectF(frame.dirty.left(), cleared, frame.dirty.width(), y - cleared),
                     background);
    painter.restore();
    cleared = y;
  };

  _images.beginFrame(snapshot.kitty);
  _snapshot = &snapshot;
  const auto [first, last] =
      glyphs::rowsInBand(frame.dirty.top(), frame.dirty.bottom(), h, snapshot.yDisp);
  for (std::int64_t r = first; r <= last; ++r) {
    if (r < 0) continue;
    const std::int64_t index = r - snapshot.firstRow;
    if (index < 0 || index >= static_cast<std::int64_t>(snapshot.rows.size())) continue;
    const std::int64_t j = r - snapshot.yDisp;
    const double top = static_cast<double>(j) * h;
    clearTo(top + 3 * h);
    drawRow(painter, builder, *snapshot.rows[static_cast<std::size_t>(index)], r, top, context,
            frame, metrics);
  }
  clearTo(frame.dirty.bottom());
  _snapshot = nullptr;
}

void RowPainter::drawRow(QPainter& painter, SnapshotTextBuilder& builder,
                         const TerminalSnapshot::Row& row, std::int64_t absoluteRow, double top,
                         const SnapshotRenderContext& context, const RowPaintFrame& frame,
                         const NormalFontMetrics& metrics) {
  using Mode = BufferLine::RenderLineMode;
  const double h = frame.cell.height;
  const Mode mode = row.line->renderMode();
  // Raw fonts are held by index only within a row; fallback fonts pile up slowly.
  if (_rawFonts.size() > 64) {
    _shapes.clear();
    _asciiShapes.clear();
    _asciiShapeCount = 0;
    _rawFonts.clear();
  }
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
  drawBackgrounds(painter, text, top, context, frame);
  _images.drawKittyLayer(painter, kitty, 1, band);

  drawBoxDrawings(painter, text.boxDrawing, top, frame, metrics);
  drawBlockElements(painter, text.blockElements, top, frame);
  drawPowerline(painter, text.powerline, mode, top, frame, metrics);

  painter.setRenderHint(QPainter::TextAntialiasing, true);
  painter.setRenderHint(QPainter::Antialiasing, true);
  _decorated.clear();
  for (const ViewLineSegment& segment : text.segments) {
    if (!segment.text.empty()) collectSegmentText(painter, segment, top, context, frame, metrics);
  }
  _blitterReady = (_batchesInUse > 0 || !_decorated.empty()) && _blitter.prepare(painter);
  flushGlyphs(painter);
  if (!_decorated.empty()) {
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (const DecoratedRun& run : _decorated) drawDecorations(painter, run, frame, metrics);
    painter.setRenderHint(QPainter::Antialiasing, true);
  }
  _images.drawKittyLayer(painter, kitty, 2, band);
  _images.drawPlaceholders(painter, kitty, text.kittyPlaceholders, band);
  if (!row.images.empty()) _images.drawLineImages(painter, row.images, band);
  painter.restore();
}

void RowPainter::drawBackgrounds(QPainter& painter, const AttributedRowText& text, double top,
                                 const SnapshotRenderContext& context, const RowPaintFrame& frame) {
  const double w = frame.cell.width;
  const double h = frame.cell.height;
  // The cell colour replaces a translucent fill instead of blending with it.
  const bool copy = context.translucentCellBackgroundAlpha.has_value();
  bool prepared = false;
  // Neighbouring cells of one colour are filled as one rectangle (the same pixels).
  double spanStart = 0;
  double spanEnd = -1;
  SrgbColor spanColor;
  const auto fillSpan = [&] {
    if (spanEnd - spanStart < 1) return;
    if (!prepared) {
      painter.setRenderHint(QPainter::Antialiasing, false);
      if (copy) painter.setCompositionMode(QPainter::CompositionMode_Source);
      prepared = true;
    }
    painter.fillRect(QRectF(w * spanStart, top, w * (spanEnd - spanStart), h), colorOf(spanColor));
  };
  for (const ViewLineSegment& segment : text.segments) {
    for (const AttributedRange& range : segment.ranges) {
      const RunAttributes& a = *range.attributes;
      const SrgbColor* fill = a.selectionBackgroundColor ? &*a.selectionBackgroundColor
                              : a.explicitBackground     ? &a.background
                                                         : nullptr;
      if (!fill) continue;
      const auto [c0, c1] = cellOrdinalRange(range.start, range.length, segment.utf16ToCellOrdinal);
      const double start = segment.column + segment.columnWidth * c0;
      const double end = segment.column + segment.columnWidth * c1;
      if (end - start < 1) continue;
      if (start == spanEnd && *fill == spanColor) {
        spanEnd = end;
        continue;
      }
      fillSpan();
      spanStart = start;
      spanEnd = end;
      spanColor = *fill;
    }
  }
  fillSpan();
  if (prepared && copy) painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

RowPainter::GlyphBatch& RowPainter::batchFor(std::uint16_t font, QRgb color) {
  for (std::size_t i = 0; i < _batchesInUse; ++i) {
    if (_batches[i].font == font && _batches[i].color == color) return _batches[i];
  }
  if (_batchesInUse == _batches.size()) _batches.emplace_back();
  GlyphBatch& batch = _batches[_batchesInUse++];
  batch.font = font;
  batch.color = color;
  return batch;
}

void RowPainter::flushGlyphs(QPainter& painter) {
  for (std::size_t i = 0; i < _batchesInUse; ++i) {
    GlyphBatch& batch = _batches[i];
    if (!_blitterReady ||
        !_blitter.draw(_rawFonts[batch.font], batch.glyphs, batch.positions, batch.color)) {
      QGlyphRun run;
      run.setRawFont(_rawFonts[batch.font]);
      run.setGlyphIndexes(batch.glyphs);
      run.setPositions(batch.positions);
      painter.setPen(QColor::fromRgba(batch.color));
      painter.drawGlyphRun(QPointF(0, 0), run);
    }
    // The run shared the lists; now they are ours again and keep their capacity.
    batch.glyphs.clear();
    batch.positions.clear();
  }
  _batchesInUse = 0;
}

void RowPainter::collectSegmentText(QPainter& painter, const ViewLineSegment& segment, double top,
                                    const SnapshotRenderContext& context,
                                    const RowPaintFrame& frame, const NormalFontMetrics& metrics) {
  const double w = frame.cell.width;
  const double h = frame.cell.height;
  const double baseline =
      glyphs::baselineOffset(metrics.ascent, metrics.descent, metrics.leading, h);
  const double baselineY = top + h - baseline;
  const auto& ordinals = segment.utf16ToCellOrdinal;
  const auto cellOf = [&](std::int32_t unit) -> std::int32_t {
    if (ordinals.empty()) return 0;
    if (unit < 0 || static_cast<std::size_t>(unit) >= ordinals.size())
      return std::max(0, ordinals.back());
    return ordinals[static_cast<std::size_t>(unit)];
  };
  const std::u16string_view all(segment.text);

  for (const AttributedRange& range : segment.ranges) {
    const RunAttributes& a = *range.attributes;
    const FontId font =
        a.fontOverride ? a.fontOverride : context.fonts[static_cast<std::size_t>(a.font)];
    const QRgb color = colorOf(a.foreground).rgba();
    GlyphBatch* batch = nullptr;
    std::uint16_t batchFont = 0;
    std::int32_t firstCell = -1;
    std::int32_t lastCell = -1;
    std::int32_t unit = range.start;
    const std::int32_t end = range.start + range.length;
    while (unit < end) {
      const std::int32_t cell = cellOf(unit);
      std::int32_t next = unit + 1;
      while (next < end && cellOf(next) == cell) ++next;
      const std::u16string_view cellText =
          all.substr(static_cast<std::size_t>(unit), static_cast<std::size_t>(next - unit));
      unit = next;
      if (firstCell < 0) firstCell = cell;
      lastCell = cell;
      if (cellText.empty() || cellText == u" ") continue;
      const double x0 = w * (segment.column + static_cast<double>(cell) * segment.columnWidth);

      const Shaped& shaped = shape(font, cellText);
      const std::size_t glyphCount = shaped.glyphs.size();
      for (std::size_t i = 0; i < glyphCount; ++i) {
        const ShapedGlyph& g = shaped.glyphs[i];
        // The pen starts at the cluster's first cell.
        const double x = glyphs::glyphXInCells(g.x, shaped.advance, w * segment.columnWidth, w);
        QPointF position(x0 + x, baselineY + g.y);
        glyphs::GlyphSlotFit fit;
        const auto box = [&] {
          const QRectF r = _rawFonts[g.font].boundingRect(g.glyph);
          return glyphs::GlyphBox{r.x(), -r.bottom(), r.width(), r.height()};
        };
        if (a.glyphPolicy) {
          fit = glyphs::policyGlyphAdjustment(frame.cell, segment.columnWidth, *a.glyphPolicy,
                                              box(), baseline, metrics.ascent);
        } else if (segment.columnWidth >= 2) {
          fit = glyphs::wideGlyphAdjustment(frame.cell, segment.columnWidth, g.advance, box(),
                                            baseline);
        } else if (segment.columnWidth == 1 && !g.cellFont && i == 0 && glyphCount == 1) {
          fit = glyphs::fallbackGlyphScale(frame.cell, g.advance);
        }
        position += QPointF(fit.dx, -fit.dy);
        position = QPointF(snap(position.x(), frame.scale), snap(position.y(), frame.scale));
        if (fit.isIdentityScale()) {
          if (!batch || batchFont != g.font) {
            batch = &batchFor(g.font, color);
            batchFont = g.font;
          }
          batch->glyphs.append(g.glyph);
          batch->positions.append(position);
        } else {
          QGlyphRun single;
          single.setRawFont(_rawFonts[g.font]);
          single.setGlyphIndexes({g.glyph});
          single.setPositions({QPointF(0, 0)});
          painter.save();
          painter.setPen(QColor::fromRgba(color));
          painter.translate(position);
          painter.scale(fit.scaleX, fit.scaleY);
          painter.drawGlyphRun(QPointF(0, 0), single);
          painter.restore();
        }
      }
    }
    const bool decorated =
        underlineStyleAttribute(a) != UnderlineStyle::none || a.strikethroughStyle != 0;
    if (decorated && firstCell >= 0) {
      _decorated.push_back({&a, font, w, segment.column, segment.columnWidth, firstCell, lastCell,
                            baselineY, std::ceil(w * segment.columnWidth)});
    }
  }
}

const QColor& RowPainter::colorOf(const SrgbColor& color) {
  std::uint32_t bits[4];
  std::memcpy(&bits[0], &color.red, 4);
  std::memcpy(&bits[1], &color.green, 4);
  std::memcpy(&bits[2], &color.blue, 4);
  std::memcpy(&bits[3], &color.alpha, 4);
  std::uint32_t hash = 2166136261u;
  for (const std::uint32_t b : bits) hash = (hash ^ b) * 16777619u;
  CachedColor& slot = _colors[(hash ^ (hash >> 16)) & 0xFF];
  if (!slot.used || !(slot.key == color)) slot = {color, toQColor(color), true};
  return slot.color;
}

const RowPainter::StrikeMetrics& RowPainter::strikeMetrics(FontId font) {
  for (const StrikeMetrics& m : _strikeMetrics) {
    if (m.font == font) return m;
  }
  if (_strikeMetrics.size() >= 16) _strikeMetrics.clear();
  const QFontMetricsF fm(_fonts.font(font));
  _strikeMetrics.push_back({font, fm.lineWidth(), fm.xHeight()});
  return _strikeMetrics.back();
}

void RowPainter::drawDecorations(QPainter& painter, const DecoratedRun& run,
                                 const RowPaintFrame& frame, const NormalFontMetrics& metrics) {
  const RunAttributes& a = *run.attributes;
  const double s = frame.scale;
  const double length = run.pieceLength;
  const double firstX = run.originX(run.firstCell);
  const double spanLength = run.originX(run.lastCell) + length - firstX;
  std::vector<double> xs;
  const auto origins = [&]() -> const std::vector<double>& {
    if (xs.empty()) {
      for (std::int32_t c = run.firstCell; c <= run.lastCell; ++c) xs.push_back(run.originX(c));
    }
    return xs;
  };
  // A straight line at least a device pixel thick covers the pixels of its rectangle; the
  // pieces of a run touch or overlap, so one rectangle covers them all.
  const auto solid = [&](double y, double lw, const QColor& color) {
    painter.fillRect(QRectF(firstX, y - lw / 2, spanLength, lw), color);
  };
  // Aliased pieces the blitter stamps from one capture (the same pixels Qt draws).
  const auto pieces = [&](std::uint64_t key, const GlyphBlitter::ShapePainter& paint, double y,
                          const QColor& color) {
    if (!_blitterReady) return false;
    std::vector<QPointF> at;
    for (const double x : origins()) at.emplace_back(x, y);
    return _blitter.drawShape(key, paint, at, color.rgba());
  };
  // Dashes start afresh in every cell.
  const auto dashes = [&](double y, double lw, double dash, const QColor& color) {
    for (const double x : origins()) {
      for (double at = 0; at < length; at += 2 * dash)
        painter.fillRect(QRectF(x + at, y - lw / 2, std::min(dash, length - at), lw), color);
    }
  };

  const UnderlineStyle kind = underlineStyleAttribute(a);
  if (kind != UnderlineStyle::none) {
    const QColor color =
        a.underlineColor ? colorOf(*a.underlineColor) : frame.defaultDecorationColor;
    const double p = metrics.underlinePosition; // y-up, negative below the baseline
    const double lw = std::max(
        0.5, static_cast<double>(glyphs::roundHalfAway(metrics.underlineThickness * s)) / s);
    const bool asRects = lw * s >= 1;
    const double dash = std::max(2 * lw, 2.0);
    const double dot = std::max(lw, 1.0);
    const double amplitude = std::max(lw, 1.0);
    const double wave = std::max(4 * lw, 4.0);
    const double y = run.baselineY - p; // y-down
    QPen pen(color, lw, Qt::SolidLine, Qt::FlatCap);
    switch (kind) {
    case UnderlineStyle::none:
      break;
    case UnderlineStyle::single:
    case UnderlineStyle::doubled:
      if (asRects) {
        solid(y, lw, color);
        if (kind == UnderlineStyle::doubled) solid(y + lw + 1, lw, color);
      } else {
        QList<QLineF> lines = pieceLines(origins(), y, length);
        if (kind == UnderlineStyle::doubled) lines += pieceLines(origins(), y + lw + 1, length);
        painter.setPen(pen);
        painter.drawLines(lines);
      }
      break;
    case UnderlineStyle::curly: {
      // One wave per cell, starting in phase at the cell's left edge.
      const auto waveOf = [&] {
        QList<QPointF> points;
        for (double X = 0; X <= length; X += amplitude)
          points.append(QPointF(X, -amplitude * std::sin(2 * std::numbers::pi * X / wave)));
        return points;
      };
      const auto piece = [&](QPainter& target) {
        QPainterPath path;
        path.moveTo(0, 0);
        for (const QPointF& point : waveOf()) path.lineTo(point);
        target.setPen(QPen(Qt::white, lw, Qt::SolidLine, Qt::FlatCap));
        target.setBrush(Qt::NoBrush);
        target.drawPath(path);
      };
      if (pieces(shapeKey(1, length, lw, amplitude, wave), piece, y, color)) break;
      const QList<QPointF> wavePoints = waveOf();
      QPainterPath path;
      for (const double x : origins()) {
        const QPointF start(x, y);
        path.moveTo(start);
        for (const QPointF& point : wavePoints) path.lineTo(start + point);
      }
      painter.setPen(pen);
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(path);
      break;
    }
    case UnderlineStyle::dotted:
      pen.setStyle(Qt::CustomDashLine);
      pen.setCapStyle(Qt::RoundCap);
      pen.setDashPattern({dot / lw, 2 * dot / lw});
      if (pieces(
              shapeKey(2, length, lw, dot, 0),
              [&](QPainter& target) {
                QPen white = pen;
                white.setColor(Qt::white);
                target.setPen(white);
                target.drawLine(QLineF(0, 0, length, 0));
              },
              y, color))
        break;
      painter.setPen(pen);
      painter.drawLines(pieceLines(origins(), y, length));
      break;
    case UnderlineStyle::dashed:
      if (asRects) {
        dashes(y, lw, dash, color);
      } else {
        pen.setStyle(Qt::CustomDashLine);
        pen.setDashPattern({dash / lw, dash / lw});
        painter.setPen(pen);
        painter.drawLines(pieceLines(origins(), y, length));
      }
      break;
    }
  }
  if (a.strikethroughStyle != 0) {
    const int v = a.strikethroughStyle;
    const QColor color =
        a.strikethroughColor ? colorOf(*a.strikethroughColor) : frame.defaultDecorationColor;
    const StrikeMetrics& fm = strikeMetrics(run.font);
    const double lw =
        std::max(0.5, static_cast<double>(glyphs::roundHalfAway(fm.lineWidth * s)) / s);
    const double y = run.baselineY - (lw + fm.xHeight) / 2;
    const bool twice = (v & 0x09) == 0x09;
    if (lw * s >= 1) {
      for (const double at : {y, y + lw + 1}) {
        if (v & 0x200)
          dashes(at, lw, 2, color);
        else
          solid(at, lw, color);
        if (!twice) break;
      }
    } else {
      QPen pen(color, lw, Qt::SolidLine, Qt::FlatCap);
      if (v & 0x200) {
        pen.setStyle(Qt::CustomDashLine);
        pen.setDashPattern({2 / lw, 2 / lw});
      }
      painter.setPen(pen);
      QList<QLineF> lines = pieceLines(origins(), y, length);
      if (twice) lines += pieceLines(origins(), y + lw + 1, length);
      painter.drawLines(lines);
    }
  }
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
  const std::int64_t base = glyphs::boxLineWidth(s, metrics.underlineThickness);
  const std::int64_t pw = std::max<std::int64_t>(1, glyphs::roundHalfAway(frame.cell.width * s));
  const std::int64_t ph = std::max<std::int64_t>(1, glyphs::roundHalfAway(frame.cell.height * s));
  const double y = snap(top, s);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  for (const BoxDrawingRenderItem& item : items) {
    const std::int64_t width = pw * item.columnWidth;
    const double x = static_cast<double>(pw * item.column) / s;
    const QColor color = clampedAlpha(item.foregroundColor);
    const glyphs::BoxDrawingShape shape =
        glyphs::boxDrawingShape(item.codePoint, width, ph, base, s);
    painter.save();
    painter.translate(x, y);
    glyphs::paintBoxDrawingShape(painter, shape, width, ph, s, color);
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
  const double m = static_cast<double>(glyphs::boxLineWidth(s, metrics.underlineThickness));
  const double lineWidth = std::max(1.0, m * (doubledHeight ? 2 : 1)) / sy;
  for (const PowerlineRenderItem& item : items) {
    const std::uint16_t shapeClass = powerlineGlyphShape(item.codePoint);
    if (!isPowerlineGlyph(shapeClass)) continue;
    const glyphs::PowerlineRect cellRect{frame.cell.width * item.column, top,
                                         frame.cell.width * item.columnWidth, frame.cell.height};
    const glyphs::PowerlinePath path = glyphs::powerlinePath(item.codePoint, cellRect, sx, sy);
    if (path.commands.empty()) continue;
    glyphs::paintPowerlinePath(painter, path, shapeClass, sx, lineWidth,
                               toQColor(item.foregroundColor));
  }
}

} // namespace vantrel::view
