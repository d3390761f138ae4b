#include "Vantrel/glyphs/ColorGlyphCache.hpp"

#include <QGlyphRun>
#include <QPainter>
#include <cmath>

namespace vantrel::glyphs {

bool isColorFont(const QRawFont& font) {
  return font.isValid() && (!font.fontTable("CBDT").isEmpty() ||
                            !font.fontTable("sbix").isEmpty() || !font.fontTable("COLR").isEmpty());
}

std::size_t ColorGlyphCache::fontIndex(const QRawFont& font) {
  for (std::size_t i = 0; i < _fonts.size(); ++i)
    if (_fonts[i] == font) return i;
  _fonts.push_back(font);
  return _fonts.size() - 1;
}

const ColorGlyphCache::Drawn& ColorGlyphCache::glyph(const QRawFont& font, std::uint32_t glyph,
                                                     double scaleX, double scaleY,
                                                     double deviceScale) {
  if (_entries.size() >= limit || _fonts.size() >= 64) {
    _entries.clear();
    _fonts.clear();
  }
  const auto quantize = [](double v) {
    return static_cast<std::uint64_t>(std::lround(v * 256)) & 0xffff;
  };
  const std::uint64_t key = (static_cast<std::uint64_t>(fontIndex(font)) << 58) ^
                            (static_cast<std::uint64_t>(glyph & 0x3ffffff) << 32) ^
                            (quantize(scaleX) << 16) ^ quantize(scaleY) ^
                            (quantize(deviceScale) << 40);
  auto found = _entries.find(key);
  if (found != _entries.end()) return found->second;
  ++_drawn;
  Drawn out;
  const QRectF box = font.boundingRect(glyph);
  const QRectF scaled(box.x() * scaleX, box.y() * scaleY, box.width() * scaleX,
                      box.height() * scaleY);
  // A pixel of room on each side for the edges' antialiasing.
  const double pad = 1 / deviceScale;
  const double left = std::floor((scaled.left() - pad) * deviceScale) / deviceScale;
  const double top = std::floor((scaled.top() - pad) * deviceScale) / deviceScale;
  const int width =
      std::max(1, static_cast<int>(std::ceil((scaled.right() + pad - left) * deviceScale)));
  const int height =
      std::max(1, static_cast<int>(std::ceil((scaled.bottom() + pad - top) * deviceScale)));
  out.image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
  out.image.fill(Qt::transparent);
  out.image.setDevicePixelRatio(deviceScale);
  out.offset = QPointF(left, top);
  {
    QPainter painter(&out.image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.translate(-left, -top);
    painter.scale(scaleX, scaleY);
    QGlyphRun run;
    run.setRawFont(font);
    run.setGlyphIndexes({glyph});
    run.setPositions({QPointF(0, 0)});
    painter.drawGlyphRun(QPointF(0, 0), run);
  }
  return _entries.emplace(key, std::move(out)).first->second;
}

} // namespace vantrel::glyphs
