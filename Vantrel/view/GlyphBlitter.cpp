/*
 * Blends cached coverage masks straight into the pixels a painter is drawing to. A call to prepare
 * fixes the target image, clip and scale; draw and drawShape then turn positions into masks at
 * device pixels, collect them in one shared list and hand that list to a common blending step.
 * Glyph masks come from a hidden widget that Qt paints twice, shape masks from a small scratch
 * image. Masks depend on the scale, so a change of scale empties the caches, and nothing is
 * written until every item in a request has a mask.
 */
#include "Vantrel/view/GlyphBlitter.hpp"

#include <QGlyphRun>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QWidget>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::view {

namespace {

// Draws one glyph the way a widget's paint does, so the capture gets the glyph format Qt
// chooses for the screen (subpixel text shows up as colour).
class CaptureWidget final : public QWidget {
public:
  QRawFont font;
  quint32 glyph = 0;
  QPointF origin;
  QColor color;

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(color);
    QGlyphRun run;
    run.setRawFont(font);
    run.setGlyphIndexes({glyph});
    run.setPositions({origin});
    painter.drawGlyphRun(QPointF(0, 0), run);
  }
};

// x · a + y · b per 8-bit channel, both weights out of 255, rounded as Qt's raster code does.
inline std::uint32_t interpolate255(std::uint32_t x, std::uint32_t a, std::uint32_t y,
                                    std::uint32_t b) {
  // Two channels are worked on at once, each in its own 16 bits. The weights must add up to 255 at
  // most: then a sum is at most 255 · 255 = 65025 and never spills into its neighbour. Adding the
  // sum's own high byte and 128 before the shift divides by 255 with rounding: 255 at weight 128
  // over 0 gives 32640 + 127 + 128 = 32895, and 32895 >> 8 is 128.
  std::uint32_t t = (x & 0xff00ff) * a + (y & 0xff00ff) * b;
  t = t + ((t >> 8) & 0xff00ff) + 0x800080;
  t = (t >> 8) & 0xff00ff;
  // The other two channels end up in the high byte of their 16 bits, which is already their place
  // in the pixel, so they are masked and not shifted back.
  x = ((x >> 8) & 0xff00ff) * a + ((y >> 8) & 0xff00ff) * b;
  x = x + ((x >> 8) & 0xff00ff) + 0x800080;
  x &= 0xff00ff00;
  return x | t;
}

// One mask row over [x0, x1) of a destination row; the same sums as interpolate255.
void blendRow(std::uint32_t* dst, const std::uint8_t* coverage, int count, std::uint32_t c) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i colour = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(c)), zero);
  const __m128i full = _mm_set1_epi16(255);
  const __m128i half = _mm_set1_epi16(0x80);
  const auto mix = [&](__m128i d, __m128i a) {
    __m128i t =
        _mm_add_epi16(_mm_mullo_epi16(colour, a), _mm_mullo_epi16(d, _mm_sub_epi16(full, a)));
    t = _mm_add_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), half);
    return _mm_srli_epi16(t, 8);
  };
  for (; i + 4 <= count; i += 4) {
    std::int32_t four = 0;
    std::memcpy(&four, coverage + i, 4);
    if (four == 0) continue;
    const __m128i a16 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero); // a0 a1 a2 a3
    const __m128i pairs = _mm_unpacklo_epi16(a16, a16);                   // a0 a0 a1 a1 ...
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    // Each coverage value is repeated across the four channels of its pixel: the low half holds a0
    // and a1 four times each, the high half a2 and a3.
    const __m128i low = mix(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi32(pairs, pairs));
    const __m128i high = mix(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi32(pairs, pairs));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(low, high));
  }
#endif
  for (; i < count; ++i) {
    const std::uint32_t a = coverage[i];
    if (a != 0) dst[i] = interpolate255(c, a, dst[i], 255 - a);
  }
}

} // namespace

