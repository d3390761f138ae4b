// Refreshing the terminal snapshot under the terminal lock.
#include "Vantrel/frame/TerminalSnapshot.hpp"

#include "Vantrel/control/LinkLookup.hpp"
#include "Vantrel/core/sync/Profiling.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"

#include <algorithm>

namespace vantrel {

namespace {

// Channels are cast, not rescaled, so the view's colours must arrive in the range SrgbColor uses;
// paletteColor, by contrast, has to divide.
SrgbColor toSrgb(const FrameColor& c) {
  return SrgbColor{static_cast<float>(c.red), static_cast<float>(c.green),
                   static_cast<float>(c.blue), static_cast<float>(c.alpha)};
}

// Palette channels are 16-bit: 65535 becomes 1.0 and 13107 becomes 0.2. Alpha is fixed at 1, so
// palette entries are opaque.
SrgbColor paletteColor(const Color& c) {
  return SrgbColor{c.red() / 65535.0f, c.green() / 65535.0f, c.blue() / 65535.0f, 1.0f};
}

// Compares by channel value and by index, so the same colours in another order count as a
// different palette.
bool samePalette(const std::vector<Color>& a, const std::vector<Color>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].red() != b[i].red() || a[i].green() != b[i].green() || a[i].blue() != b[i].blue())
      return false;
  }
  return true;
}

// No highlight and an empty list of ranges are different states here, and the order of the ranges
// matters.
bool sameRanges(const std::optional<std::vector<LinkRowRange>>& a,
                const std::optional<std::vector<LinkRowRange>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const auto& x = (*a)[i];
    const auto& y = (*b)[i];
    if (x.row != y.row || x.start != y.start || x.end != y.end) return false;
  }
  return true;
}

bool samePosition(const Position& a, const Position& b) {
  return a.col == b.col && a.row == b.row;
}

// Compares entry by entry, so the same images in another order count as a change and the row is
// drawn again.
bool imageListsDiffer(const BufferLine::ImageList& a, const BufferLine::ImageList& b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return true;
  }
  return false;
}

// The first scalar of a cell's text, or nothing for blanks and undecodable cells.
std::optional<std::uint32_t> firstScalar(const CellArena& arena, PackedCell cell) {
  switch (cell.kind()) {
  case PackedCell::Kind::scalar: {
    const std::uint32_t value = cell.payload();
    // Zero marks a blank; values past 0x10FFFF and the surrogates 0xD800 to 0xDFFF are not Unicode
    // scalars and could not be encoded as UTF-8.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return value;
  }
  case PackedCell::Kind::cluster: {
    const auto scalars = arena.scalars(cell);
    if (scalars.empty() || scalars[0] == 0) return std::nullopt;
    return scalars[0];
  }
  default:
    return std::nullopt;
  }
}

// With the OSC 8 option off, a highlight is re-derived from the link under its first range.
std::optional<std::vector<LinkRowRange>> linkHighlight(Terminal& terminal,
                                                       const FrameViewState& viewState) {
  // With the option on, the view's ranges pass through untouched; the lookup below runs only when
  // it is off.
  if (terminal.enableOsc8Hyperlinks()) return viewState.linkHighlightRange;
  if (!viewState.linkHighlightRange || viewState.linkHighlightRange->empty()) return std::nullopt;
  const LinkRowRange first = viewState.linkHighlightRange->front();
  Buffer& buffer = terminal.buffer();
  const std::int64_t lineCount = buffer.lines().count();
  // The stored range may be older than the buffer, so its row and column are checked before they
  // index into the lines. An empty range, such as start 5 and end 5, gives no highlight.
  if (first.start == first.end || first.row < 0 || first.row >= lineCount || first.start < 0)
    return std::nullopt;
  const std::int64_t cells = buffer.lines()[first.row].count();
  // The column must exist both in the line and in the terminal: in an 80-column terminal, column
  // 80 of a 120-cell line is rejected.
  if (first.start >= std::min(cells, terminal.cols())) return std::nullopt;
  const auto at = terminal.resolveLinkLocation(
      LinkLookupLocation::buffer(Position{first.start, first.row}), buffer);
  if (!at) return std::nullopt;
  std::optional<LinkMatch> match = terminal.explicitLinkMatch(*at, buffer);
  // An implicit match is tried only when there is no explicit one at that place.
  if (!match) match = terminal.implicitLinkMatch(*at, buffer);
  if (!match) return std::nullopt;
  std::vector<LinkRowRange> ranges;
  for (const auto& range : match->rowRanges) ranges.push_back({range.row, range.start, range.end});
  return ranges;
}

} // namespace

