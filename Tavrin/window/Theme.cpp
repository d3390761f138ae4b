// Theme: palette, fonts, status colours and the terminal appearance.
#include "Tavrin/window/Theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tavrin::window {

namespace {

QFont systemFont(QFontDatabase::SystemFont which, double points, QFont::Weight weight) {
  QFont font = QFontDatabase::systemFont(which);
  font.setPointSizeF(points);
  font.setWeight(weight);
  return font;
}

class ThemeStyle final : public QProxyStyle {
public:
  ThemeStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* answer) const override {
    // An etched copy in the light colour reads as a brighter, embossed item on a dark menu.
    if (hint == SH_EtchDisabledText) return 0;
    return QProxyStyle::styleHint(hint, option, widget, answer);
  }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element != PE_IndicatorCheckBox && element != PE_IndicatorRadioButton) return;
    // Fusion outlines the box in a darker shade of the window, lost on a near-black window.
    const bool enabled = option->state & State_Enabled;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QColor outline = Theme::secondaryText.toQColor();
    outline.setAlphaF(enabled ? 0.9f : 0.4f);
    painter->setPen(QPen(outline, 1));
    painter->setBrush(Qt::NoBrush);
    const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -1.5, -1.5);
    if (element == PE_IndicatorRadioButton)
      painter->drawEllipse(box);
    else
      painter->drawRoundedRect(box, 2, 2);
    painter->restore();
  }
};

} // namespace

QStyle* Theme::makeStyle() {
  return new ThemeStyle;
}

void Theme::applyToApplication() {
  QApplication::setStyle(makeStyle());
  QApplication::setPalette(palette());
}

const QFont& Theme::titleFont() {
  static const QFont font = systemFont(QFontDatabase::GeneralFont, 13.5, QFont::DemiBold);
  return font;
}
const QFont& Theme::monoFont() {
  static const QFont font = systemFont(QFontDatabase::FixedFont, 11, QFont::Normal);
  return font;
}
const QFont& Theme::bodyFont() {
  static const QFont font = systemFont(QFontDatabase::GeneralFont, 12, QFont::Normal);
  return font;
}

QPalette Theme::palette() {
  QPalette colours;
  const QColor window = background.toQColor();
  const QColor base = panel.toQColor();
  const QColor button = raised.toQColor();
  const QColor foreground = text.toQColor();
  const QColor muted = secondaryText.toQColor();
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    colours.setColor(group, QPalette::Window, window);
    colours.setColor(group, QPalette::WindowText, foreground);
    colours.setColor(group, QPalette::Base, base);
    colours.setColor(group, QPalette::AlternateBase, button);
    colours.setColor(group, QPalette::Text, foreground);
    colours.setColor(group, QPalette::Button, button);
    colours.setColor(group, QPalette::ButtonText, foreground);
    colours.setColor(group, QPalette::ToolTipBase, button);
    colours.setColor(group, QPalette::ToolTipText, foreground);
    colours.setColor(group, QPalette::PlaceholderText, muted);
    colours.setColor(group, QPalette::Highlight, accent.toQColor());
    colours.setColor(group, QPalette::HighlightedText, Qt::black);
    colours.setColor(group, QPalette::Link, accent.toQColor());
    colours.setColor(group, QPalette::Mid, separator.toQColor());
  }
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    colours.setColor(QPalette::Disabled, role, muted);
  colours.setColor(QPalette::Disabled, QPalette::Window, window);
  colours.setColor(QPalette::Disabled, QPalette::Base, base);
  colours.setColor(QPalette::Disabled, QPalette::Button, button);
  return colours;
}

ThemeColor statusColor(ossel::AgentStatus status) {
  switch (status) {
  case ossel::AgentStatus::idle:
    return {0.45, 0.50, 0.58};
  case ossel::AgentStatus::running:
    return {0.31, 0.82, 0.77};
  case ossel::AgentStatus::waitingPermission:
    return {0.96, 0.65, 0.14};
  case ossel::AgentStatus::waitingInput:
    return {0.65, 0.55, 0.98};
  case ossel::AgentStatus::done:
    return {0.20, 0.83, 0.60};
  case ossel::AgentStatus::error:
    return {0.97, 0.44, 0.44};
  }
  return {0.45, 0.50, 0.58};
}

TerminalAppearance terminalAppearance(const Settings& defaults) {
  double size = 0;
  if (auto stored = defaults.string(terminalFontSizeKey)) {
    char* end = nullptr;
    size = std::strtod(stored->c_str(), &end);
    if (end == stored->c_str() || !std::isfinite(size)) size = 0;
  }
  TerminalAppearance appearance;
  appearance.fontPointSize = size == 0 ? 12.5 : std::clamp(size, 9.0, 24.0);
  appearance.background = Theme::background;
  appearance.foreground = Theme::text;
  appearance.caret = Theme::accent;
  appearance.optionAsMetaKey = true;
  return appearance;
}

void applyTerminalAppearance(TerminalAppearanceTarget& view, const Settings& defaults) {
  const TerminalAppearance appearance = terminalAppearance(defaults);
  view.setFont(systemFont(QFontDatabase::FixedFont, appearance.fontPointSize, QFont::Normal));
  view.setNativeBackgroundColor(appearance.background.toQColor());
  view.setNativeForegroundColor(appearance.foreground.toQColor());
  view.setCaretColor(appearance.caret.toQColor());
  view.setOptionAsMetaKey(appearance.optionAsMetaKey);
}

} // namespace tavrin::window
