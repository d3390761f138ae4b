// Appearance constants: the palette, the status colours and what a pane's terminal is given.
#include "Tavrin/window/Theme.hpp"
#include "Vantrel/view/TerminalView.hpp"
#include "WindowTestSupport.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <algorithm>
#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>

namespace tavrin::window {
namespace {

using namespace tavrin::window::testing;

class RecordingTerminal final : public TerminalAppearanceTarget {
public:
  void setFont(const QFont& font) override {
    calls.push_back("font");
    this->font = font;
  }
  void setNativeBackgroundColor(const QColor& color) override {
    calls.push_back("background");
    background = color;
  }
  void setNativeForegroundColor(const QColor& color) override {
    calls.push_back("foreground");
    foreground = color;
  }
  void setCaretColor(const QColor& color) override {
    calls.push_back("caret");
    caret = color;
  }
  void setOptionAsMetaKey(bool enabled) override {
    calls.push_back("meta");
    meta = enabled;
  }
  std::vector<std::string> calls;
  QFont font;
  QColor background, foreground, caret;
  bool meta = false;
};

void expectColor(const QColor& color, double red, double green, double blue) {
  EXPECT_NEAR(color.redF(), red, 0.002);
  EXPECT_NEAR(color.greenF(), green, 0.002);
  EXPECT_NEAR(color.blueF(), blue, 0.002);
  EXPECT_NEAR(color.alphaF(), 1.0, 0.002);
}

TEST(ThemeTests, TerminalAppearanceFollowsTheStoredFontSize) {
  windowTestApplication();
  struct Case {
    std::optional<std::string> stored;
    double points;
  };
  const Case cases[] = {
      {std::nullopt, 12.5}, {"0", 12.5},    {"8", 9},       {"30", 24},
      {"14", 14},           {"13.5", 13.5}, {"junk", 12.5}, {"nan", 12.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("absent"));
    MemorySettings defaults;
    if (c.stored) defaults.setString(preferenceKey(&Preferences::terminalFontSize), *c.stored);
    RecordingTerminal terminal;
    applyTerminalAppearance(terminal, Preferences::read(defaults));
    EXPECT_THAT(terminal.calls,
                ::testing::ElementsAre("font", "background", "foreground", "caret", "meta"));
    EXPECT_NEAR(terminal.font.pointSizeF(), c.points, 0.01);
    EXPECT_EQ(terminal.font.weight(), QFont::Normal);
    expectColor(terminal.background, 0.055, 0.063, 0.082);
    expectColor(terminal.foreground, 0.91, 0.93, 0.96);
    expectColor(terminal.caret, 0.36, 0.80, 0.95);
    EXPECT_TRUE(terminal.meta);
  }
}

TEST(ThemeTests, StatusColoursAndFonts) {
  windowTestApplication();
  struct Case {
    ossel::AgentStatus status;
    ThemeColor color;
  };
  const Case cases[] = {
      {ossel::AgentStatus::idle, {0.45, 0.50, 0.58}},
      {ossel::AgentStatus::running, {0.31, 0.82, 0.77}},
      {ossel::AgentStatus::waitingPermission, {0.96, 0.65, 0.14}},
      {ossel::AgentStatus::waitingInput, {0.65, 0.55, 0.98}},
      {ossel::AgentStatus::done, {0.20, 0.83, 0.60}},
      {ossel::AgentStatus::error, {0.97, 0.44, 0.44}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    EXPECT_EQ(statusColor(c.status), c.color);
  }
  const QColor separator = Theme::separator.toQColor();
  EXPECT_EQ(separator.rgb() & 0xffffffu, 0xffffffu);
  EXPECT_NEAR(separator.alphaF(), 0.07, 0.003);

  struct FontCase {
    const QFont& font;
    double points;
    QFont::Weight weight;
  };
  const FontCase fonts[] = {
      {Theme::titleFont(), 13.5, QFont::DemiBold},
      {Theme::monoFont(), 11, QFont::Normal},
      {Theme::bodyFont(), 12, QFont::Normal},
  };
  for (const auto& f : fonts) {
    EXPECT_NEAR(f.font.pointSizeF(), f.points * desktopFontScale() * 0.75, 0.01);
    EXPECT_EQ(f.font.weight(), f.weight);
  }
  EXPECT_EQ(&Theme::monoFont(), &Theme::monoFont()); // made once
}

// A design size is a logical pixel at a 13-pixel desktop font; every interface font moves with
// the desktop font by the same ratio, and the fixed-width ones keep their family. The terminal's
// font keeps the size the user set.
TEST(ThemeTests, FontsFollowTheDesktopFont) {
  windowTestApplication();
  const QFont original = QApplication::font();
  const QString fixedFamily = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  for (double desktop : {9.0, 9.75, 12.5, 24.0}) {
    SCOPED_TRACE(desktop);
    QFont font = original;
    font.setPointSizeF(desktop);
    QApplication::setFont(font);
    // At 96 dpi a 9.75-point desktop font is 13 pixels: design sizes are pixels as they are.
    const double pixels = desktop * 96.0 / 72.0;
    EXPECT_NEAR(desktopFontScale(), pixels / 13, 0.001);
    struct Case {
      QFont font;
      double designSize;
      bool fixed;
    };
    MemorySettings defaults;
    RecordingTerminal terminal;
    applyTerminalAppearance(terminal, Preferences::read(defaults));
    const Case cases[] = {
        {Theme::titleFont(), 13.5, false}, {Theme::bodyFont(), 12, false},
        {Theme::monoFont(), 11, true},     {interfaceFont(17, QFont::Bold), 17, false},
        {monospacedFont(10), 10, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.designSize);
      EXPECT_NEAR(QFontInfo(c.font).pixelSize(), pixels * c.designSize / 13, 1.0);
      EXPECT_EQ(c.font.family(), c.fixed ? fixedFamily : font.family());
    }
    EXPECT_NEAR(QFontInfo(terminal.font).pixelSize(), 12.5 * 96.0 / 72.0, 1.0);
    EXPECT_EQ(terminal.font.family(), fixedFamily);
  }
  QApplication::setFont(original);
}

// Each step of Bigger Text and Smaller Text, from one end of the sizes to the other, changes
// the cell of a real terminal view.
TEST(ThemeTests, EveryFontStepChangesTheCell) {
  windowTestApplication();
  std::vector<double> sizes{9};
  for (double size = 9.5; size < 24; size += 1) sizes.push_back(size);
  sizes.push_back(24);
  vantrel::TerminalView view;
  std::optional<vantrel::glyphs::CellSize> previous;
  for (double size : sizes) {
    SCOPED_TRACE(size);
    MemorySettings defaults;
    defaults.setString(preferenceKey(&Preferences::terminalFontSize), std::to_string(size));
    RecordingTerminal terminal;
    applyTerminalAppearance(terminal, Preferences::read(defaults));
    view.setTerminalFont(terminal.font);
    const auto cell = *view.cellDimension();
    if (previous) {
      EXPECT_GT(cell.height, previous->height);
      EXPECT_GE(cell.width, previous->width);
    }
    previous = cell;
  }
}

class TerminalFontTest : public WindowFixture {};

// The terminal's text is the size set, in the desktop's points as other terminals count them:
// a pane opened at a small, the usual or a large desktop font has the same cells, and the
// interface font beside it still follows the desktop.
TEST_F(TerminalFontTest, TheSetSizeDoesNotFollowTheDesktopFont) {
  const QFont original = QApplication::font();
  std::optional<vantrel::glyphs::CellSize> first;
  for (double desktop : {9.0, 12.5, 24.0}) {
    SCOPED_TRACE(desktop);
    QFont font = original;
    font.setPointSizeF(desktop);
    QApplication::setFont(font);
    const auto id = addPane(ossel::AgentKind::shell);
    auto* view = ViewPaneTerminal::of(*manager->pty(id))->view();
    EXPECT_EQ(view->terminalFont().pointSizeF(), 12.5);
    EXPECT_EQ(QFontInfo(view->terminalFont()).pixelSize(),
              QFontInfo(terminalFont(12.5)).pixelSize());
    const auto cell = view->cellDimension();
    ASSERT_TRUE(cell);
    if (!first) first = cell;
    EXPECT_EQ(cell->width, first->width);
    EXPECT_EQ(cell->height, first->height);
    EXPECT_NEAR(QFontInfo(Theme::bodyFont()).pixelSize(), desktop * 96 / 72 * 12 / 13, 1.0);
    manager->closeSession(id);
    pump();
  }
  QApplication::setFont(original);
}

// The brightest pixel of an area of a drawn widget.
int brightest(const QImage& image, const QRect& area) {
  int most = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      most = std::max(most, image.pixelColor(x, y).lightness());
  return most;
}

// On the dark window a disabled menu item reads dimmer than an enabled one, drawn flat, and an
// unchecked box stands out from the window around it.
TEST(ThemeTests, DisabledItemsAreDimmerAndCheckBoxesShow) {
  windowTestApplication();
  QMenu menu;
  QAction* enabled = menu.addAction("Close Pane");
  QAction* disabled = menu.addAction("Close Pane");
  disabled->setEnabled(false);
  menu.adjustSize();
  const QImage drawn = menu.grab().toImage();
  const int enabledText = brightest(drawn, menu.actionGeometry(enabled));
  const int disabledText = brightest(drawn, menu.actionGeometry(disabled));
  EXPECT_LT(disabledText, enabledText - 40);
  EXPECT_LE(disabledText, Theme::secondaryText.toQColor().lightness() + 8) << "no light etching";

  QCheckBox box("Open Pellmoor when you log in");
  box.adjustSize();
  const QImage boxImage = box.grab().toImage();
  QStyleOptionButton option;
  option.initFrom(&box);
  const QRect indicator = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
  const int window = Theme::background.toQColor().lightness();
  int outline = 0;
  for (int y = indicator.top(); y <= indicator.bottom(); ++y)
    for (int x = indicator.left(); x <= indicator.right(); ++x)
      if (boxImage.pixelColor(x, y).lightness() > window + 60) ++outline;
  EXPECT_GE(outline, indicator.width() * 2) << "the box's edge shows on the window";
}

// At the largest desktop font a long menu stays on the screen in one column and scrolls.
TEST(ThemeTests, ALongMenuScrollsWithinTheScreen) {
  windowTestApplication();
  const DesktopFontScope largest(true);
  QMenu menu;
  QAction* first = nullptr;
  for (int i = 0; i < 60; ++i) {
    QAction* action = menu.addAction(QString("Workspace %1").arg(i + 1));
    if (!first) first = action;
  }
  menu.popup(QPoint(0, 0));
  QApplication::processEvents();
  const QRect screen = menu.screen()->availableGeometry();
  EXPECT_LE(menu.height(), screen.height());
  EXPECT_LT(menu.width(), 2 * menu.actionGeometry(first).width()) << "one column";
  menu.hide();
}

// The theme paints a scroll bar's groove once per look and then draws its copy: the bar must
// still look exactly as the style paints it, at each size, place, state, palette and scale. Its
// handle is the theme's own, in the secondary text colour: at least 3:1 against the groove.
// The contrast of two colours as the accessibility guidelines measure it, 1 to 21.
double contrast(const QColor& one, const QColor& other) {
  const auto luminance = [](const QColor& colour) {
    const auto channel = [](double value) {
      return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
  };
  const double first = luminance(one);
  const double second = luminance(other);
  return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

TEST(ThemeTests, ScrollBarsLookTheSameWhenTheirGrooveIsKept) {
  windowTestApplication();
  class Bar final : public QScrollBar {
  public:
    using QScrollBar::QScrollBar;
    QStyleOptionSlider option() const {
      QStyleOptionSlider option;
      initStyleOption(&option);
      option.subControls = QStyle::SC_All;
      return option;
    }
  };
  std::unique_ptr<QStyle> theme(Theme::makeStyle());
  std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  QPalette dark = Theme::palette();
  struct Case {
    const char* name;
    Qt::Orientation orientation = Qt::Vertical;
    int length = 300;
    QPoint at{};            // where the painter puts the bar
    bool rectMoved = false; // the bar's own rectangle off its origin instead
    int value = 100;
    QStyle::SubControl active = QStyle::SC_None;
    bool sunken = false;
    bool darkPalette = true;
    qreal ratio = 1;
  };
  const Case cases[] = {
      {.name = "tall, at rest", .length = 900, .value = 0, .darkPalette = false},
      {.name = "same look, handle moved", .length = 900, .value = 600, .darkPalette = false},
      {.name = "same size, dark palette", .length = 900, .value = 600},
      {.name = "hovered handle", .active = QStyle::SC_ScrollBarSlider},
      {.name = "pressed arrow", .active = QStyle::SC_ScrollBarAddLine, .sunken = true},
      {.name = "painted inside the image", .at = {5, 7}},
      {.name = "rectangle off its origin", .at = {5, 7}, .rectMoved = true},
      {.name = "horizontal", .orientation = Qt::Horizontal, .length = 400},
      {.name = "scale 2 (painted every time)", .at = {3, 2}, .ratio = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bar bar(c.orientation);
    bar.setPalette(c.darkPalette ? dark : QPalette());
    const QSize size = c.orientation == Qt::Vertical ? QSize(14, c.length) : QSize(c.length, 14);
    bar.resize(size);
    bar.setRange(0, 1000);
    bar.setPageStep(200);
    bar.setValue(c.value);
    QStyleOptionSlider option = bar.option();
    if (c.rectMoved) option.rect.moveTopLeft(c.at);
    option.activeSubControls = c.active;
    if (c.active != QStyle::SC_None) option.state |= QStyle::State_MouseOver;
    if (c.sunken) option.state |= QStyle::State_Sunken;
    auto paint = [&](QStyle& style) {
      const QSize logical = size + QSize(c.at.x() + 4, c.at.y() + 4);
      QImage image(logical * c.ratio, QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(c.ratio);
      image.fill(QColor(30, 60, 90));
      QPainter painter(&image);
      if (!c.rectMoved) painter.translate(c.at);
      style.drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, &bar);
      return image;
    };
    const QImage whole = paint(*theme);
    // The handle on the drawn pixels, against the groove at its far end.
    const QRect handle =
        theme->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar);
    const QRect page =
        theme->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddPage, &bar);
    const QPoint shift = c.rectMoved ? QPoint() : c.at;
    if (c.darkPalette && !page.isEmpty()) {
      EXPECT_GE(contrast(whole.pixelColor((handle.center() + shift) * c.ratio),
                         whole.pixelColor((page.center() + shift) * c.ratio)),
                3.0);
    }
    option.subControls &= ~QStyle::SC_ScrollBarSlider;
    const QImage expected = paint(*fusion);
    EXPECT_TRUE(paint(*theme) == expected) << "painted";
    EXPECT_TRUE(paint(*theme) == expected) << "from the kept groove";
  }
}

} // namespace
} // namespace tavrin::window
