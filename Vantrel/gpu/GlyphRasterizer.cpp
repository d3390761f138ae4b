/*
 * Renders one glyph or terminal cell shape at a time into a premultiplied pixel buffer.
 * rasterizeGlyph works out the pixel box and hands a drawing callback to paintBitmap, which paints
 * on a transparent image and lets fromImage copy it out and judge whether anything visible or
 * coloured was drawn. When the font's traits are unknown, up to two further drawings tell colour
 * glyphs from outlines and measure gamma blending. The cell painters work on a painter the caller
 * has already scaled; drawCustomGlyphBitmap sets one up over the caller's memory and picks among
 * them.
 */
#include "Vantrel/gpu/GlyphRasterizer.hpp"

#include "Vantrel/glyphs/BoxDrawingGeometry.hpp"
#include "Vantrel/glyphs/CellMetrics.hpp"
#include "Vantrel/glyphs/PowerlineGeometry.hpp"
#include "Vantrel/glyphs/ProceduralPainter.hpp"

#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantrel::gpu {

namespace {

// Expects Format_ARGB32_Premultiplied. Unpacking each 32-bit word by shifts keeps the B, G, R, A
// byte order whatever the machine's endianness.
GlyphRasterizationResult fromImage(const QImage& image, int left, int top) {
  GlyphRasterizationResult result;
  const int w = image.width();
  const int h = image.height();
  GlyphBitmap& bitmap = result.bitmap;
  bitmap.width = w;
  bitmap.height = h;
  bitmap.bearingX = left;
  // Turns a top edge measured downwards into a bottom edge measured upwards: top -12 and height 15
  // end 3 pixels below the origin, so bearingY is -3 and top() gives back -12.
  bitmap.bearingY = -(top + h);
  bitmap.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  bool any = false;
  for (int y = 0; y < h; ++y) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
    std::uint8_t* out = bitmap.pixels.data() + static_cast<std::size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = line[x];
      const auto b = static_cast<std::uint8_t>(p & 0xFF);
      const auto g = static_cast<std::uint8_t>((p >> 8) & 0xFF);
      const auto r = static_cast<std::uint8_t>((p >> 16) & 0xFF);
      const auto a = static_cast<std::uint8_t>(p >> 24);
      out[x * 4] = b;
      out[x * 4 + 1] = g;
      out[x * 4 + 2] = r;
      out[x * 4 + 3] = a;
      any = any || a != 0;
      // A glyph drawn in white stays gray wherever the font has no colour of its own.
      if (r != g || g != b) bitmap.isColor = true;
    }
  }
  result.kind =
      any ? GlyphRasterizationResult::Kind::bitmap : GlyphRasterizationResult::Kind::empty;
  // Clears size and bearings along with the pixels, so an empty result carries no blank bitmap.
  if (!any) result.bitmap = {};
  return result;
}

} // namespace

GlyphRasterizationResult paintBitmap(int left, int top, int width, int height,
                                     const std::function<void(QPainter&)>& paint) {
  // A box without area is an ordinary empty result; failing to get an image or a painter is
  // transientFailure, so callers can tell the two apart.
  if (width < 1 || height < 1) return {};
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return {GlyphRasterizationResult::Kind::transientFailure, {}};
  // QImage leaves new pixels uninitialised, and the painting blends over whatever is there.
  image.fill(Qt::transparent);
  {
    // The inner scope ends painting before fromImage reads the pixels.
    QPainter painter(&image);
    if (!painter.isActive()) return {GlyphRasterizationResult::Kind::transientFailure, {}};
    // Applied before the callback adds any scale, so the offset stays in whole device pixels: x =
    // left lands in column 0.
    painter.translate(-left, -top);
    paint(painter);
  }
  return fromImage(image, left, top);
}

