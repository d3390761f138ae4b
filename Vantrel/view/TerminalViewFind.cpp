// The find bar and the find commands of the menus: search as you type, next and previous from
// the bar or, while it is hidden, from the process-wide find term, and which of the view's
// commands are enabled.
#include "Log/Log.hpp"
#include "Vantrel/view/TerminalFindBar.hpp"
#include "Vantrel/view/TerminalView.hpp"

#include <QAction>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>
#include <cstdio>

namespace vantrel {

// Runs the view's find feature: menu items and the bar's callbacks end in findNext, findPrevious
// or clearSearch. Menu actions carry an integer tag that performFindCommand dispatches, while the
// bar, built on first use, calls back into the view directly. The term lives in the bar's field,
// in _findBarTerm and in the shared find pasteboard, which keeps next and previous working once
// the bar is hidden.
view::TerminalFindBarView* TerminalView::findBar() const {
  return _findBar.data();
}

void TerminalView::performFindPanelAction(QObject* sender) {
  // Only menu items carry a command; anything else (a toolbar button) is ignored.
  if (auto* item = qobject_cast<QAction*>(sender))
    performFindCommand(FindCommandKind::findPanel, item->data().toInt());
}

void TerminalView::performFindBarAction(QObject* sender) {
  if (auto* item = qobject_cast<QAction*>(sender))
    performFindCommand(FindCommandKind::findBarAction, item->data().toInt());
}

void TerminalView::performFindCommand(FindCommandKind kind, int tag) {
  namespace tags = view::findTag;
  switch (tag) {
  case tags::showFindInterface:
    showFindBar(true);
    break;
  case tags::nextMatch:
    performFind(true);
    break;
  case tags::previousMatch:
    performFind(false);
    break;
  case tags::setSearchString:
    setFindPasteboardFromSelection();
    showFindBar(true);
    break;
  case tags::hideFindInterface:
    // The hide tag counts only when it came as a find bar action; sent as a find panel command it
    // does nothing, and validateUserInterfaceItem leaves it disabled there too.
    if (kind == FindCommandKind::findBarAction) closeFindBar();
    break;
  default:
    break;
  }
}

bool TerminalView::validateUserInterfaceItem(ViewCommand command, int tag,
                                             std::string_view description) {
  namespace tags = view::findTag;
  switch (command) {
  case ViewCommand::findPanel:
    // Needs a selection because setFindPasteboardFromSelection stores nothing when the selected
    // text is empty.
    if (tag == tags::setSearchString) return selectionActive();
    return tag == tags::showFindInterface || tag == tags::nextMatch || tag == tags::previousMatch;
  case ViewCommand::findBarAction:
    if (tag == tags::setSearchString) return selectionActive();
    return tag == tags::showFindInterface || tag == tags::nextMatch || tag == tags::previousMatch ||
           (tag >= tags::hideFindInterface && tag <= 13);
  case ViewCommand::paste:
  case ViewCommand::selectAll:
    return true;
  case ViewCommand::copy:
    return selectionActive();
  case ViewCommand::other:
    break;
  }
  pellmoor::log::write("vantrel", "view", pellmoor::log::Level::debug,
                       "unknown interface item: " + std::string(description));
  return false;
}

view::TerminalFindBarView& TerminalView::ensureFindBar() {
  if (_findBar) return *_findBar;
  auto* bar = new view::TerminalFindBarView(this);
  bar->hide();
  // The callbacks hold the view through a QPointer, which turns null when the view is destroyed,
  // so a late call does nothing.
  QPointer<TerminalView> self(this);
  bar->onSearchChanged = [self](const QString& text) {
    if (self) self->handleFindBarSearchChanged(text);
  };
  bar->onFindNext = [self] {
    if (self) self->performFind(true);
  };
  bar->onFindPrevious = [self] {
    if (self) self->performFind(false);
  };
  bar->onClose = [self] {
    if (self) self->closeFindBar();
  };
  bar->onOptionsChanged = [self](const search::SearchOptions& options) {
    if (self) self->handleFindBarOptionsChanged(options);
  };
  bar->placeInParent();
  _findBar = bar;
  return *bar;
}

// The term is the selected text if there is some, else the find pasteboard's; with neither, the
// field keeps its text and no search runs.
void TerminalView::showFindBar(bool prefillSelection) {
  view::TerminalFindBarView& bar = ensureFindBar();
  bar.placeInParent();
  bar.raise();
  bar.show();
  std::optional<QString> term;
  if (prefillSelection) {
    const std::string selected = selectedText();
    if (!selected.empty()) term = QString::fromStdString(selected);
  }
  if (!term) term = view::findPasteboardString();
  if (term) {
    // The search runs here, once, whether or not the field's text changes.
    const QSignalBlocker quiet(bar.searchField());
    bar.searchField()->setText(*term);
    handleFindBarSearchChanged(*term);
  }
  bar.searchField()->setFocus(Qt::ShortcutFocusReason);
  bar.searchField()->selectAll();
}

// Only hides the bar, so its text and options survive until it is shown again, and keyboard focus
// returns to the view.
void TerminalView::closeFindBar() {
  if (_findBar) _findBar->hide();
  setFocus(Qt::OtherFocusReason);
}

void TerminalView::setFindPasteboardFromSelection() {
  const std::string selected = selectedText();
  if (!selected.empty()) view::setFindPasteboardString(QString::fromStdString(selected));
}

void TerminalView::performFind(bool next) {
  std::optional<QString> term;
  // isHidden() is true only after an explicit hide, so a bar inside a window that is not on screen
  // still supplies the term. An empty field in a shown bar ends the command; it does not fall back
  // to the pasteboard.
  if (_findBar && !_findBar->isHidden())
    term = _findBar->searchField()->text();
  else
    term = view::findPasteboardString();
  if (!term || term->isEmpty()) return;
  view::setFindPasteboardString(*term);
  // A hidden bar still supplies its options, even though the term then comes from the pasteboard.
  const search::SearchOptions options = _findBar ? _findBar->options() : search::SearchOptions{};
  const std::string utf8 = term->toStdString();
  if (next)
    findNext(utf8, options, true);
  else
    findPrevious(utf8, options, true);
}

void TerminalView::handleFindBarSearchChanged(const QString& text) {
  // Stored before the empty check: clearing the field also empties _findBarTerm, so a later
  // options change starts no search. The pasteboard keeps its previous term.
  _findBarTerm = text.toStdString();
  if (text.isEmpty()) {
    clearSearch();
    return;
  }
  view::setFindPasteboardString(text);
  findNext(_findBarTerm, _findBarOptions, true);
}

void TerminalView::handleFindBarOptionsChanged(const search::SearchOptions& options) {
  // Kept even without a term, so the next text change searches with these options.
  _findBarOptions = options;
  if (!_findBarTerm.empty()) findNext(_findBarTerm, _findBarOptions, true);
}

} // namespace vantrel
