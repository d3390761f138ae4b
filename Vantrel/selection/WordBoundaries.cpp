// What a double click selects: URLs, paths with line and column, quoted strings, bracketed
// text and runs of one character class; and where word-granular extension snaps.
#include "Vantrel/control/content/BufferText.hpp"
#include "Vantrel/selection/TerminalSelection.hpp"

#include <algorithm>
#include <unicode/uchar.h>
#include <vector>

namespace vantrel {

namespace selection {

namespace {

// The limit holds in each direction from the clicked row, so at most 201 rows are gathered and a
// very long wrapped line cannot make a double click slow.
constexpr std::size_t lineRowLimit = 100;

bool isAsciiLetter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
bool isAsciiDigit(char32_t c) {
  return c >= U'0' && c <= U'9';
}

// Spaces, control characters, quotes, angle brackets and braces end a token. Round and square
// brackets do not, so trimTrailingPunctuation has to decide on closing ones. Beyond ASCII only
// letters and numbers continue it.
bool isTokenCharacter(char32_t c) {
  if (c < 128) {
    if (c < 33 || c > 126) return false;
    return std::u32string_view(U"<>\"'`{}|\\^").find(c) == std::u32string_view::npos;
  }
  return isLetterOrNumber(c);
}

bool isSchemeCharacter(char32_t c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == U'+' || c == U'.' || c == U'-';
}

// The colon belongs to the run so that ":12:5" stays attached to a path; pathRange splits at it
// afterwards.
bool isPathCharacter(char32_t c) {
  return isLetterOrNumber(c) ||
         std::u32string_view(U"/._-~+@:").find(c) != std::u32string_view::npos;
}

bool isQuote(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'`';
}

// An odd number of backslashes before the quote escapes it, while an even number only escapes the
// backslashes themselves. A single quote between two letters, as in "don't", is an apostrophe and
// does not count, or it would upset the pairing in quotedStringRange.
bool isUnescapedQuote(const std::u32string& chars, std::size_t j, char32_t q) {
  if (chars[j] != q) return false;
  std::size_t slashes = 0;
  while (slashes < j && chars[j - 1 - slashes] == U'\\') ++slashes;
  if (slashes % 2 != 0) return false;
  if (q == U'\'' && j > 0 && j + 1 < chars.size() &&
      u_isalpha(static_cast<UChar32>(chars[j - 1])) &&
      u_isalpha(static_cast<UChar32>(chars[j + 1]))) {
    return false;
  }
  return true;
}

} // namespace

bool isLetterOrNumber(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool isWordCharacter(char32_t c) {
  return isLetterOrNumber(c) || c == U'.' || c == U'_' || c == U'-';
}

// Drops sentence punctuation from the end, and a closing bracket only while the range holds more
// closers than openers. "x(y))." loses the dot, then one bracket since 2 exceeds 1, and stops at
// "x(y)" where the counts are equal.
std::size_t trimTrailingPunctuation(const std::u32string& chars, std::size_t first,
                                    std::size_t end) {
  while (first < end) {
    const char32_t c = chars[end - 1];
    if (std::u32string_view(U".,;:!?").find(c) != std::u32string_view::npos) {
      --end;
      continue;
    }
    if (c == U')' || c == U']') {
      const char32_t opener = c == U')' ? U'(' : U'[';
      const auto closers = std::count(chars.begin() + first, chars.begin() + end, c);
      const auto openers = std::count(chars.begin() + first, chars.begin() + end, opener);
      if (closers > openers) {
        --end;
        continue;
      }
    }
    break;
  }
  return end;
}

std::optional<std::pair<std::size_t, std::size_t>> urlRange(const std::u32string& chars,
                                                            std::size_t i) {
  if (i >= chars.size() || !isTokenCharacter(chars[i])) return std::nullopt;
  std::size_t a = i, b = i + 1;
  while (a > 0 && isTokenCharacter(chars[a - 1])) --a;
  while (b < chars.size() && isTokenCharacter(chars[b])) ++b;
  std::vector<std::pair<std::size_t, std::size_t>> candidates;
  for (std::size_t k = a; k < b;) {
    if (chars[k] == U':' && k + 2 < b && chars[k + 1] == U'/' && chars[k + 2] == U'/') {
      if (k > a) {
        std::size_t s = k;
        while (s > a && isSchemeCharacter(chars[s - 1])) --s;
        while (s < k && !isAsciiLetter(chars[s])) ++s;
        if (s < k) candidates.emplace_back(s, k + 3);
      }
      k += 3;
      continue;
    }
    const char32_t w = chars[k];
    if (k + 4 <= b && (w == U'w' || w == U'W') && chars[k + 1] == w && chars[k + 2] == w &&
        chars[k + 3] == U'.') {
      bool counts = k == a;
      if (!counts) {
        const char32_t p = chars[k - 1];
        counts = p >= 128 || !(isLetterOrNumber(p) || p == U'+' || p == U'.' || p == U'-' ||
                               p == U'/' || p == U'@');
      }
      if (counts) {
        candidates.emplace_back(k, k + 4);
        k += 4;
        continue;
      }
    }
    ++k;
  }
  for (const auto& [s, after] : candidates) {
    const std::size_t e = trimTrailingPunctuation(chars, s, b);
    if (s <= i && i < e && after < e) return std::make_pair(s, e);
  }
  return std::nullopt;
}

// Splits the run at colons and looks for a segment with a slash and at least one other character,
// then adds up to two numeric segments. "src/main.cpp:12:5" is returned whole, even for a click on
// the 5, while "main.cpp" alone gives none. A dot ending a sentence is removed first, but the dots
// of "a/.." stay.
std::optional<std::pair<std::size_t, std::size_t>> pathRange(const std::u32string& chars,
                                                             std::size_t i) {
  if (i >= chars.size() || !isPathCharacter(chars[i])) return std::nullopt;
  std::size_t a = i, b = i + 1;
  while (a > 0 && isPathCharacter(chars[a - 1])) --a;
  while (b < chars.size() && isPathCharacter(chars[b])) ++b;
  while (b - a >= 2 && chars[b - 1] == U'.' && isLetterOrNumber(chars[b - 2])) --b;
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  std::size_t segmentStart = a;
  // Runs one step past the last character so that the final segment is closed as well.
  for (std::size_t k = a; k <= b; ++k) {
    if (k == b || chars[k] == U':') {
      segments.emplace_back(segmentStart, k);
      segmentStart = k + 1;
    }
  }
  for (std::size_t n = 0; n < segments.size(); ++n) {
    const auto [s, e] = segments[n];
    bool slash = false, other = false;
    for (std::size_t k = s; k < e; ++k) (chars[k] == U'/' ? slash : other) = true;
    if (!slash || !other) continue;
    std::size_t rangeEnd = e;
    // An empty or non-numeric segment ends the suffix: "a/b:12:x" gives "a/b:12".
    for (std::size_t m = n + 1; m < segments.size() && m <= n + 2; ++m) {
      const auto [ds, de] = segments[m];
      if (ds == de || !std::all_of(chars.begin() + ds, chars.begin() + de,
                                   [](char32_t c) { return isAsciiDigit(c); }))
        break;
      rangeEnd = de;
    }
    if (s <= i && i < rangeEnd) return std::make_pair(s, rangeEnd);
  }
  return std::nullopt;
}

// Acts only when the index is on a quote, and decides by parity whether it opens or closes. In 'a
// "b" c', the quote at index 4 has one before it, so it closes and pairs with the one at 2, giving
// [2, 5) with both quotes included.
std::optional<std::pair<std::size_t, std::size_t>> quotedStringRange(const std::u32string& chars,
                                                                     std::size_t i) {
  if (i >= chars.size() || !isQuote(chars[i])) return std::nullopt;
  const char32_t q = chars[i];
  if (!isUnescapedQuote(chars, i, q)) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t k = 0; k < i; ++k)
    if (isUnescapedQuote(chars, k, q)) ++count;
  if (count % 2 == 1) {
    // The index is unsigned, so it is tested before it is lowered, and the loop still reaches 0
    // without wrapping around.
    for (std::size_t k = i; k-- > 0;)
      if (isUnescapedQuote(chars, k, q)) return std::make_pair(k, i + 1);
    return std::nullopt;
  }
  for (std::size_t k = i + 1; k < chars.size(); ++k)
    if (isUnescapedQuote(chars, k, q)) return std::make_pair(i, k + 1);
  return std::nullopt;
}

} // namespace selection

using namespace selection;

namespace {

// One character of a logical line with the place it came from. The recognisers work on indexes,
// and this leads back to rows and columns when wide characters or wraps make the two differ.
struct LineCell {
  char32_t character;
  std::int64_t row;
  std::int64_t col;
  std::int64_t width;
};

// A position outside the buffer gives 0, the same as an empty cell, so loops that collect a run of
// empty cells must check the column bounds themselves.
char32_t cellCharacter(Buffer& buffer, std::int64_t col, std::int64_t row) {
  if (row < 0 || row >= buffer.lines().count() || col < 0 || col >= buffer.cols()) return 0;
  const CharData cell = buffer.getCharAtBufferRelative({col, row});
  return static_cast<char32_t>(cell.code);
}

bool isSpace(char32_t c) {
  return c == U' ';
}

std::vector<LineCell> logicalLineCells(Terminal& terminal, std::int64_t row) {
  Buffer& buffer = terminal.buffer();
  auto& lines = buffer.lines();
  const std::int64_t count = lines.count();
  std::int64_t first = row, last = row;
  while (first > 0 && row - first < static_cast<std::int64_t>(lineRowLimit) &&
         lines[first].isWrapped())
    --first;
  while (last + 1 < count && last - row < static_cast<std::int64_t>(lineRowLimit) &&
         lines[last + 1].isWrapped())
    ++last;
  std::vector<LineCell> cells;
  for (std::int64_t r = first; r <= last; ++r) {
    const std::int64_t end = std::min(lines[r].count(), terminal.cols());
    for (std::int64_t c = 0; c < end; ++c) {
      const CharData cell = buffer.getCharAtBufferRelative({c, r});
      // The second cell of a wide character is left out, so that each character has exactly one
      // index.
      if (cell.width == 0) continue;
      // An empty cell in the last column before a wrap is left out too, because its 0 would end
      // the token and split a URL or path that runs over the wrap.
      if (r != last && c == end - 1 && cell.code == 0) continue;
      cells.push_back({static_cast<char32_t>(cell.code), r, c, cell.width});
    }
  }
  return cells;
}

std::optional<std::pair<Position, Position>> expressionRange(Terminal& terminal, std::int64_t col,
                                                             std::int64_t row) {
  const std::vector<LineCell> cells = logicalLineCells(terminal, row);
  std::optional<std::size_t> clicked;
  std::u32string chars;
  chars.reserve(cells.size());
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const LineCell& cell = cells[k];
    chars.push_back(cell.character);
    // The width test lets a click on either half of a wide character find the same index.
    if (!clicked && cell.row == row && col >= cell.col && col < cell.col + cell.width) clicked = k;
  }
  if (!clicked) return std::nullopt;
  for (auto recogniser : {urlRange, pathRange, quotedStringRange}) {
    if (auto range = recogniser(chars, *clicked)) {
      const LineCell& s = cells[range->first];
      const LineCell& e = cells[range->second - 1];
      // The end is exclusive and adds the last character's width, so a wide character is covered
      // whole and the column can equal the column count.
      return std::make_pair(Position{s.col, s.row}, Position{e.col + e.width, e.row});
    }
  }
  return std::nullopt;
}

} // namespace

