// The view-side inputs of one frame, captured on the main thread and handed to the render
// owner, and the small records a prepared frame carries back. Fonts are opaque handles of the
// host's font service; colours are sRGB RGBA values.
#pragma once

#include "Vantrel/text/BidiPresentation.hpp"
#include "Vantrel/text/GlyphFallback.hpp"
#include "Vantrel/text/SnapshotRenderContext.hpp"
#include "Vantrel/text/SrgbColor.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vantrel {

// A rectangle in view coordinates, y growing downwards.
struct FrameRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const FrameRect&) const = default;
};

struct FrameColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  bool operator==(const FrameColor&) const = default;
};

struct FrameAppearance {
  FrameColor effectiveForegroundColor{1, 1, 1, 1};
  FrameColor effectiveBackgroundColor{0, 0, 0, 1};
  FrameColor selectedTextBackgroundColor{0.3, 0.4, 0.6, 1};
  FrameColor selectedTextForegroundColor{1, 1, 1, 1};
  FrameColor caretColor{1, 1, 1, 1};
  FrameColor caretTextColor{0, 0, 0, 1};
  std::optional<FrameColor> linkColor;
  std::optional<FrameColor> linkUnderlineColor;
  bool operator==(const FrameAppearance&) const = default;
};

// Normal, bold, italic, bold italic: handles with an identity in the host's font service.
struct FrameFontSet {
  std::array<FontId, 4> fonts{};
  double normalPointSize = 12;
  FontId normal() const { return fonts[0]; }
  bool operator==(const FrameFontSet&) const = default;
};

struct FrameViewState {
  bool notifyUpdateChanges = false;
  double cellWidth = 8;   // points
  double cellHeight = 16; // points
  FrameRect viewBounds;
  double viewFrameHeight = 0;
  std::int64_t cellPixelWidth = 0;
  std::int64_t cellPixelHeight = 0;
  std::optional<std::vector<LinkRowRange>> linkHighlightRange;
  LinkHighlightMode linkHighlightMode = LinkHighlightMode::hover;
  bool commandActive = false;
  bool textBlinkVisible = true;
  FrameFontSet fonts;
  FrameAppearance appearance;
  bool customBlockGlyphs = false;
  BidiHostPolicy bidiHostPolicy = BidiHostPolicy::respectTerminal;
  std::shared_ptr<TerminalGlyphFallbackProvider> glyphFallbackProvider;
  std::shared_ptr<TextFontService> fontService;
  bool useBrightColors = false;
  double minimumContrastRatio = 1;
};

// The frame's colours as drawing colours.
struct SnapshotNativeColors {
  SrgbColor effectiveForegroundColor;
  SrgbColor effectiveBackgroundColor;
  SrgbColor selectedTextBackgroundColor;
  SrgbColor selectedTextForegroundColor;
  SrgbColor caretColor;
  SrgbColor caretTextColor;
  std::optional<SrgbColor> linkColor;
  std::optional<SrgbColor> linkUnderlineColor;
  std::vector<SrgbColor> ansiColors;
};

struct FrameTerminalSize {
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  bool operator==(const FrameTerminalSize&) const = default;
};

struct FrameChangedRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const FrameChangedRange&) const = default;
};

struct ScrollerState {
  bool isEnabled = false;
  double doubleValue = 0;
  double knobProportion = 0;
  bool operator==(const ScrollerState&) const = default;
};

} // namespace vantrel
