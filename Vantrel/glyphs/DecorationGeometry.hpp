// Underlines and strikethrough as both drawing paths draw them: the lines a run's style makes,
// where they sit from the baseline and how thick they are (the font's numbers rounded to whole
// device pixels), their colour, and the one way a cell's piece is stroked. A run's decoration
// is one piece per cell, each starting afresh at its cell's left edge, so dashes, dots and
// waves keep to the grid.
#pragma once

#include "Vantrel/text/RunAttributes.hpp"

#include <QList>
#include <QPen>
#include <QPointF>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class QColor;
class QFont;
class QPainter;

namespace vantrel::glyphs {

// A font's numbers decorations are placed with, in logical pixels.
struct DecorationFontMetrics {
  double underlinePosition = 0; // y up from the baseline: negative below it
  double lineWidth = 1;         // the font's underline thickness
  double xHeight = 0;
};
DecorationFontMetrics decorationFontMetrics(const QFont& font);

class QtFontService;

// The numbers of the fonts runs are drawn in, measured once each. Ids belong to their service:
// clear the cache when the service changes.
class DecorationMetricsCache {
public:
  // Without a service, the default font's numbers.
  const DecorationFontMetrics& of(const QtFontService* fonts, FontId font);
  void clear() { _fonts.clear(); }

private:
  std::vector<std::pair<FontId, DecorationFontMetrics>> _fonts;
};

enum class DecorationStroke : std::uint8_t { solid, dashed, dotted, curly };

// One decoration of a run, the same in every cell.
struct DecorationShape {
  DecorationStroke stroke = DecorationStroke::solid;
  double y = 0;         // the first line's centre, y down from the baseline
  double thickness = 1; // whole device pixels, at least half a logical pixel
  bool doubled = false; // a second line a thickness and a pixel below the first
  double dash = 0;      // dashed: each dash and each gap
  double dot = 0;       // dotted: each dot, and twice that between dots
  double amplitude = 0; // curly: a wave of this height and length from each cell's edge
  double wavelength = 0;

  // The second line's centre for a first line at `first`.
  double secondLine(double first) const { return first + thickness + 1; }
  // At least a device pixel thick: a solid line or a dash covers just its rectangle's pixels.
  bool coversRectangles(double scale) const { return thickness * scale >= 1; }
  // Tells apart shapes that draw other pixels (for caches of drawn pieces).
  std::uint64_t hash(double length) const;
};

// A decoration and its own colour (nothing: the view's decoration colour).
struct Decoration {
  DecorationShape shape;
  std::optional<SrgbColor> color;
};

bool isDecorated(const RunAttributes& attributes);
// From the normal font's numbers, whatever the run's font.
std::optional<Decoration> underlineOf(const RunAttributes& attributes,
                                      const DecorationFontMetrics& normal, double scale);
// Through the middle of the run font's x-height; doubled (0x09) and dashed (0x200) styles.
std::optional<Decoration> strikethroughOf(const RunAttributes& attributes,
                                          const DecorationFontMetrics& font, double scale);

// The wave of a curly piece `length` long from its start at (0, 0).
QList<QPointF> curlyWave(const DecorationShape& shape, double length);
// The pen every piece is stroked with.
QPen decorationPen(const DecorationShape& shape, const QColor& color);
// Strokes one cell's piece, `length` long from x = 0, its first line's centre at `y`.
void strokeDecorationPiece(QPainter& painter, const DecorationShape& shape, double length, double y,
                           const QColor& color);

} // namespace vantrel::glyphs
