// SGR: the parameter walk, the commit of the current attribute with its erase cells, and the
// `{` / `}` finals that share their bytes with the rectangular erase and column insert.
#include "Vantrel/control/GraphicRendition.hpp"

#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"

#include <algorithm>
#include <array>

namespace vantrel {

namespace control {

namespace {

// Parameter values are never negative, so capping above is all there is to do.
constexpr std::uint8_t channel(std::int64_t value) {
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(value), 255));
}

constexpr bool colonAfter(std::uint64_t mask, std::int64_t index) {
  return index >= 0 && index < 64 && ((mask >> index) & 1) != 0;
}

} // namespace

namespace {

using Key = InternedAttributeKey;

// The kind bits of a true-colour code, above its 0xRRGGBB.
constexpr std::uint64_t rgbKind = 0x3000000u;

constexpr std::uint64_t paletteCode(std::int64_t index) {
  return 0x2000000u | channel(index);
}
[[gnu::always_inline]] constexpr std::uint64_t rgbCode(std::int64_t red, std::int64_t green,
                                                       std::int64_t blue) {
  return rgbKind | (std::uint64_t{channel(red)} << 16) | (std::uint64_t{channel(green)} << 8) |
         channel(blue);
}

struct ExtendedCode {
  std::uint64_t code = 0; // a colour code as the key holds it; 0 when the form is invalid
  std::int64_t consumed = 0;
};

ExtendedCode extendedCode(std::span<const std::int64_t> pars, std::int64_t start, bool colon,
                          std::uint64_t colonMask) {
  const auto count = static_cast<std::int64_t>(pars.size());
  if (start >= count) return {0, 0};
  auto at = [&](std::int64_t i) { return pars[static_cast<std::size_t>(i)]; };
  if (colon) {
    std::int64_t n = 1;
    while (start + n < count && colonAfter(colonMask, start + n - 1)) ++n;
    switch (at(start)) {
    case 5:
      return {n >= 2 ? paletteCode(at(start + 1)) : 0, n};
    case 2:
      if (n >= 5) return {rgbCode(at(start + 2), at(start + 3), at(start + 4)), n};
      if (n == 4) return {rgbCode(at(start + 1), at(start + 2), at(start + 3)), n};
      return {0, n};
    default:
      return {0, n};
    }
  }
  switch (at(start)) {
  case 5:
    if (start + 1 < count) return {paletteCode(at(start + 1)), 2};
    return {0, 1};
  case 2:
    if (start + 3 < count) return {rgbCode(at(start + 1), at(start + 2), at(start + 3)), 4};
    return {0, 1};
  default:
    return {0, 1};
  }
}

constexpr std::uint64_t styleBits(std::uint8_t flags) {
  return std::uint64_t{flags} << Key::styleShift;
}

constexpr std::uint64_t withUnderlineStyle(std::uint64_t word0, UnderlineStyle style) {
  return (word0 & ~(std::uint64_t{0xF} << Key::underlineStyleShift)) |
         (static_cast<std::uint64_t>(style) << Key::underlineStyleShift);
}

constexpr std::uint64_t withForeground(std::uint64_t word0, std::uint64_t code) {
  return (word0 & ~Key::colorMask) | code;
}

constexpr std::uint64_t withBackground(std::uint64_t word0, std::uint64_t code) {
  return (word0 & ~(Key::colorMask << Key::backgroundShift)) | (code << Key::backgroundShift);
}

// One extended colour in the semicolon form, `length` (3 or 5) values from `at`.
template <std::size_t length>
inline bool applyExtendedColour(std::uint64_t& w0, std::span<const std::int64_t> pars,
                                std::size_t at) {
  static_assert(length == 3 || length == 5);
  const std::int64_t code = pars[at];
  if ((code != 38 && code != 48) || pars[at + 1] != (length == 3 ? 5 : 2)) return false;
  const std::uint64_t colour =
      length == 3 ? paletteCode(pars[at + 2]) : rgbCode(pars[at + 2], pars[at + 3], pars[at + 4]);
  w0 = code == 38 ? withForeground(w0, colour) : withBackground(w0, colour);
  return true;
}

template <std::size_t first, std::size_t second>
inline bool applyTwoExtendedColours(std::uint64_t& w0, std::span<const std::int64_t> pars) {
  std::uint64_t w = w0;
  if (!applyExtendedColour<first>(w, pars, 0) || !applyExtendedColour<second>(w, pars, first))
    return false;
  w0 = w;
  return true;
}

// A true-colour foreground and background, what such output sends before nearly every cell:
// both codes made at once, with one test of the list's shape.
[[gnu::always_inline]] inline bool applyTrueColourPair(std::uint64_t& w0,
                                                       std::span<const std::int64_t> pars) {
  if (pars[0] != 38 || pars[1] != 2 || pars[5] != 48 || pars[6] != 2) return false;
  w0 = withBackground(withForeground(w0, rgbCode(pars[2], pars[3], pars[4])),
                      rgbCode(pars[7], pars[8], pars[9]));
  return true;
}

// One or two extended colours in the semicolon form: false for any other list. Each split of
// the list is its own case, so the common ones read their values at fixed places.
bool applyExtendedColours(std::uint64_t& w0, std::span<const std::int64_t> pars) {
  // A single colour first: most lists are one.
  if (pars.size() == 3) return applyExtendedColour<3>(w0, pars, 0);
  if (pars.size() == 5) return applyExtendedColour<5>(w0, pars, 0);
  const bool paletteFirst = pars.size() > 1 && pars[1] == 5;
  switch (pars.size()) {
  case 6:
    return paletteFirst && applyTwoExtendedColours<3, 3>(w0, pars);
  case 8:
    return paletteFirst ? applyTwoExtendedColours<3, 5>(w0, pars)
                        : applyTwoExtendedColours<5, 3>(w0, pars);
  case 10:
    return applyTrueColourPair(w0, pars) ||
           (!paletteFirst && applyTwoExtendedColours<5, 5>(w0, pars));
  default:
    return false;
  }
}

// What a code before the extended colours does to the key: a reset or a style code without
// sub-parameters (0-9 but 6, 21-29 but 26) keeps some bits and sets others, as the walk applies
// it; 38 and 48 end the codes before the colours; any other code leaves the list to the walk.
// One lookup per code instead of a chain of compares.
struct LeadCode {
  enum class Kind : std::uint8_t { other, style, colour };
  Kind kind = Kind::other;
  std::uint64_t keep = ~std::uint64_t{0};
  std::uint64_t set = 0;
  std::uint64_t keepUnderlineColour = ~std::uint64_t{0};
};

constexpr std::uint64_t underlineStyleBits = std::uint64_t{0xF} << Key::underlineStyleShift;

constexpr std::array<LeadCode, 49> leadCodes = [] {
  using Kind = LeadCode::Kind;
  std::array<LeadCode, 49> codes{};
  const auto sets = [&](std::size_t code, std::uint8_t flags) {
    codes[code] = {Kind::style, ~std::uint64_t{0}, styleBits(flags)};
  };
  const auto clears = [&](std::size_t code, std::uint8_t flags) {
    codes[code] = {Kind::style, ~styleBits(flags), 0};
  };
  const auto underlines = [&](std::size_t code, UnderlineStyle style) {
    codes[code] = {Kind::style, ~underlineStyleBits,
                   withUnderlineStyle(styleBits(CharacterStyle::underline), style)};
  };
  codes[0] = {Kind::style, 0, 0, 0};
  sets(1, CharacterStyle::bold);
  sets(2, CharacterStyle::dim);
  sets(3, CharacterStyle::italic);
  underlines(4, UnderlineStyle::single);
  sets(5, CharacterStyle::blink);
  sets(7, CharacterStyle::inverse);
  sets(8, CharacterStyle::invisible);
  sets(9, CharacterStyle::crossedOut);
  underlines(21, UnderlineStyle::doubled);
  clears(22, CharacterStyle::bold | CharacterStyle::dim);
  clears(23, CharacterStyle::italic);
  codes[24] = {Kind::style, ~(underlineStyleBits | styleBits(CharacterStyle::underline)), 0};
  clears(25, CharacterStyle::blink);
  clears(27, CharacterStyle::inverse);
  clears(28, CharacterStyle::invisible);
  clears(29, CharacterStyle::crossedOut);
  codes[38].kind = Kind::colour;
  codes[48].kind = Kind::colour;
  return codes;
}();

// One or two extended colours in the semicolon form (38;5;n, 48;2;r;g;b, a foreground and a
// background together), after any resets and style codes, what colourful output sends before
// nearly every cell: the walk's result without the walk. False for any other list, which the
// walk then reads.
bool applyCommonRendition(Key& key, std::span<const std::int64_t> pars) {
  // The pair alone first, before the walk over codes that lead the colours.
  if (pars.size() == 10 && applyTrueColourPair(key.word0, pars)) return true;
  if (pars.empty()) return false;
  Key working = key;
  std::size_t lead = 0;
  for (; lead < pars.size(); ++lead) {
    const auto code = static_cast<std::uint64_t>(pars[lead]);
    if (code >= leadCodes.size()) return false;
    const LeadCode& entry = leadCodes[code];
    if (entry.kind != LeadCode::Kind::style) {
      if (entry.kind == LeadCode::Kind::colour) break;
      return false;
    }
    working.word0 = (working.word0 & entry.keep) | entry.set;
    working.word1 &= entry.keepUnderlineColour;
  }
  if (lead == pars.size()) {
    key = working;
    return true;
  }
  if (!applyExtendedColours(working.word0, pars.subspan(lead))) return false;
  key = working;
  return true;
}

// The walk itself, on the rendition's two key words: every code is a mask and a shift, and the
// result is compared and interned without being unpacked.
template <typename Unknown>
Key applyPacked(Key key, std::span<const std::int64_t> pars, std::uint64_t colonMask,
                const Unknown& unknown) {
  const auto count = static_cast<std::int64_t>(pars.size());
  std::uint64_t w0 = key.word0;
  std::uint64_t w1 = key.word1;
  std::int64_t i = 0;
  while (i < count) {
    const std::int64_t code = pars[static_cast<std::size_t>(i)];
    std::int64_t next = i + 1;
    switch (code) {
    case 0:
      w0 = 0;
      w1 = 0;
      break;
    case 1:
      w0 |= styleBits(CharacterStyle::bold);
      break;
    case 2:
      w0 |= styleBits(CharacterStyle::dim);
      break;
    case 3:
      w0 |= styleBits(CharacterStyle::italic);
      break;
    case 4:
      if (colonAfter(colonMask, i) && i + 1 < count) {
        const std::int64_t sub = pars[static_cast<std::size_t>(i + 1)];
        next = i + 2;
        if (sub == 0) {
          w0 = withUnderlineStyle(w0 & ~styleBits(CharacterStyle::underline), UnderlineStyle::none);
        } else {
          w0 = withUnderlineStyle(w0 | styleBits(CharacterStyle::underline),
                                  sub <= 5 ? static_cast<UnderlineStyle>(sub)
                                           : UnderlineStyle::single);
        }
      } else {
        w0 = withUnderlineStyle(w0 | styleBits(CharacterStyle::underline), UnderlineStyle::single);
      }
      break;
    case 5:
      w0 |= styleBits(CharacterStyle::blink);
      break;
    case 7:
      w0 |= styleBits(CharacterStyle::inverse);
      break;
    case 8:
      w0 |= styleBits(CharacterStyle::invisible);
      break;
    case 9:
      w0 |= styleBits(CharacterStyle::crossedOut);
      break;
    case 21:
      w0 = withUnderlineStyle(w0 | styleBits(CharacterStyle::underline), UnderlineStyle::doubled);
      break;
    case 22:
      w0 &= ~styleBits(CharacterStyle::bold | CharacterStyle::dim);
      break;
    case 23:
      w0 &= ~styleBits(CharacterStyle::italic);
      break;
    case 24:
      w0 = withUnderlineStyle(w0 & ~styleBits(CharacterStyle::underline), UnderlineStyle::none);
      break;
    case 25:
      w0 &= ~styleBits(CharacterStyle::blink);
      break;
    case 27:
      w0 &= ~styleBits(CharacterStyle::inverse);
      break;
    case 28:
      w0 &= ~styleBits(CharacterStyle::invisible);
      break;
    case 29:
      w0 &= ~styleBits(CharacterStyle::crossedOut);
      break;
    case 38:
    case 48:
    case 58: {
      const ExtendedCode extended = extendedCode(pars, i + 1, colonAfter(colonMask, i), colonMask);
      if (extended.code != 0) {
        if (code == 38)
          w0 = withForeground(w0, extended.code);
        else if (code == 48)
          w0 = withBackground(w0, extended.code);
        else
          w1 = extended.code | Key::underlineColorPresent;
      }
      next = i + 1 + std::max<std::int64_t>(extended.consumed, 1);
      break;
    }
    case 39:
      w0 = withForeground(w0, 0);
      break;
    case 49:
      w0 = withBackground(w0, 0);
      break;
    case 59:
      w1 = 0;
      break;
    default:
      if (code >= 30 && code <= 37)
        w0 = withForeground(w0, paletteCode(code - 30));
      else if (code >= 40 && code <= 47)
        w0 = withBackground(w0, paletteCode(code - 40));
      else if (code >= 90 && code <= 97)
        w0 = withForeground(w0, paletteCode(code - 82));
      else if (code >= 100 && code <= 107)
        w0 = withBackground(w0, paletteCode(code - 92));
      else
        unknown(code);
      break;
    }
    i = next;
  }
  return Key{w0, w1};
}

} // namespace

