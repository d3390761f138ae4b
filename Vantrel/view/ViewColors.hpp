// Conversions between the widget library's colours and the terminal's 16-bit colours.
#pragma once

#include "Vantrel/screen/Color.hpp"

#include <QColor>
#include <algorithm>
#include <cstdint>

namespace vantrel::view {

// An invalid colour becomes the terminal's default grey.
inline Color toTerminalColor(const QColor& color) {
  const QColor c = color.toRgb();
  if (!c.isValid()) return Color(35389, 35389, 35389);
  auto channel = [](float v) {
    return static_cast<std::uint16_t>(std::clamp(v, 0.0f, 1.0f) * 65535.0f);
  };
  return Color(channel(c.redF()), channel(c.greenF()), channel(c.blueF()));
}

inline QColor fromTerminalColor(const Color& color) {
  return QColor::fromRgbF(color.red() / 65535.0f, color.green() / 65535.0f, color.blue() / 65535.0f,
                          1);
}

} // namespace vantrel::view