// Without a selection service the default state is returned before the lock is checked. Otherwise
// the caller must hold the terminal lock, so that the four fields belong together.
SnapshotSelectionState SnapshotSelectionState::capture(const SelectionService* selection,
                                                       Terminal& terminal) {
  if (!selection) return {};
  terminal.terminalLock().preconditionLocked();
  return {selection->isActive(), selection->start, selection->end, selection->isBlock};
}

bool SnapshotSelectionState::operator==(const SnapshotSelectionState& o) const {
  return active == o.active && samePosition(start, o.start) && samePosition(end, o.end) &&
         isBlock == o.isBlock;
}

// The result feeds appearanceChanged in refresh. A field added to the style must be compared here
// too, or changing it alone would neither raise the row revisions nor rebuild the render context.
bool SnapshotStyle::operator==(const SnapshotStyle& o) const {
  return selectionActive == o.selectionActive && samePosition(selectionStart, o.selectionStart) &&
         samePosition(selectionEnd, o.selectionEnd) && selectionIsBlock == o.selectionIsBlock &&
         sameRanges(linkHighlightRange, o.linkHighlightRange) &&
         linkHighlightMode == o.linkHighlightMode && commandActive == o.commandActive &&
         textBlinkVisible == o.textBlinkVisible && enableOsc8Hyperlinks == o.enableOsc8Hyperlinks;
}

// Only the width comes from the source, with a negative count taken as zero. The line starts
// blank; refresh fills in the cells through copyFrom.
TerminalSnapshot::Row::Row(const BufferLine& source, const std::shared_ptr<CellArena>& arena)
    : line(BufferLine::make(std::max<std::int64_t>(source.count(), 0),
                            arena->blankCell(Attribute{}), false, BidiPresentationState{}, arena)) {
}

