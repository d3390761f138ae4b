// The text of logical lines for find: each soft-wrapped group of rows joined into one UTF-16
// string, built once per starting row and kept until one of its rows changes. Every row's
// identity and generation is recorded with it, so output that rewrites, recycles or rotates a
// row (a scrollback at its limit moves every row index) makes the next find rebuild the text
// instead of selecting cells that no longer hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {
class Buffer;
class Terminal;
} // namespace vantrel

namespace vantrel::search {

// The cells of one row as they appear in the line's text.
struct SearchRowCells {
  // Empty when the row is simple: every cell one column wide and one code unit long, nothing
  // skipped, so offset and column coincide.
  std::vector<std::int32_t> columns; // each cell's column
  std::vector<std::int32_t> afters;  // the column after each cell
  std::vector<std::int32_t> ends;    // offset (from the row's start) after each cell's text
  std::int64_t length = 0;           // code units of the row's text
  std::int64_t cellCount = 0;        // cells in the row
};

struct SearchLine {
  std::u16string text;
  // offsets[k]: where row first + k begins in text; offsets[0] is 0.
  std::vector<std::int64_t> offsets;
  std::vector<SearchRowCells> rows;

  struct RowStamp {
    std::uint64_t identity = 0;
    std::uint64_t generation = 0;
    std::uint64_t recycled = 0;
    friend bool operator==(const RowStamp&, const RowStamp&) = default;
  };
  std::vector<RowStamp> stamps;
};

class SearchLineCache {
public:
  explicit SearchLineCache(Terminal& terminal) : _terminal(terminal) {}
  SearchLineCache(const SearchLineCache&) = delete;
  SearchLineCache& operator=(const SearchLineCache&) = delete;

  // Starts a scan: keeps the slots while the current buffer and its line count are the same,
  // else replaces them with empty ones.
  void refresh();
  // Drops every slot.
  void invalidate();

  // The logical line starting at `row` of the current buffer, from its slot when that is still
  // current, else built (and stored when the slot exists).
  const SearchLine& line(std::int64_t row);

  // Builds the text of the logical line that starts at row, right-trimmed at its end.
  static SearchLine buildLine(Terminal& terminal, std::int64_t row);

private:
  bool isCurrent(const SearchLine& line, std::int64_t row);

  Terminal& _terminal;
  const Buffer* _buffer = nullptr;
  std::vector<std::optional<SearchLine>> _slots;
  SearchLine _scratch; // the line just built when there is no slot for it
};

} // namespace vantrel::search
