// The attributes of a run of drawn text: one typed, immutable record per distinct look, shared
// by pointer between the runs and segments that use it. Text is always drawn left to right
// with direction overridden (the layout has already ordered it), so no direction field exists.
#pragma once

#include "Vantrel/screen/Attribute.hpp"
#include "Vantrel/text/GlyphFallback.hpp"
#include "Vantrel/text/SrgbColor.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace vantrel {

// Index into the context's four fonts: normal, bold, italic, bold italic.
enum class FontSlot : std::uint8_t { normal = 0, bold = 1, italic = 2, boldItalic = 3 };

// Underline style masks as text systems name them: single 0x01, double 0x09, the dot pattern
// 0x100 and the dash pattern 0x200 over single.
constexpr int underlineStyleMask(UnderlineStyle style) {
  switch (style) {
  case UnderlineStyle::none:
    return 0;
  case UnderlineStyle::single:
  case UnderlineStyle::curly:
    return 0x01;
  case UnderlineStyle::doubled:
    return 0x09;
  case UnderlineStyle::dotted:
    return 0x101;
  case UnderlineStyle::dashed:
    return 0x201;
  }
  return 0;
}

struct RunAttributes {
  FontSlot font = FontSlot::normal;
  // A font drawn instead of the slot's (glyph fallback, or a font made for the cell's text).
  FontId fontOverride = 0;
  // How to place a fallback glyph.
  std::optional<TerminalGlyphPlacementPolicy> glyphPolicy;
  SrgbColor foreground;
  SrgbColor background;
  // The colour of procedurally drawn shapes: the foreground before the contrast adjustment.
  SrgbColor shapeColor;
  // The cell background is not the default background.
  bool explicitBackground = false;
  int underlineMask = 0;
  std::optional<SrgbColor> underlineColor;
  // The underline the engine draws; wins over the mask when present.
  std::optional<UnderlineStyle> underlineStyle;
  int strikethroughStyle = 0;
  std::optional<SrgbColor> strikethroughColor;
  std::optional<SrgbColor> selectionBackgroundColor;
  friend bool operator==(const RunAttributes&, const RunAttributes&) = default;
};

using RunAttributesPtr = std::shared_ptr<const RunAttributes>;

// The underline to draw for a run: the engine's own style when set, else read from the mask
// (double before dotted before dashed before single).
constexpr UnderlineStyle underlineStyleAttribute(const RunAttributes& attributes) {
  if (attributes.underlineStyle) return *attributes.underlineStyle;
  const int v = attributes.underlineMask;
  if ((v & 0x9) == 0x9) return UnderlineStyle::doubled;
  if (v & 0x100) return UnderlineStyle::dotted;
  if (v & 0x600) return UnderlineStyle::dashed;
  if (v != 0) return UnderlineStyle::single;
  return UnderlineStyle::none;
}

} // namespace vantrel
