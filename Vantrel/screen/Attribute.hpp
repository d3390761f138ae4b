// The graphic rendition of a cell: colours, style flags, underline kind and colour, and the
// SGR text that reproduces it (used by status-string replies and ANSI export).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel {

// Style flags over one byte.
struct CharacterStyle {
  uint8_t rawValue = 0;

  static constexpr uint8_t none = 0;
  static constexpr uint8_t bold = 0x01;
  static constexpr uint8_t underline = 0x02;
  static constexpr uint8_t blink = 0x04;
  static constexpr uint8_t inverse = 0x08;
  static constexpr uint8_t invisible = 0x10;
  static constexpr uint8_t dim = 0x20;
  static constexpr uint8_t italic = 0x40;
  static constexpr uint8_t crossedOut = 0x80;

  constexpr CharacterStyle() = default;
  constexpr explicit CharacterStyle(uint8_t raw) : rawValue(raw) {}

  // Builds the set from a legacy 32-bit packed attribute (its bits 18-25).
  static constexpr CharacterStyle fromLegacyAttribute(uint32_t attribute) {
    return CharacterStyle(static_cast<uint8_t>((attribute >> 18) & 0xFF));
  }

  constexpr bool contains(uint8_t flags) const { return (rawValue & flags) == flags; }
  constexpr void insert(uint8_t flags) { rawValue |= flags; }
  constexpr void remove(uint8_t flags) { rawValue &= static_cast<uint8_t>(~flags); }
  constexpr bool isEmpty() const { return rawValue == 0; }

  friend constexpr bool operator==(CharacterStyle, CharacterStyle) = default;
};

enum class UnderlineStyle : uint8_t {
  none = 0,
  single = 1,
  doubled = 2,
  curly = 3,
  dotted = 4,
  dashed = 5
};

// Nothing for raw values 6 and above.
constexpr std::optional<UnderlineStyle> underlineStyleFromRaw(uint8_t raw) {
  if (raw > 5) return std::nullopt;
  return static_cast<UnderlineStyle>(raw);
}

struct Attribute {
  // A colour as the rendition names it; resolved against the palette only when drawn.
  struct Color {
    enum class Kind : uint8_t {
      ansi256 = 0,
      trueColor = 1,
      defaultColor = 2,
      defaultInvertedColor = 3
    };

    Kind kind = Kind::defaultColor;
    uint8_t code = 0; // palette index for ansi256
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;

    static constexpr Color ansi256(uint8_t index) { return Color{Kind::ansi256, index, 0, 0, 0}; }
    static constexpr Color trueColor(uint8_t r, uint8_t g, uint8_t b) {
      return Color{Kind::trueColor, 0, r, g, b};
    }
    static constexpr Color defaultColor() { return Color{}; }
    static constexpr Color defaultInvertedColor() {
      return Color{Kind::defaultInvertedColor, 0, 0, 0, 0};
    }

    // Equal when the cases match and, for ansi256 the index, for trueColor the channels match.
    friend constexpr bool operator==(const Color& a, const Color& b) {
      if (a.kind != b.kind) return false;
      if (a.kind == Kind::ansi256) return a.code == b.code;
      if (a.kind == Kind::trueColor)
        return a.red == b.red && a.green == b.green && a.blue == b.blue;
      return true;
    }

    // The SGR parameters of this colour with base 30 (foreground) or 40 (background);
    // empty for the two default cases.
    std::string sgrParameters(int base) const;

    size_t hash() const;
  };

  Color fg = Color::defaultColor();
  Color bg = Color::defaultColor();
  CharacterStyle style;
  UnderlineStyle underlineStyle = UnderlineStyle::none;
  std::optional<Color> underlineColor;

  // A default-constructed Attribute is the terminal's default attribute (both colours
  // defaultColor); `empty()` differs from it by its defaultInvertedColor background.
  static constexpr Attribute defaultAttribute() { return Attribute{}; }
  static constexpr Attribute empty() {
    Attribute attribute;
    attribute.bg = Color::defaultInvertedColor();
    return attribute;
  }

  // The SGR parameter string (without introducer and final byte) that reproduces this
  // attribute from a reset state; always starts with "0".
  std::string sgrParameters() const;
  // ESC "[" + sgrParameters() + "m".
  std::string sgrSequence() const;

  size_t hash() const;

  friend constexpr bool operator==(const Attribute&, const Attribute&) = default;
};

} // namespace vantrel

template <> struct std::hash<vantrel::Attribute::Color> {
  size_t operator()(const vantrel::Attribute::Color& color) const { return color.hash(); }
};
template <> struct std::hash<vantrel::Attribute> {
  size_t operator()(const vantrel::Attribute& attribute) const { return attribute.hash(); }
};
