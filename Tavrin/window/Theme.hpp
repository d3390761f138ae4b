// Theme: the application's one dark look, fixed in code: the palette, three fonts, one colour
// per agent status, and the appearance every pane's terminal gets (the font size the user
// prefers, the palette's background, text and accent, Alt as Meta).
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/agent/Preferences.hpp"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStyle>
#include <array>
#include <string_view>

namespace tavrin::window {

// An sRGB colour as the palette writes it.
struct ThemeColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double opacity = 1;
  QColor toQColor() const {
    return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green),
                            static_cast<float>(blue), static_cast<float>(opacity));
  }
  bool operator==(const ThemeColor&) const = default;
};

struct Theme {
  static constexpr ThemeColor background{0.055, 0.063, 0.082};
  static constexpr ThemeColor panel{0.082, 0.094, 0.118};
  static constexpr ThemeColor raised{0.118, 0.133, 0.165};
  static constexpr ThemeColor separator{1, 1, 1, 0.07};
  static constexpr ThemeColor text{0.91, 0.93, 0.96};
  static constexpr ThemeColor secondaryText{0.58, 0.62, 0.69};
  static constexpr ThemeColor accent{0.36, 0.80, 0.95};

  // The system fonts: 13.5-point semibold titles, 11-point regular monospaced, 12-point body,
  // sized as interfaceFont sizes them. Made on first use and again only when the desktop font
  // changes.
  static const QFont& titleFont();
  static const QFont& monoFont();
  static const QFont& bodyFont();

  // The dark palette every widget of the application takes (with the Fusion style).
  static QPalette palette();
  // Fusion fitted to that palette: disabled text drawn flat in its own colour, check boxes and
  // radio buttons outlined so they show on the dark window. The caller owns it.
  static QStyle* makeStyle();
  // The style and the palette on the whole application, as the program starts.
  static void applyToApplication();
};

// Interface sizes. A size in points is a logical pixel of a 1x screen, so margins, widths and
// icons are used as they are. Fonts follow the desktop's interface font: a font of `points` is
// the desktop font scaled by points / referenceFontPoints (the size the look was drawn around),
// so the desktop's font setting moves every text of the application together.
inline constexpr double referenceFontPoints = 13;
// The desktop font's size over the reference size: 1 for a 13-pixel desktop font.
double desktopFontScale();
// The desktop's interface font at `points`, with the weight.
QFont interfaceFont(double points, QFont::Weight weight = QFont::Normal);
// The desktop's fixed-pitch font at `points`, by the same rule.
QFont monospacedFont(double points, QFont::Weight weight = QFont::Normal);
// The desktop's fixed-pitch font at `points` typographic points, as the desktop's own font
// settings and other terminals count them: the terminal text is the size the user set, whatever
// the interface font's size.
QFont terminalFont(double points);

// The one look of keyboard focus for a control whose style sheet replaces the style's own focus
// frame: the outline in the accent colour that the style draws around a focused field or
// button, as a style sheet rule for `selector` (for example "QToolButton"). The width stays that
// of the control's own border, so focus moves no pixel of its content.
QString focusStyleRule(const QString& selector);
// The ring that keyboard focus adds inside a button's own outline, wherever a button draws
// itself: the one thing no other state of a button shows.
QColor focusRingColor();

// One colour per agent status (status dots and pills).
ThemeColor statusColor(ossel::AgentStatus status);

// What a pane's terminal view is given.
struct TerminalAppearance {
  double fontPointSize = 12.5;
  ThemeColor background;
  ThemeColor foreground;
  ThemeColor caret;
  bool optionAsMetaKey = true;
  bool operator==(const TerminalAppearance&) const = default;
};

// The appearance for the preferences: the font size clamped to 9 ... 24, 0 meaning 12.5.
TerminalAppearance terminalAppearance(const Preferences& preferences);

// A terminal view as the appearance sees it; the view layer implements it.
class TerminalAppearanceTarget {
public:
  virtual ~TerminalAppearanceTarget() = default;
  virtual void setFont(const QFont& font) = 0;
  virtual void setNativeBackgroundColor(const QColor& color) = 0;
  virtual void setNativeForegroundColor(const QColor& color) = 0;
  virtual void setCaretColor(const QColor& color) = 0;
  // Alt acts as Meta.
  virtual void setOptionAsMetaKey(bool enabled) = 0;
};

// Writes the five properties, in this order; calling it again replaces all of them.
void applyTerminalAppearance(TerminalAppearanceTarget& view, const Preferences& preferences);

} // namespace tavrin::window
