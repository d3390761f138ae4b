// Glyphs turned into bitmaps for the atlases: a font glyph drawn in white by the same engine
// and hinting the CPU path paints with, and the procedurally drawn cells (box drawing, block
// elements, powerline symbols, decorations) drawn in white by the same painting code. The
// linear part of the device transform is baked in; the origin always sits on a whole pixel.
#pragma once

#include "Vantrel/text/ProceduralGlyphs.hpp"

#include <QRawFont>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QPainter;

namespace vantrel::gpu {

struct GlyphBitmap {
  int width = 0;
  int height = 0;
  // The bitmap's bottom-left corner from the glyph origin in device pixels, y up (as glyph
  // bounds are stated).
  int bearingX = 0;
  int bearingY = 0;
  // Its top edge from the origin, y down (as rows are laid out).
  int top() const { return -(bearingY + height); }
  // B, G, R, A premultiplied, rows top first.
  std::vector<std::uint8_t> pixels;
  bool isColor = false;
  // The engine blends this glyph in gamma space over opaque pixels (unhinted outlines do); the
  // exponent it uses, measured from the glyph, or 0 when too few pixels tell.
  bool gammaBlended = false;
  double gamma = 0;
};

struct GlyphRasterizationResult {
  enum class Kind : std::uint8_t { bitmap, empty, transientFailure };
  Kind kind = Kind::empty;
  GlyphBitmap bitmap;
  // Whether this glyph told the font's traits: colour (any pixels) and gamma blending (enough
  // partly covered pixels).
  bool colorSettled = false;
  bool gammaSettled = false;
};

// What holds for every glyph of a font at one scale, once a glyph has shown it.
struct GlyphTraits {
  bool isColor = false;
  bool gammaBlended = false;
};

// A glyph of `font` scaled by (sx, sy) device pixels per font unit. With the font's traits
// known, the glyph is drawn once; otherwise they are measured from it.
GlyphRasterizationResult rasterizeGlyph(const QRawFont& font, std::uint32_t glyph, double sx,
                                        double sy, std::optional<GlyphTraits> known = {});

// Paints into a transparent w × h bitmap whose top-left corner is (left, top) in the painter's
// device pixels; the painter arrives with that translation set.
GlyphRasterizationResult paintBitmap(int left, int top, int width, int height,
                                     const std::function<void(QPainter&)>& paint);

// The cell shapes, drawn in white at the cell's top-left corner (0, 0) in logical pixels; the
// painter's transform maps logical pixels to device pixels.
struct CellGeometry {
  double cellWidth = 0;
  double cellHeight = 0;
  double scale = 1;     // device pixels per logical pixel
  double rowScaleX = 1; // double-width and double-height lines
  double rowScaleY = 1;
  double underlineThickness = 1;
  bool antiAliasBlocks = false;
};

void paintBoxDrawing(QPainter& painter, std::uint32_t codePoint, std::int32_t columnWidth,
                     const CellGeometry& cell);
void paintBlockElement(QPainter& painter, std::uint32_t codePoint, std::int32_t columnWidth,
                       const CellGeometry& cell);
// False for a code point the terminal does not draw itself.
bool paintPowerline(QPainter& painter, std::uint32_t codePoint, std::int32_t columnWidth,
                    const CellGeometry& cell);

// Draws a procedural glyph in white into caller-owned B, G, R, A memory of width × height
// pixels at `scale` device pixels per logical pixel (the caret cell); false for any other code
// point, leaving the memory untouched.
bool drawCustomGlyphBitmap(std::uint8_t* pixels, int width, int height, int bytesPerPixel,
                           std::uint32_t codePoint, double scale, double lineThickness,
                           bool antiAlias);

} // namespace vantrel::gpu
