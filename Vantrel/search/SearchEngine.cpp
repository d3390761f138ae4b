/*
 * Searches the terminal's buffer by unwrapped line, where a row and the wrapped rows after it make
 * one UTF-16 text. `begin` has to run first, because it sets the term and options and compiles the
 * expression that matching uses. A search turns a cell position into a text offset, matches from
 * there, and turns the offsets found back into row, column and a size in cells. Case-sensitive
 * plain terms use ordinary string search, while the rest go through ICU. Once ICU hits its time or
 * stack limit, `_timedOut` stops further matching until the next `begin`.
 */
#include "Vantrel/search/SearchEngine.hpp"

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/search/SearchText.hpp"

#include <algorithm>
#include <unicode/uregex.h>

namespace vantrel::search {

SearchEngine::SearchEngine(Terminal& terminal, SearchLineCache& lineCache)
    : _terminal(terminal), _lineCache(lineCache) {}

SearchEngine::~SearchEngine() {
  if (_compiled && _compiled->regex) uregex_close(_compiled->regex);
}

bool SearchEngine::begin(std::string_view term, const SearchOptions& options) {
  _timedOut = false;
  // An empty term leaves the previous term and options in place, though the timeout flag is
  // already cleared.
  if (term.empty()) return false;
  _term = std::string(term);
  _term16 = utf16Of(term);
  _options = options;
  if (_options.regex || !_options.caseSensitive) compile();
  // A pattern that ICU refuses still gives true here; `match` then finds nothing, as the compiled
  // regex is null.
  return !_term16.empty();
}

void SearchEngine::compile() {
  const bool literal = !_options.regex;
  // The same pattern with the same flags is compiled once. A refused pattern is remembered too,
  // with a null regex, so repeating it costs nothing.
  if (_compiled && _compiled->pattern == _term16 &&
      _compiled->caseSensitive == _options.caseSensitive && _compiled->literal == literal)
    return;
  if (_compiled && _compiled->regex) uregex_close(_compiled->regex);
  std::uint32_t flags = 0;
  if (!_options.caseSensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (literal) flags |= UREGEX_LITERAL;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  URegularExpression* regex = uregex_open(_term16.data(), static_cast<std::int32_t>(_term16.size()),
                                          flags, &parseError, &status);
  if (U_SUCCESS(status)) {
    // A match that runs past either limit ends with an error status, which the search methods turn
    // into `_timedOut`.
    uregex_setTimeLimit(regex, regexTimeLimit, &status);
    uregex_setStackLimit(regex, regexStackLimit, &status);
  }
  if (U_FAILURE(status)) {
    // The regex can exist even on failure, when setting a limit went wrong after a successful
    // open.
    if (regex) uregex_close(regex);
    regex = nullptr;
  }
  _compiled = Compiled{_term16, _options.caseSensitive, literal, regex};
}

// Tests the characters on both sides of the range; beyond either end of the text a space is
// assumed.
bool SearchEngine::isWholeWord(std::u16string_view text, std::int64_t lo, std::int64_t hi) {
  const char16_t before = lo <= 0 ? u' ' : text[static_cast<std::size_t>(lo - 1)];
  const char16_t after =
      hi >= static_cast<std::int64_t>(text.size()) ? u' ' : text[static_cast<std::size_t>(hi)];
  return nonWordCharacters.find(before) != std::u16string_view::npos &&
         nonWordCharacters.find(after) != std::u16string_view::npos;
}

// Empty matches, which a pattern such as a* can give, are refused. `allMatches` relies on this to
// move forward after every result.
bool SearchEngine::acceptable(std::u16string_view text, std::int64_t lo, std::int64_t hi) const {
  return hi > lo && (!_options.wholeWord || isWholeWord(text, lo, hi));
}

// The column may run past the first row: with 80 columns, 170 means column 10 of the line's third
// row. Columns beyond the last row give the end of the text.
std::int64_t SearchEngine::characterOffset(const SearchLine& line, std::int64_t col,
                                           std::int64_t cols) {
  const std::int64_t width = std::max<std::int64_t>(cols, 1);
  const std::int64_t total = static_cast<std::int64_t>(line.text.size());
  if (col <= 0) return 0;
  const std::int64_t k = col / width;
  if (k >= static_cast<std::int64_t>(line.rows.size())) return total;
  const std::int64_t inRow = col % width;
  const SearchRowCells& row = line.rows[static_cast<std::size_t>(k)];
  std::int64_t within = 0;
  if (row.columns.empty()) {
    // A row without a column table has one text unit per cell, so the column is the offset, cut at
    // the row's length.
    within = std::min(inRow, row.length);
  } else {
    // Cells that start before the column; the second half of a wide character counts with it.
    const auto it = std::lower_bound(row.columns.begin(), row.columns.end(), inRow);
    const auto index = it - row.columns.begin();
    // With columns {0, 2} and ends {1, 2}, column 1 finds index 1 and gives ends[0] = 1, just
    // after the wide character.
    within = index == 0 ? 0 : row.ends[static_cast<std::size_t>(index - 1)];
  }
  return std::min(line.offsets[static_cast<std::size_t>(k)] + within, total);
}

// The reverse of `characterOffset` within one row; an offset beyond the row's text gives its full
// cell count.
std::int64_t SearchEngine::columnForOffset(const SearchRowCells& row, std::int64_t offset,
                                           bool isEnd) {
  if (offset <= 0) return 0;
  if (offset > row.length) return row.cellCount;
  if (row.columns.empty()) return offset;
  const auto it = std::lower_bound(row.ends.begin(), row.ends.end(), offset);
  if (it == row.ends.end()) return row.cellCount;
  const auto index = static_cast<std::size_t>(it - row.ends.begin());
  if (*it == offset) return row.afters[index];
  // The offset falls inside a cell of several units. A start moves back to the cell's column and
  // an end moves on past it, so the result covers whole cells.
  return isEnd ? row.afters[index] : row.columns[index];
}

std::optional<SearchEngine::Range> SearchEngine::matchPlain(const std::u16string& text,
                                                            std::int64_t index,
                                                            SearchDirection direction) const {
  const std::u16string_view view(text);
  const auto termSize = static_cast<std::int64_t>(_term16.size());
  if (direction == SearchDirection::forward) {
    auto at = view.find(_term16, static_cast<std::size_t>(index));
    while (at != std::u16string_view::npos) {
      const auto lo = static_cast<std::int64_t>(at);
      if (acceptable(view, lo, lo + termSize)) return Range{lo, lo + termSize};
      // Moving on by one unit instead of the term's length also tries occurrences that overlap the
      // rejected one.
      at = view.find(_term16, at + 1);
    }
    return std::nullopt;
  }
  // Backward: the last occurrence ending at or before the limit; a rejected one moves the
  // limit to one before its end.
  std::int64_t limit = index;
  while (limit >= termSize) {
    const auto at = view.substr(0, static_cast<std::size_t>(limit)).rfind(_term16);
    if (at == std::u16string_view::npos) return std::nullopt;
    const auto lo = static_cast<std::int64_t>(at);
    if (acceptable(view, lo, lo + termSize)) return Range{lo, lo + termSize};
    // For "aa" in "aaa" with limit 3, the first hit is at 1; if it is rejected, the limit becomes
    // 2 and the hit at 0 is tried.
    limit = lo + termSize - 1;
  }
  return std::nullopt;
}

bool SearchEngine::findInRegion(std::int64_t start, std::int64_t limit, Range& found) {
  URegularExpression* regex = _compiled->regex;
  UErrorCode status = U_ZERO_ERROR;
  // Setting the region also resets the matcher, so the next find starts at `start` and cannot run
  // past `limit`.
  uregex_setRegion64(regex, start, limit, &status);
  const bool hit = U_SUCCESS(status) && uregex_findNext(regex, &status);
  if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) _timedOut = true;
  if (!hit || U_FAILURE(status)) return false;
  found = {uregex_start64(regex, 0, &status), uregex_end64(regex, 0, &status)};
  return U_SUCCESS(status);
}

std::optional<SearchEngine::Range> SearchEngine::matchCompiled(const std::u16string& text,
                                                               std::int64_t index,
                                                               SearchDirection direction) {
  URegularExpression* regex = _compiled->regex;
  const auto size = static_cast<std::int64_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  // ICU keeps a pointer to the text and does not copy it, so the string must stay unchanged while
  // matches are read.
  uregex_setText(regex, text.data(), static_cast<std::int32_t>(size), &status);
  if (U_FAILURE(status)) return std::nullopt;
  const bool overlapping = _compiled->literal; // plain text finds overlapping occurrences
  Range found;
  if (direction == SearchDirection::forward) {
    if (!findInRegion(index, size, found)) return std::nullopt;
    for (;;) {
      if (acceptable(text, found.first, found.second)) return found;
      if (overlapping) {
        // Restarts one unit after the rejected start, since continuing the enumeration would skip
        // overlapping occurrences.
        if (found.first + 1 >= size || !findInRegion(found.first + 1, size, found))
          return std::nullopt;
      } else {
        // Later matches of the same enumeration; the region stays.
        if (!uregex_findNext(regex, &status) || U_FAILURE(status)) {
          if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) _timedOut = true;
          return std::nullopt;
        }
        found = {uregex_start64(regex, 0, &status), uregex_end64(regex, 0, &status)};
      }
    }
  }
  std::optional<Range> last;
  // ICU only searches forward, so the backward case walks all matches that end by `index` and
  // keeps the last acceptable one. For \d+ in "12 34" with index 5, it passes 0-2 and returns 3-5.
  if (!findInRegion(0, index, found)) return std::nullopt;
  for (;;) {
    if (acceptable(text, found.first, found.second)) last = found;
    if (overlapping) {
      if (found.first + 1 >= index || !findInRegion(found.first + 1, index, found)) break;
    } else {
      if (!uregex_findNext(regex, &status) || U_FAILURE(status)) {
        if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) _timedOut = true;
        break;
      }
      found = {uregex_start64(regex, 0, &status), uregex_end64(regex, 0, &status)};
    }
  }
  // After a timeout a later match may have gone unseen, so the last one found cannot be given as
  // the nearest.
  return _timedOut ? std::nullopt : last;
}