ExtendedColor parseExtendedColor(std::span<const std::int64_t> pars, std::int64_t start, bool colon,
                                 std::uint64_t colonMask) {
  const ExtendedCode extended = extendedCode(pars, start, colon, colonMask);
  if (extended.code == 0) return {std::nullopt, extended.consumed};
  return {Key::colorFromCode(static_cast<std::uint32_t>(extended.code)), extended.consumed};
}

Attribute applyGraphicRendition(Attribute a, std::span<const std::int64_t> pars,
                                std::uint64_t colonMask,
                                const std::function<void(std::int64_t)>& unknown) {
  return applyPacked(Key::make(a), pars, colonMask,
                     [&](std::int64_t code) {
                       if (unknown) unknown(code);
                     })
      .attribute();
}

} // namespace control

void Terminal::setCurrentAttribute(const Attribute& attribute) {
  setCurrentRendition(InternedAttributeKey::make(attribute));
}

namespace {

// Whether a rendition is only a palette or RGB background (bit 25 of a colour code marks
// both kinds).
bool isInlineBackground(const InternedAttributeKey& key) {
  using Key = InternedAttributeKey;
  // The background's kind first: most renditions without one are told apart by one test.
  return ((key.word0 >> (Key::backgroundShift + 25)) & 1) != 0 &&
         (key.word0 & ~(Key::colorMask << Key::backgroundShift)) == 0 && key.word1 == 0;
}

// The background cell of such a rendition; inline, as true-colour output asks for one per cell.
[[gnu::always_inline]] inline PackedCell inlineBackgroundCell(const InternedAttributeKey& key) {
  using Key = InternedAttributeKey;
  const auto background =
      static_cast<std::uint32_t>((key.word0 >> Key::backgroundShift) & Key::colorMask);
  if ((background >> 24) == 2)
    return PackedCell::make(
        {.kind = PackedCell::Kind::paletteBackground, .payload = background & 0xFF});
  // The key holds red in its high byte, the cell in its low one.
  const std::uint32_t rgb =
      (background >> 16 & 0xFF) | (background & 0xFF00) | (background & 0xFF) << 16;
  return PackedCell::make({.kind = PackedCell::Kind::rgbBackground, .payload = rgb});
}

} // namespace