// Needs the terminal lock. Returns true when a synchronized update is open and nothing was
// refreshed, false after a refresh. It syncs the cell arena, copies the rows whose source changed,
// requests bidi layouts, then builds colours, context and cursor. With deferBidi the caller must
// run resolvePendingBidi before the next refresh: that refresh drops pending requests, and the
// rows' paragraph revisions are already marked as current.
bool TerminalSnapshot::refresh(Terminal& terminal, const FrameViewState& viewState,
                               const SnapshotSelectionState& selection, bool deferBidi) {
  terminal.terminalLock().preconditionLocked();
  // This comes before the first write, so the last complete snapshot stays whole and drawable
  // while the program is still composing its update.
  if (terminal.synchronizedOutputActive()) return true;
  auto interval = ProfilingInterval::begin(ProfilingEvent::frameRefresh, std::nullopt);
  _pendingBidi.clear();
  lastCopiedRows = 0;

  Buffer& buffer = terminal.buffer();
  const CellArena& liveArena = terminal.cellArena();
  // The existing copy is brought up to date in place when syncSnapshot manages it; a full copy is
  // made the first time or when it cannot. This must precede the row copies, which are made
  // against this arena.
  if (!cellArenaSnapshot || !CellArena::syncSnapshot(liveArena, *cellArenaSnapshot)) {
    cellArenaSnapshot = CellArena::makeSnapshotCopy(liveArena);
  }

  SnapshotStyle newStyle;
  newStyle.selectionActive = selection.active;
  newStyle.selectionStart = selection.start;
  newStyle.selectionEnd = selection.end;
  newStyle.selectionIsBlock = selection.isBlock;
  newStyle.linkHighlightRange = linkHighlight(terminal, viewState);
  newStyle.linkHighlightMode = viewState.linkHighlightMode;
  newStyle.commandActive = viewState.commandActive;
  newStyle.textBlinkVisible = viewState.textBlinkVisible;
  newStyle.enableOsc8Hyperlinks = terminal.enableOsc8Hyperlinks();

  // Compared with the values saved at the end of the last refresh. On the first one there is no
  // previous style, so everything counts as changed.
  appearanceChanged = !_previousStyle || !(newStyle == *_previousStyle) ||
                      !samePalette(_previousAnsiColors, terminal.ansiColors());
  // A change of host policy or normal font makes each visible row's layout stale even when its
  // cells are the same. Both must have been saved before, so the first refresh lays out every row.
  const bool bidiInputsChanged =
      !(_previousBidiHostPolicy && *_previousBidiHostPolicy == viewState.bidiHostPolicy &&
        _previousBidiFont && *_previousBidiFont == viewState.fonts.normal());

  const TerminalOptions& options = terminal.options();
  firstRow = yDisp = buffer.yDisp();
  yBase = buffer.yBase();
  x = buffer.x();
  y = buffer.y();
  cols = terminal.cols();
  rowCount = terminal.rows();
  linesCount = buffer.lines().count();
  linesTop = totalLinesTrimmed = buffer.totalLinesTrimmed();
  hasAnyImages = buffer.hasAnyImages();
  isAltBuffer = terminal.isCurrentBufferAlternate();
  cursorHidden = terminal.modes().cursorHidden;
  cursorStyle = options.cursorStyle;
  maximumBidiParagraphRows = options.maximumBidiParagraphRows;
  style = newStyle;
  ansiColors = terminal.ansiColors();

  const std::int64_t target = std::max<std::int64_t>(0, std::min(linesCount - firstRow, rowCount));
  // Surplus rows go to the pool to reuse their storage. They keep their old identity and
  // generation, which is why the loop below must compare these before trusting a row's contents.
  while (static_cast<std::int64_t>(rows.size()) > target) {
    rowPool.push_back(std::move(rows.back()));
    rows.pop_back();
  }
  while (static_cast<std::int64_t>(rows.size()) < target) {
    if (!rowPool.empty()) {
      rows.push_back(std::move(rowPool.back()));
      rowPool.pop_back();
    } else {
      const std::int64_t a = firstRow + static_cast<std::int64_t>(rows.size());
      rows.push_back(std::make_unique<Row>(buffer.lines()[a], cellArenaSnapshot));
    }
  }

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t a = firstRow + static_cast<std::int64_t>(i);
    BufferLine& source = buffer.lines()[a];
    Row& row = *rows[i];
    // Asked for each row separately from the row's own generation, since a row's layout depends on
    // its paragraph and can go stale while its own cells stay the same.
    const std::uint64_t revision =
        TerminalBidi::paragraphRevision(a, buffer, maximumBidiParagraphRows);
    // Both tests are needed. After scrolling by one line, slot 0 faces a different line, which the
    // identity reveals; a line edited in place keeps its identity, and the generation reveals it.
    const bool sameSource = row.sourceIdentityToken == source.renderIdentity() &&
                            row.sourceGeneration == source.generation();
    bool touched = false;
    if (!sameSource) {
      row.line->copyFrom(source, cellArenaSnapshot);
      row.sourceIdentityToken = source.renderIdentity();
      row.sourceGeneration = source.generation();
      // The texts are keyed by column, so entries of the line held before must go, or cellText
      // would return them for the new cells.
      row.resolvedText.clear();
      const std::int64_t limit = std::min(source.count(), cols);
      for (std::int64_t c = 0; c < limit;) {
        const PackedCell cell = source.packedCell(c);
        if (cell.kind() == PackedCell::Kind::cluster) {
          row.resolvedText[c] = liveArena.text(cell); // reads the live arena: under the lock
        }
        // Width code 1 is a double-width cell, so the column after it is skipped: a wide cell at
        // column 4 leads on to column 6.
        c += cell.widthCode() == 1 ? 2 : 1;
      }
      lastCopiedRows += 1;
      touched = true;
    }
    if (!sameSource || bidiInputsChanged || revision != row.bidiParagraphRevision) {
      layOutRow(row, i, a, revision, terminal, viewState);
      touched = true;
    }
    // Images are compared on every refresh, apart from the cell copy. A null list is treated as
    // empty, so removing the last image is also noticed.
    BufferLine::ImageList images;
    if (const BufferLine::ImageList* live = source.images()) images = *live;
    // The row's revision goes up at most once per refresh, whatever the number of reasons. A
    // deferred layout is already counted through touched, so resolvePendingBidi does not raise it
    // again.
    if (imageListsDiffer(images, row.images)) {
      row.images = std::move(images);
      row.revision += 1;
    } else if (touched || appearanceChanged) {
      row.revision += 1;
    }
  }

  kitty = terminal.kittyGraphicsRenderSnapshot();
  // Must run before the inputs are gathered, because they read the version of the cache it fills.
  // The reference points into that cache.
  const SnapshotNativeColors& colors = resolveNativeColors(viewState.appearance);
  // The fallback provider is compared by address and by revision, so a provider that changes in
  // place also causes a rebuild.
  const ContextInputs inputs{
      viewState.fonts,
      viewState.customBlockGlyphs,
      viewState.useBrightColors,
      viewState.minimumContrastRatio,
      viewState.glyphFallbackProvider.get(),
      viewState.glyphFallbackProvider ? viewState.glyphFallbackProvider->revision() : 0,
      viewState.fontService.get(),
      viewState.bidiHostPolicy,
      cols,
      _nativeColorCache->version};
  // appearanceChanged covers the style and the palette; the inputs cover the remaining fonts,
  // colours, options and width.
  if (appearanceChanged || !renderContext || _contextInputs != inputs) {
    renderContext = makeSnapshotRenderContext(viewState, style, colors, cols);
    _contextInputs = inputs;
  }
  // Comes after the rows and the context, since the cursor reads the row's layout and the cached
  // caret colours.
  computeCursor(terminal, viewState);
  if (!deferBidi) resolvePendingBidi();

  // Saved last, so the comparisons above saw the previous refresh's values. The early return for a
  // synchronized update skips this, and changes made meanwhile are still found afterwards.
  _previousStyle = style;
  _previousAnsiColors = terminal.ansiColors();
  _previousBidiHostPolicy = viewState.bidiHostPolicy;
  _previousBidiFont = viewState.fonts.normal();
  interval.endWithValue("rows=%d", static_cast<std::int64_t>(rows.size()));
  return false;
}