std::optional<SearchEngine::Range>
SearchEngine::match(const std::u16string& text, std::int64_t index, SearchDirection direction) {
  if (_term16.empty() || _timedOut) return std::nullopt;
  if (!_options.regex && _options.caseSensitive) return matchPlain(text, index, direction);
  if (!_compiled || !_compiled->regex) return std::nullopt;
  return matchCompiled(text, index, direction);
}

SearchResult SearchEngine::resultFor(const SearchLine& line, std::int64_t row, std::int64_t lo,
                                     std::int64_t hi) const {
  const std::int64_t cols = _terminal.cols();
  auto rowOf = [&](std::int64_t offset) {
    // The row is the last one starting at or before the offset: with offsets {0, 80}, 79 is in row
    // 0 and 80 in row 1.
    const auto it = std::upper_bound(line.offsets.begin(), line.offsets.end(), offset);
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(it - line.offsets.begin() - 1, 0));
  };
  const std::size_t g = rowOf(lo);
  const std::size_t h = rowOf(hi);
  const std::int64_t startCol = columnForOffset(line.rows[g], lo - line.offsets[g], false);
  const std::int64_t endCol = columnForOffset(line.rows[h], hi - line.offsets[h], true);
  SearchResult result;
  // A pattern says little about what it matched, so the matched text is reported; a plain search
  // reports the term as typed, even where the case differs.
  result.term = _options.regex
                    ? utf8Of(std::u16string_view(line.text).substr(
                          static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo)))
                    : _term;
  result.col = startCol;
  result.row = row + static_cast<std::int64_t>(g);
  // A match from offset 75 to 80 in full 80-column rows ends at column 0 of the next row: 0 - 75 +
  // 80 gives 5 cells.
  result.size = endCol - startCol + static_cast<std::int64_t>(h - g) * cols;
  return result;
}

