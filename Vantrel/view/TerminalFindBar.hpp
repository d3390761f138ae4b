// The find bar that floats at the top right of a terminal view: a search field, previous and
// next, the "Aa", ".*" and "Word" options and a close button. It only reports what the user
// does; the view decides what a find means. Closing hides it, so its term and options outlive
// a close.
#pragma once

#include "Vantrel/search/SearchTypes.hpp"

#include <QFrame>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QLineEdit;
class QToolButton;

namespace vantrel::view {

// The codes of the find commands a menu item carries in its data.
namespace findTag {
inline constexpr int showFindInterface = 1;
inline constexpr int nextMatch = 2;
inline constexpr int previousMatch = 3;
inline constexpr int setSearchString = 7;
inline constexpr int hideFindInterface = 11;
} // namespace findTag

// The find term shared by every view of the process: next and previous use it while no bar
// is showing. Main thread only.
std::optional<QString> findPasteboardString();
void setFindPasteboardString(const QString& text);
void clearFindPasteboard();

class TerminalFindBarView final : public QFrame {
  Q_OBJECT
public:
  static constexpr int margin = 8;
  static constexpr int maximumWidth = 520;
  static constexpr int minimumFieldWidth = 200;

  explicit TerminalFindBarView(QWidget* parent = nullptr);

  std::function<void(const QString&)> onSearchChanged;
  std::function<void()> onFindNext;
  std::function<void()> onFindPrevious;
  std::function<void()> onClose;
  std::function<void(const search::SearchOptions&)> onOptionsChanged;

  QLineEdit* searchField() const { return _searchField; }
  QToolButton* previousButton() const { return _previousButton; }
  QToolButton* nextButton() const { return _nextButton; }
  QToolButton* closeButton() const { return _closeButton; }
  QToolButton* caseSensitiveButton() const { return _caseSensitiveButton; }
  QToolButton* regexButton() const { return _regexButton; }
  QToolButton* wholeWordButton() const { return _wholeWordButton; }

  // The options as the three toggles stand.
  search::SearchOptions options() const;
  // Top right of the parent, 8 px in, at most 520 px wide, never beyond the parent's edges. On
  // one row while the parent has the width: the options give way first, then the field narrows
  // below its usual 200 px, down to a few letters. Narrower still, the field takes a row of its
  // own across the bar and the buttons wrap in rows under it (the bar grows down into the
  // terminal's rows), the options among them while the height allows; the bar closes up its
  // margins last.
  void placeInParent();
  // Whether the options are left out for want of room.
  bool isCompact() const { return _compact; }
  // Whether the field has a row of its own above the buttons.
  bool isStacked() const { return _stacked; }
  static constexpr int leastFieldWidth = 48;

protected:
  // A bar moved to another parent (a host may hold it above the terminal) follows that
  // parent's size.
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  void searchFieldAction(bool shift);
  void optionChanged();
  std::vector<QWidget*> buttons(bool compact) const;
  void arrange(bool compact);
  int fieldLeastWidth() const;
  static int buttonsWidth(const std::vector<QWidget*>& group);
  // The bar's width on one row with the field `field` wide.
  int rowWidth(bool compact, int field) const;
  void placeRow(QRect bar, int field);
  // The height of the stacked form `width` wide with `pad` inside its edges and `gap` between
  // its controls, placing them when `apply` is set.
  int placeStacked(int width, int pad, int gap, bool apply);

  QLineEdit* _searchField = nullptr;
  QToolButton* _previousButton = nullptr;
  QToolButton* _nextButton = nullptr;
  QToolButton* _caseSensitiveButton = nullptr;
  QToolButton* _regexButton = nullptr;
  QToolButton* _wholeWordButton = nullptr;
  QToolButton* _closeButton = nullptr;
  bool _compact = false;
  bool _stacked = false;
};

} // namespace vantrel::view
