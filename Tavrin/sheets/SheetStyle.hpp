// Looks shared by the sheets: the signal colours, the monospaced font at a size, a caption.
#pragma once

#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QLabel>

namespace tavrin::sheets {

inline QColor signalGreen() {
  return QColor::fromRgbF(0.20f, 0.83f, 0.60f);
}
inline QColor signalAmber() {
  return QColor::fromRgbF(0.96f, 0.65f, 0.14f);
}
inline QColor signalRed() {
  return QColor::fromRgbF(0.97f, 0.44f, 0.44f);
}

// A section heading's size in design points (semibold), scaled once for the desktop font like
// every other size: never smaller than the text it heads.
inline constexpr double headingPoints = 13;

inline QFont monoFont(double points, QFont::Weight weight = QFont::Normal) {
  return window::monospacedFont(points, weight);
}

// A wrapped plain-text caption in the caption font and the colour.
inline QLabel* captionLabel(const QString& text, const QColor& color, QWidget* parent) {
  auto* label = window::plainLabel(text, parent);
  label->setWordWrap(true);
  label->setFont(window::systemFont(10));
  window::setTextColor(label, color);
  return label;
}

} // namespace tavrin::sheets
