// Text onto the raster image a painter draws into, without the painter's per-glyph work: each
// glyph's coverage is taken once from what Qt itself draws for it (so the pixels are Qt's),
// and then blended straight into the image. Only where that gives Qt's own result: a raster
// image in a 32-bit format, source-over, no opacity, a plain scale and translation, one clip
// rectangle, glyphs on whole device pixels, and grey coverage (colour glyphs and subpixel
// text stay with Qt). The caller draws through Qt whenever `draw` says no.
#pragma once

#include <QList>
#include <QPointF>
#include <QPointer>
#include <QRawFont>
#include <QRect>
#include <QRgb>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class QPainter;

namespace vantrel::view {

class GlyphBlitter {
public:
  GlyphBlitter();
  ~GlyphBlitter();
  GlyphBlitter(const GlyphBlitter&) = delete;
  GlyphBlitter& operator=(const GlyphBlitter&) = delete;

  // Looks at the painter's target; until the next call, `draw` and `drawShape` write there
  // (the painter's transform and clip must not change meanwhile). False when they cannot.
  bool prepare(QPainter& painter);

  // True when every glyph was drawn; false (nothing drawn) when Qt must draw them.
  bool draw(const QRawFont& font, const QList<quint32>& glyphs, const QList<QPointF>& positions,
            QRgb color);

  // An aliased shape drawn as `paint` draws it (in white, about the origin) at each origin: its
  // pixels are taken once per key and fraction of a device pixel. False when Qt must draw it.
  using ShapePainter = std::function<void(QPainter&)>;
  bool drawShape(std::uint64_t key, const ShapePainter& paint, const std::vector<QPointF>& origins,
                 QRgb color);

private:
  struct Mask {
    int left = 0; // from the glyph's device origin
    int top = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> coverage;
    // Per row, the columns from the first to one past the last covered pixel.
    std::vector<std::uint16_t> rowStart;
    std::vector<std::uint16_t> rowEnd;
  };
  struct FontEntry {
    QRawFont font;
    bool usable = true;
    std::vector<std::int32_t> masks; // by glyph: index into _masks + 1, 0 when not taken yet
  };
  struct Target {
    std::uint32_t* bits = nullptr;
    qsizetype stride = 0; // in pixels
    QRect clip;
    double scale = 1;
    double dx = 0;
    double dy = 0;
  };

  struct Placed {
    const Mask* mask;
    int x;
    int y;
  };

  bool target(QPainter& painter, Target& out) const;
  int fontIndex(const QRawFont& font);
  const Mask* mask(int font, quint32 glyph);
  void blend(QRgb color);
  static void trimRows(Mask& mask);
  void forgetMasks();

  Target _target;
  bool _prepared = false;
  std::vector<FontEntry> _fonts;
  std::deque<Mask> _masks;                         // grows without moving the masks already placed
  std::unordered_map<std::uint64_t, Mask> _shapes; // by key and fractions
  double _maskScale = 0;
  // A hidden top-level widget: whoever closes every window at exit may delete it first.
  QPointer<QWidget> _capture;
  std::vector<Placed> _placed;
};

} // namespace vantrel::view
