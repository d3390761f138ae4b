// Colour glyphs (emoji) drawn once per glyph, size and scale. Qt decodes a colour bitmap font's
// glyph from its PNG on every draw; this keeps the drawn pixels and hands them back, so a
// screen full of the same emoji decodes each one once. Bounded: past `limit` entries it starts
// over.
#pragma once

#include <QImage>
#include <QPointF>
#include <QRawFont>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vantrel::glyphs {

// Whether a font holds colour glyphs (bitmap or layered colour tables).
bool isColorFont(const QRawFont& font);

class ColorGlyphCache {
public:
  static constexpr std::size_t limit = 1024;

  struct Drawn {
    QImage image;   // premultiplied, with the device pixel ratio set
    QPointF offset; // of the image's top left from the glyph's origin, in logical pixels
  };

  // The glyph of a colour font as drawn at `scaleX`, `scaleY` on a device of `deviceScale`.
  const Drawn& glyph(const QRawFont& font, std::uint32_t glyph, double scaleX, double scaleY,
                     double deviceScale);

  // How many glyphs were drawn (not found) so far.
  std::size_t drawnCount() const { return _drawn; }
  std::size_t size() const { return _entries.size(); }

private:
  std::size_t fontIndex(const QRawFont& font);

  std::vector<QRawFont> _fonts;
  std::unordered_map<std::uint64_t, Drawn> _entries;
  std::size_t _drawn = 0;
};

} // namespace vantrel::glyphs
