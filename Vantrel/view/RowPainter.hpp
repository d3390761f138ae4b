// The CPU drawing of snapshot rows with QPainter: cell backgrounds, procedural box, block and
// powerline glyphs, text shaped per cell and placed on the grid (with the fits for wide and
// fallback glyphs), underlines and strikethrough. It reads only the snapshot and the frame's
// render context, never the live terminal.
#pragma once

#include "Vantrel/frame/TerminalSnapshot.hpp"
#include "Vantrel/glyphs/TextShaper.hpp"
#include "Vantrel/text/SnapshotTextBuilder.hpp"
#include "Vantrel/view/CellMetrics.hpp"
#include "Vantrel/view/ImagePainter.hpp"

#include <QColor>
#include <QGlyphRun>
#include <QRawFont>
#include <QRectF>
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
  CellSize cell;
  double viewWidth = 0;
  double viewHeight = 0;
  bool fontSmoothing = true;
  bool antiAliasBlocks = false;
  QColor defaultDecorationColor;
};

// The normal font's numbers the drawing rules use (y-up, as fonts state them).
struct NormalFontMetrics {
  double ascent = 0;
  double descent = 0;
  double leading = 0;
  double underlinePosition = 0; // negative: below the baseline
  double underlineThickness = 1;
};

class RowPainter {
public:
  static constexpr std::size_t shapeCacheLimit = 2048;

  explicit RowPainter(glyphs::QtFontService& fonts) : _fonts(fonts) {}

  void draw(QPainter& painter, SnapshotTextBuilder& builder, const TerminalSnapshot& snapshot,
            const SnapshotRenderContext& context, const RowPaintFrame& frame);

  std::size_t shapeCacheCount() const { return _shapes.size() + _singleShapes.size(); }
  const ImagePainter& images() const { return _images; }

private:
  struct Shaped {
    std::vector<glyphs::ShapedRun> runs;
  };

  const Shaped& shape(FontId font, const std::u16string& text);
  NormalFontMetrics normalMetrics(const SnapshotRenderContext& context);
  bool isCellFont(const QRawFont& raw, const SnapshotRenderContext& context);

  void drawRow(QPainter& painter, SnapshotTextBuilder& builder, const TerminalSnapshot::Row& row,
               std::int64_t absoluteRow, double top, const SnapshotRenderContext& context,
               const RowPaintFrame& frame, const NormalFontMetrics& metrics);
  void drawSegmentText(QPainter& painter, const ViewLineSegment& segment, double top,
                       const SnapshotRenderContext& context, const RowPaintFrame& frame,
                       const NormalFontMetrics& metrics);
  void drawDecorations(QPainter& painter, const RunAttributes& attributes, FontId font,
                       const std::vector<QPointF>& origins, double pieceLength,
                       const RowPaintFrame& frame, const NormalFontMetrics& metrics);
  void drawBoxDrawings(QPainter& painter, const std::vector<BoxDrawingRenderItem>& items,
                       double top, const RowPaintFrame& frame, const NormalFontMetrics& metrics);
  void drawBlockElements(QPainter& painter, const std::vector<BlockElementRenderItem>& items,
                         double top, const RowPaintFrame& frame);
  void drawPowerline(QPainter& painter, const std::vector<PowerlineRenderItem>& items,
                     BufferLine::RenderLineMode mode, double top, const RowPaintFrame& frame,
                     const NormalFontMetrics& metrics);

  glyphs::QtFontService& _fonts;
  ImagePainter _images;
  const TerminalSnapshot* _snapshot = nullptr; // while drawing
  std::unordered_map<std::u16string, Shaped> _shapes;
  std::unordered_map<std::uint64_t, Shaped> _singleShapes; // one UTF-16 unit, the common case
  std::array<FontId, 4> _metricsFonts{};
  NormalFontMetrics _metrics;
  std::array<QRawFont, 4> _cellRawFonts;
};

QColor toQColor(const SrgbColor& color);

} // namespace vantrel::view