// Records the new revision at once, but sets the layout only if it is ready. Otherwise the row
// keeps its earlier layout until resolvePendingBidi replaces it.
void TerminalSnapshot::layOutRow(Row& row, std::size_t index, std::int64_t absoluteRow,
                                 std::uint64_t revision, Terminal& terminal,
                                 const FrameViewState& viewState) {
  row.bidiParagraphRevision = revision;
  // A paragraph already requested for another row of this refresh is shared.
  for (const PendingBidi& pending : _pendingBidi) {
    if (pending.deferred->firstRow <= absoluteRow && absoluteRow <= pending.deferred->lastRow) {
      _pendingBidi.push_back({index, absoluteRow, pending.deferred});
      return;
    }
  }
  auto outcome = TerminalBidi::layoutOutcome(absoluteRow, terminal.buffer(), cols,
                                             maximumBidiParagraphRows, viewState.bidiHostPolicy);
  if (auto* resolved = std::get_if<std::shared_ptr<const BidiRowLayout>>(&outcome)) {
    row.bidiLayout = *resolved;
  } else {
    _pendingBidi.push_back(
        {index, absoluteRow, std::get<std::shared_ptr<TerminalBidi::DeferredParagraph>>(outcome)});
  }
}

// Works on the snapshot and the deferred paragraphs without taking the terminal, which lets
// refresh leave it to the caller. It hands each row its layout, corrects the cursor and empties
// the list; with nothing pending it does nothing.
void TerminalSnapshot::resolvePendingBidi() {
  if (_pendingBidi.empty()) return;
  std::vector<std::shared_ptr<TerminalBidi::DeferredParagraph>> paragraphs;
  paragraphs.reserve(_pendingBidi.size());
  for (const PendingBidi& pending : _pendingBidi) paragraphs.push_back(pending.deferred);
  TerminalBidi::resolveDeferredParagraphs(paragraphs);
  for (const PendingBidi& pending : _pendingBidi) {
    if (pending.rowIndex >= rows.size()) continue;
    // Stays null when the paragraph gave no result or has no entry for this line, and the row then
    // loses its older layout, which belonged to other contents.
    std::shared_ptr<const BidiRowLayout> layout;
    if (const auto& result = pending.deferred->result) {
      auto found = result->rows.find(pending.absoluteRow);
      if (found != result->rows.end()) layout = found->second;
    }
    rows[pending.rowIndex]->bidiLayout = std::move(layout);
  }
  // computeCursor ran before these layouts existed, so a cursor on one of these rows may hold a
  // column from the old layout. It falls back to the logical column, then takes the mapped one if
  // the new layout covers it.
  if (cursor) {
    for (const PendingBidi& pending : _pendingBidi) {
      if (pending.absoluteRow != cursor->absoluteRow) continue;
      cursor->visualCol = cursor->logicalCol;
      if (const Row* r = row(cursor->absoluteRow);
          r && r->bidiLayout &&
          cursor->logicalCol <
              static_cast<std::int64_t>(r->bidiLayout->logicalToVisualCol.size())) {
        cursor->visualCol = r->bidiLayout->logicalToVisualCol[cursor->logicalCol];
      }
      break;
    }
  }
  _pendingBidi.clear();
}

