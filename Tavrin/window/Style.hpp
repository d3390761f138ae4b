// Small look helpers shared by the window's widgets: fonts by size and weight, colours with an
// opacity, a label's text colour, an icon label.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QSize>
#include <string>
#include <string_view>

namespace tavrin::window {

// The interface font at `points`, with the weight (interfaceFont).
QFont systemFont(double points, QFont::Weight weight = QFont::Normal);
QColor withOpacity(const ThemeColor& color, double opacity);
// An icon's size in pixels for a size in design points: it grows with a desktop font larger than
// the reference, as the text beside it does, and never shrinks below the design.
int iconPixels(int points);
// What a window manager's title bar and borders may take around a window not yet framed.
inline constexpr QSize unframedAllowance{16, 48};
// The most a window on `widget`'s screen (its parent's, before it is shown) may take inside its
// frame: the screen's free area less the allowance for a frame. Unbounded on the offscreen
// platform, whose screen nobody sees.
QSize windowRoom(const QWidget& widget);
// Sizes a sheet for the rows it shows now: its usual width unless a row needs more at the
// desktop's font size, and the height its wrapped texts take at that width; never more than its
// screen's room. Hidden rows take no room; the layout is run here, so the result does not depend
// on when pending layout events get delivered.
void fitSheet(QWidget& sheet, int usualWidth);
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
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QString _text;
  QColor _color;
  Qt::TextElideMode _elide = Qt::ElideRight;
};

// An icon shown in a label, tinted, at iconPixels of its size.
class SymbolLabel : public QLabel {
public:
  SymbolLabel(std::string symbol, QColor color, int points, QWidget* parent = nullptr);
  void setSymbol(std::string symbol);
  void setColor(const QColor& color);
  const std::string& symbol() const { return _symbol; }
  QColor color() const { return _color; }

protected:
  void changeEvent(QEvent* event) override;

private:
  void redraw();
  std::string _symbol;
  QColor _color;
  int _points;
};

} // namespace tavrin::window
