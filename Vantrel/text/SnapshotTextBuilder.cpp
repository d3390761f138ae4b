/*
 * Turns a snapshot row into styled text in one of two forms. plainRow handles left-to-right rows
 * of printable ASCII and blanks, giving one byte per column and a list of style runs; it returns
 * nothing for a row it can't express, and attributedRow can express those as segments with shared
 * attribute records. Both resolve an attribute through appearanceOf, cache the result by attribute
 * key and link state, and apply selection and hiding afterwards, cell by cell. The caches belong
 * to the builder and are mutated while rows are built; several are dropped when the context's
 * identity changes.
 */
#include "Vantrel/text/SnapshotTextBuilder.hpp"

#include "Vantrel/core/unicode/UnicodeUtil.hpp"
#include "Vantrel/text/ColorContrast.hpp"

#include <algorithm>
#include <cstdlib>

namespace vantrel {

namespace {

using Kind = Attribute::Color::Kind;

bool isDefaultKind(const Attribute::Color& color) {
  return color.kind == Kind::defaultColor || color.kind == Kind::defaultInvertedColor;
}

bool isExplicitKind(const Attribute::Color& color) {
  return color.kind == Kind::ansi256 || color.kind == Kind::trueColor;
}

// Red sits in the low byte: 0x12, 0x34, 0x56 pack to 0x563412. rgbColor unpacks in the same order.
std::uint32_t packedRgb(const Attribute::Color& color) {
  return color.red | (static_cast<std::uint32_t>(color.green) << 8) |
         (static_cast<std::uint32_t>(color.blue) << 16);
}

SrgbColor rgbColor(std::uint32_t packed) {
  return SrgbColor::fromRgb8(packed & 0xFF, (packed >> 8) & 0xFF, (packed >> 16) & 0xFF);
}

// The colours and font slot after inverse video.
struct Appearance {
  Attribute::Color foreground;
  Attribute::Color background;
  FontSlot font = FontSlot::normal;
  bool bold = false;
};

// Inverse video swaps the two colours, but a default colour becomes defaultInvertedColor instead
// of moving across. A plain default would resolve by its new position and give the same colour as
// before the swap.
Appearance appearanceOf(const Attribute& attribute, const SnapshotRenderContext& context) {
  Appearance out;
  out.foreground = attribute.fg;
  out.background = attribute.bg;
  if (attribute.style.contains(CharacterStyle::inverse)) {
    out.foreground =
        isDefaultKind(attribute.bg) ? Attribute::Color::defaultInvertedColor() : attribute.bg;
    out.background =
        isDefaultKind(attribute.fg) ? Attribute::Color::defaultInvertedColor() : attribute.fg;
  }
  out.bold = attribute.style.contains(CharacterStyle::bold);
  // The slot is built from bits, 2 for italic and 1 for bold, matching the order of FontSlot and
  // of the context's fonts.
  int slot = (attribute.style.contains(CharacterStyle::italic) ? 2 : 0) + (out.bold ? 1 : 0);
  // Bright palette colours drawn as their base colour keep their brightness as a bold font.
  if (out.foreground.kind == Kind::ansi256 && out.foreground.code >= 8 &&
      out.foreground.code < 16 && !context.useBrightColors && !out.bold &&
      context.collapseBrightColorsToBase)
    slot |= 1;
  out.font = static_cast<FontSlot>(slot);
  return out;
}

// Applies the brightness settings before the lookup. With useBrightColors a bold foreground 1
// reads entry 9; without it, collapsing makes 9 read entry 1. An index beyond the palette falls
// back to the default colour for its position.
SrgbColor paletteColor(int index, bool foreground, bool bold,
                       const SnapshotRenderContext& context) {
  int j = index;
  if (context.useBrightColors) {
    if (index < 8 && bold) j = index + 8;
  } else if (context.collapseBrightColorsToBase && index >= 8 && index < 16) {
    j = index - 8;
  }
  if (j < static_cast<int>(context.ansiColors.size()))
    return context.ansiColors[static_cast<std::size_t>(j)];
  return foreground ? context.effectiveForegroundColor : context.effectiveBackgroundColor;
}

SrgbColor resolveColor(const Attribute::Color& color, bool foreground, bool bold,
                       const SnapshotRenderContext& context) {
  switch (color.kind) {
  case Kind::ansi256:
    return paletteColor(color.code, foreground, bold, context);
  case Kind::trueColor:
    return rgbColor(packedRgb(color));
  // The opposite default is made opaque, since a translucent window background used as text colour
  // would leave inverse text see-through.
  case Kind::defaultInvertedColor:
    return (foreground ? context.effectiveBackgroundColor : context.effectiveForegroundColor)
        .withAlpha(1);
  case Kind::defaultColor:
    break;
  }
  return foreground ? context.effectiveForegroundColor : context.effectiveBackgroundColor;
}

// The underline flag can be set while the style says none; that case yields 1, so an underline is
// still drawn.
int underlineRaw(const Attribute& attribute) {
  return attribute.underlineStyle == UnderlineStyle::none
             ? 1
             : static_cast<int>(attribute.underlineStyle);
}

// Decides whether a cell is shown as a link. The hover modes look in the highlighted ranges; the
// other two accept a cell with a nonzero atom while hyperlinks are enabled. The modifier variants
// first require commandActive and then fall through to the plain ones.
bool isLinkCell(std::int64_t first, std::int64_t width, std::int64_t absoluteRow, PackedCell cell,
                const SnapshotRenderContext& context, bool overlap) {
  switch (context.linkHighlightMode) {
  case LinkHighlightMode::hoverWithModifier:
    if (!context.commandActive) return false;
    [[fallthrough]];
  case LinkHighlightMode::hover: {
    if (!context.linkHighlightRange) return false;
    for (const LinkRowRange& range : *context.linkHighlightRange) {
      // The first range on this row settles the answer, even when it is empty; later ranges for
      // the row are not consulted.
      if (range.row != absoluteRow) continue;
      if (range.start == range.end) return false;
      // With overlap, a cell of width 2 at column 4 belongs to the range 5..<8 because its second
      // half does; without it the first column must lie inside.
      if (overlap) return first < range.end && first + width > range.start;
      return range.start <= first && first < range.end;
    }
    return false;
  }
  case LinkHighlightMode::alwaysWithModifier:
    if (!context.commandActive) return false;
    [[fallthrough]];
  case LinkHighlightMode::always:
    return context.enableOsc8Hyperlinks && cell.atom() != 0;
  }
  return false;
}

// Blinking text is hidden during the off phase, so the result can change between frames for the
// same attribute.
bool isHidden(const Attribute& attribute, const SnapshotRenderContext& context) {
  return attribute.style.contains(CharacterStyle::invisible) ||
         (attribute.style.contains(CharacterStyle::blink) && !context.textBlinkVisible);
}

// Two packed colours compare as integers; a mixed pair is resolved first, so the same colour in
// different forms still matches.
bool samePlainColor(const PlainColor& a, const PlainColor& b) {
  if (a.kind == PlainColor::Kind::rgb && b.kind == PlainColor::Kind::rgb) return a.rgb == b.rgb;
  return a.resolved() == b.resolved();
}

// Tells whether two neighbouring runs would look the same and can be joined. The presence checks
// come first because the later comparisons dereference both optionals after testing one.
bool sameRunStyle(const PlainRunStyle& a, const PlainRunStyle& b,
                  const SnapshotRenderContext& context) {
  if (a.explicitBackground != b.explicitBackground) return false;
  if (a.selectionBackground.has_value() != b.selectionBackground.has_value() ||
      a.underline.has_value() != b.underline.has_value() ||
      a.strikethrough.has_value() != b.strikethrough.has_value())
    return false;
  // Different slots still match when they hold the same font id, as when a host supplies no
  // separate bold font.
  if (a.fontIndex != b.fontIndex && context.fonts[static_cast<std::size_t>(a.fontIndex)] !=
                                        context.fonts[static_cast<std::size_t>(b.fontIndex)])
    return false;
  if (!samePlainColor(a.foreground, b.foreground) || !samePlainColor(a.shapeColor, b.shapeColor) ||
      !samePlainColor(a.background, b.background))
    return false;
  if (a.selectionBackground && *a.selectionBackground != *b.selectionBackground) return false;
  if (a.underline &&
      (!samePlainColor(a.underline->color, b.underline->color) ||
       a.underline->nsStyle != b.underline->nsStyle || a.underline->style != b.underline->style))
    return false;
  if (a.strikethrough && !samePlainColor(*a.strikethrough, *b.strikethrough)) return false;
  return true;
}

// A cell's text as drawn: a space for empty and background-only cells.
std::u32string cellText(const SnapshotRow& row, PackedCell cell) {
  switch (cell.kind()) {
  case PackedCell::Kind::scalar:
    // Payload 0 and values that are not valid scalars fall through to the space at the end.
    if (cell.payload() != 0 && isValidScalar(cell.payload()))
      return std::u32string(1, char32_t(cell.payload()));
    break;
  case PackedCell::Kind::cluster:
    if (const ScalarList* scalars = row.arena().grapheme(cell.payload())) {
      std::u32string text;
      // An invalid scalar inside a cluster becomes a space, so the rest of the cluster is still
      // drawn.
      for (std::uint32_t s : *scalars) text.push_back(isValidScalar(s) ? char32_t(s) : U' ');
      if (!text.empty()) return text;
    }
    break;
  default:
    break;
  }
  return U" ";
}

// Encodes scalars above 0xFFFF as surrogate pairs. 0xD7C0 is 0xD800 less the 0x40 that 0x10000
// contributes after the shift: U+1F600 gives 0xD7C0 + 0x7D = 0xD83D and 0xDC00 | 0x200 = 0xDE00.
void appendUtf16(std::u16string& out, std::u32string_view text) {
  for (char32_t c : text) {
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD7C0 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
}

// Covers the presentation forms as well as the letters, because a layout's display text may
// already hold a shaped form.
bool isArabicScript(std::uint32_t s) {
  return (s >= 0x0600 && s <= 0x06FF) || (s >= 0x0750 && s <= 0x077F) ||
         (s >= 0x0870 && s <= 0x08FF) || (s >= 0xFB50 && s <= 0xFDFF) ||
         (s >= 0xFE70 && s <= 0xFEFC);
}

// Only a single scalar ever takes the selector.
bool needsEmojiSelector(const std::u32string& text) {
  return text.size() == 1 && text.front() > 0xFF &&
         UnicodeUtil::needsEmojiVariationSelector(text.front());
}

// Box drawing and block elements are one contiguous range; the powerline symbols are asked for by
// class, so undrawn ones don't count.
bool isProceduralScalar(std::uint32_t s) {
  return (s >= 0x2500 && s <= 0x259F) || isPowerlineGlyph(s);
}

} // namespace

SrgbColor PlainColor::resolved() const {
  return kind == Kind::rgb ? rgbColor(rgb) : color;
}

// The factor 31 makes the order of the pair matter. Collisions between a packed and a resolved
// colour are harmless, as the map still compares the keys.
std::size_t SnapshotTextBuilder::PairKeyHash::operator()(const PairKey& key) const {
  auto one = [](const PlainColor& c) -> std::uint64_t {
    if (c.kind == PlainColor::Kind::rgb) return c.rgb;
    const SrgbColor& v = c.color;
    std::uint64_t h = 1;
    for (float f : {v.red, v.green, v.blue, v.alpha}) h = h * 1000003u ^ std::hash<float>{}(f);
    return h;
  };
  return static_cast<std::size_t>(one(key.foreground) * 31 + one(key.background));
}

SnapshotTextBuilder::SnapshotTextBuilder(std::int64_t trueColorCacheCapacity)
    : _trueColorCacheCapacity(trueColorCacheCapacity) {
  // A capacity below 1 is a programming error and ends the process.
  if (trueColorCacheCapacity < 1) std::abort();
  // The reservation is capped at 1024 so that a very large capacity doesn't claim its memory up
  // front.
  _trueColorCache.reserve(
      static_cast<std::size_t>(std::min<std::int64_t>(trueColorCacheCapacity, 1024)));
}

// When full, the cache is emptied as a whole rather than evicting single entries. The colour is
// returned by value, so a later clear can't invalidate it.
SrgbColor SnapshotTextBuilder::cachedColor(std::uint32_t rgb) {
  auto it = _trueColorCache.find(rgb);
  if (it != _trueColorCache.end()) return it->second;
  if (static_cast<std::int64_t>(_trueColorCache.size()) >= _trueColorCacheCapacity)
    _trueColorCache.clear();
  const SrgbColor color = rgbColor(rgb);
  _trueColorCache.emplace(rgb, color);
  return color;
}

// True colours go through the cache because they depend on nothing but their bits; the other kinds
// depend on the context and are resolved afresh.
SrgbColor SnapshotTextBuilder::resolveCellColor(const Attribute::Color& color, bool foreground,
                                                bool bold, const SnapshotRenderContext& context) {
  if (color.kind == Kind::trueColor) return cachedColor(packedRgb(color));
  return resolveColor(color, foreground, bold, context);
}

// Drops what was derived from the previous context when the identity differs, and is cheap enough
// to call per lookup. The colour caches stay: their keys hold the colours themselves, and the
// contrast cache watches its ratio separately. A context whose look changes under an unchanged
// identity would keep getting the old styles.
void SnapshotTextBuilder::prepareAttributeCaches(const SnapshotRenderContext& context) {
  if (_attributeCacheContextID == context.identity) return;
  _packedAttributeCache.clear();
  _fontVariants.clear();
  _plainStyleCache.clear();
  _glyphCoverageCache.clear();
  _cachedGlyphFallbackFont.reset();
  _attributeCacheContextID = context.identity;
}

// Builds the full record for one attribute, before selection, hiding or glyph fallback. The order
// matters: dimming first, then the link colour replacing the result, then the contrast adjustment,
// so that a faint or link colour is also brought up to the minimum.
RunAttributes SnapshotTextBuilder::runAttributes(const Attribute& attribute, bool withUrl,
                                                 const SnapshotRenderContext& context) {
  const Appearance look = appearanceOf(attribute, context);
  SrgbColor fg = resolveCellColor(look.foreground, true, look.bold, context);
  const SrgbColor bg = resolveCellColor(look.background, false, false, context);
  if (attribute.style.contains(CharacterStyle::dim)) fg = dimmedColor(bg, fg);
  if (withUrl && context.linkColor) fg = *context.linkColor;
  const SrgbColor adjusted = ensureMinimumContrast(bg, context.minimumContrastRatio, fg);
  RunAttributes out;
  out.font = look.font;
  out.foreground = adjusted;
  // The contrast above is measured against the untouched background; the translucent alpha is
  // applied afterwards, and just to palette and true colours, leaving default and inverted
  // backgrounds as they are.
  out.background = context.translucentCellBackgroundAlpha && isExplicitKind(look.background)
                       ? bg.withAlpha(static_cast<float>(*context.translucentCellBackgroundAlpha))
                       : bg;
  // Kept from before the contrast step, so that drawn shapes can match neighbouring cell colours
  // exactly.
  out.shapeColor = fg;
  // An inverted default counts as explicit, since it differs from the background the row is drawn
  // on.
  out.explicitBackground = look.background.kind != Kind::defaultColor;
  if (attribute.style.contains(CharacterStyle::underline)) {
    const int u = underlineRaw(attribute);
    out.underlineColor = attribute.underlineColor
                             ? resolveCellColor(*attribute.underlineColor, true, false, context)
                             : adjusted;
    out.underlineMask = underlineStyleMask(static_cast<UnderlineStyle>(u));
    out.underlineStyle = static_cast<UnderlineStyle>(u);
  }
  if (attribute.style.contains(CharacterStyle::crossedOut)) {
    out.strikethroughColor = adjusted;
    out.strikethroughStyle = 1;
  }
  // Comes after the ordinary underline and replaces it. The mask says single, but the dashed style
  // takes precedence where both are read.
  if (withUrl) {
    out.underlineMask = 0x01;
    out.underlineColor = context.linkUnderlineColor ? *context.linkUnderlineColor : adjusted;
    out.underlineStyle = UnderlineStyle::dashed;
  }
  return out;
}

// Returns the shared record for a key and link state, building it on the first request. The caller
// must pass the attribute that belongs to the key, because a hit ignores the attribute.
RunAttributesPtr SnapshotTextBuilder::runAttributesFor(std::uint32_t key,
                                                       const Attribute& attribute, bool withUrl,
                                                       const SnapshotRenderContext& context) {
  prepareAttributeCaches(context);
  // The link flag takes the lowest bit: key 5 becomes 10 without a link and 11 with one. Widening
  // to 64 bits first keeps the key's top bit.
  const std::uint64_t cacheKey = (static_cast<std::uint64_t>(key) << 1) | (withUrl ? 1 : 0);
  auto it = _packedAttributeCache.find(cacheKey);
  if (it != _packedAttributeCache.end()) return it->second;
  if (_packedAttributeCache.size() >= packedAttributeCacheLimit) {
    // The font variants are keyed by the address of these records. Once the records are released
    // an address may be reused, so both maps must be cleared together.
    _packedAttributeCache.clear();
    _fontVariants.clear();
  }
  auto attributes =
      std::make_shared<const RunAttributes>(runAttributes(attribute, withUrl, context));
  _packedAttributeCache.emplace(cacheKey, attributes);
  return attributes;
}

// Caches the midpoint for a pair of colours. The key holds both complete colours, so an entry
// stays right across contexts.
SrgbColor SnapshotTextBuilder::dimmedPlainColor(const PlainColor& foreground,
                                                const PlainColor& background) {
  const PairKey key{foreground, background};
  auto it = _dimmedColors.find(key);
  if (it != _dimmedColors.end()) return it->second;
  const SrgbColor fg =
      foreground.kind == PlainColor::Kind::rgb ? cachedColor(foreground.rgb) : foreground.color;
  const SrgbColor bg =
      background.kind == PlainColor::Kind::rgb ? cachedColor(background.rgb) : background.color;
  const SrgbColor dimmed = dimmedColor(bg, fg);
  if (_dimmedColors.size() >= pairCacheLimit) _dimmedColors.clear();
  _dimmedColors.emplace(key, dimmed);
  return dimmed;
}

PlainColor SnapshotTextBuilder::contrastedPlainColor(const PlainColor& foreground,
                                                     const PlainColor& background,
                                                     const SnapshotRenderContext& context) {
  // The ratio is not part of the key, so a new ratio empties the cache before the lookup.
  if (context.minimumContrastRatio != _contrastRatio) {
    _contrastedColors.clear();
    _contrastRatio = context.minimumContrastRatio;
  }
  const PairKey key{foreground, background};
  auto it = _contrastedColors.find(key);
  if (it != _contrastedColors.end()) return it->second;
  const SrgbColor fg = foreground.resolved();
  const SrgbColor adjusted = ensureMinimumContrast(background.resolved(), _contrastRatio, fg);
  // An unchanged colour keeps its original form, so a packed colour stays packed and later
  // comparisons remain integer ones.
  const PlainColor result = adjusted == fg ? foreground : PlainColor::fromColor(adjusted);
  if (_contrastedColors.size() >= pairCacheLimit) _contrastedColors.clear();
  _contrastedColors.emplace(key, result);
  return result;
}

// The counterpart of runAttributes for plain rows. It keeps true colours packed where it can,
// which makes comparing and caching them cheap.
PlainRunStyle SnapshotTextBuilder::plainRunStyle(const Attribute& attribute, bool withUrl,
                                                 const SnapshotRenderContext& context) {
  // The inverted defaults are worked out once per identity and reused for the attributes that
  // follow.
  if (_plainInvertedColorsContextID != context.identity) {
    _plainInvertedForeground = context.effectiveBackgroundColor.withAlpha(1);
    _plainInvertedBackground = context.effectiveForegroundColor.withAlpha(1);
    _plainInvertedColorsContextID = context.identity;
  }
  const Appearance look = appearanceOf(attribute, context);
  auto base = [&](const Attribute::Color& color, bool foreground) {
    switch (color.kind) {
    case Kind::ansi256:
      return PlainColor::fromColor(
          paletteColor(color.code, foreground, foreground && look.bold, context));
    case Kind::trueColor:
      return PlainColor::fromRgb(packedRgb(color));
    case Kind::defaultInvertedColor:
      return PlainColor::fromColor(foreground ? _plainInvertedForeground
                                              : _plainInvertedBackground);
    case Kind::defaultColor:
      break;
    }
    return PlainColor::fromColor(foreground ? context.effectiveForegroundColor
                                            : context.effectiveBackgroundColor);
  };
  PlainRunStyle style;
  style.fontIndex = look.font;
  const PlainColor fg = base(look.foreground, true);
  const PlainColor bg = base(look.background, false);
  // Dimming is settled first, because the contrast step below starts from the dimmed colour.
  style.shapeColor = attribute.style.contains(CharacterStyle::dim)
                         ? PlainColor::fromColor(dimmedPlainColor(fg, bg))
                         : fg;
  // A ratio of 1 or less asks for nothing, so the pair cache is skipped entirely.
  style.foreground = context.minimumContrastRatio > 1
                         ? contrastedPlainColor(style.shapeColor, bg, context)
                         : style.shapeColor;
  // A packed colour has no room for alpha, so with a translucent background the colour is resolved
  // even when its alpha stays unchanged.
  if (context.translucentCellBackgroundAlpha) {
    const SrgbColor resolved = bg.resolved();
    style.background = PlainColor::fromColor(
        isExplicitKind(look.background)
            ? resolved.withAlpha(static_cast<float>(*context.translucentCellBackgroundAlpha))
            : resolved);
  } else {
    style.background = bg;
  }
  style.explicitBackground = look.background.kind != Kind::defaultColor;
  if (attribute.style.contains(CharacterStyle::underline)) {
    const int u = underlineRaw(attribute);
    PlainUnderline underline;
    if (attribute.underlineColor) {
      underline.color = attribute.underlineColor->kind == Kind::trueColor
                            ? PlainColor::fromRgb(packedRgb(*attribute.underlineColor))
                            : PlainColor::fromColor(
                                  resolveColor(*attribute.underlineColor, true, false, context));
    } else {
      // Without a colour of its own the underline follows the text after the contrast adjustment.
      underline.color = style.foreground;
    }
    underline.nsStyle = underlineStyleMask(static_cast<UnderlineStyle>(u));
    underline.style = static_cast<UnderlineStyle>(u);
    style.underline = underline;
  }
  if (attribute.style.contains(CharacterStyle::crossedOut)) style.strikethrough = style.foreground;
  if (withUrl) {
    style.underline = PlainUnderline{context.linkUnderlineColor
                                         ? PlainColor::fromColor(*context.linkUnderlineColor)
                                         : style.foreground,
                                     0x01, UnderlineStyle::dashed};
  }
  return style;
}

// The reference points into the cache and can die at the next call, which may clear the map. Copy
// the style before asking for another, as plainRow does.
const PlainRunStyle&
SnapshotTextBuilder::cachedPlainRunStyle(std::uint32_t key, const Attribute& attribute,
                                         bool withUrl, const SnapshotRenderContext& context) {
  prepareAttributeCaches(context);
  const std::uint64_t cacheKey = (static_cast<std::uint64_t>(key) << 1) | (withUrl ? 1 : 0);
  auto it = _plainStyleCache.find(cacheKey);
  if (it != _plainStyleCache.end()) return it->second;
  if (_plainStyleCache.size() >= packedAttributeCacheLimit) _plainStyleCache.clear();
  return _plainStyleCache.emplace(cacheKey, plainRunStyle(attribute, withUrl, context))
      .first->second;
}

// Walks the columns once, appending a byte for each and starting a run when the look changes. An
// empty optional means the row needs attributedRow; a row with no columns is a valid, empty
// result. The checks run as the cells are met, so work done before an unsuitable cell is thrown
// away.
std::optional<PlainRow> SnapshotTextBuilder::plainRow(const SnapshotRow& row,
                                                      std::int64_t absoluteRow,
                                                      const SnapshotRenderContext& context) {
  if (row.bidiLayout) return std::nullopt;
  PlainRow out;
  const std::int64_t cols = std::max<std::int64_t>(context.cols, 0);
  if (cols == 0) return out;
  const auto selection = context.selection.columnRange(absoluteRow);
  out.characters.reserve(static_cast<std::size_t>(cols));
  std::optional<std::uint32_t> previousKey;
  Attribute attribute;
  bool previousLink = false, previousSelected = false, previousHidden = false;
  const std::span<const PackedCell> stored = row.storedCells();
  const PackedCell blank = row.cellAt(0);
  for (std::int64_t c = 0; c < cols; ++c) {
    // Indexes the span directly with the same clamp as cellAt: with 3 stored cells, column 10
    // reads the third. This saves a line lookup per column.
    const PackedCell cell =
        stored.empty() ? blank : stored[std::min(static_cast<std::size_t>(c), stored.size() - 1)];
    // Wide cells and clusters break the rule of one byte per column.
    if (cell.widthCode() != 0 || cell.kind() == PackedCell::Kind::cluster) return std::nullopt;
    const bool isScalar = cell.kind() == PackedCell::Kind::scalar;
    const std::uint32_t scalar = isScalar ? cell.payload() : 0;
    // A scalar of 0 stands for a blank and passes; otherwise the range is 0x20 to 0x7E, which fits
    // a byte.
    if (scalar != 0 && (scalar < 0x20 || scalar > 0x7E)) return std::nullopt;
    const std::uint32_t key = attributeKey(cell);
    const bool keyChanged = !previousKey || *previousKey != key;
    // Decoding the attribute is skipped while the key repeats, so it must stay in step with
    // previousKey.
    if (keyChanged) attribute = row.arena().cellAttribute(cell);
    const bool link = isLinkCell(c, 1, absoluteRow, cell, context, false);
    const bool selected = selection && c >= selection->first && c < selection->second;
    const bool hidden = isHidden(attribute, context);
    // Hidden text still takes its column as a space, keeping byte index and column equal.
    out.characters.push_back(hidden || scalar == 0 ? 0x20 : static_cast<std::uint8_t>(scalar));
    const auto end = static_cast<std::int32_t>(c + 1);
    // The first column has no previous key and enters here, so the other branch can rely on a run
    // being present.
    if (keyChanged || link != previousLink || selected != previousSelected ||
        hidden != previousHidden) {
      PlainRunStyle style = cachedPlainRunStyle(key, attribute, link, context);
      // Selection colours are laid over a copy, leaving the cached style untouched for unselected
      // cells.
      if (selected) {
        style.foreground = style.shapeColor =
            PlainColor::fromColor(context.selectedTextForegroundColor);
        style.selectionBackground = context.selectionFillColor;
        if (style.underline)
          style.underline->color = PlainColor::fromColor(context.selectedTextForegroundColor);
        if (style.strikethrough)
          style.strikethrough = PlainColor::fromColor(context.selectedTextForegroundColor);
      }
      // Follows the selection so that hidden text stays invisible inside it, while the selection
      // background remains.
      if (hidden) {
        style.foreground = PlainColor::fromColor(SrgbColor::clear());
        style.underline.reset();
        style.strikethrough.reset();
      }
      // Different attributes can end in the same look, for instance a palette entry equal to a
      // true colour; the previous run is then extended.
      if (!out.runs.empty() && sameRunStyle(out.runs.back().style, style, context)) {
        out.runs.back().end = end;
      } else {
        out.runs.push_back(PlainRun{static_cast<std::int32_t>(c), end, std::move(style)});
      }
    } else {
      out.runs.back().end = end;
    }
    previousKey = key;
    previousLink = link;
    previousSelected = selected;
    previousHidden = hidden;
  }
  return out;
}

// Finds a font and placement for a glyph the cell font lacks. Nothing is returned when the host
// has no provider or font service, the text is more than one scalar plus a selector, the provider
// has no policy for it, the cell font covers it, or no fallback font exists.
std::optional<SnapshotTextBuilder::GlyphFallback>
SnapshotTextBuilder::glyphFallback(std::u32string_view text, FontId font,
                                   const SnapshotRenderContext& context) {
  if (!context.glyphFallbackProvider || !context.fontService) return std::nullopt;
  const auto scalar = singleScalar(text);
  if (!scalar) return std::nullopt;
  auto policy = context.glyphFallbackProvider->placementPolicy(*scalar);
  if (!policy) return std::nullopt;
  // A font outside the first three slots gets index 3; slots sharing a font take the lowest index
  // and so share their coverage answers.
  std::uint64_t styleIndex = 3;
  for (std::uint64_t i = 0; i < 3; ++i) {
    if (context.fonts[i] == font) {
      styleIndex = i;
      break;
    }
  }
  // The slot goes above the scalar: slot 1 with U+E0A0 gives 0x10000E0A0.
  const std::uint64_t key = (styleIndex << 32) | *scalar;
  bool covered;
  auto it = _glyphCoverageCache.find(key);
  if (it != _glyphCoverageCache.end()) {
    covered = it->second;
  } else {
    covered = context.fontService->coversScalar(font, *scalar);
    if (_glyphCoverageCache.size() >= pairCacheLimit) _glyphCoverageCache.clear();
    _glyphCoverageCache.emplace(key, covered);
  }
  if (covered) return std::nullopt;
  // A stored 0 means the provider was asked and had none, which differs from not asked yet. The
  // question is therefore not repeated until the attribute caches are dropped.
  if (!_cachedGlyphFallbackFont)
    _cachedGlyphFallbackFont =
        context.glyphFallbackProvider->fallbackFont(context.normalFontPointSize).value_or(0);
  if (*_cachedGlyphFallbackFont == 0) return std::nullopt;
  return GlyphFallback{*_cachedGlyphFallbackFont, *policy};
}

// Asks the font service for a font that can draw a whole text and remembers the answer per base
// font and text. Without a service the base font is kept.
FontId SnapshotTextBuilder::fallbackFont(FontId base, std::u32string_view text,
                                         const SnapshotRenderContext& context) {
  if (!context.fontService) return base;
  std::u32string key;
  // The 64-bit font id fills the first two units of the key. That prefix has a fixed length, so it
  // can't run into the text.
  key.push_back(static_cast<char32_t>(base & 0xFFFFFFFF));
  key.push_back(static_cast<char32_t>(base >> 32));
  key.append(text);
  auto it = _fallbackFonts.find(key);
  if (it != _fallbackFonts.end()) return it->second;
  if (_fallbackFonts.size() >= pairCacheLimit) _fallbackFonts.clear();
  const FontId font = context.fontService->fontForText(base, text);
  _fallbackFonts.emplace(std::move(key), font);
  return font;
}

// Makes a one-off record for cells that depart from their run's attributes. Later steps override
// earlier ones: exemption, selection, hiding, then the fallback font. The shared record passed in
// is left unchanged.
RunAttributesPtr
SnapshotTextBuilder::adjustedAttributes(const RunAttributes& run, bool exempt, bool selected,
                                        bool hidden, const std::optional<GlyphFallback>& fallback,
                                        const SnapshotRenderContext& context) {
  RunAttributes adjusted = run;
  // Undoes the contrast adjustment for shapes that come from a font.
  if (exempt) adjusted.foreground = adjusted.shapeColor;
  if (selected) {
    adjusted.selectionBackgroundColor = context.selectionFillColor;
    adjusted.foreground = adjusted.shapeColor = context.selectedTextForegroundColor;
    // Recolours lines that exist without adding new ones.
    if (adjusted.underlineColor) adjusted.underlineColor = context.selectedTextForegroundColor;
    if (adjusted.strikethroughColor)
      adjusted.strikethroughColor = context.selectedTextForegroundColor;
  }
  if (hidden) {
    adjusted.foreground = SrgbColor::clear();
    adjusted.underlineColor.reset();
    adjusted.underlineMask = 0;
    adjusted.underlineStyle.reset();
    adjusted.strikethroughColor.reset();
    adjusted.strikethroughStyle = 0;
  }
  if (fallback) {
    adjusted.fontOverride = fallback->font;
    adjusted.glyphPolicy = fallback->policy;
  }
  return std::make_shared<const RunAttributes>(std::move(adjusted));
}

// Returns the same attributes with another font. A cached variant is found by the address of its
// source, so cacheable may be true just for records held by the attribute cache; a temporary
// record's address could later belong to a different look.
RunAttributesPtr SnapshotTextBuilder::withFont(const RunAttributesPtr& attributes, FontId font,
                                               bool cacheable) {
  const std::pair<const RunAttributes*, FontId> key{attributes.get(), font};
  if (cacheable) {
    auto it = _fontVariants.find(key);
    if (it != _fontVariants.end()) return it->second;
  }
  RunAttributes copy = *attributes;
  copy.fontOverride = font;
  auto variant = std::make_shared<const RunAttributes>(std::move(copy));
  if (cacheable) {
    if (_fontVariants.size() >= packedAttributeCacheLimit) _fontVariants.clear();
    _fontVariants.emplace(key, variant);
  }
  return variant;
}

// Visits the cells in drawing order, collects text that shares attributes and segment, and moves
// shapes and image placeholders into lists of their own. A layout supplies the order in
// bidirectional rows; otherwise the columns are walked from the left. Text passes from visitCell
// to pending, through flush into the segment, and through close into the result.
AttributedRowText SnapshotTextBuilder::attributedRow(const SnapshotRow& row,
                                                     std::int64_t absoluteRow,
                                                     const SnapshotRenderContext& context) {
  AttributedRowText out;
  const std::int64_t cols = std::max<std::int64_t>(context.cols, 0);
  const auto selection = context.selection.columnRange(absoluteRow);
  std::optional<ViewLineSegment> segment;
  // Text not yet written to the segment, with one UTF-16 length per cell so that cell boundaries
  // survive the joining.
  std::u16string pending;
  std::vector<std::int32_t> pendingLengths;
  RunAttributesPtr runAttributes;
  RunAttributesPtr effective;
  std::optional<ImagePlaceholderCell> previousPlaceholder;

  // Writes the pending text with the attributes in force, so it has to run before effective
  // changes and before anything else is appended to the segment.
  auto flush = [&] {
    if (!pending.empty() && segment)
      appendSegmentText(pending, effective, pendingLengths, *segment);
    pending.clear();
    pendingLengths.clear();
  };
  // Flushes first, since the last text still belongs to this segment, and then drops a segment
  // that received no characters.
  auto close = [&] {
    flush();
    if (segment && segment->characterCount > 0) out.segments.push_back(std::move(*segment));
    segment.reset();
  };
  auto openSegment = [&](std::int32_t column, std::int32_t width) {
    close();
    segment.emplace();
    segment->column = column;
    segment->columnWidth = width;
  };

  // Per-cell inputs of the effective attributes in force.
  struct Inputs {
    std::uint32_t key;
    bool link, selected, hidden, exempt;
    FontId fallbackFont;
    std::optional<TerminalGlyphPlacementPolicy> policy;
    bool operator==(const Inputs&) const = default;
  };
  std::optional<Inputs> inForce;
  std::optional<std::pair<std::uint32_t, bool>> runKey;
  std::optional<std::uint32_t> decodedKey;
  Attribute attribute;

  // Handles one cell. The logical column serves for content, links and selection, the visual one
  // for positions on screen; in a row without a layout they are equal. display, when given and not
  // empty, replaces the cell's own text.
  auto visitCell = [&](std::int64_t logical, std::int32_t visualColumn, std::int32_t width,
                       const std::u32string* display) {
    const PackedCell cell = row.cellAt(logical);
    const std::uint32_t key = attributeKey(cell);
    if (decodedKey != key) {
      attribute = row.arena().cellAttribute(cell);
      decodedKey = key;
    }
    const bool link = isLinkCell(logical, width, absoluteRow, cell, context, true);
    if (!runKey || runKey->first != key || runKey->second != link) {
      runAttributes = runAttributesFor(key, attribute, link, context);
      runKey = std::make_pair(key, link);
    }
    // The cells of a segment share one width, so a change between narrow and wide opens a new
    // segment at this column.
    if (!segment || segment->columnWidth != width) openSegment(visualColumn, width);
    // Either half of a wide cell inside the selection selects the whole cell.
    const bool selected =
        selection && logical < selection->second && logical + width > selection->first;
    const bool hidden = isHidden(attribute, context);
    std::u32string text = display && !display->empty() ? *display : cellText(row, cell);
    if (text.empty()) text = U" ";
    const auto scalar = static_cast<std::uint32_t>(text.front());
    const bool procedural = isProceduralScalar(scalar);
    // Applies when shapes are drawn from a font: they keep their unadjusted colour, so that they
    // still meet coloured cells without a visible edge.
    const bool exempt =
        !context.customBlockGlyphs && context.minimumContrastRatio > 1 && procedural;
    std::optional<GlyphFallback> fallback;
    // Hidden cells show no glyph and self-drawn shapes need no font, so neither asks the provider.
    if (context.glyphFallbackProvider && !hidden && !(context.customBlockGlyphs && procedural)) {
      const FontId font = runAttributes->fontOverride
                              ? runAttributes->fontOverride
                              : context.fonts[static_cast<std::size_t>(runAttributes->font)];
      // An empty slot holds font 0, and the normal font is asked about instead.
      fallback = glyphFallback(text, font ? font : context.fonts[0], context);
    }
    const Inputs inputs{key,
                        link,
                        selected,
                        hidden,
                        exempt,
                        fallback ? fallback->font : 0,
                        fallback ? std::optional(fallback->policy) : std::nullopt};
    if (!inForce || !(*inForce == inputs)) {
      // The pending text belongs to the old attributes and must be written before they are
      // replaced below.
      flush();
      inForce = inputs;
      // Most cells take their run attributes unchanged; share them.
      if (!exempt && !selected && !hidden && !fallback) {
        effective = runAttributes;
      } else {
        effective = adjustedAttributes(*runAttributes, exempt, selected, hidden, fallback, context);
      }
    }
    // The terminal draws this cell itself. Its shape goes to a separate list in the shape colour,
    // and a space takes its place so that the segment still has one character for the cell.
    if (context.customBlockGlyphs && !hidden && procedural) {
      // Earlier text must go in first, or the space would land ahead of it.
      flush();
      if (isPowerlineGlyph(scalar))
        out.powerline.push_back({visualColumn, width, scalar, effective->shapeColor});
      else if (scalar <= 0x257F)
        out.boxDrawing.push_back({visualColumn, width, scalar, effective->shapeColor});
      else
        out.blockElements.push_back(
            {visualColumn, width, scalar, blockElementRects(scalar), effective->shapeColor});
      const std::int32_t one[] = {1};
      appendSegmentText(u" ", effective, one, *segment);
      // A drawn shape ends a series of placeholders, so the decoder starts without a predecessor
      // on the next cell.
      previousPlaceholder.reset();
      return;
    }
    // The decoder sees the real text, as hidden text is blanked further down. Its result is kept
    // even when empty, so an ordinary cell also ends the series.
    if (context.kittyPlaceholderDecoder) {
      auto placeholder = context.kittyPlaceholderDecoder(text, attribute, absoluteRow, visualColumn,
                                                         previousPlaceholder);
      previousPlaceholder = placeholder;
      if (placeholder) {
        out.kittyPlaceholders.push_back(*placeholder);
        flush();
        const std::int32_t one[] = {1};
        appendSegmentText(u" ", effective, one, *segment);
        return;
      }
    }
    if (hidden) text = U" ";
    // In a bidirectional row a cluster or Arabic character gets a segment to itself, so its text
    // is not laid out together with its neighbours, whose order and forms are already fixed.
    const bool ownSegment =
        row.bidiLayout && !hidden && (text.size() > 1 || isArabicScript(scalar));
    if (ownSegment) {
      openSegment(visualColumn, width);
      RunAttributesPtr attributes = effective;
      // A fallback has already chosen the font; otherwise one is sought that draws this whole
      // text.
      if (!fallback) {
        const FontId base = effective->fontOverride
                                ? effective->fontOverride
                                : context.fonts[static_cast<std::size_t>(effective->font)];
        attributes =
            withFont(effective, fallbackFont(base ? base : context.fonts[0], text, context),
                     effective == runAttributes);
      }
      std::u16string units;
      appendUtf16(units, text);
      const std::int32_t length[] = {static_cast<std::int32_t>(units.size())};
      appendSegmentText(units, std::move(attributes), length, *segment);
      // Leaves no segment open, which makes the next cell start its own.
      close();
      return;
    }
    const std::size_t before = pending.size();
    appendUtf16(pending, text);
    // A one-column cell keeps text presentation: the emoji font would draw it two cells wide.
    if (!fallback && !hidden && width > 1 && needsEmojiSelector(text)) pending.push_back(u'\uFE0F');
    // The length includes an added selector: a one-unit character followed by it counts as 2.
    pendingLengths.push_back(static_cast<std::int32_t>(pending.size() - before));
  };

  if (row.bidiLayout) {
    // Visual columns are the running sum of the widths: cells of width 1, 2 and 1 start at 0, 1
    // and 3.
    std::int32_t visual = 0;
    for (const BidiCell& cell : row.bidiLayout->visualCells) {
      visitCell(cell.logicalCol, visual, cell.width, &cell.display);
      visual += cell.width;
    }
  } else {
    for (std::int64_t c = 0; c < cols;) {
      // A wide lead in the last column has no room for its second half.
      const std::int32_t width = row.cellAt(c).widthCode() == 1 && c + 1 < cols ? 2 : 1;
      visitCell(c, static_cast<std::int32_t>(c), width, nullptr);
      // Advancing by the width skips the second column of a wide character, which would otherwise
      // be drawn as a cell of its own.
      c += width;
    }
  }
  // The last segment is still open here and would be lost without this call.
  close();
  out.images = row.images;
  return out;
}

// Builds attributes from colours the caller has already resolved. Bold, italic, inverse, underline
// and strikethrough are taken from the attribute; no dimming, contrast adjustment or cache is
// involved.
RunAttributes makeTextAttributes(const Attribute& attribute, SrgbColor foreground,
                                 SrgbColor background, const SnapshotRenderContext& context) {
  RunAttributes out;
  out.font = static_cast<FontSlot>((attribute.style.contains(CharacterStyle::italic) ? 2 : 0) +
                                   (attribute.style.contains(CharacterStyle::bold) ? 1 : 0));
  // The swap precedes the other uses of the colours, so underline and strikethrough follow the
  // colour the text ends up with.
  if (attribute.style.contains(CharacterStyle::inverse)) std::swap(foreground, background);
  out.foreground = out.shapeColor = foreground;
  out.background = background;
  if (attribute.style.contains(CharacterStyle::underline)) {
    const int u = underlineRaw(attribute);
    out.underlineColor = attribute.underlineColor
                             ? resolveColor(*attribute.underlineColor, true, false, context)
                             : foreground;
    out.underlineMask = underlineStyleMask(static_cast<UnderlineStyle>(u));
    out.underlineStyle = static_cast<UnderlineStyle>(u);
  }
  if (attribute.style.contains(CharacterStyle::crossedOut)) {
    out.strikethroughColor = foreground;
    out.strikethroughStyle = 1;
  }
  return out;
}

} // namespace vantrel