const TerminalSnapshot::Row* TerminalSnapshot::row(std::int64_t absoluteRow) const {
  const std::int64_t index = absoluteRow - firstRow;
  if (index < 0 || index >= static_cast<std::int64_t>(rows.size())) return nullptr;
  return rows[static_cast<std::size_t>(index)].get();
}

// Prefers the text resolved during refresh, then decodes the cell itself. It reads only the
// snapshot's data, and blanks or unknown kinds come back as a space, so the result is never empty.
std::string TerminalSnapshot::cellText(std::int64_t col, PackedCell cell, const Row& row) const {
  if (auto found = row.resolvedText.find(col); found != row.resolvedText.end()) {
    return found->second;
  }
  if (cell.kind() == PackedCell::Kind::scalar) {
    const std::uint32_t value = cell.payload();
    if (value == 0) return " ";
    // Undecodable values show as U+FFFD, written here as its three UTF-8 bytes, whereas the caret
    // code treats them as blank.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return "\xEF\xBF\xBD";
    std::string out;
    appendUtf8(out, value);
    return out;
  }
  if (cell.kind() == PackedCell::Kind::cluster && row.line) {
    const std::string text = row.line->arena()->text(cell);
    return text.empty() ? " " : text;
  }
  return " ";
}

const SnapshotNativeColors&
TerminalSnapshot::resolveNativeColors(const FrameAppearance& appearance) {
  // Compares against the snapshot's own ansiColors, so refresh has to assign that member before
  // calling this.
  if (_nativeColorCache && _nativeColorCache->appearance == appearance &&
      samePalette(_nativeColorCache->ansiColors, ansiColors)) {
    return _nativeColorCache->colors;
  }
  SnapshotNativeColors colors;
  colors.effectiveForegroundColor = toSrgb(appearance.effectiveForegroundColor);
  colors.effectiveBackgroundColor = toSrgb(appearance.effectiveBackgroundColor);
  colors.selectedTextBackgroundColor = toSrgb(appearance.selectedTextBackgroundColor);
  colors.selectedTextForegroundColor = toSrgb(appearance.selectedTextForegroundColor);
  colors.caretColor = toSrgb(appearance.caretColor);
  colors.caretTextColor = toSrgb(appearance.caretTextColor);
  if (appearance.linkColor) colors.linkColor = toSrgb(*appearance.linkColor);
  if (appearance.linkUnderlineColor)
    colors.linkUnderlineColor = toSrgb(*appearance.linkUnderlineColor);
  colors.ansiColors.reserve(ansiColors.size());
  for (const Color& c : ansiColors) colors.ansiColors.push_back(paletteColor(c));
  // Each rebuild gets a new version number. It is part of the context inputs, so new colours force
  // a new render context even if nothing else changed.
  _nativeColorCache =
      NativeColorCache{appearance, ansiColors, std::move(colors), ++_nativeColorsVersion};
  return _nativeColorCache->colors;
}

