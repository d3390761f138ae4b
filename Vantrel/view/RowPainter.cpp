/*
 * Paints the dirty band of a terminal snapshot row by row through QPainter. draw clears the
 * background a little ahead of the rows, and drawRow puts down each row in layers, from images and
 * cell backgrounds through procedural shapes and text to decorations and the upper images. Plain
 * glyphs are first gathered into batches by font and colour, then flushed together. Shapes, raw
 * fonts and colours are cached across rows. A shaped glyph names its raw font by an index into
 * _rawFonts, so that list is emptied only together with the shape caches.
 */
#include "Vantrel/view/RowPainter.hpp"

#include "Vantrel/glyphs/BoxDrawingGeometry.hpp"
#include "Vantrel/glyphs/CellBackgrounds.hpp"
#include "Vantrel/glyphs/PowerlineGeometry.hpp"
#include "Vantrel/glyphs/ProceduralPainter.hpp"
#include "Vantrel/glyphs/QtFontService.hpp"
#include "Vantrel/glyphs/TextShaper.hpp"
#include "Vantrel/text/ProceduralGlyphs.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantrel::view {

// Components are clamped first, so a red of 1.2 becomes 1 and an alpha of -0.1 becomes 0.
QColor toQColor(const SrgbColor& color) {
  return QColor::fromRgbF(std::clamp(color.red, 0.0f, 1.0f), std::clamp(color.green, 0.0f, 1.0f),
                          std::clamp(color.blue, 0.0f, 1.0f), std::clamp(color.alpha, 0.0f, 1.0f));
}

namespace {

// Straight pieces of one run, each a separate piece from its cell's origin.
QList<QLineF> pieceLines(const std::vector<double>& xs, double y, double length) {
  QList<QLineF> lines;
  lines.reserve(static_cast<qsizetype>(xs.size()));
  for (const double x : xs) lines.append(QLineF(x, y, x + length, y));
  return lines;
}

} // namespace

// Has to run before a frame shapes its first cluster, since a change in the cell fonts empties
// every cache that holds glyphs or font indices.
NormalFontMetrics RowPainter::normalMetrics(const SnapshotRenderContext& context) {
  if (_cellFonts.update(_fonts, context.fonts, _fontSmoothing)) {
    // Shaped glyphs know whether their font is a cell font.
    _shapes.clear();
    _asciiShapes.clear();
    _asciiShapeCount = 0;
    _rawFonts.clear();
    _rawFontFaces.clear();
  }
  return _cellFonts.normal();
}

QFont RowPainter::drawnFont(FontId font) const {
  return glyphs::drawnFont(_fonts.font(font), _fontSmoothing);
}

// Gives a raw font its place in _rawFonts, adding it if needed. Two QRawFont objects can compare
// unequal and still have the same face, pixel size and hinting, so a second search goes by a text
// key of these three. A match returns the earlier index, which lets their glyphs share one batch.
std::uint16_t RowPainter::rawFontIndex(const QRawFont& raw) {
  for (std::size_t i = 0; i < _rawFonts.size(); ++i) {
    if (_rawFonts[i] == raw) return static_cast<std::uint16_t>(i);
  }
  const QString face = glyphs::faceName(raw) + u'\n' + QString::number(raw.pixelSize()) + u'\n' +
                       QString::number(static_cast<int>(raw.hintingPreference()));
  const auto same = std::find(_rawFontFaces.begin(), _rawFontFaces.end(), face);
  if (same != _rawFontFaces.end()) return static_cast<std::uint16_t>(same - _rawFontFaces.begin());
  _rawFonts.push_back(raw);
  _rawFontFaces.push_back(face);
  return static_cast<std::uint16_t>(_rawFonts.size() - 1);
}

// The bounds are measured on first request and kept in the glyph itself, so the caller must pass
// the cached glyph and not a copy. _boundsQueries counts the measurements, not the calls.
const QRectF& RowPainter::boundsOf(ShapedGlyph& glyph) {
  if (!glyph.bounds) {
    glyph.bounds = _rawFonts[glyph.font].boundingRect(glyph.glyph);
    ++_boundsQueries;
  }
  return *glyph.bounds;
}

