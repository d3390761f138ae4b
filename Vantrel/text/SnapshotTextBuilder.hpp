// Turns snapshot rows into what a renderer draws: plain runs over single-byte characters (the
// fast road) or attributed rows (segments of equal-width cells with shared run attributes,
// plus the cells drawn procedurally, image placeholders and the row's images). Every colour
// and font decision of a cell is made here from its Attribute and the frame's context.
//
// One builder per drawing owner, used by one thread at a time without locks: it reads only the
// snapshot rows and the context, never the live terminal.
#pragma once

#include "Vantrel/text/ProceduralGlyphs.hpp"
#include "Vantrel/text/RunAttributes.hpp"
#include "Vantrel/text/SnapshotRenderContext.hpp"
#include "Vantrel/text/SnapshotRow.hpp"
#include "Vantrel/text/ViewLineSegment.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vantrel {

// A colour as the plain road keeps it: a 24-bit value not yet converted (red in the low
// byte), or a resolved colour.
struct PlainColor {
  enum class Kind : std::uint8_t { rgb, color };
  Kind kind = Kind::color;
  std::uint32_t rgb = 0;
  SrgbColor color;
  static PlainColor fromRgb(std::uint32_t value) { return {Kind::rgb, value, {}}; }
  static PlainColor fromColor(SrgbColor value) { return {Kind::color, 0, value}; }
  SrgbColor resolved() const;
  // Same case and value (how caches key colours).
  friend bool operator==(const PlainColor&, const PlainColor&) = default;
};

struct PlainUnderline {
  PlainColor color;
  int nsStyle = 0; // underline style mask
  UnderlineStyle style = UnderlineStyle::none;
};

struct PlainRunStyle {
  FontSlot fontIndex = FontSlot::normal;
  PlainColor foreground;
  PlainColor shapeColor; // the foreground before the contrast adjustment
  PlainColor background;
  bool explicitBackground = false;
  std::optional<SrgbColor> selectionBackground;
  std::optional<PlainUnderline> underline;
  std::optional<PlainColor> strikethrough;
};

struct PlainRun {
  std::int32_t start = 0;
  std::int32_t end = 0; // exclusive
  PlainRunStyle style;
};

struct PlainRow {
  std::vector<std::uint8_t> characters; // one per column
  std::vector<PlainRun> runs;           // covering every column
};

struct AttributedRowText {
  std::vector<ViewLineSegment> segments;
  BufferLine::ImageList images;
  std::vector<ImagePlaceholderCell> kittyPlaceholders;
  std::vector<BlockElementRenderItem> blockElements;
  std::vector<BoxDrawingRenderItem> boxDrawing;
  std::vector<PowerlineRenderItem> powerline;
};

class SnapshotTextBuilder {
public:
  // Colour-only blanks of 24-bit backgrounds each key an entry, so the cache is capped.
  static constexpr std::size_t packedAttributeCacheLimit = 4096;
  static constexpr std::size_t pairCacheLimit = 1024;

  // capacity: the true-colour cache's size; below 1 is a programming error.
  explicit SnapshotTextBuilder(std::int64_t trueColorCacheCapacity);
  SnapshotTextBuilder(const SnapshotTextBuilder&) = delete;
  SnapshotTextBuilder& operator=(const SnapshotTextBuilder&) = delete;

  // Nothing when the row needs the attributed road (wide cells, clusters, characters outside
  // 0x20...0x7E, a bidi layout).
  std::optional<PlainRow> plainRow(const SnapshotRow& row, std::int64_t absoluteRow,
                                   const SnapshotRenderContext& context);
  AttributedRowText attributedRow(const SnapshotRow& row, std::int64_t absoluteRow,
                                  const SnapshotRenderContext& context);