void Terminal::setCurrentRendition(const InternedAttributeKey& key) {
  adoptRendition(key, false);
}

// Text on a background of its own in every cell needs no attribute: the id of a rendition that
// is only a background waits until something other than ASCII text asks for it.
[[gnu::always_inline]] inline void Terminal::adoptRendition(const InternedAttributeKey& key,
                                                            bool inlineBackground) {
  const std::uint64_t backgroundBits = InternedAttributeKey::colorMask
                                       << InternedAttributeKey::backgroundShift;
  const std::uint64_t oldBackground = _core.currentAttributeKey().word0 & backgroundBits;
  const std::optional<AttributeId> id =
      inlineBackground ? std::optional<AttributeId>() : _core.cellArena().internRendition(key);
  // The attribute itself is decoded from the key only when asked for.
  if (inlineBackground) {
    _core.setCurrentTextCell(inlineBackgroundCell(key));
    _core.setCurrentAttributeKey(key);
  } else if (id) {
    _core.setCurrentStyleId(*id);
    _core.setCurrentTextCell(PackedCell::make({.attributeId = *id}));
    _core.setCurrentAttributeKey(key);
  } else {
    // A full attribute table drops the change rather than printing in a wrong attribute.
    _core.setCurrentStyleId(0);
    _core.setCurrentTextCell(PackedCell{});
    _core.setCurrentAttributeKey(InternedAttributeKey{});
  }
  if ((_core.currentAttributeKey().word0 & backgroundBits) != oldBackground)
    _core.markEraseCellsStale();
}