void GlyphBlitter::trimRows(Mask& m) {
  // A row of 0 0 9 5 0 gets start 2 and end 4. An empty row gets start and end both equal to the
  // width, a span that blend skips. Zeros between covered pixels stay in the span.
  m.rowStart.assign(static_cast<std::size_t>(m.height), 0);
  m.rowEnd.assign(static_cast<std::size_t>(m.height), 0);
  for (int y = 0; y < m.height; ++y) {
    const std::uint8_t* row = m.coverage.data() + static_cast<std::size_t>(y) * m.width;
    int first = 0;
    while (first < m.width && row[first] == 0) ++first;
    int end = m.width;
    while (end > first && row[end - 1] == 0) --end;
    m.rowStart[static_cast<std::size_t>(y)] = static_cast<std::uint16_t>(first);
    m.rowEnd[static_cast<std::size_t>(y)] = static_cast<std::uint16_t>(end);
  }
}

namespace {

bool wholePixel(double value, double& rounded) {
  // 10.0004 counts as pixel 10, while 10.25 is refused, since a glyph mask is only taken at whole
  // pixels.
  rounded = std::round(value);
  return std::abs(value - rounded) < 1e-3;
}

} // namespace

GlyphBlitter::GlyphBlitter() = default;
GlyphBlitter::~GlyphBlitter() {
  delete _capture.data();
}

bool GlyphBlitter::target(QPainter& painter, Target& out) const {
  QPaintEngine* engine = painter.paintEngine();
  if (!engine || engine->type() != QPaintEngine::Raster) return false;
  QPaintDevice* device = engine->paintDevice();
  if (!device || device->devType() != QInternal::Image) return false;
  auto* image = static_cast<QImage*>(device);
  if (image->format() != QImage::Format_ARGB32_Premultiplied &&
      image->format() != QImage::Format_RGB32)
    return false;
  if (painter.compositionMode() != QPainter::CompositionMode_SourceOver || painter.opacity() != 1)
    return false;
  const QTransform transform = painter.deviceTransform();
  // Rotation, shear and mirroring are refused, and both axes must share one scale, because the
  // masks are cached for a single number.
  if (transform.type() > QTransform::TxScale || transform.m11() != transform.m22() ||
      transform.m11() <= 0)
    return false;
  QRegion clip(image->rect());
  const QRegion system = engine->systemClip();
  if (!system.isEmpty()) clip &= system;
  // The painter's clip is in its logical coordinates and must be mapped to device pixels, while
  // the system clip is already there. If nothing is left, the bounding rectangle is empty and
  // blend writes no pixels.
  if (painter.hasClipping()) clip &= transform.map(painter.clipRegion());
  if (clip.rectCount() > 1) return false;
  // The painter writes to the image's own pixels; constBits never detaches them from it.
  out.bits = reinterpret_cast<std::uint32_t*>(const_cast<uchar*>(image->constBits()));
  out.stride = image->bytesPerLine() / 4;
  out.clip = clip.boundingRect();
  out.scale = transform.m11();
  out.dx = transform.dx();
  out.dy = transform.dy();
  return true;
}

// Fonts and masks must go together: the font entries hold indexes into the mask store.
void GlyphBlitter::forgetMasks() {
  _fonts.clear();
  _masks.clear();
  _shapes.clear();
}

bool GlyphBlitter::prepare(QPainter& painter) {
  _prepared = target(painter, _target);
  // A failed call keeps the masks, so they are still there when a usable target at the same scale
  // returns.
  if (_prepared && _target.scale != _maskScale) {
    forgetMasks();
    _maskScale = _target.scale;
  }
  return _prepared;
}

int GlyphBlitter::fontIndex(const QRawFont& font) {
  for (std::size_t i = 0; i < _fonts.size(); ++i) {
    if (_fonts[i].font == font) return static_cast<int>(i);
  }
  // The cache is emptied here, before draw has taken any mask address, and not in mask, where
  // earlier glyphs of the same run already point into it. Emptying also forgets which fonts were
  // refused, so they are tried again.
  if (_fonts.size() >= 64 || _masks.size() >= 8192) forgetMasks();
  _fonts.push_back({font, true, {}});
  return static_cast<int>(_fonts.size() - 1);
}