void TerminalSnapshot::computeCursor(Terminal& terminal, const FrameViewState& viewState) {
  Buffer& buffer = terminal.buffer();
  // The cursor's line is counted from yBase, not from the scrolled view. A line outside the
  // buffer, or one without cells, leaves no cursor.
  const std::int64_t a = yBase + y;
  if (a < 0 || a >= buffer.lines().count() || buffer.lines()[a].count() == 0) {
    cursor.reset();
    return;
  }
  BufferLine& line = buffer.lines()[a];
  const CellArena& arena = *line.arena();
  SnapshotCursor c;
  c.absoluteRow = a;
  // The column is clamped to the line's cells: x = 80 on an 80-cell line gives 79.
  c.logicalCol = std::max<std::int64_t>(0, std::min(line.count() - 1, x));
  const PackedCell cell = line.packedCell(c.logicalCol);

  CaretRenderData& data = c.renderData;
  data.code = 0;
  data.character = " ";
  if (cell.kind() == PackedCell::Kind::scalar || cell.kind() == PackedCell::Kind::cluster) {
    if (auto scalar = firstScalar(arena, cell)) {
      data.code = static_cast<std::int32_t>(*scalar);
      // A cluster keeps its whole text, combining marks included; a scalar, or a cluster with no
      // text, is encoded from its code point instead.
      data.character = cell.kind() == PackedCell::Kind::cluster ? arena.text(cell) : "";
      if (data.character.empty()) appendUtf8(data.character, *scalar);
    }
  }
  data.cellAttribute = arena.cellAttribute(cell);
  const std::uint8_t widthCode = cell.widthCode();
  // Codes 0, 1 and anything else give widths 1, 2 and 0. The column width below never drops to 0,
  // so the cursor still covers a column on a zero-width cell.
  data.width = widthCode == 0 ? 1 : widthCode == 1 ? 2 : 0;
  c.columnWidth = widthCode == 1 ? 2 : 1;
  // A render context exists only after refresh has resolved the colours, so the cache can be
  // dereferenced here.
  if (renderContext) {
    data.cursorColor = _nativeColorCache->colors.caretColor;
    data.textColor = _nativeColorCache->colors.caretTextColor;
  }
  data.textBlinkVisible = viewState.textBlinkVisible;
  data.customBlockGlyphs = viewState.customBlockGlyphs;
  data.normalFont = viewState.fonts.normal();

  c.visualCol = c.logicalCol;
  // The row is null when the cursor's line is scrolled out of view; the visual column then stays
  // equal to the logical one.
  if (const Row* r = row(a);
      r && r->bidiLayout &&
      c.logicalCol < static_cast<std::int64_t>(r->bidiLayout->logicalToVisualCol.size())) {
    c.visualCol = r->bidiLayout->logicalToVisualCol[c.logicalCol];
  }
  // Relative to the scrolled view: yBase 100, y 5 and yDisp 90 give 15. Scrolled back to yDisp 60
  // it gives 45, below a 24-row screen, and the cursor is still recorded.
  c.screenRow = a - buffer.yDisp();
  c.renderMode = line.renderMode();
  c.hidden = terminal.modes().cursorHidden;
  cursor = std::move(c);
}

// Gathers what drawing needs into one value. Selection, link and blink state come from the
// snapshot's style and colours from the resolved set; fonts and the other options come from the
// view state. A new input from the view state must also join ContextInputs in refresh, or a change
// to it would not rebuild the context.
SnapshotRenderContext makeSnapshotRenderContext(const FrameViewState& viewState,
                                                const SnapshotStyle& style,
                                                const SnapshotNativeColors& colors,
                                                std::int64_t cols) {
  SnapshotRenderContext context;
  context.fonts = viewState.fonts.fonts;
  context.normalFontPointSize = viewState.fonts.normalPointSize;
  context.effectiveForegroundColor = colors.effectiveForegroundColor;
  context.effectiveBackgroundColor = colors.effectiveBackgroundColor;
  context.selectedTextForegroundColor = colors.selectedTextForegroundColor;
  context.selectionFillColor = colors.selectedTextBackgroundColor;
  context.linkColor = colors.linkColor;
  context.linkUnderlineColor = colors.linkUnderlineColor;
  context.ansiColors = colors.ansiColors;
  context.selection = SnapshotSelectionResolver{
      style.selectionActive, SelectionPoint{style.selectionStart.col, style.selectionStart.row},
      SelectionPoint{style.selectionEnd.col, style.selectionEnd.row}, style.selectionIsBlock, cols};
  context.textBlinkVisible = style.textBlinkVisible;
  context.linkHighlightRange = style.linkHighlightRange;
  context.linkHighlightMode = style.linkHighlightMode;
  context.commandActive = style.commandActive;
  context.customBlockGlyphs = viewState.customBlockGlyphs;
  context.enableOsc8Hyperlinks = style.enableOsc8Hyperlinks;
  context.useBrightColors = viewState.useBrightColors;
  context.minimumContrastRatio = viewState.minimumContrastRatio;
  context.glyphFallbackProvider = viewState.glyphFallbackProvider;
  context.fontService = viewState.fontService;
  context.bidiHostPolicy = viewState.bidiHostPolicy;
  context.cols = cols;
  // Computed last because it is derived from the context, so the fields must be filled in first.
  context.identity = appearanceIdentity(context);
  return context;
}

} // namespace vantrel
