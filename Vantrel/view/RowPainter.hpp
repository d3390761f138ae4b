// The CPU drawing of snapshot rows with QPainter: cell backgrounds, procedural box, block and
// powerline glyphs, text shaped per cell and placed on the grid (with the fits for wide and
// fallback glyphs), underlines and strikethrough. It reads only the snapshot and the frame's
// render context, never the live terminal.
#pragma once

#include "Vantrel/frame/TerminalSnapshot.hpp"
#include "Vantrel/glyphs/CellBackgrounds.hpp"
#include "Vantrel/glyphs/CellMetrics.hpp"
#include "Vantrel/glyphs/CellText.hpp"
#include "Vantrel/glyphs/ColorGlyphCache.hpp"
#include "Vantrel/glyphs/DecorationGeometry.hpp"
#include "Vantrel/glyphs/TextShaper.hpp"
#include "Vantrel/text/SnapshotTextBuilder.hpp"
#include "Vantrel/view/GlyphBlitter.hpp"
#include "Vantrel/view/ImagePainter.hpp"

#include <QColor>
#include <QGlyphRun>
#include <QRawFont>
#include <QRectF>
#include <QRgb>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QPainter;

namespace vantrel::glyphs {
class QtFontService;
}

namespace vantrel::view {

struct RowPaintFrame {
  QRectF dirty;
  double scale = 1;
  glyphs::CellSize cell;
  double viewWidth = 0;
  double viewHeight = 0;
  bool fontSmoothing = true;
  bool antiAliasBlocks = false;
  QColor defaultDecorationColor;
};

using glyphs::NormalFontMetrics;

class RowPainter {
public:
  // Sized for mixed text: several screens of distinct ideographs and emoji.
  static constexpr std::size_t shapeCacheLimit = 8192;
  // Distinct faces and sizes the fonts of the shaped glyphs come from; past it (never with the
  // fonts installed on a real system) everything is shaped afresh.
  static constexpr std::size_t rawFontLimit = 1024;

  explicit RowPainter(glyphs::QtFontService& fonts) : _fonts(fonts) {}
  // The colour glyphs drawn so far, each once per size and scale.
  const glyphs::ColorGlyphCache& colorGlyphs() const { return _colorGlyphs; }

  void draw(QPainter& painter, SnapshotTextBuilder& builder, const TerminalSnapshot& snapshot,
            const SnapshotRenderContext& context, const RowPaintFrame& frame);

  // Glyph boxes asked of the fonts so far: once per glyph of a shaped cluster that needs one.
  std::uint64_t glyphBoundsQueries() const { return _boundsQueries; }
  std::size_t shapeCacheCount() const { return _shapes.size() + _asciiShapeCount; }
  const ImagePainter& images() const { return _images; }

private:
  // One glyph of a cell's shaped text; x and y from the pen, y down.
  struct ShapedGlyph {
    std::uint32_t glyph = 0;
    std::uint16_t font = 0; // index into _rawFonts
    bool color = false;     // from a colour font, drawn from _colorGlyphs
    double x = 0;
    double y = 0;
    double advance = 0;
    // The ink box as the font gives it (y down), asked once: for a colour glyph the font
    // decodes its bitmap to answer.
    std::optional<QRectF> bounds;
  };
  struct Shaped {
    std::vector<ShapedGlyph> glyphs;
    double advance = 0;        // how far the glyphs move the pen
    bool loneFallback = false; // one glyph, from a fallback font
  };
  // The glyphs of one raw font and colour in a row, drawn in one call.
  struct GlyphBatch {
    std::uint16_t font = 0;
    QRgb color = 0;
    QList<quint32> glyphs;
    QList<QPointF> positions;
  };
  // A run's decorations: one piece per cell, cells one step apart from the first origin.
  struct DecoratedRun {
    const RunAttributes* attributes = nullptr;
    FontId font = 0;
    glyphs::SegmentGrid grid;
    std::int32_t firstCell = 0; // cell ordinals within the segment, inclusive
    std::int32_t lastCell = 0;
  };
  struct AsciiShapes {
    FontId font = 0;
    std::array<std::optional<Shaped>, 128> shapes;
  };

