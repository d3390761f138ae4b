// Fonts for which shaping printable ASCII changes nothing: each character becomes the font's
// own glyph for it, in order, with no vertical offset. Rows in such a font skip the shaper and
// map characters to glyphs through a 95-entry table. A font fails as soon as anything could
// make shaping differ: a kerning or positioning table, a layout table of another system, or a
// substitution feature that is on by default and can touch an ASCII glyph.
#pragma once

#include <QRawFont>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

class QFont;

namespace vantrel::gpu {

namespace OpenTypeSubstitutionCheck {

enum class Verdict : std::uint8_t { unaffected = 0, affected = 1, undetermined = 2 };

// Whether a feature that is on by default can substitute any of the glyphs, read from the
// bytes of a GSUB table. Malformed or truncated data is undetermined; nothing is read outside
// the table.
Verdict affectsGlyphs(const std::unordered_set<std::uint16_t>& glyphs,
                      std::span<const std::uint8_t> table);

bool isOptionalFeature(std::string_view tag);

} // namespace OpenTypeSubstitutionCheck

class PlainTextFont {
public:
  // Nothing when the font is not plain.
  static std::optional<PlainTextFont> analyze(const QFont& font);

  const QRawFont& shapedFont() const { return _font; }
  // The glyph of a character U+0020...U+007E.
  std::uint32_t glyph(char16_t character) const { return _glyphs[character - 0x20]; }
  double advance(char16_t character) const { return _advances[character - 0x20]; }

private:
  QRawFont _font;
  std::array<std::uint32_t, 95> _glyphs{};
  std::array<double, 95> _advances{};
};

} // namespace vantrel::gpu