  // Entry counts, for tests and diagnostics.
  std::size_t packedAttributeCacheCount() const { return _packedAttributeCache.size(); }
  std::size_t dimmedColorCount() const { return _dimmedColors.size(); }
  std::size_t glyphCoverageCount() const { return _glyphCoverageCache.size(); }
  std::size_t trueColorCount() const { return _trueColorCache.size(); }

private:
  struct PairKey {
    PlainColor foreground;
    PlainColor background;
    friend bool operator==(const PairKey&, const PairKey&) = default;
  };
  struct PairKeyHash {
    std::size_t operator()(const PairKey& key) const;
  };
  struct GlyphFallback {
    FontId font = 0;
    TerminalGlyphPlacementPolicy policy;
  };

  void prepareAttributeCaches(const SnapshotRenderContext& context);
  RunAttributesPtr runAttributesFor(std::uint32_t key, const Attribute& attribute, bool withUrl,
                                    const SnapshotRenderContext& context);
  RunAttributes runAttributes(const Attribute& attribute, bool withUrl,
                              const SnapshotRenderContext& context);
  PlainRunStyle plainRunStyle(const Attribute& attribute, bool withUrl,
                              const SnapshotRenderContext& context);
  // Plain styles by (attribute key, link), valid for one context like the packed cache.
  const PlainRunStyle& cachedPlainRunStyle(std::uint32_t key, const Attribute& attribute,
                                           bool withUrl, const SnapshotRenderContext& context);
  SrgbColor resolveCellColor(const Attribute::Color& color, bool foreground, bool bold,
                             const SnapshotRenderContext& context);
  SrgbColor cachedColor(std::uint32_t rgb);
  SrgbColor dimmedPlainColor(const PlainColor& foreground, const PlainColor& background);
  PlainColor contrastedPlainColor(const PlainColor& foreground, const PlainColor& background,
                                  const SnapshotRenderContext& context);
  std::optional<GlyphFallback> glyphFallback(std::u32string_view text, FontId font,
                                             const SnapshotRenderContext& context);
  FontId fallbackFont(FontId base, std::u32string_view text, const SnapshotRenderContext& context);
  RunAttributesPtr adjustedAttributes(const RunAttributes& run, bool exempt, bool selected,
                                      bool hidden, const std::optional<GlyphFallback>& fallback,
                                      const SnapshotRenderContext& context);
  // The attributes drawn in another font. Cacheable only for records of the packed cache: the
  // variants are keyed by their address and emptied with it.
  RunAttributesPtr withFont(const RunAttributesPtr& attributes, FontId font, bool cacheable);

  std::int64_t _trueColorCacheCapacity;
  std::unordered_map<std::uint32_t, SrgbColor> _trueColorCache;
  std::unordered_map<PairKey, SrgbColor, PairKeyHash> _dimmedColors;
  std::unordered_map<PairKey, PlainColor, PairKeyHash> _contrastedColors;
  double _contrastRatio = 1.0;
  std::unordered_map<std::uint64_t, RunAttributesPtr> _packedAttributeCache;
  std::unordered_map<std::uint64_t, PlainRunStyle> _plainStyleCache;
  struct FontVariantHash {
    std::size_t operator()(const std::pair<const RunAttributes*, FontId>& key) const {
      return std::hash<const void*>{}(key.first) ^ (std::hash<FontId>{}(key.second) * 31);
    }
  };
  std::unordered_map<std::pair<const RunAttributes*, FontId>, RunAttributesPtr, FontVariantHash>
      _fontVariants;
  std::optional<std::uint64_t> _attributeCacheContextID;
  std::optional<std::uint64_t> _plainInvertedColorsContextID;
  SrgbColor _plainInvertedForeground;
  SrgbColor _plainInvertedBackground;
  std::unordered_map<std::uint64_t, bool> _glyphCoverageCache;
  // Not asked yet (empty), asked with no font (0), or a font.
  std::optional<FontId> _cachedGlyphFallbackFont;
  std::unordered_map<std::u32string, FontId> _fallbackFonts;
};

// Attributes for one Attribute with given colours (the caret cell): font, colours, underline
// and strikethrough only.
RunAttributes makeTextAttributes(const Attribute& attribute, SrgbColor foreground,
                                 SrgbColor background, const SnapshotRenderContext& context);

} // namespace vantrel
