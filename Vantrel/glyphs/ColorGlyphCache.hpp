// Colour glyphs (emoji) drawn once per glyph, size and scale. Qt decodes a colour bitmap font's
// glyph from its PNG on every draw; this keeps the drawn pixels and hands them back, so a
// screen full of the same emoji decodes each one once. Bounded: past `limit` glyphs (or
// `fontLimit` fonts) the least recently used go.
#pragma once

#include "Vantrel/glyphs/LruCache.hpp"

#include <QImage>
#include <QPointF>
#include <QRawFont>
#include <QRectF>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantrel::glyphs {

// A face as Qt's engines describe it: every size and every engine Qt makes for one face share
// the name.
QString faceName(const QRawFont& font);

// Whether a font holds colour glyphs (bitmap or layered colour tables). Each face is inspected
// once for the life of the process, from its small index tables; the bitmaps are never read.
bool isColorFont(const QRawFont& font);
// How many faces were inspected so far (process-wide).
std::size_t colorFaceInspections();

class ColorGlyphCache {
public:
  static constexpr std::size_t defaultLimit = 1024;
  static constexpr std::size_t fontLimit = 64;

  explicit ColorGlyphCache(std::size_t limit = defaultLimit) : _entries(limit) {}

  struct Drawn {
    QImage image;   // premultiplied, with the device pixel ratio set
    QPointF offset; // of the image's top left from the glyph's origin, in logical pixels
  };

  // The glyph of a colour font as drawn at `scaleX`, `scaleY` on a device of `deviceScale`.
  // `bounds` is the glyph's box when the caller knows it (asking the font decodes the bitmap).
  const Drawn& glyph(const QRawFont& font, std::uint32_t glyph, double scaleX, double scaleY,
                     double deviceScale, std::optional<QRectF> bounds = std::nullopt);

  // How many glyphs were drawn (not found) so far.
  std::size_t drawnCount() const { return _drawn; }
  std::size_t size() const { return _entries.size(); }

private:
  struct Key {
    std::uint32_t font = 0; // slot in _fonts
    std::uint32_t glyph = 0;
    std::uint16_t scaleX = 0, scaleY = 0, deviceScale = 0; // in 1/256
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Font {
    QRawFont font;
    std::uint64_t lastUse = 0;
  };
  std::uint32_t fontSlot(const QRawFont& font);
  Drawn draw(const QRawFont& font, std::uint32_t glyph, double scaleX, double scaleY,
             double deviceScale, const QRectF& box);

  std::vector<Font> _fonts;
  std::uint64_t _uses = 0;
  LruCache<Key, Drawn, KeyHash> _entries;
  std::size_t _drawn = 0;
};

} // namespace vantrel::glyphs
