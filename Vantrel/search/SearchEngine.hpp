// Matching for find-in-terminal over the logical lines of the current buffer: plain text (ICU's
// case-insensitive literal match when asked) or an ICU regular expression, optionally whole
// words only. Offsets are UTF-16 code units of a line's text. A regular expression runs under a
// time and a stack limit, since a find runs on the main thread with the terminal lock held; a
// find that hits either gives up (timedOut()).
#pragma once

#include "Vantrel/screen/Position.hpp"
#include "Vantrel/search/SearchLineCache.hpp"
#include "Vantrel/search/SearchTypes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct URegularExpression;

namespace vantrel::search {

enum class SearchDirection : std::uint8_t { forward, backward };

class SearchEngine {
public:
  // Steps of ICU's match engine a single match may take (about a few milliseconds each).
  static constexpr std::int32_t regexTimeLimit = 40;
  static constexpr std::int32_t regexStackLimit = 1 << 20;
  // Whole-word boundaries: ASCII punctuation and the space. Letters, digits, the underscore,
  // the tab and every non-ASCII character are word characters.
  static constexpr std::u16string_view nonWordCharacters = u" ~!@#$%^&*()+`-=[]{}|\\;:\"',./<>?";

  SearchEngine(Terminal& terminal, SearchLineCache& lineCache);
  ~SearchEngine();
  SearchEngine(const SearchEngine&) = delete;
  SearchEngine& operator=(const SearchEngine&) = delete;

  // Every match in buffer order, at most `limit`, never overlapping.
  std::vector<SearchResult> allMatches(std::string_view term, const SearchOptions& options,
                                       std::int64_t limit);

  // Sets the term and options the next findInLine calls use; false for an empty term.
  bool begin(std::string_view term, const SearchOptions& options);
  // The first match at or after (forward) or the last one before (backward) the position in
  // its logical line. A continuation row moves the position: forward to the line's first row,
  // backward by one row width to the right (the scan reaches the first row later).
  std::optional<SearchResult> findInLine(Position& position, SearchDirection direction);

  // Whether the last find or summary stopped at the regular expression's limits.
  bool timedOut() const { return _timedOut; }

  static bool isWholeWord(std::u16string_view text, std::int64_t lo, std::int64_t hi);
  // Where a column of a row (continuing onto the following rows) falls in the line's text.
  static std::int64_t characterOffset(const SearchLine& line, std::int64_t col, std::int64_t cols);
  // The column of a row at which an offset from the row's start falls.
  static std::int64_t columnForOffset(const SearchRowCells& row, std::int64_t offset, bool isEnd);

private:
  using Range = std::pair<std::int64_t, std::int64_t>;
  std::optional<Range> match(const std::u16string& text, std::int64_t index,
                             SearchDirection direction);
  std::optional<Range> matchPlain(const std::u16string& text, std::int64_t index,
                                  SearchDirection direction) const;
  std::optional<Range> matchCompiled(const std::u16string& text, std::int64_t index,
                                     SearchDirection direction);
  bool acceptable(std::u16string_view text, std::int64_t lo, std::int64_t hi) const;
  bool findInRegion(std::int64_t start, std::int64_t limit, Range& found);
  SearchResult resultFor(const SearchLine& line, std::int64_t row, std::int64_t lo,
                         std::int64_t hi) const;
  void compile();

  Terminal& _terminal;
  SearchLineCache& _lineCache;
  std::string _term;
  std::u16string _term16;
  SearchOptions _options;
  bool _timedOut = false;

  // The one-entry compile cache: a regular expression, or the term as a case-insensitive
  // literal. A pattern that does not compile is cached as none.
  struct Compiled {
    std::u16string pattern;
    bool caseSensitive = false;
    bool literal = false;
    URegularExpression* regex = nullptr;
  };
  std::optional<Compiled> _compiled;
};

} // namespace vantrel::search