  QFont drawnFont(FontId font) const; // with the frame's font smoothing

  Shaped& shape(FontId font, const std::u16string_view& text);
  const QRectF& boundsOf(ShapedGlyph& glyph);
  Shaped shapeUncached(FontId font, std::u16string_view text);
  std::uint16_t rawFontIndex(const QRawFont& raw);
  NormalFontMetrics normalMetrics(const SnapshotRenderContext& context);

  void drawRow(QPainter& painter, SnapshotTextBuilder& builder, const TerminalSnapshot::Row& row,
               std::int64_t absoluteRow, double top, const SnapshotRenderContext& context,
               const RowPaintFrame& frame, const NormalFontMetrics& metrics);
  void drawBackgrounds(QPainter& painter, const AttributedRowText& text, double top,
                       const SnapshotRenderContext& context, const RowPaintFrame& frame);
  void collectSegmentText(QPainter& painter, const ViewLineSegment& segment, double top,
                          const SnapshotRenderContext& context, const RowPaintFrame& frame,
                          const NormalFontMetrics& metrics);
  GlyphBatch& batchFor(std::uint16_t font, QRgb color);
  void flushGlyphs(QPainter& painter);
  void drawDecorations(QPainter& painter, const DecoratedRun& run, const RowPaintFrame& frame,
                       const NormalFontMetrics& metrics);
  void drawDecoration(QPainter& painter, const DecoratedRun& run,
                      const glyphs::Decoration& decoration, const RowPaintFrame& frame);
  // toQColor through a small cache: runs share a handful of colours.
  const QColor& colorOf(const SrgbColor& color);
  void drawBoxDrawings(QPainter& painter, const std::vector<BoxDrawingRenderItem>& items,
                       double top, const RowPaintFrame& frame, const NormalFontMetrics& metrics);
  void drawBlockElements(QPainter& painter, const std::vector<BlockElementRenderItem>& items,
                         double top, const RowPaintFrame& frame);
  void drawPowerline(QPainter& painter, const std::vector<PowerlineRenderItem>& items,
                     BufferLine::RenderLineMode mode, double top, const RowPaintFrame& frame,
                     const NormalFontMetrics& metrics);

  glyphs::QtFontService& _fonts;
  ImagePainter _images;
  GlyphBlitter _blitter;
  bool _blitterReady = false;                  // for the row being drawn
  const TerminalSnapshot* _snapshot = nullptr; // while drawing
  glyphs::ClusterCache<Shaped> _shapes{shapeCacheLimit};
  std::vector<AsciiShapes> _asciiShapes; // per font, the printable ASCII most cells hold
  std::size_t _asciiShapeCount = 0;
  bool _fontSmoothing = true; // of the shapes and raw fonts held
  glyphs::CellFonts _cellFonts;
  // One raw font per face and size: Qt may hand out several engines for one face, which draw
  // alike.
  std::vector<QRawFont> _rawFonts;
  std::vector<QString> _rawFontFaces;
  glyphs::ColorGlyphCache _colorGlyphs;
  std::uint64_t _boundsQueries = 0;
  // Reused from row to row so a frame allocates little.
  std::vector<GlyphBatch> _batches;
  std::size_t _batchesInUse = 0;
  std::vector<DecoratedRun> _decorated;
  std::vector<glyphs::BackgroundSpan> _backgroundSpans; // reused from row to row
  glyphs::DecorationMetricsCache _strikeMetrics;
  struct CachedColor {
    SrgbColor key;
    QColor color;
    bool used = false;
  };
  std::array<CachedColor, 256> _colors;
};

QColor toQColor(const SrgbColor& color);

} // namespace vantrel::view