void Terminal::cmdSelectGraphicRendition(CsiParameters pars) {
  const std::uint64_t colonMask = _core.parser().colonMask();
  InternedAttributeKey key = _core.currentAttributeKey();
  if (colonMask != 0 || !control::applyCommonRendition(key, pars.values())) {
    selectGraphicRenditionByWalk(pars, colonMask);
    return;
  }
  if (key == _core.currentAttributeKey()) return;
  // Only a new background can leave a rendition of a background alone.
  if (((key.word0 ^ _core.currentAttributeKey().word0) &
       (InternedAttributeKey::colorMask << InternedAttributeKey::backgroundShift)) != 0 &&
      isInlineBackground(key))
    adoptRendition(key, true);
  else
    adoptRendition(key, false);
}

void Terminal::selectTrueColourPair(std::uint32_t foreground, std::uint32_t background) {
  using Key = InternedAttributeKey;
  using control::rgbKind;
  const Key& current = _core.currentAttributeKey();
  const Key key{(current.word0 & ~(Key::colorMask | Key::colorMask << Key::backgroundShift)) |
                    rgbKind | foreground | (rgbKind | background) << Key::backgroundShift,
                current.word1};
  if (key == current) return;
  // With a foreground it is never a background alone.
  adoptRendition(key, false);
}

// Kept out of line: its diagnostic makes a frame the single-colour forms do not need.
[[gnu::noinline]] void Terminal::selectGraphicRenditionByWalk(const CsiParameters& pars,
                                                              std::uint64_t colonMask) {
  const InternedAttributeKey working = control::applyPacked(
      _core.currentAttributeKey(), pars.values(), colonMask, [&](std::int64_t code) {
        // Diagnostics only; silent unless asked for.
        if (!_core.silentLog())
          _core.logInfo("Unknown SGR attribute: " + std::to_string(code) + " " +
                        control::printedList(pars));
      });
  if (working == _core.currentAttributeKey()) return;
  adoptRendition(working, isInlineBackground(working));
}

} // namespace vantrel
