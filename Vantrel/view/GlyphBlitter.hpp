// Text onto the raster image a painter draws into, without the painter's per-glyph work: each
// glyph's coverage is taken once from what Qt itself draws for it (so the pixels are Qt's),
// and then blended straight into the image. Only where that gives Qt's own result: a raster
// image in a 32-bit format, source-over, no opacity, a plain scale and translation, one clip
// rectangle, glyphs on whole device pixels, and grey coverage (colour glyphs and subpixel
// text stay with Qt). The caller draws through Qt whenever `draw` says no.
#pragma once

#include <QList>
#include <QPointF>
#include <QRawFont>
#include <QRect>
#include <QRgb>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class QPainter;
class QWidget;

namespace vantrel::view {

class GlyphBlitter {
public:
  GlyphBlitter();
  ~GlyphBlitter();
  GlyphBlitter(const GlyphBlitter&) = delete;
  GlyphBlitter& operator=(const GlyphBlitter&) = delete;

  // True when every glyph was drawn; false (nothing drawn) when Qt must draw them.
  bool draw(QPainter& painter, const QRawFont& font, const QList<quint32>& glyphs,
            const QList<QPointF>& positions, QRgb color);

  std::size_t maskCount() const { return _masks.size(); }

private:
  struct Mask {
    int left = 0; // from the glyph's device origin
    int top = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> coverage;
  };
  struct FontEntry {
    QRawFont font;
    bool usable = true;
  };
  struct Target {
    std::uint32_t* bits = nullptr;
    qsizetype stride = 0; // in pixels
    QRect clip;
    double scale = 1;
    double dx = 0;
    double dy = 0;
  };

  bool target(QPainter& painter, Target& out) const;
  int fontIndex(const QRawFont& font);
  const Mask* mask(int font, quint32 glyph);

  std::vector<FontEntry> _fonts;
  std::unordered_map<std::uint64_t, Mask> _masks;
  double _maskScale = 0;
  std::unique_ptr<QWidget> _capture;
};

} // namespace vantrel::view
