// The view's fonts behind the text runs' opaque ids: each distinct QFont gets one id. Qt's
// font merging supplies CJK and emoji glyphs, so a text's font is always its base font; the
// drawing path tells a fallback glyph by its raw font.
#pragma once

#include "Vantrel/text/GlyphFallback.hpp"

#include <QFont>
#include <QRawFont>
#include <mutex>
#include <vector>

namespace vantrel::glyphs {

class QtFontService final : public TextFontService {
public:
  FontId idFor(const QFont& font);
  QFont font(FontId id) const;
  QRawFont rawFont(FontId id) const;

  bool coversScalar(FontId font, std::uint32_t scalar) override;
  FontId fontForText(FontId base, std::u32string_view text) override;

private:
  struct Entry {
    QFont font;
    QRawFont raw;
  };
  mutable std::mutex _lock;
  std::vector<Entry> _fonts;
};

} // namespace vantrel::glyphs
