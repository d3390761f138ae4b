/*
 * Hands out font ids that are positions in a growing list plus one, which leaves 0 to mean no
 * font. Entries are not removed or reordered, so an id keeps its font.
 */
#include "Vantrel/glyphs/QtFontService.hpp"

namespace vantrel::glyphs {

FontId QtFontService::idFor(const QFont& font) {
  std::lock_guard guard(_lock);
  for (std::size_t i = 0; i < _fonts.size(); ++i) {
    if (_fonts[i].font == font) return static_cast<FontId>(i + 1);
  }
  _fonts.push_back({font, QRawFont::fromFont(font)});
  return static_cast<FontId>(_fonts.size());
}

QFont QtFontService::font(FontId id) const {
  std::lock_guard guard(_lock);
  // An unknown id falls back to the first font registered, or a default one when the list is
  // empty.
  if (id == 0 || id > _fonts.size()) return _fonts.empty() ? QFont() : _fonts.front().font;
  return _fonts[id - 1].font;
}

QRawFont QtFontService::rawFont(FontId id) const {
  std::lock_guard guard(_lock);
  if (id == 0 || id > _fonts.size()) return _fonts.empty() ? QRawFont() : _fonts.front().raw;
  return _fonts[id - 1].raw;
}

bool QtFontService::coversScalar(FontId font, std::uint32_t scalar) {
  return rawFont(font).supportsCharacter(static_cast<char32_t>(scalar));
}

FontId QtFontService::fontForText(FontId base, std::u32string_view) {
  return base;
}

} // namespace vantrel::glyphs
