// Link lookup under a cell: first the OSC 8 link whose payload code the cell carries, then a
// URL or path recognised in the plain text of the logical line around it (soft-wrapped rows,
// or rows a program broke with hard line breaks inside something that looks like a link). The
// text matching itself is the link matcher's; this side builds the line from cells.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/links/ImplicitLinks.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"
#include "Vantrel/screen/CellText.hpp"

#include <algorithm>
#include <tuple>

namespace vantrel {

namespace {

// Cells joined on each side of the looked-up row. A soft-wrapped line can be thousands of rows
// long and lookup runs under the terminal lock on hover; no usable link is this long.
constexpr std::int64_t implicitGroupCellLimit = 8192;

// The budget counts cells, so the number of rows allowed shrinks as the terminal widens: 80
// columns give 8192 / 80 = 102 rows on each side of the looked-up row. Zero columns are treated as
// one to avoid dividing by zero, and a width above 8192 still leaves one row.
std::int64_t implicitGroupRowLimit(std::int64_t cols) {
  return std::max<std::int64_t>(1, implicitGroupCellLimit / std::max<std::int64_t>(cols, 1));
}

// Rows here are absolute buffer indices, not screen rows. The pointer from `lineAt` is
// dereferenced unchecked in the functions below, so a row has to pass this test or an equivalent
// bound first.
bool inRing(const Buffer& buffer, std::int64_t row) {
  return row >= 0 && row < buffer.lines().count();
}

} // namespace

// ----- Explicit links -----------------------------------------------------------------------

std::optional<Position> Terminal::resolveLinkLocation(LinkLookupLocation location, Buffer& in) {
  // Turns either kind of location into a buffer position. With 500 lines and yDisp 476, screen row
  // 3 becomes 479, while screen row 30 becomes 506 and is clamped to 499, so a position past the
  // edge snaps to the nearest cell instead of failing.
  Position at = location.position;
  if (location.kind == LinkLookupLocation::Kind::screen) at.row += in.yDisp();
  const std::int64_t count = in.lines().count();
  // An empty buffer has to leave here: the clamp below would otherwise get an upper bound of -1
  // under a lower bound of 0, which std::clamp does not allow.
  if (count <= 0) return std::nullopt;
  at.row = std::clamp<std::int64_t>(at.row, 0, count - 1);
  at.col = std::clamp<std::int64_t>(at.col, 0, _core.cols() - 1);
  return at;
}

// Finds the link code that applies to a column. A cell's own code wins; the trailing half of a
// wide character may carry none, so it borrows the code of the lead cell to its left.
std::optional<std::uint16_t> Terminal::payloadCode(Position at, Buffer& in) {
  if (!inRing(in, at.row)) return std::nullopt;
  const BufferLine& line = *in.lines().lineAt(at.row);
  // A stored line need not be as long as the terminal is wide, so the smaller of the two bounds
  // the column.
  const std::int64_t width = std::min(line.count(), _core.cols());
  if (width < 1) return std::nullopt;
  const std::int64_t col = std::clamp<std::int64_t>(at.col, 0, width - 1);
  const PackedCell cell = line.packedCell(col);
  if (cell.atom() != 0) return cell.atom();
  // A cell with a character of its own and no code is plain text. Stopping here keeps it from
  // picking up the link of its left neighbour.
  if (cellCharacter(line, col, false)) return std::nullopt;
  if (col > 0) {
    const PackedCell lead = line.packedCell(col - 1);
    if (lead.widthCode() == 1 && lead.atom() != 0) return lead.atom();
  }
  return std::nullopt;
}

// Takes the code under the position, widens it to the run of neighbouring columns with the same
// code, then decodes the payload into the target. The run stays within one row, so a link that
// continues on the next row yields just the part on the looked-up row.
std::optional<LinkMatch> Terminal::explicitLinkMatch(Position at, Buffer& in) {
  if (!_core.options().enableOsc8Hyperlinks) return std::nullopt;
  const std::optional<std::uint16_t> code = payloadCode(at, in);
  if (!code) return std::nullopt;
  const BufferLine& line = *in.lines().lineAt(at.row);
  const std::int64_t n = std::min(line.count(), _core.cols());
  // The comparison is between optionals and `code` is known to hold a value, so a column without a
  // code compares unequal and ends the run. `payloadCode` also clamps its column, which is why the
  // scans below need their own bounds: asking for column n would reread column n - 1 and match
  // again.
  const auto carries = [&](std::int64_t col) {
    return payloadCode(Position{col, at.row}, in) == code;
  };
  std::int64_t start = at.col;
  while (start > 0 && carries(start - 1)) --start;
  std::int64_t end = at.col;
  while (end < n && carries(end)) ++end;
  if (start >= end) return std::nullopt;

  std::optional<std::string> payload =
      TinyAtom::payloadString(line.packedCell(std::min(at.col, line.count() - 1)));
  // On the trailing half of a wide character the payload sits in the lead cell, one column to the
  // left, just as the code did in `payloadCode`.
  if (!payload && at.col > 0) payload = TinyAtom::payloadString(line.packedCell(at.col - 1));
  if (!payload) return std::nullopt;
  std::optional<std::string> target = parseHyperlinkPayload(*payload);
  if (!target) return std::nullopt;

  LinkMatch match;
  match.text = std::move(*target);
  match.row = at.row;
  match.start = start;
  match.end = end;
  match.isExplicit = true;
  match.rowRanges = {LinkMatch::RowRange{at.row, start, end}};
  return match;
}

// ----- Public lookup ------------------------------------------------------------------------

std::optional<std::string> Terminal::link(LinkLookupLocation location, LinkLookupMode mode) {
  Buffer& in = _core.buffer();
  const std::optional<Position> at = resolveLinkLocation(location, in);
  if (!at) return std::nullopt;
  // An OSC 8 link takes precedence over text that merely looks like a link. When its payload is
  // missing or does not parse, or OSC 8 links are switched off, the lookup carries on to the
  // implicit search if the mode allows it.
  if (std::optional<LinkMatch> match = explicitLinkMatch(*at, in)) return std::move(match->text);
  if (mode != LinkLookupMode::explicitAndImplicit) return std::nullopt;
  if (std::optional<LinkMatch> match = implicitLinkMatch(*at, in)) return std::move(match->text);
  return std::nullopt;
}

// ----- Implicit links -----------------------------------------------------------------------

std::optional<LinkMatch> Terminal::implicitLinkMatch(Position at, Buffer& in) {
  // The matcher works on the assembled text and hands back columns. `start` and `end` come from
  // the hit's own range, while `rowRanges` lists the pieces on the joined rows, so a link over
  // three rows needs `rowRanges` to be drawn in full.
  const std::optional<links::ImplicitLinkLine> line = buildImplicitLinkLine(at, in);
  if (!line) return std::nullopt;
  std::optional<links::ImplicitLinkHit> hit = links::findImplicitLink(*line);
  if (!hit) return std::nullopt;
  LinkMatch match;
  match.text = std::move(hit->text);
  match.row = line->row;
  match.start = hit->range.start;
  match.end = hit->range.end;
  match.isExplicit = false;
  for (const links::LinkRowRange& range : hit->rowRanges)
    match.rowRanges.push_back(LinkMatch::RowRange{range.row, range.start, range.end});
  return match;
}

// Works in two stages: choose the rows that form one logical line, then append their characters
// with the cell each came from. The result is absent when the pointed cell contributes no text.
std::optional<links::ImplicitLinkLine> Terminal::buildImplicitLinkLine(Position at, Buffer& in) {
  if (!inRing(in, at.row)) return std::nullopt;
  const std::int64_t r = at.row;
  const BufferLine& pointed = *in.lines().lineAt(r);
  const std::int64_t width = std::min(pointed.count(), _core.cols());
  if (width < 1) return std::nullopt;
  std::int64_t c = std::clamp<std::int64_t>(at.col, 0, width - 1);
  // Moves from the trailing half of a wide character to its lead. Trailing halves are not appended
  // below, so the matcher could not find the pointed column among the collected cells otherwise.
  if (c > 0 && !cellCharacter(pointed, c, false) && pointed.packedCell(c - 1).widthCode() == 1) --c;

  const std::int64_t count = in.lines().count();
  // The wrapped flag sits on the continuing row, not on the one it continues. Going up therefore
  // tests `start` itself, and going down tests the row after `end`.
  std::int64_t start = r;
  while (start > 0 && r - start < implicitGroupRowLimit(_core.cols()) &&
         in.lines().lineAt(start)->isWrapped())
    --start;
  std::int64_t end = r;
  while (end + 1 < count && end - r < implicitGroupRowLimit(_core.cols()) &&
         in.lines().lineAt(end + 1)->isWrapped())
    ++end;
  // The guess about hard line breaks is tried just for a row with no soft-wrapped neighbour; real
  // wrapping information takes priority over it.
  if (start == r && end == r)
    if (std::optional<std::pair<std::int64_t, std::int64_t>> group = heuristicImplicitGroup(r, in))
      std::tie(start, end) = *group;

  links::ImplicitLinkLine line;
  line.row = static_cast<int>(r);
  line.column = static_cast<int>(c);
  // Becomes true once the pointed column lies within the kept part of its row, so pointing at
  // skipped indentation or the blank tail finds nothing.
  bool inside = false;
  for (std::int64_t row = start; row <= end; ++row) {
    const BufferLine& current = *in.lines().lineAt(row);
    const std::int64_t u = std::min(_core.cols(), current.count());
    // Exclusive end of the row's text. A wide lead counts two columns: one found at column 78 of
    // 80 gives 80, and one at column 79 would give 81, which the minimum cuts back to 80.
    std::int64_t trimmedEnd = 0;
    for (std::int64_t col = u - 1; col >= 0; --col) {
      if (!cellCharacter(current, col, false)) continue;
      trimmedEnd = std::min(u, col + (current.packedCell(col).widthCode() == 1 ? 2 : 1));
      break;
    }
    if (trimmedEnd < 1) continue;
    // A continuation row drops its leading whitespace so that a link broken over indented rows
    // reads as one unbroken string. The first row keeps its indentation.
    const std::int64_t first = isImplicitContinuationRow(row, start, in)
                                   ? firstNonWhitespaceColumn(current, trimmedEnd)
                                   : 0;
    if (first >= trimmedEnd) continue;
    if (row == r && first <= c && c < trimmedEnd) inside = true;
    for (std::int64_t col = first; col < trimmedEnd; ++col) {
      // The text of a wide character comes from its lead cell, recorded with width 2, so its
      // trailing half must not add anything.
      if (isSpacer(current, col)) continue;
      const std::u32string character = segmentText(current, col, col + 1);
      line.append(character,
                  links::ImplicitLinkCellRef{static_cast<int>(row), static_cast<int>(col),
                                             current.packedCell(col).widthCode() == 1 ? 2 : 1});
    }
  }
  if (line.cells.empty() || !inside) return std::nullopt;
  return line;
}

// The first row of a group is never a continuation, even if it is flagged as wrapped, which can
// happen when the row limit cut the group short.
bool Terminal::isImplicitContinuationRow(std::int64_t row, std::int64_t startRow, Buffer& in) {
  if (row <= startRow || !inRing(in, row)) return false;
  if (in.lines().lineAt(row)->isWrapped()) return true;
  return canJoinImplicitRows(row - 1, row, in);
}

// Finds the outermost visible cells of a row for the join test. Since `linkCharacterAt` answers
// for both halves of a wide character, `lastColumn` can be the trailing half.
std::optional<LinkRowEdgeInfo> Terminal::linkRowEdgeInfo(std::int64_t row, Buffer& in) {
  if (!inRing(in, row)) return std::nullopt;
  const BufferLine& line = *in.lines().lineAt(row);
  const std::int64_t limit = std::min({line.getTrimmedLength(), line.count(), _core.cols()});
  // Empty cells, text that does not decode and Unicode whitespace all count as not visible.
  const auto visible = [&](std::int64_t col) -> std::optional<std::string> {
    std::string character = linkCharacterAt(line, col);
    if (character.empty()) return std::nullopt;
    const std::optional<std::u32string> scalars = UnicodeUtil::decodeUtf8(character);
    if (!scalars || scalars->empty() || links::isUnicodeWhitespace((*scalars)[0]))
      return std::nullopt;
    return character;
  };
  LinkRowEdgeInfo info;
  std::int64_t first = 0;
  for (; first < limit; ++first) {
    if (std::optional<std::string> character = visible(first)) {
      info.firstColumn = first;
      info.firstCharacter = std::move(*character);
      break;
    }
  }
  // A blank row has no edges, so `canJoinImplicitRows` refuses to join it and a group ends there.
  // Past this point the backward scan is sure to stop, at `first` if not earlier.
  if (first >= limit) return std::nullopt;
  for (std::int64_t last = limit - 1; last >= first; --last) {
    if (std::optional<std::string> character = visible(last)) {
      info.lastColumn = last;
      info.lastCharacter = std::move(*character);
      break;
    }
  }
  return info;
}

// Decides whether a hard line break splits a link. The upper row must reach close to the right
// edge, both characters at the break must be ones a link may contain, and the text around the
// break must itself be recognised as a link.
bool Terminal::canJoinImplicitRows(std::int64_t upper, std::int64_t lower, Buffer& in) {
  const std::optional<LinkRowEdgeInfo> above = linkRowEdgeInfo(upper, in);
  const std::optional<LinkRowEdgeInfo> below = linkRowEdgeInfo(lower, in);
  if (!above || !below) return false;
  // With 80 columns and a margin of 4, for example, the last visible column would have to be 76 or
  // higher.
  if (above->lastColumn <
      _core.cols() - links::implicitLinkNearEdgeMargin(static_cast<int>(_core.cols())))
    return false;
  const auto outside = [](const std::string& character) {
    const std::optional<std::u32string> scalars = UnicodeUtil::decodeUtf8(character);
    return !scalars || links::containsCharacterOutsideLinkSet(*scalars);
  };
  if (outside(above->lastCharacter) || outside(below->firstCharacter)) return false;
  return seamContainsImplicitLink(upper, lower, above->lastColumn, below->firstColumn, in);
}

// Grows the group one row at a time, testing each new pair of neighbours on its own. At 80 columns
// it can reach 102 rows up and 102 down.
std::optional<std::pair<std::int64_t, std::int64_t>>
Terminal::heuristicImplicitGroup(std::int64_t row, Buffer& in) {
  std::int64_t start = row;
  while (start > 0 && row - start < implicitGroupRowLimit(_core.cols()) &&
         canJoinImplicitRows(start - 1, start, in))
    --start;
  std::int64_t end = row;
  while (end + 1 < in.lines().count() && end - row < implicitGroupRowLimit(_core.cols()) &&
         canJoinImplicitRows(end, end + 1, in))
    ++end;
  if (start == row && end == row) return std::nullopt;
  return std::pair{start, end};
}

bool Terminal::seamContainsImplicitLink(std::int64_t upper, std::int64_t lower,
                                        std::int64_t upperLastCol, std::int64_t lowerFirstCol,
                                        Buffer& in) {
  if (!inRing(in, upper) || !inRing(in, lower)) return false;
  const BufferLine& above = *in.lines().lineAt(upper);
  const BufferLine& below = *in.lines().lineAt(lower);
  constexpr std::int64_t side = links::implicitLinkSeamColumns;
  // `upperLastCol` is inclusive, hence the plus one. Up to `side` columns are taken before the
  // break and up to `side` after it, so the cost does not grow with the row length.
  const std::int64_t end = std::min({upperLastCol + 1, above.count(), _core.cols()});
  if (end <= 0) return false;
  const std::u32string upperText = segmentText(above, end < side ? 0 : end - side, end);
  if (upperText.empty()) return false;
  const std::int64_t limit = std::min({below.getTrimmedLength(), below.count(), _core.cols()});
  if (lowerFirstCol >= limit) return false;
  const std::u32string lowerText =
      segmentText(below, lowerFirstCol, std::min(lowerFirstCol + side, limit));
  if (lowerText.empty()) return false;
  return links::seamContainsImplicitLink(upperText, lowerText);
}

// ----- Cell text as link detection reads it ----------------------------------------------

std::string Terminal::linkCharacterAt(const BufferLine& line, std::int64_t col) const {
  // Yields the same character for both halves of a wide one, and an empty string where there is
  // nothing to read or the column is outside the line.
  if (col < 0 || col >= line.count()) return {};
  if (std::optional<std::u32string> character = cellCharacter(line, col, false))
    return utf8Of(*character);
  if (col > 0 && line.packedCell(col - 1).widthCode() == 1)
    if (std::optional<std::u32string> lead = cellCharacter(line, col - 1, false))
      return utf8Of(*lead);
  return {};
}

std::string Terminal::implicitLineSegmentText(const BufferLine& line, std::int64_t startCol,
                                              std::int64_t end) const {
  return utf8Of(segmentText(line, startCol, end));
}

// Returns `lineLimit` when there is no visible character, which `buildImplicitLinkLine` takes as a
// row with nothing to add.
std::int64_t Terminal::firstNonWhitespaceColumn(const BufferLine& line,
                                                std::int64_t lineLimit) const {
  if (lineLimit < 1) return 0;
  if (line.count() <= 0) return lineLimit;
  for (std::int64_t n = 0; n < lineLimit; ++n) {
    // The limit may exceed the stored line, in which case the last cell is read again. The check
    // for an empty line above keeps this from becoming column -1.
    const std::int64_t col = std::min(n, line.count() - 1);
    std::optional<std::u32string> character = cellCharacter(line, col, true);
    if (!character && col > 0 && line.packedCell(col - 1).widthCode() == 1)
      character = cellCharacter(line, col - 1, true);
    if (character && !character->empty() && !links::isUnicodeWhitespace((*character)[0])) return n;
  }
  return lineLimit;
}

} // namespace vantrel