// Searches the one line that `position` is on. `position` is also changed, so that its column
// counts from the row the search has moved to.
std::optional<SearchResult> SearchEngine::findInLine(Position& position,
                                                     SearchDirection direction) {
  auto& lines = _terminal.buffer().lines();
  if (position.row < 0 || position.row >= lines.count() || _timedOut) return std::nullopt;
  const std::int64_t cols = _terminal.cols();
  if (lines[position.row].isWrapped()) {
    if (direction == SearchDirection::backward) {
      // Adding a row's width makes the column name the same cell as seen from the row above; the
      // row itself is not changed here.
      position.col += cols;
      return std::nullopt;
    }
    std::int64_t row = position.row;
    while (row > 0 && lines[row].isWrapped()) --row;
    // A line whose first row has left the scrollback is never searched.
    if (lines[row].isWrapped()) return std::nullopt;
    // With 80 columns and a line starting at row 5, row 7 column 10 becomes row 5 column 170.
    position.col += (position.row - row) * cols;
    position.row = row;
  }
  const SearchLine& line = _lineCache.line(position.row);
  const std::int64_t index = characterOffset(line, position.col, cols);
  // A plain term cannot fit before the index if fewer units stand there. Regular expressions are
  // exempt, as a match can be shorter than its pattern.
  if (direction == SearchDirection::backward && !_options.regex &&
      index < static_cast<std::int64_t>(_term16.size()))
    return std::nullopt;
  const std::optional<Range> found = match(line.text, index, direction);
  if (!found) return std::nullopt;
  return resultFor(line, position.row, found->first, found->second);
}

std::vector<SearchResult>
SearchEngine::allMatches(std::string_view term, const SearchOptions& options, std::int64_t limit) {
  std::vector<SearchResult> results;
  if (limit <= 0 || !begin(term, options)) return results;
  // The cache is refreshed before any line is read from it.
  _lineCache.refresh();
  auto& lines = _terminal.buffer().lines();
  const std::int64_t count = lines.count();
  for (std::int64_t row = 0; row < count; ++row) {
    // Wrapped rows are searched as part of the line they continue.
    if (lines[row].isWrapped()) continue;
    const SearchLine& line = _lineCache.line(row);
    std::int64_t from = 0;
    while (const std::optional<Range> found = match(line.text, from, SearchDirection::forward)) {
      results.push_back(resultFor(line, row, found->first, found->second));
      if (static_cast<std::int64_t>(results.size()) >= limit) return results;
      // Going on from the end keeps results from overlapping: "aa" in "aaaa" gives 0-2 and 2-4,
      // without 1-3.
      from = found->second;
    }
    // The results collected before a timeout are still returned.
    if (_timedOut) break;
  }
  return results;
}

} // namespace vantrel::search