RowPainter::Shaped RowPainter::shapeUncached(FontId font, std::u16string_view text) {
  Shaped out;
  const glyphs::ShapedCluster cluster = glyphs::shapeCluster(drawnFont(font), text, _cellFonts);
  out.advance = cluster.advance;
  for (const glyphs::ShapedRun& run : cluster.runs) {
    const std::uint16_t index = rawFontIndex(run.font);
    const bool color = glyphs::isColorFont(run.font);
    for (std::size_t i = 0; i < run.glyphs.size(); ++i) {
      out.glyphs.push_back({run.glyphs[i], index, color, run.positions[i].x(), run.positions[i].y(),
                            run.advances[i], std::nullopt});
      out.loneFallback = run.fallback;
    }
  }
  // The loop leaves the flag of the last run that had glyphs, and this keeps it only for a cluster
  // of exactly one glyph. Two fallback glyphs in one cluster therefore give false.
  out.loneFallback = out.loneFallback && out.glyphs.size() == 1;
  return out;
}

// Looks up a cluster and shapes it on a miss. A lone ASCII character goes through a small table
// per font, indexed by its code: 'A' is entry 65. Everything else is looked up in _shapes by font
// and text. The result is a reference so that boundsOf can store what it measures in the cached
// glyph.
RowPainter::Shaped& RowPainter::shape(FontId font, const std::u16string_view& text) {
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
  return _shapes.find(font, text, [&] { return shapeUncached(font, text); });
}