void TerminalSelection::selectWordOrExpression(Position at) {
  isBlock = false;
  // Clamped to a real cell, not to lastColumn, because the character there is about to be read.
  const std::int64_t col =
      std::clamp<std::int64_t>(at.col, 0, std::max<std::int64_t>(_terminal.cols() - 1, 0));
  const std::int64_t row = std::clamp<std::int64_t>(
      at.row, 0, std::max<std::int64_t>(_terminal.buffer().lines().count() - 1, 0));
  if (auto expression = expressionRange(_terminal, col, row)) {
    start = expression->first;
    end = expression->second;
  } else {
    selectWordByClass(col, row);
  }
  selectionMode = Mode::word;
  // The anchors take the range just found, and dragExtend keeps that range selected while the
  // pointer moves away from it.
  wordSelectionAnchor = start;
  _wordAnchorEnd = end;
  rowSelectionAnchor.reset();
  selectingRows = false;
  activate();
}

// Works by the clicked character alone and stays on one row, except for brackets, which look for
// their partner across rows.
void TerminalSelection::selectWordByClass(std::int64_t col, std::int64_t row) {
  Buffer& buffer = _terminal.buffer();
  const std::int64_t cols = _terminal.cols();
  const char32_t c = cellCharacter(buffer, col, row);
  // Spreads from the clicked column to both sides while the test holds; the left edge is inclusive
  // and the right one exclusive.
  auto run = [&](auto belongs) {
    std::int64_t left = col, right = col;
    while (left > 0 && belongs(cellCharacter(buffer, left - 1, row))) --left;
    while (right < cols && belongs(cellCharacter(buffer, right, row))) ++right;
    start = {left, row};
    end = {right, row};
  };
  if (c == 0) {
    run([](char32_t x) { return x == 0; });
  } else if (isSpace(c)) {
    run([](char32_t x) { return isSpace(x); });
  } else if (isWordCharacter(c)) {
    // A click on the ".", "_" or "-" of "a-b.c" selects the word it joins, and one on a lone
    // "-" selects that run, as double clicks do in the common terminals.
    run([](char32_t x) { return isWordCharacter(x); });
  } else if (c == U'(' || c == U'[' || c == U'{') {
    selectToClosingBracket(col, row);
  } else if (c == U')' || c == U']' || c == U'}') {
    selectToOpeningBracket(col, row);
  } else {
    // Other symbols give an empty range, which applyPointerGesture widens to the pressed cell.
    start = end = {col, row};
  }
}

