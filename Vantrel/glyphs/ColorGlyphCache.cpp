#include "Vantrel/glyphs/ColorGlyphCache.hpp"

#include <QGlyphRun>
#include <QPainter>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace vantrel::glyphs {

QString faceName(const QRawFont& font) {
  if (!font.isValid()) return {};
  // The family name is not asked for: Qt answers it by reading the first of a list that some
  // fonts leave empty. The small header table (its checksum and dates) names the file as well.
  return QString::fromLatin1(font.fontTable("head").toHex()) + u'\n' + font.styleName() + u'\n' +
         QString::number(font.weight()) + u'\n' + QString::number(static_cast<int>(font.style()));
}

namespace {

struct ColorFaces {
  std::mutex lock;
  std::unordered_map<QString, bool> known;
  std::atomic<std::size_t> inspections{0};
};

ColorFaces& colorFaces() {
  static ColorFaces faces;
  return faces;
}

} // namespace

bool isColorFont(const QRawFont& font) {
  if (!font.isValid()) return false;
  ColorFaces& faces = colorFaces();
  const QString face = faceName(font);
  {
    std::lock_guard guard(faces.lock);
    if (const auto it = faces.known.find(face); it != faces.known.end()) return it->second;
  }
  // The bitmap tables (CBDT) run to megabytes and a copy is all Qt offers; their index (CBLC)
  // and the layered tables are small. An sbix table holds its bitmaps: read once per face.
  const bool color = !font.fontTable("CBLC").isEmpty() || !font.fontTable("COLR").isEmpty() ||
                     !font.fontTable("sbix").isEmpty();
  faces.inspections.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard guard(faces.lock);
  faces.known.emplace(face, color);
  return color;
}

std::size_t colorFaceInspections() {
  return colorFaces().inspections.load(std::memory_order_relaxed);
}

std::size_t ColorGlyphCache::KeyHash::operator()(const Key& key) const {
  std::uint64_t bits = (static_cast<std::uint64_t>(key.font) << 32) ^ key.glyph;
  bits ^= (static_cast<std::uint64_t>(key.scaleX) << 16 | key.scaleY |
           static_cast<std::uint64_t>(key.deviceScale) << 48) *
          0x9E3779B97F4A7C15ull;
  return std::hash<std::uint64_t>{}(bits);
}

std::uint32_t ColorGlyphCache::fontSlot(const QRawFont& font) {
  ++_uses;
  for (std::size_t i = 0; i < _fonts.size(); ++i) {
    if (_fonts[i].font == font) {
      _fonts[i].lastUse = _uses;
      return static_cast<std::uint32_t>(i);
    }
  }
  if (_fonts.size() < fontLimit) {
    _fonts.push_back({font, _uses});
    return static_cast<std::uint32_t>(_fonts.size() - 1);
  }
  // The font used longest ago gives up its slot and its glyphs.
  const auto oldest =
      std::min_element(_fonts.begin(), _fonts.end(),
                       [](const Font& a, const Font& b) { return a.lastUse < b.lastUse; });
  const auto slot = static_cast<std::uint32_t>(oldest - _fonts.begin());
  _entries.eraseIf([&](const Key& key) { return key.font == slot; });
  *oldest = {font, _uses};
  return slot;
}

const ColorGlyphCache::Drawn& ColorGlyphCache::glyph(const QRawFont& font, std::uint32_t glyph,
                                                     double scaleX, double scaleY,
                                                     double deviceScale,
                                                     std::optional<QRectF> bounds) {
  const auto quantize = [](double v) {
    return static_cast<std::uint16_t>(std::lround(v * 256) & 0xffff);
  };
  const Key key{fontSlot(font), glyph, quantize(scaleX), quantize(scaleY), quantize(deviceScale)};
  return _entries.find(key, [&] {
    return draw(font, glyph, scaleX, scaleY, deviceScale,
                bounds ? *bounds : font.boundingRect(glyph));
  });
}

ColorGlyphCache::Drawn ColorGlyphCache::draw(const QRawFont& font, std::uint32_t glyph,
                                             double scaleX, double scaleY, double deviceScale,
                                             const QRectF& box) {
  ++_drawn;
  Drawn out;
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
  painter.end();
  return out;
}

} // namespace vantrel::glyphs