void RowPainter::draw(QPainter& painter, SnapshotTextBuilder& builder,
                      const TerminalSnapshot& snapshot, const SnapshotRenderContext& context,
                      const RowPaintFrame& frame) {
  // Every shape holds raw fonts drawn one way: the cell fonts see a change of smoothing, and
  // everything is measured and shaped afresh.
  _fontSmoothing = frame.fontSmoothing;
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
    // Source mode replaces the old pixels, alpha included, so a translucent background doesn't
    // build up over repeated paints.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRectF(frame.dirty.left(), cleared, frame.dirty.width(), y - cleared),
                     background);
    painter.restore();
    cleared = y;
  };

  _images.beginFrame(snapshot.kitty);
  // drawRow reads the snapshot through this pointer, so it may run only between here and the reset
  // at the end.
  _snapshot = &snapshot;
  const auto [first, last] =
      glyphs::rowsInBand(frame.dirty.top(), frame.dirty.bottom(), h, snapshot.yDisp);
  for (std::int64_t r = first; r <= last; ++r) {
    if (r < 0) continue;
    // Rows are numbered absolutely, and the vector starts at firstRow. With firstRow 90, yDisp 100
    // and a height of 20, row 102 is entry 12 and its top is at 40. The clear then runs to 100,
    // the lower edge of the second row after it.
    const std::int64_t index = r - snapshot.firstRow;
    if (index < 0 || index >= static_cast<std::int64_t>(snapshot.rows.size())) continue;
    const std::int64_t j = r - snapshot.yDisp;
    const double top = static_cast<double>(j) * h;
    clearTo(top + 3 * h);
    drawRow(painter, builder, *snapshot.rows[static_cast<std::size_t>(index)], r, top, context,
            frame, metrics);
  }
  // Covers what the loop didn't reach, such as the area below the last row or rows that the
  // snapshot doesn't hold.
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
  // Shapes hold raw fonts by index, so the fonts go only with every shape.
  if (_rawFonts.size() > rawFontLimit) {
    _shapes.clear();
    _asciiShapes.clear();
    _asciiShapeCount = 0;
    _rawFonts.clear();
    _rawFontFaces.clear();
  }
  painter.save();
  switch (mode) {
  case Mode::single:
    break;
  case Mode::doubleWidth:
    painter.scale(2, 1);
    break;
  case Mode::doubledTop:
    // The clip is set before the scale, so it is in unscaled coordinates and keeps the row to its
    // own height. With top 40 and height 20, scaling about the top stretches 40..60 to 40..80, and
    // the clip leaves the upper half.
    painter.setClipRect(QRectF(0, top, frame.dirty.right(), h), Qt::IntersectClip);
    painter.translate(0, top);
    painter.scale(2, 2);
    painter.translate(0, -top);
    break;
  case Mode::doubledDown:
    // Here the row's lower edge stays fixed: 40..60 stretches to 20..60, and the clip at 40..60
    // leaves the lower half of the glyphs.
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
  // Kitty layer 0 lies under the cell backgrounds, layer 1 between them and the text, and layer 2
  // above text and decorations.
  _images.drawKittyLayer(painter, kitty, 0, band);
  drawBackgrounds(painter, text, top, context, frame);
  _images.drawKittyLayer(painter, kitty, 1, band);

  drawBoxDrawings(painter, text.boxDrawing, top, frame, metrics);
  drawBlockElements(painter, text.blockElements, top, frame);
  drawPowerline(painter, text.powerline, mode, top, frame, metrics);

  painter.setRenderHint(QPainter::TextAntialiasing, true);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // The runs keep pointers to the attributes of the row being drawn, so the list starts empty for
  // each row.
  _decorated.clear();
  for (const ViewLineSegment& segment : text.segments) {
    if (!segment.text.empty()) collectSegmentText(painter, segment, top, context, frame, metrics);
  }
  // Prepared once per row, and only if there are batched glyphs or decorations. When it fails,
  // flushGlyphs and drawDecoration draw through Qt instead.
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
  glyphs::backgroundSpans(text, _backgroundSpans);
  if (_backgroundSpans.empty()) return;
  const double w = frame.cell.width;
  const double h = frame.cell.height;
  // The cell colour replaces a translucent fill instead of blending with it.
  const bool copy = context.translucentCellBackgroundAlpha.has_value();
  painter.setRenderHint(QPainter::Antialiasing, false);
  if (copy) painter.setCompositionMode(QPainter::CompositionMode_Source);
  for (const glyphs::BackgroundSpan& span : _backgroundSpans)
    painter.fillRect(QRectF(QPointF(span.left(w), top), QPointF(span.right(w), top + h)),
                     colorOf(span.color));
  // There is no save and restore around the fills, so the mode is put back by hand; the layers
  // that follow have to blend.
  if (copy) painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// Finds the batch for a font and colour or takes the next unused one. Entries from _batchesInUse
// on are left from earlier rows, with empty lists that keep their memory. The search is linear
// over the batches of the current row.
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

// Draws the batches in the order they were first used, not in cell order, so where glyphs of two
// batches overlap the later batch is on top. Each batch tries the blitter first and falls back to
// a Qt glyph run with the same glyphs and positions.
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

// Shapes and places the clusters of a segment. Glyphs at their natural size are only collected
// here, while colour glyphs and scaled ones are painted at once and so end up below the row's
// batches. Decorated ranges are noted for drawRow to draw after the flush.
void RowPainter::collectSegmentText(QPainter& painter, const ViewLineSegment& segment, double top,
                                    const SnapshotRenderContext& context,
                                    const RowPaintFrame& frame, const NormalFontMetrics& metrics) {
  const glyphs::SegmentGrid grid(segment, frame.cell, frame.scale, metrics, top);
  for (const AttributedRange& range : segment.ranges) {
    const RunAttributes& a = *range.attributes;
    // A range with its own font uses that; the others take the context's font for their style.
    const FontId font =
        a.fontOverride ? a.fontOverride : context.fonts[static_cast<std::size_t>(a.font)];
    const QRgb color = colorOf(a.foreground).rgba();
    GlyphBatch* batch = nullptr;
    std::uint16_t batchFont = 0;
    const auto [firstCell, lastCell] =
        glyphs::forEachCluster(segment, range, [&](std::int32_t cell, std::u16string_view text) {
          if (glyphs::isBlankCluster(text)) return;
          const double x0 = grid.cellX(cell);
          Shaped& shaped = shape(font, text);
          for (ShapedGlyph& g : shaped.glyphs) {
            // Passed as a callback so that the bounds are measured only if the placement asks for
            // them. Qt's y runs down from the baseline and the box's runs up: a glyph from -10 to
            // 2 has its lower edge at -2.
            const auto box = [&] {
              const QRectF& r = boundsOf(g);
              return glyphs::GlyphBox{r.x(), -r.bottom(), r.width(), r.height()};
            };
            const glyphs::PlacedGlyph placed =
                grid.place(a, x0, shaped.advance, {g.x, g.y, g.advance, shaped.loneFallback}, box);
            const glyphs::GlyphSlotFit& fit = placed.fit;
            if (g.color) {
              const auto& drawn = _colorGlyphs.glyph(_rawFonts[g.font], g.glyph, fit.scaleX,
                                                     fit.scaleY, frame.scale, boundsOf(g));
              painter.drawImage(placed.position + drawn.offset, drawn.image);
            } else if (fit.isIdentityScale()) {
              // The colour is fixed for the range, so a new batch is needed only when the font
              // changes. The pointer is from the latest batchFor call, and no batch is added while
              // it is in use.
              if (!batch || batchFont != g.font) {
                batch = &batchFor(g.font, color);
                batchFont = g.font;
              }
              batch->glyphs.append(g.glyph);
              batch->positions.append(placed.position);
            } else {
              // A glyph that needs scaling can't join a batch, because a run is drawn under one
              // transform. The translation comes before the scale, so the position itself isn't
              // scaled.
              QGlyphRun single;
              single.setRawFont(_rawFonts[g.font]);
              single.setGlyphIndexes({g.glyph});
              single.setPositions({QPointF(0, 0)});
              painter.save();
              painter.setPen(QColor::fromRgba(color));
              painter.translate(placed.position);
              painter.scale(fit.scaleX, fit.scaleY);
              painter.drawGlyphRun(QPointF(0, 0), single);
              painter.restore();
            }
          }
        });
    // A negative firstCell means that the range gave no cells to decorate.
    if (glyphs::isDecorated(a) && firstCell >= 0)
      _decorated.push_back({&a, font, grid, firstCell, lastCell});
  }
}

// Converts a colour through a cache of 256 slots, chosen by a hash of the four components' bits.
// The stored key is compared as well, because different colours can share a slot; the newer one
// then replaces the older. A later call can overwrite the returned reference, so use it or copy it
// before asking for another colour.
const QColor& RowPainter::colorOf(const SrgbColor& color) {
  std::uint32_t bits[4];
  std::memcpy(&bits[0], &color.red, 4);
  std::memcpy(&bits[1], &color.green, 4);
  std::memcpy(&bits[2], &color.blue, 4);
  std::memcpy(&bits[3], &color.alpha, 4);
  std::uint32_t hash = 2166136261u;
  for (const std::uint32_t b : bits) hash = (hash ^ b) * 16777619u;
  // Folding the upper half in lets all the bits count: 0x12345678 gives 0x78 ^ 0x34, which is slot
  // 76.
  CachedColor& slot = _colors[(hash ^ (hash >> 16)) & 0xFF];
  if (!slot.used || !(slot.key == color)) slot = {color, toQColor(color), true};
  return slot.color;
}

// The underline is measured from the normal font, so runs in different fonts share the same
// measures. The strikethrough goes by the run's own font.
void RowPainter::drawDecorations(QPainter& painter, const DecoratedRun& run,
                                 const RowPaintFrame& frame, const NormalFontMetrics& metrics) {
  const RunAttributes& a = *run.attributes;
  if (const auto underline = glyphs::underlineOf(a, metrics.decoration, frame.scale))
    drawDecoration(painter, run, *underline, frame);
  if (a.strikethroughStyle == 0) return;
  if (const auto strike =
          glyphs::strikethroughOf(a, _strikeMetrics.of(&_fonts, run.font), frame.scale))
    drawDecoration(painter, run, *strike, frame);
}

void RowPainter::drawDecoration(QPainter& painter, const DecoratedRun& run,
                                const glyphs::Decoration& decoration, const RowPaintFrame& frame) {
  using Stroke = glyphs::DecorationStroke;
  const glyphs::DecorationShape& shape = decoration.shape;
  const double lw = shape.thickness;
  const double length = run.grid.pieceLength();
  const double firstX = run.grid.cellX(run.firstCell);
  // From the left edge of the first cell to the end of the last piece: cells at 0, 8 and 16 with
  // pieces of 8 give 24.
  const double spanLength = run.grid.cellX(run.lastCell) + length - firstX;
  const QColor color = decoration.color ? colorOf(*decoration.color) : frame.defaultDecorationColor;
  const double y = run.grid.baselineY + shape.y;
  std::vector<double> xs;
  // The cell origins are worked out on first use, since a solid line drawn as one rectangle
  // doesn't need them.
  const auto origins = [&]() -> const std::vector<double>& {
    if (xs.empty()) {
      for (std::int32_t c = run.firstCell; c <= run.lastCell; ++c) xs.push_back(run.grid.cellX(c));
    }
    return xs;
  };
  // Aliased pieces the blitter stamps from one capture (the same pixels Qt draws).
  const auto pieces = [&] {
    if (!_blitterReady) return false;
    std::vector<QPointF> at;
    for (const double x : origins()) at.emplace_back(x, y);
    return _blitter.drawShape(
        shape.hash(length),
        [&](QPainter& target) {
          glyphs::strokeDecorationPiece(target, shape, length, 0, Qt::white);
        },
        at, color.rgba());
  };

  switch (shape.stroke) {
  case Stroke::solid:
  case Stroke::dashed:
    if (shape.coversRectangles(frame.scale)) {
      // A straight line at least a device pixel thick covers the pixels of its rectangle; the
      // pieces of a run touch or overlap, so one rectangle covers them all. Dashes start
      // afresh in every cell.
      for (const double at : {y, shape.secondLine(y)}) {
        if (shape.stroke == Stroke::solid) {
          painter.fillRect(QRectF(firstX, at - lw / 2, spanLength, lw), color);
        } else {
          for (const double x : origins()) {
            // The last dash is cut at the end of the piece: with a length of 8 and a dash of 3,
            // dashes start at 0 and 6, and the second is 2 long.
            for (double d = 0; d < length; d += 2 * shape.dash)
              painter.fillRect(QRectF(x + d, at - lw / 2, std::min(shape.dash, length - d), lw),
                               color);
          }
        }
        if (!shape.doubled) break;
      }
    } else {
      QList<QLineF> lines = pieceLines(origins(), y, length);
      if (shape.doubled) lines += pieceLines(origins(), shape.secondLine(y), length);
      painter.setPen(glyphs::decorationPen(shape, color));
      painter.drawLines(lines);
    }
    break;
  case Stroke::curly: {
    if (pieces()) break;
    // One wave per cell, starting in phase at the cell's left edge.
    const QList<QPointF> wave = glyphs::curlyWave(shape, length);
    QPainterPath path;
    for (const double x : origins()) {
      const QPointF start(x, y);
      path.moveTo(start);
      for (const QPointF& point : wave) path.lineTo(start + point);
    }
    painter.setPen(glyphs::decorationPen(shape, color));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    break;
  }
  case Stroke::dotted:
    if (pieces()) break;
    painter.setPen(glyphs::decorationPen(shape, color));
    painter.drawLines(pieceLines(origins(), y, length));
    break;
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
  const std::int64_t base = glyphs::boxLineWidth(s, metrics.decoration.lineWidth);
  // The cell is rounded to whole device pixels and columns are counted in that size, so
  // neighbouring shapes meet without a gap. A width of 9 at scale 1.25 is 11.25, rounded to 11,
  // and column 3 starts at device pixel 33, or 26.4 in painter units. The minimum of 1 keeps a
  // tiny cell from vanishing.
  const std::int64_t pw = std::max<std::int64_t>(1, glyphs::roundHalfAway(frame.cell.width * s));
  const std::int64_t ph = std::max<std::int64_t>(1, glyphs::roundHalfAway(frame.cell.height * s));
  const double y = glyphs::snapToDevicePixel(top, s);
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
  // The same flag goes to blockElementArea, so the area is worked out for the way it will be
  // filled.
  painter.setRenderHint(QPainter::Antialiasing, frame.antiAliasBlocks);
  for (const BlockElementRenderItem& item : items) {
    const double a = std::clamp(item.foregroundColor.alpha, 0.0f, 1.0f);
    // One character can consist of several rectangles, each with an alpha of its own that is
    // passed beside the text colour's.
    for (const BlockElementRect& r : item.rects) {
      const auto area = glyphs::blockElementArea(r, w * item.column, top, w * item.columnWidth, h,
                                                 s, frame.antiAliasBlocks);
      if (!area) continue;
      QColor color = toQColor(item.foregroundColor);
      color.setAlphaF(static_cast<float>(a));
      glyphs::fillBlockElement(painter, *area, r.alpha, color, s);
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
  // The painter is already scaled for doubled rows, so one unit covers more device pixels, and the
  // path has to snap to those. At scale 1.5 a double-width row uses 3 across and 1.5 down, a
  // double-height row 3 both ways.
  const double sx = mode == Mode::single ? s : 2 * s;
  const double sy = doubledHeight ? 2 * s : s;
  const double lineWidth =
      glyphs::powerlineLineWidth(s, metrics.decoration.lineWidth, doubledHeight ? 2 : 1);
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