const GlyphBlitter::Mask* GlyphBlitter::mask(int font, quint32 glyph) {
  FontEntry& entry = _fonts[static_cast<std::size_t>(font)];
  if (glyph >= 0x10000) return nullptr;
  if (glyph < entry.masks.size() && entry.masks[glyph] > 0)
    return &_masks[static_cast<std::size_t>(entry.masks[glyph] - 1)];
  const double s = _maskScale;
  // The origin sits pad device pixels in from the top left, leaving room on each side. A 16-pixel
  // font at scale 1.5 gives a pad of 24 · 2 + 8 = 56, a 112-pixel capture and a widget of 75 + 1 =
  // 76 units.
  const int pad = static_cast<int>(std::ceil(entry.font.pixelSize() * s)) * 2 + 8;
  const int size = 2 * pad;
  if (!_capture) _capture = new CaptureWidget;
  auto& capture = static_cast<CaptureWidget&>(*_capture);
  capture.font = entry.font;
  capture.glyph = glyph;
  capture.origin = QPointF(pad / s, pad / s);
  capture.resize(static_cast<int>(std::ceil(size / s)) + 1,
                 static_cast<int>(std::ceil(size / s)) + 1);
  const auto drawn = [&](QColor pen, QColor background) {
    QImage out(size, size, QImage::Format_RGB32);
    out.fill(background);
    out.setDevicePixelRatio(s);
    capture.color = pen;
    capture.render(&out, QPoint(), QRegion(), QWidget::RenderFlags());
    return out;
  };
  // White on black gives the coverage; black on white must give its complement, or Qt blends
  // this font in some other way (gamma) and keeps drawing it.
  const QImage image = drawn(Qt::white, Qt::black);
  const QImage inverse = drawn(Qt::black, Qt::white);

  int x0 = size, y0 = size, x1 = -1, y1 = -1;
  for (int y = 0; y < size; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    const auto* other = reinterpret_cast<const QRgb*>(inverse.constScanLine(y));
    for (int x = 0; x < size; ++x) {
      const QRgb pixel = line[x];
      const bool grey = qRed(pixel) == qGreen(pixel) && qGreen(pixel) == qBlue(pixel);
      // A pixel of 100 here must be 155 in the inverse, give or take 1. A single failing pixel
      // marks the font as a whole unusable, so later calls stop early in draw.
      if (!grey || std::abs(qRed(pixel) + qRed(other[x]) - 255) > 1) {
        entry.usable = false; // colour, subpixel or gamma-blended glyphs stay with Qt
        return nullptr;
      }
      if (qRed(pixel) == 0) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  }
  Mask out;
  // A glyph without pixels, such as a space, keeps width 0 and is still cached; draw accepts it
  // and places nothing.
  if (x1 >= 0) {
    out.left = x0 - pad;
    out.top = y0 - pad;
    out.width = x1 - x0 + 1;
    out.height = y1 - y0 + 1;
    out.coverage.resize(static_cast<std::size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y0 + y));
      for (int x = 0; x < out.width; ++x)
        out.coverage[static_cast<std::size_t>(y) * out.width + x] =
            static_cast<std::uint8_t>(qRed(line[x0 + x]));
    }
    trimRows(out);
  }
  if (entry.masks.size() <= glyph) entry.masks.resize(glyph + 1, 0);
  _masks.push_back(std::move(out));
  entry.masks[glyph] = static_cast<std::int32_t>(_masks.size());
  return &_masks.back();
}

bool GlyphBlitter::draw(const QRawFont& font, const QList<quint32>& glyphs,
                        const QList<QPointF>& positions, QRgb color) {
  // blend weights the colour by coverage alone, so it must be opaque.
  if (!_prepared || qAlpha(color) != 255 || glyphs.size() != positions.size()) return false;
  const Target& t = _target;
  const int index = fontIndex(font);
  if (!_fonts[static_cast<std::size_t>(index)].usable) return false;

  // Everything is checked before a pixel is written, so a refusal leaves nothing half drawn.
  _placed.clear();
  for (qsizetype i = 0; i < glyphs.size(); ++i) {
    double x = 0, y = 0;
    if (!wholePixel(positions[i].x() * t.scale + t.dx, x) ||
        !wholePixel(positions[i].y() * t.scale + t.dy, y))
      return false;
    const Mask* m = mask(index, glyphs[i]);
    if (!m) return false;
    if (m->width > 0) _placed.push_back({m, static_cast<int>(x), static_cast<int>(y)});
  }
  blend(color);
  return true;
}

