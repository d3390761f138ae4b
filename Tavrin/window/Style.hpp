// Small look helpers shared by the window's widgets: fonts by size and weight, colours with an
// opacity, a label's text colour, an icon label.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QSize>
#include <optional>
#include <string>
#include <string_view>

class QAbstractButton;
class QAction;
class QCheckBox;
class QMenu;
class QScrollArea;

namespace tavrin::window {

// The interface font at `points`, with the weight (interfaceFont).
QFont systemFont(double points, QFont::Weight weight = QFont::Normal);
QColor withOpacity(const ThemeColor& color, double opacity);
// An icon's size in pixels for a size in design points: it grows with a desktop font larger than
// the reference, as the text beside it does, and never shrinks below the design.
int iconPixels(int points);
// A button's or an action's symbol at iconPixels of `points`, drawn for the widget's device
// pixel ratio; called again when the desktop font changes.
void setSymbolIcon(QAbstractButton& button, std::string_view symbol, const QColor& color,
                   int points);
void setSymbolIcon(QAction& action, std::string_view symbol, const QColor& color, int points,
                   qreal ratio);
// What a window manager's title bar and borders may take around a window not yet framed.
inline constexpr QSize unframedAllowance{16, 48};
// The most a window on `widget`'s screen (its parent's, before it is shown) may take inside its
// frame: the screen's free area less the allowance for a frame. Unbounded on the offscreen
// platform, whose screen nobody sees.
QSize windowRoom(const QWidget& widget);
// From now on `menu`, as it opens, leaves out its shortcut column when with it the menu would be
// wider than its screen's free area (a large font on a small screen): the chords stay in the
// menu bar and the buttons' tooltips.
void fitMenuToScreen(QMenu& menu);
// Sizes a sheet for the rows it shows now: its usual width unless a row needs more at the
// desktop's font size, and the height its wrapped texts take at that width; never more than its
// screen's room. A sheet too tall for its screen first widens, up to the screen's width, and
// only then scrolls its rows; its action row (sheetActionsName) stays below the scrolled rows,
// always in view. Hidden rows take no room; the layout is run here, so the result does not
// depend on when pending layout events get delivered.
void fitSheet(QWidget& sheet, int usualWidth);
// Scrolls `area` so that `child` (inside it) is in view whole, sideways too; one wider than the
// view shows its leading edge.
void revealWhole(QScrollArea& area, QWidget& child);
// From now on every control inside `area` that takes the focus, however it came, is scrolled
// into view whole (by revealWhole). Every scroll area with controls in it does this.
void followFocus(QScrollArea& area);
// The object name of the layout (or widget) in a sheet's top layout that holds its action
// buttons: Cancel and the default action.
inline constexpr const char* sheetActionsName = "sheetActions";
QColor withOpacity(QColor color, double opacity);
void setTextColor(QWidget* widget, const QColor& color);
// A label showing plain text only: texts from the model, agents and phones never render markup.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
QString qText(std::string_view text);
// Outside text for one line of the interface: reordering controls and line breaks gone.
QString qLine(std::string_view text);

// The words for a status: "Idle", "Working", "Needs approval", "Your turn", "Done", "Error".
std::string_view statusLabel(ossel::AgentStatus status);

// One line of plain text that gives way when space is short, cut at the end with an ellipsis.
class ElidedLabel : public QWidget {
public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
  void setText(const QString& text);
  // The whole text; what is drawn may be cut.
  QString text() const { return _text; }
  // The text as drawn at the current width.
  QString shownText() const;
  void setTextColor(const QColor& color);
  // Where the cut falls when the text does not fit: its end unless set otherwise.
  void setElideMode(Qt::TextElideMode mode);
  // Cut to no letter at all, it shows its first letter alone instead (drawn as far as it fits).
  void setKeepsFirstLetter(bool keeps);
  // The width of the first letter alone: the least room in which it still says something.
  int firstLetterWidth() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QString _text;
  QColor _color;
  Qt::TextElideMode _elide = Qt::ElideRight;
  bool _keepsFirstLetter = false;
};

// A check box whose words wrap at the width it is given, so a long line at a large desktop font
// never widens its window: the box, and beside it its words, which toggle it when clicked as a
// check box's own text does. The row goes in the layout; the box is what is read and set.
class WrappingCheckBox final : public QWidget {
public:
  explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);
  QCheckBox* box() const { return _box; }
  QLabel* words() const { return _words; }

private:
  QCheckBox* _box;
  QLabel* _words;
};

// An icon shown in a label, tinted, at iconPixels of its size.
class SymbolLabel : public QLabel {
public:
  SymbolLabel(std::string symbol, QColor color, int points, QWidget* parent = nullptr);
  void setSymbol(std::string symbol);
  void setColor(const QColor& color);
  const std::string& symbol() const { return _symbol; }
  QColor color() const { return _color; }
  // Its size as designed, at the desktop's font.
  int designedPixels() const;
  // Drawn no larger than `pixels` across and down; none: as designed.
  void setLargest(std::optional<int> pixels);

protected:
  void changeEvent(QEvent* event) override;

private:
  void redraw();
  std::string _symbol;
  QColor _color;
  int _points;
  std::optional<int> _largest;
};

} // namespace tavrin::window
