// Find-in-terminal over the whole current buffer: the next or previous occurrence of a term
// relative to the last find selection, with wrap-around, and every match for a count. Soft-
// wrapped rows are searched as one logical line, so a match may cross a row boundary.
// Every call runs on the main thread with the terminal lock held; nothing here locks. It is the
// search the render owner knows (invalidated on every resize).
#pragma once

#include "Vantrel/frame/FrameServices.hpp"
#include "Vantrel/search/SearchEngine.hpp"
#include "Vantrel/search/SearchLineCache.hpp"
#include "Vantrel/search/SearchTypes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::search {

// The place of the current match among all matches, 1-based (0: not among them), and how many
// there are, at most the limit.
struct SearchMatchSummary {
  std::int64_t index = 0;
  std::int64_t total = 0;
  friend bool operator==(const SearchMatchSummary&, const SearchMatchSummary&) = default;
};

// The viewport top that shows a found row in the middle of the screen where the scrollback
// allows; none when the row is already visible, the buffer is empty or it is the alternate one
// (which does not scroll).
std::optional<std::int64_t> searchRevealTop(std::int64_t row, std::int64_t lineCount,
                                            std::int64_t screenRows, std::int64_t viewportTop,
                                            bool alternateBuffer);

struct SearchState {
  std::optional<std::string> cachedSearchTerm; // the term of the previous find
  std::optional<SearchOptions> lastSearchOptions;
};

class SearchService final : public vantrel::SearchService {
public:
  explicit SearchService(Terminal& terminal);
  SearchService(const SearchService&) = delete;
  SearchService& operator=(const SearchService&) = delete;

  // An empty term forgets the current find and finds nothing.
  std::optional<SearchResult> findNext(std::string_view term, const SearchOptions& options);
  std::optional<SearchResult> findPrevious(std::string_view term, const SearchOptions& options);

  // Counts the matches of a term (at most `limit`) and finds the last result among them;
  // changes nothing else.
  SearchMatchSummary matchSummary(std::string_view term, const SearchOptions& options,
                                  std::int64_t limit);

  // Forgets positions and line texts, keeps the term (a resize).
  void invalidate() override;
  // Forgets the whole find.
  void clear();

  // Written by the view from its selection before every find.
  std::optional<SearchSelection> lastSelection;
  const std::optional<SearchResult>& lastResult() const { return _lastResult; }
  const SearchState& state() const { return _state; }
  SearchEngine& engine() { return _engine; }

private:
  std::optional<SearchResult> find(std::string_view term, const SearchOptions& options,
                                   SearchDirection direction);
  std::optional<SearchResult> scanForward(const std::optional<std::string>& previousTerm,
                                          std::string_view term);
  std::optional<SearchResult> scanBackward(const std::optional<std::string>& previousTerm,
                                           std::string_view term);

  Terminal& _terminal;
  SearchState _state;
  SearchLineCache _lineCache;
  SearchEngine _engine;
  std::optional<SearchResult> _lastResult;
};

} // namespace vantrel::search
