// PermissionBanner: the bottom of a pane while its agent waits on the user: a tool permission,
// a question or a finished plan. It says what is asked and offers the controls that fit; each
// answers the broker for this banner's own request id only. For 0.4 s after a request appears
// (or the banner is given another one) its controls and keys do nothing, so a double click on
// Allow cannot approve the request that follows. While it shows, its chords are the banner's
// even when their button is absent (they then do nothing), so none reaches the agent as a
// Return or Backspace it would take for an answer.
#pragma once

#include "Tavrin/agent/PermissionBroker.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QMenu;

namespace tavrin::window {

class SymbolLabel;
class ElidedLabel;

enum class BannerControl {
  answerQuestionHere,
  answerPlanHere,
  keepPlanning,
  approvePlan,
  deny,
  allow,
};

struct BannerContent {
  std::string icon;
  std::string headline;
  std::vector<BannerControl> controls;
  bool operator==(const BannerContent&) const = default;
};

// Icon by kind (questions, then plan, then permission); headline and controls by the first
// that holds of: a question no answer here reaches (in the terminal), another such request
// (its hook ended unanswered; no controls), questions, plan, otherwise a permission.
BannerContent bannerContent(const PermissionBroker::Pending& request, bool answerable);

// The filled button of the banner: 12-point semibold label, dimmed and shrunk while pressed.
// With a menu it shows a small arrow after its label and opens the menu when clicked.
class BannerButton final : public QPushButton {
  // Its own class name, which screen readers' interfaces are chosen by.
  Q_OBJECT

public:
  BannerButton(const QString& text, QColor fill, QColor textColour, QWidget* parent = nullptr);
  QColor fill() const { return _fill; }
  // The designed size: the text with 14 on each side; the button draws itself. Compact: half
  // that room around the text, for a banner short of room.
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSizeHint() const override { return minimumSize(); }
  void setCompact(bool compact);
  // Flush: no room above and below its label either, for a banner as short as that label.
  void setFlush(bool flush);
  QSize sizeFor(bool compact, bool flush = false) const;
  // At most this wide, its label cut with an ellipsis; none: as wide as its whole label.
  void setRoom(std::optional<int> width);
  // The label as drawn at the current width.
  QString shownText() const;
  // A click opens `menu` (the button's child) instead of answering.
  void attachMenu(QMenu* menu);

protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void fitSize();
  int padding(bool compact) const { return compact ? 7 : 14; }
  int arrowRoom() const;
  QColor _fill;
  bool _compact = false;
  bool _flush = false;
  std::optional<int> _room;
};

class PermissionBanner final : public QWidget {
public:
  static constexpr std::chrono::milliseconds guard{400};

  // `pane` is the scope of the banner's keys; `clock` tells when the guard ends.
  PermissionBanner(PermissionBroker& broker, vantrel::Executor& clock, QWidget* pane,
                   QWidget* parent = nullptr);
  ~PermissionBanner() override;

  // Shows the request, and whether an answer here still reaches it; another id (or the first)
  // starts the guard again.
  void setRequest(const PermissionBroker::Shown& shown);
  const PermissionBroker::Pending& request() const { return _request; }
  bool isAnswerable() const { return _answerable; }
  const BannerContent& content() const { return _content; }

  // Whether the guard has passed, so controls act.
  bool isArmed() const;
  // The control's widget, for the window's tests; null when not shown.
  QWidget* control(BannerControl control) const;
  // Runs the control as a click does (guard and id checks included).
  void activate(BannerControl control,
                std::optional<ossel::ClaudePermissionMode> mode = std::nullopt);
  // After a control answered (the banner is about to go), or a click anywhere on a banner whose
  // request only the agent's own prompt takes: the pane gives its terminal the keyboard.
  Signal<> answered;

  // As tall as its texts and buttons need at `width` in its roomiest form; given less, it
  // drops its summary, puts its buttons beside its headline, closes up its margins, then
  // sets its buttons side by side under the headline, each cut to its share of the width, and
  // at last shows those buttons alone, so they stay whole inside it. Whatever it shows, the
  // whole request is in its tooltip and accessible description and in its buttons'.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // The height of its tightest form at `width`: its buttons alone in one row, flush; for a
  // banner without buttons, its headline's icon drawn down to half its size, which still says
  // a request waits.
  int leastHeight(int width) const;
  // The headline's icon at its designed size.
  int iconHeight() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // What is asked, whole: the headline and the request's summary (its tool and command).
  QString askedText() const;

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  // The ways the banner spends its room, from the roomiest to the tightest.
  struct Form {
    bool summary = true;
    bool beside = false; // buttons beside the texts even below their least width
    bool compact = false;
    bool squeezed = false; // buttons in one row, cut to share its width
    bool textless = false;
    bool flush = false; // no margin above or below the buttons or their labels
  };
  static const std::vector<Form>& forms();
  // A button, the size its whole label wants and the size it is given.
  struct Placed {
    QPointer<QWidget> widget;
    QSize natural;
    QSize size;
  };
  std::vector<Placed> buttonsFor(const Form& form, int inner, int gap) const;
  // Places the parts for `form` in `size` when `apply` is set, `lift` lower than its top when
  // the banner has height to spare; the height the form needs.
  int arrange(const Form& form, QSize size, bool apply, int lift = 0) const;
  bool fits(const Form& form, int width) const;
  int summaryHeight(int width) const;
  void relayout();
  void rebuildControls();
  void describe();
  void clearKeys();
  QShortcut* addKey(const QKeySequence& key, std::optional<BannerControl> control);
  // A click released at `at` (the banner's own coordinates) on a banner without answers.
  void clicked(QPoint at);

  PermissionBroker& _broker;
  vantrel::Executor& _clock;
  QPointer<QWidget> _pane;
  PermissionBroker::Pending _request;
  bool _answerable = false;
  BannerContent _content;
  vantrel::Executor::TimePoint _armedAt{};
  SymbolLabel* _icon = nullptr;
  ElidedLabel* _headline = nullptr;
  QLabel* _summary = nullptr;
  QString _summaryText;
  mutable std::unique_ptr<QLabel> _measure;
  std::vector<std::pair<BannerControl, QPointer<QWidget>>> _controlWidgets;
  std::vector<QPointer<QShortcut>> _keys;
  std::vector<QKeySequence> _heldKeys;
};

} // namespace tavrin::window
