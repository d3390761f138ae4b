// A logical line as the terminal hands it to implicit link lookup: the text of the rows that
// form it, one character per cell, with the cell each character came from, and the cell looked
// up. The lookup turns the link under that cell into the columns it covers on every row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::links {

// The cell a character of the line came from; width is 2 for the lead cell of a wide
// character, else 1.
struct ImplicitLinkCellRef {
  int row = 0;
  int col = 0;
  int width = 1;

  friend bool operator==(const ImplicitLinkCellRef&, const ImplicitLinkCellRef&) = default;
};

// Columns start ..< end of one row.
struct LinkRowRange {
  int row = 0;
  int start = 0;
  int end = 0;

  friend bool operator==(const LinkRowRange&, const LinkRowRange&) = default;
};

struct ImplicitLinkLine {
  // The characters, as scalars; character i starts at characterStarts[i] and came from
  // cells[i]. Keep the three in step with append().
  std::u32string text;
  std::vector<std::uint32_t> characterStarts;
  std::vector<ImplicitLinkCellRef> cells;
  // The looked-up position.
  int row = 0;
  int column = 0;

  // Appends one character (one or more scalars; an empty one is stored as a space) and the
  // cell it came from.
  void append(std::u32string_view character, ImplicitLinkCellRef cell);
};

// The link found under the looked-up position.
struct ImplicitLinkHit {
  std::string text;                    // the matched characters, UTF-8
  LinkRowRange range;                  // the covered columns of the looked-up row
  std::vector<LinkRowRange> rowRanges; // the covered columns of every row, ascending rows

  friend bool operator==(const ImplicitLinkHit&, const ImplicitLinkHit&) = default;
};

// The first link, in match order, that covers the cell containing the looked-up column on the
// looked-up row; none when no cell of the line contains that position or no link covers it.
[[nodiscard]] std::optional<ImplicitLinkHit> findImplicitLink(const ImplicitLinkLine& line);

} // namespace vantrel::links
