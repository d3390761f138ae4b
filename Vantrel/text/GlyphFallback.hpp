// How a host places glyphs the cell fonts lack, and the font questions the text runs ask.
// Fonts are opaque ids that the host's font service hands out; the text runs only compare
// them and pass them on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel {

// 0 is no font.
using FontId = std::uint64_t;

struct TerminalGlyphPadding {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  static constexpr TerminalGlyphPadding zero() { return {}; }
  friend bool operator==(const TerminalGlyphPadding&, const TerminalGlyphPadding&) = default;
};

struct GlyphRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const GlyphRect&, const GlyphRect&) = default;
};

struct TerminalGlyphPlacementPolicy {
  enum class Placement : std::uint8_t { icon, cover, stretch, explicitWidth, grouped };
  Placement placement = Placement::icon;
  std::optional<int> maximumCellWidth;
  std::optional<GlyphRect> relativeBounds;
  TerminalGlyphPadding padding;
  friend bool operator==(const TerminalGlyphPlacementPolicy&,
                         const TerminalGlyphPlacementPolicy&) = default;
};

// Supplied by the host; asked from the drawing thread.
class TerminalGlyphFallbackProvider {
public:
  virtual ~TerminalGlyphFallbackProvider() = default;
  virtual std::optional<TerminalGlyphPlacementPolicy> placementPolicy(std::uint32_t scalar) = 0;
  // One font for every glyph the cell fonts lack; the request carries no scalar.
  virtual std::optional<FontId> fallbackFont(double pointSize) = 0;
  // Changes whenever the answers change.
  virtual std::uint64_t revision() const = 0;
};

// The font system's answers the text runs need; the view's font service implements it.
class TextFontService {
public:
  virtual ~TextFontService() = default;
  // The font maps the scalar to a glyph.
  virtual bool coversScalar(FontId font, std::uint32_t scalar) = 0;
  // A font that draws the whole text, starting from the base font (never 0).
  virtual FontId fontForText(FontId base, std::u32string_view text) = 0;
};

// The scalar of a text that is one scalar, optionally followed by one variation selector.
constexpr std::optional<std::uint32_t> singleScalar(std::u32string_view text) {
  if (text.empty()) return std::nullopt;
  const auto first = static_cast<std::uint32_t>(text[0]);
  if (text.size() == 1) return first;
  if (text.size() > 2) return std::nullopt;
  const auto second = static_cast<std::uint32_t>(text[1]);
  const bool selector = (second >= 0xFE00 && second <= 0xFE0F) ||
                        (second >= 0xE0100 && second <= 0xE01EF) ||
                        (second >= 0x180B && second <= 0x180D) || second == 0x180F;
  if (selector) return first;
  return std::nullopt;
}

} // namespace vantrel