namespace {

char32_t closerOf(char32_t c) {
  return c == U'(' ? U')' : c == U'[' ? U']' : c == U'{' ? U'}' : 0;
}
char32_t openerOf(char32_t c) {
  return c == U')' ? U'(' : c == U']' ? U'[' : c == U'}' ? U'{' : 0;
}

// What cellCharacter gives, read from the packed cell: a bracket match may scan the whole
// scrollback, and decoding every cell in full costs most of that time.
char32_t scannedCharacter(const BufferLine& line, std::int64_t col) {
  if (col >= line.count()) return 0;
  const PackedCell cell = line.packedCell(col);
  // A scalar cell holds its code point directly. A cluster has to be decoded through the line, and
  // other kinds count as empty.
  switch (cell.kind()) {
  case PackedCell::Kind::scalar:
    return static_cast<char32_t>(cell.payload());
  case PackedCell::Kind::cluster:
    return static_cast<char32_t>(line[col].code);
  default:
    return 0;
  }
}

} // namespace

// Scans forward from the clicked bracket with a stack of the closers still expected, and ends when
// the stack is empty. In "f(a[1])" clicked at column 1, the "]" at 5 removes the inner entry and
// the ")" at 6 the last, so the range is 1 to 7. A closer that is not on top of the stack is
// ignored.
void TerminalSelection::selectToClosingBracket(std::int64_t col, std::int64_t row) {
  Buffer& buffer = _terminal.buffer();
  start = {col, row};
  std::vector<char32_t> stack;
  // The search stops at the bottom row of the viewport or the end of the buffer, whichever comes
  // first.
  const std::int64_t lastRow =
      std::min(buffer.yDisp() + _terminal.rows() - 1, buffer.lines().count() - 1);
  for (std::int64_t r = std::max<std::int64_t>(row, 0); r <= lastRow; ++r) {
    const BufferLine& line = *buffer.lines().lineAt(r);
    for (std::int64_t c = r == row ? col : 0; c < _terminal.cols(); ++c) {
      const char32_t ch = scannedCharacter(line, c);
      if (const char32_t closer = closerOf(ch)) {
        stack.push_back(closer);
      } else if (!stack.empty() && ch == stack.back()) {
        stack.pop_back();
        if (stack.empty()) {
          end = {c + 1, r};
          return;
        }
      }
    }
  }
  // With no partner found the range is empty, not left reaching from the bracket to an old end.
  start = end = {col, row};
}

