// Theme: palette, fonts, status colours and the terminal appearance.
#include "Tavrin/window/Theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmapCache>
#include <QProxyStyle>
#include <QScreen>
#include <QSet>
#include <QStyleFactory>
#include <QStyleOption>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace tavrin::window {

namespace {

// The desktop font's size in logical pixels.
double desktopFontPixels(const QFont& desktop) {
  if (desktop.pixelSize() > 0) return desktop.pixelSize();
  const double dpi = QGuiApplication::primaryScreen()
                         ? QGuiApplication::primaryScreen()->logicalDotsPerInchY()
                         : 96.0;
  return desktop.pointSizeF() * dpi / 72.0;
}

QFont scaledFont(QFontDatabase::SystemFont which, double points, QFont::Weight weight) {
  // Made fonts are kept per desktop font: the sidebar asks for them at every paint.
  struct Made {
    QFontDatabase::SystemFont which;
    double points;
    QFont::Weight weight;
    QFont font;
  };
  static QFont madeFor;
  static std::vector<Made> made;
  const QFont desktop = QGuiApplication::font();
  if (!(desktop == madeFor) || desktop.family() != madeFor.family()) {
    made.clear();
    madeFor = desktop;
  }
  for (const auto& kept : made)
    if (kept.which == which && kept.points == points && kept.weight == weight) return kept.font;
  QFont font = which == QFontDatabase::GeneralFont ? desktop : QFontDatabase::systemFont(which);
  // Point sizes keep fractions that pixel sizes would round away; the desktop font's own unit
  // decides.
  const double ratio = points / referenceFontPoints;
  if (desktop.pixelSize() > 0)
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(desktop.pixelSize() * ratio))));
  else
    font.setPointSizeF(desktop.pointSizeF() * ratio);
  font.setWeight(weight);
  made.push_back({which, points, weight, font});
  return font;
}

class ThemeStyle final : public QProxyStyle {
public:
  // Fusion's least check column in a menu, at 96 dpi.
  static constexpr int checkColumnFloor = 21;

  ThemeStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* answer) const override {
    // An etched copy in the light colour reads as a brighter, embossed item on a dark menu.
    if (hint == SH_EtchDisabledText) return 0;
    // A menu taller than the screen, as at a large desktop font, scrolls instead of leaving it.
    if (hint == SH_Menu_Scrollable) return 1;
    return QProxyStyle::styleHint(hint, option, widget, answer);
  }

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget) const override {
    QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (type != CT_MenuItem || !item || item->menuItemType == QStyleOptionMenuItem::Separator)
      return size;
    // Fusion draws a menu item's check column at 0.79 of the item's height, but measures the
    // item with the column's small-font width: at a large desktop font the text got cut in the
    // middle ("Check f…pdates…"). The item grows by what the column gains.
    const double dpiScale = option->fontMetrics.fontDpi() / 96.0;
    const int floor = std::max(item->maxIconWidth, static_cast<int>(checkColumnFloor * dpiScale));
    size.rwidth() += std::max(0, static_cast<int>(size.height() * 0.79) - floor);
    return size;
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

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar || !(bar->subControls & SC_ScrollBarGroove) ||
        !drawKeptGroove(*bar, *painter, widget)) {
      QProxyStyle::drawComplexControl(control, option, painter, widget);
      return;
    }
    QStyleOptionSlider rest = *bar;
    rest.subControls &= ~SC_ScrollBarGroove;
    QProxyStyle::drawComplexControl(control, &rest, painter, widget);
  }

