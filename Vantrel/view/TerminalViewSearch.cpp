// Find in the terminal for the host and the find bar: each find starts from the current
// selection, selects what it finds and, when asked, scrolls the match into the middle of the
// screen.
#include "Vantrel/view/MainHops.hpp"
#include "Vantrel/view/TerminalView.hpp"

namespace vantrel {

// Searching and selecting share one locked block, so the match cannot go stale before it is
// selected. Scrolling follows under a separate lock. The result tells whether a match was found,
// not whether the view moved.
bool TerminalView::find(std::string_view term, const search::SearchOptions& options,
                        bool scrollToResult, bool forward) {
  if (!_terminal || !_search) return false;
  std::optional<search::SearchResult> found;
  _terminal->terminalLock().with([&] {
    TerminalSelection& selection = *_selection;
    if (!selection.active()) {
      // Without a selection, the place remembered from an earlier find is dropped, so the search
      // does not continue from it.
      _search->lastSelection.reset();
    } else {
      // A selection can run backwards, with its start after its end. One from row 9 to row 7 is
      // swapped, so the search always gets the earlier position first; on the same row the columns
      // decide.
      const bool ordered =
          selection.start.row < selection.end.row ||
          (selection.start.row == selection.end.row && selection.start.col <= selection.end.col);
      _search->lastSelection = ordered ? search::SearchSelection{selection.start, selection.end}
                                       : search::SearchSelection{selection.end, selection.start};
    }
    found = forward ? _search->findNext(term, options) : _search->findPrevious(term, options);
    if (found) {
      // The match becomes the selection, which is where the next find starts. Repeated calls
      // therefore step from match to match.
      selection.setSelection(Position{found->col, found->row},
                             search::searchResultEnd(*found, _terminal->cols()));
    } else {
      selection.selectNone();
    }
  });
  // Comes before the early return because a miss changes the screen too: it removes the old
  // selection.
  signalDirty();
  if (!found) return false;
  if (scrollToResult) {
    const std::optional<std::int64_t> top = _terminal->terminalLock().with([&] {
      Buffer& buffer = _terminal->buffer();
      // An empty result means no scroll is wanted. Otherwise the row is handed to scrollTo()
      // outside the lock, and it clamps the row and tells the host.
      return search::searchRevealTop(found->row, buffer.lines().count(), _terminal->rows(),
                                     buffer.yDisp(), _terminal->isCurrentBufferAlternate());
    });
    if (top) {
      view::countMainHop("scrollToReveal(row:)");
      scrollTo(*top, true);
    }
  }
  return true;
}

bool TerminalView::findNext(std::string_view term, const search::SearchOptions& options,
                            bool scrollToResult) {
  view::countMainHop("findNext(_:options:scrollToResult:)");
  return find(term, options, scrollToResult, true);
}

bool TerminalView::findPrevious(std::string_view term, const search::SearchOptions& options,
                                bool scrollToResult) {
  view::countMainHop("findPrevious(_:options:scrollToResult:)");
  return find(term, options, scrollToResult, false);
}

// Drops the search state and the selection together, including a selection that did not come from
// a find.
void TerminalView::clearSearch() {
  view::countMainHop("clearSearch()");
  if (!_terminal || !_search) return;
  _terminal->terminalLock().with([&] {
    _search->clear();
    _selection->selectNone();
  });
  signalDirty();
}

// Leaves the selection and the scroll position alone, unlike find(). Without a terminal or a
// search it returns a default summary.
search::SearchMatchSummary TerminalView::searchMatchSummary(std::string_view term,
                                                            const search::SearchOptions& options,
                                                            std::int64_t limit) {
  view::countMainHop("searchMatchSummary(_:options:limit:)");
  if (!_terminal || !_search) return {};
  return _terminal->terminalLock().with(
      [&] { return _search->matchSummary(term, options, limit); });
}

// No value means that nothing is selected or there is no terminal; a selection that is active but
// holds no text still yields a string.
std::optional<std::string> TerminalView::getSelection() {
  view::countMainHop("getSelection()");
  if (!_terminal) return std::nullopt;
  return _terminal->terminalLock().with([&]() -> std::optional<std::string> {
    if (!_selection->active()) return std::nullopt;
    return _selection->getSelectedText();
  });
}

SemanticPromptClickBehavior TerminalView::semanticPromptClickBehavior() {
  view::countMainHop("semanticPromptClickBehavior");
  return _terminal->terminalLock().with([&] { return _terminal->semanticPromptClickBehavior(); });
}

// Changes only the terminal's setting and asks for no repaint.
void TerminalView::setSemanticPromptClickBehavior(SemanticPromptClickBehavior behavior) {
  _terminal->terminalLock().with([&] { _terminal->setSemanticPromptClickBehavior(behavior); });
}

} // namespace vantrel
