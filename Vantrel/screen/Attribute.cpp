/*
 * Turns an attribute into SGR text and into hash values. Attribute::sgrParameters starts from a
 * reset, adds the style codes, then appends what each colour yields for its base, so the result
 * does not depend on the rendition in force before it. Both hash methods feed the fields that
 * equality compares through combine, so equal values hash alike.
 */
#include "Vantrel/screen/Attribute.hpp"

namespace vantrel {

namespace {

// Shifting the seed makes the result depend on the order of the values, so swapping red and green
// normally changes a colour's hash.
size_t combine(size_t seed, size_t value) {
  return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

} // namespace

std::string Attribute::Color::sgrParameters(int base) const {
  switch (kind) {
  case Kind::ansi256:
    // With base 30, index 1 gives 31, index 9 gives 30 + 60 + 1 = 91, and index 200 gives
    // 38;5;200.
    if (code < 8) return std::to_string(base + code);
    if (code < 16) return std::to_string(base + 60 + (code - 8));
    return std::to_string(base + 8) + ";5;" + std::to_string(code);
  case Kind::trueColor:
    return std::to_string(base + 8) + ";2;" + std::to_string(red) + ";" + std::to_string(green) +
           ";" + std::to_string(blue);
  case Kind::defaultColor:
  case Kind::defaultInvertedColor:
    break;
  }
  return {};
}

size_t Attribute::Color::hash() const {
  size_t seed = combine(0, static_cast<size_t>(kind));
  // Mixes in just the fields operator== compares for the kind; a leftover code in a trueColor
  // value must not split equal colours.
  if (kind == Kind::ansi256) return combine(seed, code);
  if (kind == Kind::trueColor) {
    seed = combine(seed, red);
    seed = combine(seed, green);
    return combine(seed, blue);
  }
  return seed;
}

std::string Attribute::sgrParameters() const {
  std::string out = "0";
  auto add = [&out](const std::string& item) {
    if (item.empty()) return;
    out += ';';
    out += item;
  };
  if (style.contains(CharacterStyle::bold)) add("1");
  if (style.contains(CharacterStyle::dim)) add("2");
  if (style.contains(CharacterStyle::italic)) add("3");
  // Either the flag or the underline kind turns underlining on; the flag with kind none gives
  // plain 4.
  if (style.contains(CharacterStyle::underline) || underlineStyle != UnderlineStyle::none) {
    switch (underlineStyle) {
    case UnderlineStyle::doubled:
      add("4:2");
      break;
    case UnderlineStyle::curly:
      add("4:3");
      break;
    case UnderlineStyle::dotted:
      add("4:4");
      break;
    case UnderlineStyle::dashed:
      add("4:5");
      break;
    case UnderlineStyle::single:
    case UnderlineStyle::none:
      add("4");
      break;
    }
  }
  if (style.contains(CharacterStyle::blink)) add("5");
  if (style.contains(CharacterStyle::inverse)) add("7");
  if (style.contains(CharacterStyle::invisible)) add("8");
  if (style.contains(CharacterStyle::crossedOut)) add("9");
  add(fg.sgrParameters(30));
  add(bg.sgrParameters(40));
  if (underlineColor) {
    switch (underlineColor->kind) {
    case Color::Kind::ansi256:
      add("58;5;" + std::to_string(underlineColor->code));
      break;
    case Color::Kind::trueColor:
      add("58;2;" + std::to_string(underlineColor->red) + ";" +
          std::to_string(underlineColor->green) + ";" + std::to_string(underlineColor->blue));
      break;
    case Color::Kind::defaultColor:
    case Color::Kind::defaultInvertedColor:
      add("59");
      break;
    }
  }
  return out;
}

std::string Attribute::sgrSequence() const {
  return "\x1b[" + sgrParameters() + "m";
}

size_t Attribute::hash() const {
  size_t seed = fg.hash();
  seed = combine(seed, bg.hash());
  seed = combine(seed, style.rawValue);
  seed = combine(seed, static_cast<size_t>(underlineStyle));
  // The added 1 keeps a colour whose hash is 0 apart from an absent one.
  seed = combine(seed, underlineColor ? underlineColor->hash() + 1 : 0);
  return seed;
}

} // namespace vantrel