bool GlyphBlitter::drawShape(std::uint64_t key, const ShapePainter& paint,
                             const std::vector<QPointF>& origins, QRgb color) {
  if (!_prepared || qAlpha(color) != 255) return false;
  const Target& t = _target;
  _placed.clear();
  // Placed masks are held by address: the cache is emptied before, never during, the loop.
  if (_shapes.size() + origins.size() > 1024) _shapes.clear();
  for (const QPointF& origin : origins) {
    const double x = origin.x() * t.scale + t.dx;
    const double y = origin.y() * t.scale + t.dy;
    // The shape is painted with this fraction and placed at the floor, so both add up to the exact
    // position: 10.25 gives pixel 10 and fraction 0.25, which enters the key as 1024; -0.25 gives
    // pixel -1 and fraction 0.75.
    const double fx = x - std::floor(x);
    const double fy = y - std::floor(y);
    // Shapes at other fractions of a pixel cover other pixels.
    const std::uint64_t fractions = (static_cast<std::uint64_t>(std::lround(fx * 4096)) << 16) |
                                    static_cast<std::uint64_t>(std::lround(fy * 4096));
    const std::uint64_t full = key * 0x9E3779B97F4A7C15ull ^ fractions;
    auto it = _shapes.find(full);
    if (it == _shapes.end()) {
      const double s = t.scale;
      const int pad = 64;
      const int size = 2 * pad + static_cast<int>(std::ceil(s * 64));
      QImage image(size, size, QImage::Format_RGB32);
      image.fill(Qt::black);
      {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, false);
        // The translation comes before the scale, so it counts in device pixels.
        painter.translate(pad + fx, pad + fy);
        painter.scale(s, s);
        paint(painter);
      }
      int x0 = size, y0 = size, x1 = -1, y1 = -1;
      for (int row = 0; row < size; ++row) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(row));
        for (int col = 0; col < size; ++col) {
          if ((line[col] & 0xffffff) == 0) continue;
          x0 = std::min(x0, col), y0 = std::min(y0, row);
          x1 = std::max(x1, col), y1 = std::max(y1, row);
        }
      }
      Mask m;
      if (x1 >= 0) {
        // Touching the edge: the shape is larger than the capture, so Qt draws it.
        if (x0 == 0 || y0 == 0 || x1 == size - 1 || y1 == size - 1) return false;
        m.left = x0 - pad;
        m.top = y0 - pad;
        m.width = x1 - x0 + 1;
        m.height = y1 - y0 + 1;
        m.coverage.resize(static_cast<std::size_t>(m.width) * m.height);
        for (int row = 0; row < m.height; ++row) {
          const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y0 + row));
          for (int col = 0; col < m.width; ++col)
            m.coverage[static_cast<std::size_t>(row) * m.width + col] =
                static_cast<std::uint8_t>(qRed(line[x0 + col]));
        }
        trimRows(m);
      }
      // An unordered_map never moves its elements, so the addresses in _placed survive later
      // inserts.
      it = _shapes.emplace(full, std::move(m)).first;
    }
    if (it->second.width > 0) {
      _placed.push_back(
          {&it->second, static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))});
    }
  }
  blend(color);
  return true;
}

void GlyphBlitter::blend(QRgb color) {
  const Target& t = _target;
  const std::uint32_t c = color;
  for (const Placed& p : _placed) {
    const Mask& m = *p.mask;
    const int gx = p.x + m.left;
    const int gy = p.y + m.top;
    const int cx0 = std::max(gx, t.clip.left());
    // QRect's right and bottom are inclusive, hence the + 1. A mask 10 wide at gx = -3 with the
    // clip starting at 0 can touch columns 0 to 6 and reads its coverage from column 3 at the
    // earliest.
    const int cx1 = std::min(gx + m.width, t.clip.right() + 1);
    const int cy0 = std::max(gy, t.clip.top());
    const int cy1 = std::min(gy + m.height, t.clip.bottom() + 1);
    if (cx1 <= cx0) continue;
    for (int y = cy0; y < cy1; ++y) {
      const auto row = static_cast<std::size_t>(y - gy);
      const int from = std::max(cx0, gx + m.rowStart[row]);
      const int to = std::min(cx1, gx + m.rowEnd[row]);
      if (to <= from) continue;
      std::uint32_t* dst = t.bits + static_cast<qsizetype>(y) * t.stride;
      const std::uint8_t* src = m.coverage.data() + row * m.width;
      blendRow(dst + from, src + (from - gx), to - from, c);
    }
  }
}

} // namespace vantrel::view