// The mirror of selectToClosingBracket: it reads right to left and stacks openers. It is not held
// to the viewport and may go back to the oldest scrollback row.
void TerminalSelection::selectToOpeningBracket(std::int64_t col, std::int64_t row) {
  Buffer& buffer = _terminal.buffer();
  end = {col, row};
  std::vector<char32_t> stack;
  for (std::int64_t r = std::min(row, buffer.lines().count() - 1); r >= 0; --r) {
    const BufferLine& line = *buffer.lines().lineAt(r);
    // The first row begins at the clicked bracket, which puts the first entry on the stack; rows
    // above begin at their last column.
    for (std::int64_t c = r == row ? col : _terminal.cols() - 1; c >= 0; --c) {
      const char32_t ch = scannedCharacter(line, c);
      if (const char32_t opener = openerOf(ch)) {
        stack.push_back(opener);
      } else if (!stack.empty() && ch == stack.back()) {
        stack.pop_back();
        if (stack.empty()) {
          start = {c, r};
          // One past the clicked bracket, so that the exclusive end includes it.
          end = {col + 1, row};
          return;
        }
      }
    }
  }
  start = end = {col, row};
}

// Finds where a run ends on one row without changing the selection: an exclusive end for a
// positive direction, the first column of the run otherwise. In "a-b.c" from column 0 forward it
// gives 5, and from column 2 backward 0.
Position TerminalSelection::wordBoundary(std::int64_t col, std::int64_t row, int direction) const {
  Buffer& buffer = _terminal.buffer();
  const char32_t c = cellCharacter(buffer, col, row);
  bool (*belongs)(char32_t) = nullptr;
  if (c == 0) {
    belongs = [](char32_t x) { return x == 0; };
  } else if (isSpace(c)) {
    belongs = [](char32_t x) { return isSpace(x); };
  } else if (isLetterOrNumber(c)) {
    belongs = [](char32_t x) { return isWordCharacter(x); };
  } else {
    return {col, row};
  }
  const std::int64_t cols = _terminal.cols();
  if (direction > 0) {
    std::int64_t x = col;
    while (x < cols && belongs(cellCharacter(buffer, x, row))) ++x;
    return {std::min(x, cols), row};
  }
  std::int64_t x = col;
  while (x > 0 && belongs(cellCharacter(buffer, x - 1, row))) --x;
  return {std::max<std::int64_t>(x, 0), row};
}

// Reads the word under a cell without touching the selection, and returns its text with the column
// where it starts. It gives none outside the buffer, on a character that is not part of a word, or
// when no text comes back. A word that wraps is cut at the row's edge.
std::optional<TerminalSelection::Word> TerminalSelection::wordAt(std::int64_t col,
                                                                 std::int64_t row) const {
  Buffer& buffer = _terminal.buffer();
  const std::int64_t cols = _terminal.cols();
  if (col < 0 || col >= cols || row < 0 || row >= buffer.lines().count()) return std::nullopt;
  if (!isWordCharacter(cellCharacter(buffer, col, row))) return std::nullopt;
  std::int64_t left = col, right = col;
  while (left > 0 && isWordCharacter(cellCharacter(buffer, left - 1, row))) --left;
  while (right < cols && isWordCharacter(cellCharacter(buffer, right, row))) ++right;
  std::string text;
  for (const Line& line : getSelectedLines({left, row}, {right, row}, buffer))
    for (const LineFragment& fragment : line.fragments())
      if (fragment.text) text += *fragment.text;
  if (text.empty()) return std::nullopt;
  return Word{text, left, row};
}

} // namespace vantrel
