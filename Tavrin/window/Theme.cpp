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
#include <QSpinBox>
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

  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    const int fusion = QProxyStyle::pixelMetric(metric, option, widget);
    switch (metric) {
    // Check boxes, radio buttons and tab icons grow with the text beside them: at a large
    // desktop font Fusion's 14-pixel box sits lost beside 32-pixel letters.
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight:
    case PM_TabBarIconSize:
      return std::max(fusion, grownWithText(option, widget));
    default:
      return fusion;
    }
  }

  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                       const QWidget* widget) const override {
    const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(option);
    if (control != CC_SpinBox || !spin || spin->buttonSymbols == QAbstractSpinBox::NoButtons)
      return QProxyStyle::subControlRect(control, option, part, widget);
    // The arrows' column grows with the text, as check boxes do; never narrower than Fusion's.
    const QRect fusionUp = QProxyStyle::subControlRect(control, option, SC_SpinBoxUp, widget);
    const int grow = std::max(0, grownWithText(spin, widget) - fusionUp.width());
    QRect rect = QProxyStyle::subControlRect(control, option, part, widget);
    if (grow == 0) return rect;
    switch (part) {
    case SC_SpinBoxUp:
    case SC_SpinBoxDown:
      return rect.adjusted(-grow, 0, 0, 0);
    case SC_SpinBoxEditField:
      return rect.adjusted(0, 0, -grow, 0);
    default:
      return rect;
    }
  }

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget) const override {
    QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
    if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        type == CT_PushButton && button && !button->text.isEmpty()) {
      // Fusion pads a button's text by 5 pixels a side whatever the font, so a wide label
      // touched its frame: every button gets half a line a side, the label centred between.
      const int side = static_cast<int>(std::lround(option->fontMetrics.height() * 0.5));
      size.setWidth(std::max(size.width(), contents.width() + 2 * side));
      return size;
    }
    if (const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(option);
        type == CT_SpinBox && spin && spin->buttonSymbols != QAbstractSpinBox::NoButtons) {
      const int fusionButton =
          QProxyStyle::subControlRect(CC_SpinBox, spin, SC_SpinBoxUp, widget).width();
      size.rwidth() += std::max(0, grownWithText(spin, widget) - fusionButton);
      return size;
    }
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
    if (element == PE_PanelButtonCommand) {
      drawFocusRing(option, painter);
      return;
    }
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

  // Fusion outlines a focused button in the accent colour, as it does the default button: keyboard
  // focus adds a ring inside that outline, so it shows on the default button too.
  static void drawFocusRing(const QStyleOption* option, QPainter* painter) {
    const bool keyboard =
        (option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange);
    if (!keyboard || !(option->state & State_Enabled)) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(focusRingColor(), 1.5));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(option->rect).adjusted(2.75, 2.75, -3.75, -3.75), 1.5, 1.5);
    painter->restore();
  }

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override {
    if (const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(option);
        control == CC_SpinBox && spin) {
      drawSpinBox(*spin, *painter, widget);
      return;
    }
    if (const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
        control == CC_ComboBox && combo) {
      drawComboBox(*combo, *painter, widget);
      return;
    }
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) {
      QProxyStyle::drawComplexControl(control, option, painter, widget);
      return;
    }
    QStyleOptionSlider rest = *bar;
    if ((bar->subControls & SC_ScrollBarGroove) && drawKeptGroove(*bar, *painter, widget))
      rest.subControls &= ~SC_ScrollBarGroove;
    rest.subControls &= ~SC_ScrollBarSlider;
    QProxyStyle::drawComplexControl(control, &rest, painter, widget);
    if (bar->subControls & SC_ScrollBarSlider) drawScrollHandle(*bar, *painter, widget);
  }

