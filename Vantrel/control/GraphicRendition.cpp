// SGR: the parameter walk, the commit of the current attribute with its erase cells, and the
// `{` / `}` finals that share their bytes with the rectangular erase and column insert.
#include "Vantrel/control/GraphicRendition.hpp"

#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/Terminal.hpp"

#include <algorithm>

namespace vantrel {

namespace control {

namespace {

std::uint8_t channel(std::int64_t value) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

bool colonAfter(std::uint64_t mask, std::int64_t index) {
  return index >= 0 && index < 64 && ((mask >> index) & 1) != 0;
}

} // namespace

ExtendedColor parseExtendedColor(std::span<const std::int64_t> pars, std::int64_t start, bool colon,
                                 std::uint64_t colonMask) {
  const auto count = static_cast<std::int64_t>(pars.size());
  if (start >= count) return {std::nullopt, 0};
  auto at = [&](std::int64_t i) { return pars[static_cast<std::size_t>(i)]; };
  if (colon) {
    std::int64_t n = 1;
    while (start + n < count && colonAfter(colonMask, start + n - 1)) ++n;
    switch (at(start)) {
    case 5:
      if (n >= 2) return {Attribute::Color::ansi256(channel(at(start + 1))), n};
      return {std::nullopt, n};
    case 2:
      if (n >= 5)
        return {Attribute::Color::trueColor(channel(at(start + 2)), channel(at(start + 3)),
                                            channel(at(start + 4))),
                n};
      if (n == 4)
        return {Attribute::Color::trueColor(channel(at(start + 1)), channel(at(start + 2)),
                                            channel(at(start + 3))),
                n};
      return {std::nullopt, n};
    default:
      return {std::nullopt, n};
    }
  }
  switch (at(start)) {
  case 5:
    if (start + 1 < count) return {Attribute::Color::ansi256(channel(at(start + 1))), 2};
    return {std::nullopt, 1};
  case 2:
    if (start + 3 < count)
      return {Attribute::Color::trueColor(channel(at(start + 1)), channel(at(start + 2)),
                                          channel(at(start + 3))),
              4};
    return {std::nullopt, 1};
  default:
    return {std::nullopt, 1};
  }
}

Attribute applyGraphicRendition(Attribute a, std::span<const std::int64_t> pars,
                                std::uint64_t colonMask,
                                const std::function<void(std::int64_t)>& unknown) {
  using Color = Attribute::Color;
  const auto count = static_cast<std::int64_t>(pars.size());
  std::int64_t i = 0;
  while (i < count) {
    const std::int64_t code = pars[static_cast<std::size_t>(i)];
    std::int64_t next = i + 1;
    switch (code) {
    case 0:
      a = Attribute{};
      break;
    case 1:
      a.style.insert(CharacterStyle::bold);
      break;
    case 2:
      a.style.insert(CharacterStyle::dim);
      break;
    case 3:
      a.style.insert(CharacterStyle::italic);
      break;
    case 4:
      if (colonAfter(colonMask, i) && i + 1 < count) {
        const std::int64_t sub = pars[static_cast<std::size_t>(i + 1)];
        next = i + 2;
        if (sub == 0) {
          a.style.remove(CharacterStyle::underline);
          a.underlineStyle = UnderlineStyle::none;
        } else {
          a.style.insert(CharacterStyle::underline);
          a.underlineStyle = sub <= 5 ? static_cast<UnderlineStyle>(sub) : UnderlineStyle::single;
        }
      } else {
        a.style.insert(CharacterStyle::underline);
        a.underlineStyle = UnderlineStyle::single;
      }
      break;
    case 5:
      a.style.insert(CharacterStyle::blink);
      break;
    case 7:
      a.style.insert(CharacterStyle::inverse);
      break;
    case 8:
      a.style.insert(CharacterStyle::invisible);
      break;
    case 9:
      a.style.insert(CharacterStyle::crossedOut);
      break;
    case 21:
      a.style.insert(CharacterStyle::underline);
      a.underlineStyle = UnderlineStyle::doubled;
      break;
    case 22:
      a.style.remove(CharacterStyle::bold | CharacterStyle::dim);
      break;
    case 23:
      a.style.remove(CharacterStyle::italic);
      break;
    case 24:
      a.style.remove(CharacterStyle::underline);
      a.underlineStyle = UnderlineStyle::none;
      break;
    case 25:
      a.style.remove(CharacterStyle::blink);
      break;
    case 27:
      a.style.remove(CharacterStyle::inverse);
      break;
    case 28:
      a.style.remove(CharacterStyle::invisible);
      break;
    case 29:
      a.style.remove(CharacterStyle::crossedOut);
      break;
    case 38:
    case 48:
    case 58: {
      const ExtendedColor extended =
          parseExtendedColor(pars, i + 1, colonAfter(colonMask, i), colonMask);
      if (extended.color) {
        if (code == 38)
          a.fg = *extended.color;
        else if (code == 48)
          a.bg = *extended.color;
        else
          a.underlineColor = *extended.color;
      }
      next = i + 1 + std::max<std::int64_t>(extended.consumed, 1);
      break;
    }
    case 39:
      a.fg = Color::defaultColor();
      break;
    case 49:
      a.bg = Color::defaultColor();
      break;
    case 59:
      a.underlineColor.reset();
      break;
    default:
      if (code >= 30 && code <= 37)
        a.fg = Color::ansi256(static_cast<std::uint8_t>(code - 30));
      else if (code >= 40 && code <= 47)
        a.bg = Color::ansi256(static_cast<std::uint8_t>(code - 40));
      else if (code >= 90 && code <= 97)
        a.fg = Color::ansi256(static_cast<std::uint8_t>(code - 82));
      else if (code >= 100 && code <= 107)
        a.bg = Color::ansi256(static_cast<std::uint8_t>(code - 92));
      else if (unknown)
        unknown(code);
      break;
    }
    i = next;
  }
  return a;
}

} // namespace control

void Terminal::setCurrentAttribute(const Attribute& attribute) {
  const Attribute::Color oldBackground = curAttr.bg;
  if (std::optional<std::uint16_t> id = _cellArena->internAttribute(attribute)) {
    curAttr = attribute;
    curStyleID = *id;
  } else {
    // A full attribute table drops the change rather than printing in a wrong attribute.
    curAttr = Attribute{};
    curStyleID = 0;
  }
  if (curAttr.bg == oldBackground) return;
  Attribute erase;
  erase.bg = curAttr.bg;
  const std::uint16_t eraseId =
      erase == curAttr ? curStyleID : _cellArena->internAttribute(erase).value_or(0);
  currentEraseAttribute = erase;
  currentEraseBlankCell = PackedCell::make({.attributeId = eraseId});
  currentEraseSpaceCell = PackedCell::make({.payload = 0x20, .attributeId = eraseId});
}

void Terminal::cmdSelectGraphicRendition(const CsiParameters& pars, Collect collect) {
  if (!collect.empty()) return;
  if (pars.size() == 1 && pars[0] == 0) {
    if (!(curAttr == Attribute{})) setCurrentAttribute(Attribute{});
    return;
  }
  // SGR runs for nearly every coloured run of output: the diagnostic callback is only built
  // when diagnostics are on.
  std::function<void(std::int64_t)> unknown;
  if (!silentLog)
    unknown = [&](std::int64_t code) {
      logInfo("Unknown SGR attribute: " + std::to_string(code) + " " + control::printedList(pars));
    };
  const Attribute working =
      control::applyGraphicRendition(curAttr, pars.values(), _parser->colonMask(), unknown);
  if (working == curAttr) return;
  setCurrentAttribute(working);
}

void Terminal::cmdSelectiveEraseRectangularAreaOrPushRendition(const CsiParameters& pars,
                                                               Collect collect) {
  if (control::collectIs(collect, '$')) {
    cmdSelectiveEraseRectangularArea(pars);
    return;
  }
  logInfo("CSI # { not implemented - XTPUSHSGR with " + control::printedList(pars));
}

void Terminal::cmdInsertColumnsOrPopRendition(const CsiParameters& pars, Collect collect) {
  if (control::collectIs(collect, '\'')) {
    cmdInsertColumns(pars, collect);
    return;
  }
  logInfo("CSI # } not implemented- XTPOPSGR with " + control::printedList(pars));
}

} // namespace vantrel