// An invalid font or a glyph with an empty box gives an empty result with neither trait settled,
// so another glyph has to tell them.
GlyphRasterizationResult rasterizeGlyph(const QRawFont& font, std::uint32_t glyph, double sx,
                                        double sy, std::optional<GlyphTraits> known) {
  if (!font.isValid()) return {};
  const QRectF bounds = font.boundingRect(glyph);
  if (bounds.width() <= 0 || bounds.height() <= 0) return {};
  // One pixel of room on each side: hinting and anti-aliasing may reach past the outline's
  // box.
  const int left = static_cast<int>(std::floor(bounds.left() * sx)) - 1;
  // The box only grows: a top of -9.3 at sy 1.5 scales to -13.95, floors to -14 and becomes -15
  // with the margin, while right and bottom round up.
  const int top = static_cast<int>(std::floor(bounds.top() * sy)) - 1;
  const int right = static_cast<int>(std::ceil(bounds.right() * sx)) + 1;
  const int bottom = static_cast<int>(std::ceil(bounds.bottom() * sy)) + 1;
  QColor pen = Qt::white;
  // Captures pen by reference, so assigning pen between calls changes the colour of the next
  // drawing and nothing else.
  const auto draw = [&](QPainter& painter) {
    painter.scale(sx, sy);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(pen);
    QGlyphRun run;
    run.setRawFont(font);
    run.setGlyphIndexes({glyph});
    run.setPositions({QPointF(0, 0)});
    painter.drawGlyphRun(QPointF(0, 0), run);
  };
  GlyphRasterizationResult result = paintBitmap(left, top, right - left, bottom - top, draw);
  if (result.kind != GlyphRasterizationResult::Kind::bitmap) return result;
  GlyphBitmap& bitmap = result.bitmap;
  if (known) {
    // The font's traits are settled: one drawing is enough.
    bitmap.isColor = bitmap.isColor || known->isColor;
    // Colour rules out gamma blending. Nothing is measured on this path, so gamma stays 0 and both
    // settled flags stay false.
    bitmap.gammaBlended = !bitmap.isColor && known->gammaBlended;
    return result;
  }
  // Set before the early return: a coloured glyph settles the colour question but leaves gamma
  // blending open.
  result.colorSettled = true;
  if (bitmap.isColor) return result;

  // A colour glyph in shades of gray (a black emoji) ignores the pen just the same.
  pen = Qt::black;
  const GlyphRasterizationResult dark = paintBitmap(left, top, right - left, bottom - top, draw);
  // A plain outline has colour bytes that follow the pen, so equal buffers mean the pen had no
  // effect.
  if (dark.bitmap.pixels == bitmap.pixels) {
    bitmap.isColor = true;
    return result;
  }
  // White over black at coverage c reads back as c when blended linearly, which is what the loop
  // below compares against.
  pen = Qt::white;

  // The same glyph over opaque black: where the engine blends in gamma space, partly covered
  // pixels come out brighter than their coverage, and the exponent follows from the two.
  QImage opaque(bitmap.width, bitmap.height, QImage::Format_ARGB32_Premultiplied);
  opaque.fill(Qt::black);
  {
    QPainter painter(&opaque);
    painter.translate(-left, -top);
    draw(painter);
  }
  std::vector<double> exponents;
  int partial = 0;
  for (int y = 0; y < bitmap.height; ++y) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(opaque.constScanLine(y));
    for (int x = 0; x < bitmap.width; ++x) {
      const int coverage = bitmap.pixels[(static_cast<std::size_t>(y) * bitmap.width + x) * 4 + 3];
      const int value = static_cast<int>(line[x] & 0xFF);
      // A difference of up to 2 counts as rounding.
      if (std::abs(value - coverage) > 2) bitmap.gammaBlended = true;
      // Nearly empty and nearly full pixels are left out, because one step of rounding there
      // shifts the ratio of logarithms much more.
      if (coverage > 40 && coverage < 215) {
        ++partial;
        // Solves coverage = value ^ gamma with both scaled to 0...1: coverage 128 and value 186
        // give log(0.502) / log(0.729), about 2.18.
        if (value > coverage)
          exponents.push_back(std::log(coverage / 255.0) / std::log(value / 255.0));
      }
    }
  }
  // Only partly covered pixels tell how the engine blends.
  result.gammaSettled = partial >= 3;
  // The median keeps a few odd pixels from pulling the exponent. nth_element puts just the middle
  // entry in place, index 2 of five, and no other is read. With fewer than three entries gamma
  // stays 0.
  if (bitmap.gammaBlended && exponents.size() >= 3) {
    std::nth_element(exponents.begin(), exponents.begin() + static_cast<long>(exponents.size() / 2),
                     exponents.end());
    bitmap.gamma = exponents[exponents.size() / 2];
  }
  return result;
}