private:
  // A control's size for the text it sits with: 0.65 of the line height, which is 24 pixels
  // beside 24-point text and less than Fusion's own sizes at the usual fonts.
  static int grownWithText(const QStyleOption* option, const QWidget* widget) {
    const int line = option   ? option->fontMetrics.height()
                     : widget ? widget->fontMetrics().height()
                              : QFontMetrics(QApplication::font()).height();
    return static_cast<int>(std::lround(line * 0.65));
  }

  // Fusion draws the arrows at most 8 pixels wide whatever the box's size. At a larger text the
  // box is drawn without them and the arrows are drawn to the size of their halves.
  void drawSpinBox(const QStyleOptionSpinBox& spin, QPainter& painter,
                   const QWidget* widget) const {
    const QRect fusionUp = QProxyStyle::subControlRect(CC_SpinBox, &spin, SC_SpinBoxUp, widget);
    if (spin.buttonSymbols != QAbstractSpinBox::UpDownArrows ||
        grownWithText(&spin, widget) <= fusionUp.width()) {
      QProxyStyle::drawComplexControl(CC_SpinBox, &spin, &painter, widget);
      return;
    }
    QStyleOptionSpinBox plain = spin;
    plain.buttonSymbols = QAbstractSpinBox::NoButtons;
    QProxyStyle::drawComplexControl(CC_SpinBox, &plain, &painter, widget);
    const QRect up = subControlRect(CC_SpinBox, &spin, SC_SpinBoxUp, widget);
    const QRect down = subControlRect(CC_SpinBox, &spin, SC_SpinBoxDown, widget);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(spin.palette.color(QPalette::Mid), 1));
    painter.drawLine(QPointF(up.left() + 0.5, up.top() + 2),
                     QPointF(up.left() + 0.5, down.bottom() - 2));
    auto colour = [&](QAbstractSpinBox::StepEnabledFlag step) {
      QColor arrow = spin.palette.color(QPalette::WindowText);
      const bool enabled = (spin.state & State_Enabled) && (spin.stepEnabled & step);
      arrow.setAlphaF(enabled ? 0.63f : 0.25f);
      return arrow;
    };
    drawArrow(painter, up, true, colour(QAbstractSpinBox::StepUpEnabled));
    drawArrow(painter, down, false, colour(QAbstractSpinBox::StepDownEnabled));
    painter.restore();
  }

  // Fusion's handle is a shade of the window's colour, 1.3:1 against its groove on the dark
  // window: the handle is drawn in the secondary text colour (the text colour while pressed), at
  // least 3:1 against the groove and the window both.
  void drawScrollHandle(const QStyleOptionSlider& bar, QPainter& painter,
                        const QWidget* widget) const {
    const QRect handle = subControlRect(CC_ScrollBar, &bar, SC_ScrollBarSlider, widget);
    if (handle.isEmpty()) return;
    const bool pressed = (bar.activeSubControls & SC_ScrollBarSlider) && (bar.state & State_Sunken);
    QColor fill = (pressed ? Theme::text : Theme::secondaryText).toQColor();
    if (!(bar.state & State_Enabled)) fill.setAlphaF(0.4f);
    const int inset = std::max(1, std::min(handle.width(), handle.height()) / 5);
    const QRectF shape = QRectF(handle).adjusted(inset, inset, -inset, -inset);
    const double radius = std::min(shape.width(), shape.height()) / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(shape, radius, radius);
    painter.restore();
  }

  // The same for a combo box's arrow: Fusion's stays 8 pixels wide beside any text.
  void drawComboBox(const QStyleOptionComboBox& combo, QPainter& painter,
                    const QWidget* widget) const {
    const QRect place = subControlRect(CC_ComboBox, &combo, SC_ComboBoxArrow, widget);
    const int grown = grownWithText(&combo, widget);
    if (!(combo.subControls & SC_ComboBoxArrow) ||
        grown < 2 * 8 * combo.fontMetrics.fontDpi() / 96) {
      QProxyStyle::drawComplexControl(CC_ComboBox, &combo, &painter, widget);
      return;
    }
    QStyleOptionComboBox plain = combo;
    plain.subControls &= ~SC_ComboBoxArrow;
    QProxyStyle::drawComplexControl(CC_ComboBox, &plain, &painter, widget);
    QColor arrow = combo.palette.color(QPalette::ButtonText);
    arrow.setAlphaF(combo.state & State_Enabled ? 0.63f : 0.25f);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect square(place.center().x() - grown / 2, place.center().y() - grown / 2, grown,
                       grown);
    drawArrow(painter, square, false, arrow);
    painter.restore();
  }

  // A filled triangle across 0.6 of `box`'s width (or 1.4 of its height), pointing up or down.
  static void drawArrow(QPainter& painter, const QRect& box, bool pointsUp, const QColor& colour) {
    const double width = std::min(box.width() * 0.6, box.height() * 1.4);
    const double height = width / 2;
    const QPointF centre = QRectF(box).center();
    const double tip = pointsUp ? -height / 2 : height / 2;
    const QPointF points[] = {{centre.x() - width / 2, centre.y() - tip},
                              {centre.x() + width / 2, centre.y() - tip},
                              {centre.x(), centre.y() + tip}};
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPolygon(points, 3);
  }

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

QColor focusRingColor() {
  return Theme::text.toQColor();
}

QString focusStyleRule(const QString& selector) {
  return QString("%1:focus { border-color: %2; }").arg(selector, Theme::accent.toQColor().name());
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
