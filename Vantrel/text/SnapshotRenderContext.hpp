// What the text runs read of a frame besides its rows: fonts, colours, palette, selection,
// link highlighting, glyph options and the host's services. The frame layer fills one per
// frame; `identity` must change whenever anything that changes the look changes (see
// appearanceIdentity).
#pragma once

#include "Vantrel/screen/Attribute.hpp"
#include "Vantrel/text/BidiPresentation.hpp"
#include "Vantrel/text/GlyphFallback.hpp"
#include "Vantrel/text/SrgbColor.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

enum class LinkHighlightMode : std::uint8_t {
  hover,
  hoverWithModifier,
  always,
  alwaysWithModifier
};

// A highlighted link's columns start..<end on one row.
struct LinkRowRange {
  std::int64_t row = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

struct SelectionPoint {
  std::int64_t col = 0;
  std::int64_t row = 0;
};

struct SnapshotSelectionResolver {
  bool active = false;
  SelectionPoint start;
  SelectionPoint end;
  bool isBlock = false;
  std::int64_t cols = 0;

  // The selected columns [first, last) of an absolute row; nothing when none is selected.
  std::optional<std::pair<std::int64_t, std::int64_t>> columnRange(std::int64_t row) const;
};

// A cell showing part of an image through the Unicode placeholder.
struct ImagePlaceholderCell {
  std::int64_t row = 0;
  std::int64_t col = 0;
  std::uint32_t imageId = 0;
  std::uint32_t placementId = 0;
  std::int64_t placeholderRow = 0;
  std::int64_t placeholderCol = 0;
  std::optional<std::uint8_t> msb;
};

// Decodes a placeholder cell (text, attribute, absolute row, visual column, the row's previous
// placeholder); supplied by the graphics layer.
using KittyPlaceholderDecoder = std::function<std::optional<ImagePlaceholderCell>(
    std::u32string_view, const Attribute&, std::int64_t, std::int64_t,
    const std::optional<ImagePlaceholderCell>&)>;

struct SnapshotRenderContext {
  // Normal, bold, italic, bold italic.
  std::array<FontId, 4> fonts{};
  double normalFontPointSize = 12;
  SrgbColor effectiveForegroundColor{1, 1, 1, 1};
  SrgbColor effectiveBackgroundColor{0, 0, 0, 1};
  SrgbColor selectedTextForegroundColor{1, 1, 1, 1};
  SrgbColor selectionFillColor{0.3f, 0.4f, 0.6f, 1};
  std::optional<SrgbColor> linkColor;
  std::optional<SrgbColor> linkUnderlineColor;
  std::vector<SrgbColor> ansiColors;
  SnapshotSelectionResolver selection;
  bool textBlinkVisible = true;
  std::optional<std::vector<LinkRowRange>> linkHighlightRange;
  LinkHighlightMode linkHighlightMode = LinkHighlightMode::hover;
  bool commandActive = false;
  bool customBlockGlyphs = false;
  bool enableOsc8Hyperlinks = true;
  bool useBrightColors = false;
  bool collapseBrightColorsToBase = false;
  double minimumContrastRatio = 1;
  std::optional<double> translucentCellBackgroundAlpha;
  std::shared_ptr<TerminalGlyphFallbackProvider> glyphFallbackProvider;
  std::shared_ptr<TextFontService> fontService;
  KittyPlaceholderDecoder kittyPlaceholderDecoder;
  BidiHostPolicy bidiHostPolicy = BidiHostPolicy::respectTerminal;
  std::int64_t cols = 0;
  std::uint64_t identity = 0;
};

// A hash of the fonts, colours, palette, glyph fallback provider (identity and revision) and
// colour settings: equal values mean the same appearance.
std::uint64_t appearanceIdentity(const SnapshotRenderContext& context);

} // namespace vantrel