private:
  // A scroll bar's groove fills the whole bar, with gradients, and does not depend on where the
  // handle is; the sidebar's bar repaints at every scroll step and whenever the list's height
  // changes. So the groove is painted once per look and its copy drawn. Only an opaque groove
  // drawn on whole pixels is kept: its copy then gives exactly the pixels painting would. A bar
  // paints itself at its own origin; Fusion's groove elsewhere, or at another scale (where it
  // reaches a pixel past its rectangle), is not the same groove moved.
  bool drawKeptGroove(const QStyleOptionSlider& bar, QPainter& painter,
                      const QWidget* widget) const {
    const QTransform& transform = painter.transform();
    if (bar.rect.topLeft() != QPoint(0, 0) || !painter.device() ||
        painter.device()->devicePixelRatio() != 1.0 || transform.type() > QTransform::TxTranslate ||
        transform.dx() != std::floor(transform.dx()) ||
        transform.dy() != std::floor(transform.dy()) || painter.opacity() != 1.0 ||
        painter.compositionMode() != QPainter::CompositionMode_SourceOver)
      return false;
    const QString key = QStringLiteral("pellmoor-groove-%1x%2-%3-%4-%5-%6-%7")
                            .arg(bar.rect.width())
                            .arg(bar.rect.height())
                            .arg(static_cast<int>(bar.orientation))
                            .arg(static_cast<uint>(bar.state))
                            .arg(static_cast<uint>(bar.activeSubControls))
                            .arg(bar.palette.cacheKey())
                            .arg(static_cast<int>(bar.direction));
    QPixmap groove;
    if (!QPixmapCache::find(key, &groove)) {
      if (_unkept.contains(key)) return false;
      QImage image(bar.rect.size(), QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      QStyleOptionSlider only = bar;
      only.subControls = SC_ScrollBarGroove;
      {
        QPainter imagePainter(&image);
        QProxyStyle::drawComplexControl(CC_ScrollBar, &only, &imagePainter, widget);
      }
      if (!isOpaque(image)) {
        // Bounded: a look that keeps changing its palette must not grow this without end.
        if (_unkept.size() >= 64) _unkept.clear();
        _unkept.insert(key);
        return false;
      }
      groove = QPixmap::fromImage(std::move(image));
      QPixmapCache::insert(key, groove);
    }
    painter.drawPixmap(0, 0, groove);
    return true;
  }

  static bool isOpaque(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      if (!std::all_of(line, line + image.width(), [](QRgb pixel) { return qAlpha(pixel) == 255; }))
        return false;
    }
    return true;
  }

  // Looks whose groove is not opaque: painted every time.
  mutable QSet<QString> _unkept;
};

} // namespace

QStyle* Theme::makeStyle() {
  return new ThemeStyle;
}

void Theme::applyToApplication() {
  QApplication::setStyle(makeStyle());
  QApplication::setPalette(palette());
}

double desktopFontScale() {
  return desktopFontPixels(QGuiApplication::font()) / referenceFontPoints;
}

QFont interfaceFont(double points, QFont::Weight weight) {
  return scaledFont(QFontDatabase::GeneralFont, points, weight);
}

QFont monospacedFont(double points, QFont::Weight weight) {
  return scaledFont(QFontDatabase::FixedFont, points, weight);
}

QFont terminalFont(double points) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(points);
  font.setWeight(QFont::Normal);
  return font;
}

const QFont& Theme::titleFont() {
  static QFont font;
  font = interfaceFont(13.5, QFont::DemiBold);
  return font;
}
const QFont& Theme::monoFont() {
  static QFont font;
  font = monospacedFont(11);
  return font;
}
const QFont& Theme::bodyFont() {
  static QFont font;
  font = interfaceFont(12);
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

TerminalAppearance terminalAppearance(const Preferences& preferences) {
  const double size = preferences.terminalFontSize;
  TerminalAppearance appearance;
  appearance.fontPointSize = size == 0 ? 12.5 : std::clamp(size, 9.0, 24.0);
  appearance.background = Theme::background;
  appearance.foreground = Theme::text;
  appearance.caret = Theme::accent;
  appearance.optionAsMetaKey = true;
  return appearance;
}

void applyTerminalAppearance(TerminalAppearanceTarget& view, const Preferences& preferences) {
  const TerminalAppearance appearance = terminalAppearance(preferences);
  view.setFont(terminalFont(appearance.fontPointSize));
  view.setNativeBackgroundColor(appearance.background.toQColor());
  view.setNativeForegroundColor(appearance.foreground.toQColor());
  view.setCaretColor(appearance.caret.toQColor());
  view.setOptionAsMetaKey(appearance.optionAsMetaKey);
}

} // namespace tavrin::window
