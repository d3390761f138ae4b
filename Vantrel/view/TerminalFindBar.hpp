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

class QKeyEvent;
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
  // Lays the bar out for its parent's size, in the first form that fits both its width and its
  // height: top right, 8 px in, at most 520 px wide, on one row with the options; one row
  // without them, the field narrowing to a few letters; the field on a row of its own with the
  // buttons wrapping under it (growing down into the parent while it has the height); one row
  // without margins, the buttons drawn at their icons' size; the field's row over the parent's
  // content. Where no form fits, the field and the close button alone, as high as the parent
  // allows: Return and Shift+Return step, Alt+C, Alt+R and Alt+W toggle the options.
  void placeInParent();
  // The height the parent keeps in sight below the bar (a terminal's row): a form that leaves
  // less lies over the parent's content, on one row.
  void setKeptBelow(int pixels);
  // Whether the bar lies over its parent's content rather than in a band above it.
  bool isOverContent() const { return _over; }
  // Whether the options are left out for want of room.
  bool isCompact() const { return _compact; }
  // Whether the field has a row of its own above the buttons.
  bool isStacked() const { return _stacked; }
  // Whether the buttons are drawn at their icons' size, without margins.
  bool isTight() const { return _tight; }
  // Whether only the field and the close button show, the steps left to their keys.
  bool isLeast() const { return _least; }
  static constexpr int leastFieldWidth = 48;

protected:
  // A bar moved to another parent (a host may hold it above the terminal) follows that
  // parent's size.
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  // One way of laying the bar out, from the roomiest to the tightest.
  struct Form {
    bool options = true;
    bool stacked = false;
    bool tight = false;
  };
  void searchFieldAction(bool shift);
  // The option a key pressed in the field toggles (Alt+C, Alt+R, Alt+W), if any.
  QToolButton* optionForKey(const QKeyEvent& key) const;
  void optionChanged();
  std::vector<QWidget*> buttons() const;
  // Shows the controls `form` uses and sizes its buttons.
  void arrange(const Form& form);
  int fieldLeastWidth() const;
  static int buttonsWidth(const std::vector<QWidget*>& group, int gap);
  // The height of one row of the field and the shown buttons.
  int lineHeight() const;
  // Places the bar in `host` for `form` when it fits the host's width and, above the kept
  // height, its height (over the content: the host's height); whether it did.
  bool placeForm(const Form& form, bool over);
  void placeRow(QRect bar, int field, int inset, int down, int gap);
  // The height of the stacked form `width` wide with `pad` inside its edges and `gap` between
  // its controls, placing them when `apply` is set.
  int placeStacked(int width, int pad, int gap, bool apply);
  // The field and the close button alone, across the whole host.
  void placeLeast();

  QLineEdit* _searchField = nullptr;
  QToolButton* _previousButton = nullptr;
  QToolButton* _nextButton = nullptr;
  QToolButton* _caseSensitiveButton = nullptr;
  QToolButton* _regexButton = nullptr;
  QToolButton* _wholeWordButton = nullptr;
  QToolButton* _closeButton = nullptr;
  int _keptBelow = 0;
  bool _compact = false;
  bool _stacked = false;
  bool _tight = false;
  bool _least = false;
  bool _over = false;
};

} // namespace vantrel::view
