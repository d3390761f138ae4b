/*
 * Runs one find at a time and remembers where it landed, so the next can move on from there. Both
 * directions go through find(), which prepares the engine and the line cache, picks a scan and
 * records the result as the new selection. The scans choose rows and their order, wrapping round
 * the buffer, while the engine matches within a logical line. The previous term decides whether a
 * scan leaves the current match or may land on it again.
 */
#include "Vantrel/search/SearchService.hpp"

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/screen/Buffer.hpp"

#include <algorithm>

namespace vantrel::search {

SearchService::SearchService(Terminal& terminal)
    : _terminal(terminal), _lineCache(terminal), _engine(terminal, _lineCache) {}

std::optional<SearchResult> SearchService::findNext(std::string_view term,
                                                    const SearchOptions& options) {
  return find(term, options, SearchDirection::forward);
}

std::optional<SearchResult> SearchService::findPrevious(std::string_view term,
                                                        const SearchOptions& options) {
  return find(term, options, SearchDirection::backward);
}

std::optional<std::int64_t> searchRevealTop(std::int64_t row, std::int64_t lineCount,
                                            std::int64_t screenRows, std::int64_t viewportTop,
                                            bool alternateBuffer) {
  if (lineCount <= 0 || alternateBuffer) return std::nullopt;
  if (row >= viewportTop && row <= viewportTop + screenRows - 1) return std::nullopt;
  // Half a screen above the row, held between 0 and the last full screen: with 1000 lines and 24
  // screen rows, row 500 gives 488, while row 995 would give 983 and is held at 976.
  return std::min(std::max<std::int64_t>(0, lineCount - screenRows),
                  std::max<std::int64_t>(0, row - screenRows / 2));
}

SearchMatchSummary SearchService::matchSummary(std::string_view term, const SearchOptions& options,
                                               std::int64_t limit) {
  if (term.empty()) return {};
  const std::vector<SearchResult> matches = _engine.allMatches(term, options, limit);
  SearchMatchSummary summary{0, static_cast<std::int64_t>(matches.size())};
  // The index stays 0 when the last find got nothing or its match lies beyond the limit.
  if (_lastResult)
    for (std::size_t i = 0; i < matches.size(); ++i)
      if (matches[i].row == _lastResult->row && matches[i].col == _lastResult->col) {
        summary.index = static_cast<std::int64_t>(i) + 1;
        break;
      }
  return summary;
}

// With the selection gone but the term kept, the next find starts at the top of the buffer, or at
// the bottom when going backward, unless a selection is set first.
void SearchService::invalidate() {
  _lineCache.invalidate();
  lastSelection.reset();
  _lastResult.reset();
}

void SearchService::clear() {
  invalidate();
  _state = {};
}

std::optional<SearchResult> SearchService::find(std::string_view term, const SearchOptions& options,
                                                SearchDirection direction) {
  if (term.empty()) {
    _lastResult.reset();
    lastSelection.reset();
    _state = {};
    return std::nullopt;
  }
  _state.lastSearchOptions = options;
  // Copied first, as the scans need the old term and it is replaced below even when nothing
  // matched.
  const std::optional<std::string> previousTerm = _state.cachedSearchTerm;
  std::optional<SearchResult> result;
  if (_engine.begin(term, options)) {
    _lineCache.refresh();
    result = direction == SearchDirection::forward ? scanForward(previousTerm, term)
                                                   : scanBackward(previousTerm, term);
  }
  _state.cachedSearchTerm = std::string(term);
  _lastResult = result;
  if (!result) {
    lastSelection.reset();
  } else {
    const Position start{result->col, result->row};
    lastSelection = SearchSelection{start, searchResultEnd(*result, _terminal.cols())};
  }
  return result;
}

std::optional<SearchResult>
SearchService::scanForward(const std::optional<std::string>& previousTerm, std::string_view term) {
  const bool sameTerm = previousTerm && *previousTerm == term;
  Position position{0, 0};
  // The same term moves on from the current match; a changed one may match where it is.
  if (lastSelection) position = sameTerm ? lastSelection->end : lastSelection->start;
  // Taken before findInLine, which may move the position up to the line's first row. From row 10
  // of 50 the order is 10, 11 to 49, 0 to 9, then the selection's line from its start.
  const std::int64_t firstRow = position.row;
  if (auto found = _engine.findInLine(position, SearchDirection::forward)) return found;
  const std::int64_t count = _terminal.buffer().lines().count();
  auto& lines = _terminal.buffer().lines();
  auto scanRows = [&](std::int64_t from, std::int64_t to) -> std::optional<SearchResult> {
    for (std::int64_t row = from; row < to && !_engine.timedOut(); ++row) {
      // A continuation row's text belongs to a line that starts further up, so scanning it would
      // search that line again.
      if (lines[row].isWrapped()) continue;
      Position start{0, row};
      if (auto found = _engine.findInLine(start, SearchDirection::forward)) return found;
    }
    return std::nullopt;
  };
  if (auto found = scanRows(std::max<std::int64_t>(firstRow + 1, 0), count)) return found;
  if (auto found = scanRows(0, std::min(firstRow, count))) return found;
  // Reaches matches in front of the selection on its own line, and finds a lone match again.
  if (lastSelection) {
    Position start{0, lastSelection->start.row};
    return _engine.findInLine(start, SearchDirection::forward);
  }
  return std::nullopt;
}

std::optional<SearchResult>
SearchService::scanBackward(const std::optional<std::string>& previousTerm, std::string_view term) {
  const std::int64_t cols = _terminal.cols();
  const std::int64_t lastRow = _terminal.buffer().lines().count() - 1;
  Position position{cols, lastRow};
  if (lastSelection) {
    if (previousTerm && *previousTerm == term) {
      position = lastSelection->start;
    } else {
      // A changed term may match where the selection is.
      Position start = lastSelection->start;
      if (auto found = _engine.findInLine(start, SearchDirection::forward)) return found;
      position = lastSelection->end;
    }
  }
  if (auto found = _engine.findInLine(position, SearchDirection::backward)) return found;
  // Rows above are searched whole; a continuation row widens the column by one row, so the
  // line's first row covers all of it.
  position.col = std::max(position.col, cols);
  const std::int64_t startRow = position.row;
  for (std::int64_t row = startRow - 1; row >= 0 && !_engine.timedOut(); --row) {
    // The row is reset but the column carries over, growing on continuation rows: in a line on
    // rows 3 to 5, 80 wide, it goes from 80 to 160 to 240, so row 3 is searched across all three.
    position.row = row;
    if (auto found = _engine.findInLine(position, SearchDirection::backward)) return found;
  }
  if (startRow >= lastRow) return std::nullopt;
  position.col = cols;
  // Includes the start row, whose part behind the old position has not been searched yet.
  for (std::int64_t row = lastRow; row >= startRow && !_engine.timedOut(); --row) {
    position.row = row;
    if (auto found = _engine.findInLine(position, SearchDirection::backward)) return found;
  }
  return std::nullopt;
}

} // namespace vantrel::search
