// The buffer's share of shell integration: prompt groups, the active prompt's start line
// (followed by object identity so it survives scrolling) and the row queries the
// prompt-click movement and the views ask.
#include "Vantrel/screen/Buffer.hpp"

#include <algorithm>
#include <limits>

namespace vantrel {

namespace {

// The initial and secondary kinds open a prompt; a mark of another kind never makes its line a
// prompt start.
bool isStartKind(SemanticPromptKind kind) {
  return kind == SemanticPromptKind::initial || kind == SemanticPromptKind::secondary;
}

} // namespace

// Without a group, a start mark of whichever prompt is enough. A group of 0 is not a wildcard: it
// is compared like other values.
bool Buffer::hasPromptStartMark(const BufferLine& line, std::optional<uint64_t> group) {
  return std::any_of(line.semanticMarks().begin(), line.semanticMarks().end(),
                     [&](const SemanticMark& mark) {
                       return isStartKind(mark.kind) && (!group || mark.group == *group);
                     });
}

// This records the start line but puts no mark on it. The start mark must follow through
// addSemanticMark before semanticPromptStartRow is asked, or on a line with no earlier start mark
// that query finds nothing and drops the line.
void Buffer::beginSemanticPrompt(int64_t row) {
  if (!rowInRing(row)) return;
  // 0 means "no group", so the counter skips it when it wraps.
  _semanticGroupCounter =
      _semanticGroupCounter == std::numeric_limits<uint64_t>::max() ? 1 : _semanticGroupCounter + 1;
  _activeSemanticGroupID = _semanticGroupCounter;
  _semanticPromptStartLine = _lines.lineAt(row);
  _semanticPromptStartRowCache = row;
}

void Buffer::addSemanticMark(SemanticPromptKind kind, int64_t row, int64_t column) {
  if (!rowInRing(row)) return;
  BufferLine& line = *_lines.lineAt(row);
  if (line.count() <= 0) return;
  // A column past the end lands on the last cell: column 80 on an 80-cell line is stored as 79.
  // The empty line is turned away above because the clamp needs an upper bound of at least 0.
  line.addSemanticMark(kind, std::clamp<int64_t>(column, 0, line.count() - 1),
                       _activeSemanticGroupID);
}

// Tries the cached row, then the same line object elsewhere in the ring, then a line marked with
// the active group. Success refreshes the cache; failure drops the line, so later calls return at
// once until a new prompt begins.
std::optional<int64_t> Buffer::semanticPromptStartRow() {
  if (!_semanticPromptStartLine) return std::nullopt;
  const BufferLine* target = _semanticPromptStartLine.get();
  const int64_t cache = _semanticPromptStartRowCache;
  // Identity alone is not enough, since a line can stay in place and lose its marks.
  if (rowInRing(cache) && _lines.peek(cache) == target && hasPromptStartMark(*target, std::nullopt))
    return cache;

  ++_semanticPromptRowScanCount;
  const int64_t count = _lines.count();
  if (count > 0) {
    // The cached row may lie past the end of a ring that shrank: 120 with 100 lines starts the
    // search at 99.
    const int64_t origin = std::min(count - 1, std::max<int64_t>(cache, 0));
    std::optional<int64_t> found;
    // Outward from the cached row: it usually moved by only a few rows.
    for (int64_t distance = 0; !found && (origin + distance < count || origin - distance >= 0);
         ++distance) {
      // With origin 5 and 8 lines, the order is 5, 6, 4, 7, 3, 2, 1, 0.
      if (origin + distance < count && _lines.peek(origin + distance) == target) {
        found = origin + distance;
      } else if (distance > 0 && origin - distance >= 0 &&
                 _lines.peek(origin - distance) == target) {
        found = origin - distance;
      }
    }
    if (found && hasPromptStartMark(*target, std::nullopt)) {
      _semanticPromptStartRowCache = *found;
      return found;
    }
  }

  // The line has left the ring or has lost its start mark, so another line carrying the active
  // group's mark takes over.
  const auto row = findActivePromptMarkRow();
  if (!row) {
    _semanticPromptStartLine.reset();
    return std::nullopt;
  }
  _semanticPromptStartLine = _lines.lineAt(*row);
  _semanticPromptStartRowCache = *row;
  return row;
}

std::optional<int64_t> Buffer::findActivePromptMarkRow() {
  const int64_t count = _lines.count();
  if (count == 0) return std::nullopt;
  const int64_t cursorRow = std::min(count - 1, std::max<int64_t>(0, _yBase + _y));
  auto matches = [&](int64_t row) {
    const BufferLine* line = _lines.peek(row);
    return line && hasPromptStartMark(*line, _activeSemanticGroupID);
  };
  // The nearest match at or above the cursor wins, and rows below are tried only when there is
  // none.
  for (int64_t row = cursorRow; row >= 0; --row) {
    if (matches(row)) return row;
  }
  for (int64_t row = cursorRow + 1; row < count; ++row) {
    if (matches(row)) return row;
  }
  return std::nullopt;
}

bool Buffer::isActivePromptStartRow(int64_t row) {
  if (semanticInput != SemanticInputState::prompt && semanticInput != SemanticInputState::armed)
    return false;
  if (!rowInRing(row)) return false;
  const auto startRow = semanticPromptStartRow();
  if (!startRow) return false;
  const BufferLine* line = _lines.lineAt(row).get();
  // The group is checked as well because semanticPromptStartRow accepts a start mark of any group,
  // so its line may carry only an older prompt's mark.
  return _lines.lineAt(*startRow).get() == line &&
         hasPromptStartMark(*line, _activeSemanticGroupID);
}

// An initial mark wins over a secondary one, whatever their order on the line. Nothing here checks
// that the line is still in the ring; semanticPromptStartRow does that.
std::optional<PromptStartMark> Buffer::activePromptStartMark() const {
  if (!_semanticPromptStartLine) return std::nullopt;
  const auto& marks = _semanticPromptStartLine->semanticMarks();
  for (SemanticPromptKind kind : {SemanticPromptKind::initial, SemanticPromptKind::secondary}) {
    auto found = std::find_if(marks.begin(), marks.end(),
                              [kind](const SemanticMark& m) { return m.kind == kind; });
    if (found != marks.end()) return PromptStartMark{_semanticPromptStartLine, kind, found->column};
  }
  return std::nullopt;
}

std::optional<Position> Buffer::semanticPromptStartPosition() {
  const auto startRow = semanticPromptStartRow();
  if (!startRow) return std::nullopt;
  const int64_t width = _lines.lineAt(*startRow)->count();
  if (width <= 0) return std::nullopt;
  // Read after semanticPromptStartRow, which may have switched to another line, so that row and
  // column describe the same one.
  const auto mark = activePromptStartMark();
  if (!mark) return std::nullopt;
  return Position{std::clamp<int64_t>(mark->column, 0, width - 1), *startRow};
}

std::optional<uint64_t> Buffer::promptStartGroup(int64_t row, std::optional<int64_t> startRow) {
  if (!rowInRing(row)) return std::nullopt;
  const auto& marks = _lines.lineAt(row)->semanticMarks();
  auto first = [&marks](SemanticPromptKind kind) -> std::optional<uint64_t> {
    auto found = std::find_if(marks.begin(), marks.end(),
                              [kind](const SemanticMark& m) { return m.kind == kind; });
    if (found == marks.end()) return std::nullopt;
    return found->group;
  };
  if (auto group = first(SemanticPromptKind::initial)) return group;
  // A secondary mark counts as a start only on the active prompt's start row; on other rows
  // continuationMarkGroup picks it up.
  if (startRow && row == *startRow) return first(SemanticPromptKind::secondary);
  return std::nullopt;
}

std::optional<uint64_t> Buffer::continuationMarkGroup(int64_t row) {
  if (!rowInRing(row)) return std::nullopt;
  for (const SemanticMark& mark : _lines.lineAt(row)->semanticMarks()) {
    // Secondary marks count here too, and group 0 is passed over because it means no group.
    if (mark.kind != SemanticPromptKind::initial && mark.group != 0) return mark.group;
  }
  return std::nullopt;
}

bool Buffer::rowBelongsToActivePrompt(int64_t row) {
  if (!rowInRing(row) || _activeSemanticGroupID == 0) return false;
  if (_lines.lineAt(row)->semanticHardContinuationGroup() == _activeSemanticGroupID) return true;
  // An empty result compares unequal to the active group. A row whose only mark is initial
  // therefore does not belong by its marks alone.
  return continuationMarkGroup(row) == _activeSemanticGroupID;
}

// The row's own marks answer first. Otherwise the walk goes up through soft-wrapped and
// hard-continued rows until a marked row settles it.
SemanticContent Buffer::promptSemanticContent(int64_t row) {
  if (!rowInRing(row)) return SemanticContent::none();
  const auto startRow = semanticPromptStartRow();
  if (promptStartGroup(row, startRow)) return SemanticContent::prompt(SemanticPromptKind::initial);
  if (continuationMarkGroup(row)) return SemanticContent::prompt(SemanticPromptKind::continuation);
  if (row == 0) return SemanticContent::none();

  // Group demanded by the hard continuations passed so far. If row 12 is wrapped, row 11 continues
  // group 4 and row 10 has an initial mark of group 4, row 12 is a continuation; were row 10 in
  // group 5, it would be none.
  std::optional<uint64_t> expected;
  int64_t r = row;
  while (true) {
    const BufferLine& line = *_lines.lineAt(r);
    // A wrapped row takes its answer from the row above, while an unwrapped one must name a group
    // or the chain ends.
    if (!line.isWrapped()) {
      const auto group = line.semanticHardContinuationGroup();
      if (!group) return SemanticContent::none();
      if (!expected) {
        expected = group;
      } else if (*expected != *group) {
        return SemanticContent::none();
      }
    }
    --r;
    auto group = promptStartGroup(r, startRow);
    if (!group) group = continuationMarkGroup(r);
    if (group) {
      // With nothing expected, only soft wraps were crossed, so the marked row's group is accepted
      // as it is.
      return (!expected || *expected == *group)
                 ? SemanticContent::prompt(SemanticPromptKind::continuation)
                 : SemanticContent::none();
    }
    if (r <= 0) return SemanticContent::none();
  }
}

std::vector<SemanticPromptAnchor> Buffer::semanticMarks(int64_t row) {
  std::vector<SemanticPromptAnchor> anchors;
  if (!rowInRing(row)) return anchors;
  const BufferLine& line = *_lines.lineAt(row);
  if (line.count() <= 0) return anchors;
  for (const SemanticMark& mark : line.semanticMarks()) {
    // Clamped again on reading, since the line may have become narrower after the mark was stored.
    anchors.push_back(SemanticPromptAnchor{
        Position{std::clamp<int64_t>(mark.column, 0, line.count() - 1), row}, mark.kind});
  }
  return anchors;
}

} // namespace vantrel