void paintBoxDrawing(QPainter& painter, std::uint32_t codePoint, std::int32_t columnWidth,
                     const CellGeometry& cell) {
  const double s = cell.scale;
  const std::int64_t base = glyphs::boxLineWidth(s, cell.underlineThickness);
  const std::int64_t pw = std::max<std::int64_t>(1, glyphs::roundHalfAway(cell.cellWidth * s));
  const std::int64_t ph = std::max<std::int64_t>(1, glyphs::roundHalfAway(cell.cellHeight * s));
  // Rounds one column first and multiplies after, so a wide cell is a whole number of columns: 8.3
  // at scale 1.25 is 10 pixels, two columns are 20, where rounding the sum 20.75 would give 21.
  const std::int64_t width = pw * columnWidth;
  const QColor color(Qt::white);
  const glyphs::BoxDrawingShape shape = glyphs::boxDrawingShape(codePoint, width, ph, base, s);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  glyphs::paintBoxDrawingShape(painter, shape, width, ph, s, color);
  painter.restore();
}

// Paints the rectangles one by one, each with its own alpha; a code point without rectangles
// paints nothing. The anti-aliasing choice goes both to the painter and to the area calculation,
// so the two must stay in step.
void paintBlockElement(QPainter& painter, std::uint32_t codePoint, std::int32_t columnWidth,
                       const CellGeometry& cell) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, cell.antiAliasBlocks);
  for (const BlockElementRect& r : blockElementRects(codePoint)) {
    const auto area = glyphs::blockElementArea(r, 0, 0, cell.cellWidth * columnWidth,
                                               cell.cellHeight, cell.scale, cell.antiAliasBlocks);
    if (!area) continue;
    glyphs::fillBlockElement(painter, *area, r.alpha, QColor(Qt::white), cell.scale);
  }
  painter.restore();
}

bool paintPowerline(QPainter& painter, std::uint32_t codePoint, std::int32_t columnWidth,
                    const CellGeometry& cell) {
  const std::uint16_t shapeClass = powerlineGlyphShape(codePoint);
  if (!isPowerlineGlyph(shapeClass)) return false;
  const double s = cell.scale;
  // Row stretching multiplies the device scale: scale 2 on a double-width row gives sx 4, while
  // cellRect stays in logical pixels.
  const double sx = s * cell.rowScaleX;
  const double sy = s * cell.rowScaleY;
  const double lineWidth = glyphs::powerlineLineWidth(s, cell.underlineThickness, cell.rowScaleY);
  const glyphs::PowerlineRect cellRect{0, 0, cell.cellWidth * columnWidth, cell.cellHeight};
  const glyphs::PowerlinePath path = glyphs::powerlinePath(codePoint, cellRect, sx, sy);
  // Both refusals come before any painting, so false means the painter was not drawn on.
  if (path.commands.empty()) return false;
  glyphs::paintPowerlinePath(painter, path, shapeClass, sx, lineWidth, QColor(Qt::white));
  return true;
}

bool drawCustomGlyphBitmap(std::uint8_t* pixels, int width, int height, int bytesPerPixel,
                           std::uint32_t codePoint, double scale, double lineThickness,
                           bool antiAlias) {
  if (pixels == nullptr || width < 1 || height < 1 || bytesPerPixel != 4 || scale <= 0)
    return false;
  const bool powerline = isPowerlineGlyph(codePoint);
  const bool box = codePoint >= 0x2500 && codePoint <= 0x257F;
  const bool block = !blockElementRects(codePoint).empty();
  if (!powerline && !box && !block) return false;
  // This constructor wraps the caller's memory without copying, so strokes land there directly,
  // over what it already holds. QImage needs that memory 32-bit aligned and alive while the image
  // is in use.
  QImage image(pixels, width, height, width * 4, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  if (!painter.isActive()) return false;
  painter.scale(scale, scale);
  CellGeometry cell;
  // Dividing by scale undoes the painter's scaling: 20 pixels at scale 2 make a cell 10 wide,
  // which covers 20 pixels again.
  cell.cellWidth = width / scale;
  cell.cellHeight = height / scale;
  cell.scale = scale;
  // The painters take the font's underline thickness; the caller hands the line itself.
  cell.underlineThickness = lineThickness / (scale * 1.35);
  cell.antiAliasBlocks = antiAlias;
  if (powerline) return paintPowerline(painter, codePoint, 1, cell);
  if (box)
    paintBoxDrawing(painter, codePoint, 1, cell);
  else
    paintBlockElement(painter, codePoint, 1, cell);
  return true;
}

} // namespace vantrel::gpu
