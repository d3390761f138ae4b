// The per-frame copy of what a renderer needs from a terminal: the visible rows (copied only
// when their source line was replaced or edited), the viewport numbers, the cursor and the data
// to draw the character under it, the selection and link style, the palette as drawing colours
// and the frame's render context. A refresh runs under the terminal lock; everything read
// afterwards lives in the snapshot and its own copy of the cell arena, so drawing needs no lock.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/frame/FrameViewState.hpp"
#include "Vantrel/text/SnapshotRenderContext.hpp"
#include "Vantrel/text/SnapshotRow.hpp"
#include "Vantrel/text/TerminalBidi.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

struct SnapshotSelectionState {
  bool active = false;
  Position start;
  Position end;
  bool isBlock = false;

  // The selection's state; the calling thread must hold the lock of the selection's terminal
  // (stops the process otherwise). Without a selection: inactive at (0,0).
  static SnapshotSelectionState capture(const SelectionService* selection, Terminal& terminal);
  bool operator==(const SnapshotSelectionState& other) const;
};

struct SnapshotStyle {
  bool selectionActive = false;
  Position selectionStart;
  Position selectionEnd;
  bool selectionIsBlock = false;
  std::optional<std::vector<LinkRowRange>> linkHighlightRange;
  LinkHighlightMode linkHighlightMode = LinkHighlightMode::hover;
  bool commandActive = false;
  bool textBlinkVisible = true;
  bool enableOsc8Hyperlinks = true;
  bool operator==(const SnapshotStyle& other) const;
};

// What the caret view needs to draw the character under the cursor by itself.
struct CaretRenderData {
  std::int32_t code = 0; // the scalar, or the first scalar of the cluster; 0 for blanks
  std::int8_t width = 1; // 1 single, 2 wide lead, 0 otherwise
  Attribute cellAttribute;
  std::string character = " ";
  SrgbColor cursorColor;
  SrgbColor textColor;
  bool textBlinkVisible = true;
  bool customBlockGlyphs = false;
  FontId normalFont = 0;
};

struct SnapshotCursor {
  std::int64_t absoluteRow = 0;
  std::int64_t screenRow = 0;
  std::int64_t logicalCol = 0;
  std::int64_t visualCol = 0;
  std::int64_t columnWidth = 1;
  BufferLine::RenderLineMode renderMode = BufferLine::RenderLineMode::single;
  bool hidden = false;
  CaretRenderData renderData;
};

class TerminalSnapshot {
public:
  struct Row {
    // A blank line as wide as the source, bound to the arena copy; the first refresh that uses
    // the row copies into it.
    Row(const BufferLine& source, const std::shared_ptr<CellArena>& arena);

    BufferLinePtr line;
    std::optional<std::uint64_t> sourceIdentityToken;
    std::uint64_t sourceGeneration = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t bidiParagraphRevision = std::numeric_limits<std::uint64_t>::max();
    std::shared_ptr<const BidiRowLayout> bidiLayout;
    // Column to the full cluster text, for cluster cells; decoded while copying.
    std::map<std::int64_t, std::string> resolvedText;
    BufferLine::ImageList images;
    // Grows whenever something a renderer draws from this row may have changed.
    std::uint64_t revision = 0;

    // The row as the text runs read it.
    SnapshotRow asSnapshotRow() const { return SnapshotRow{line, bidiLayout, images}; }
  };

  TerminalSnapshot() = default;
  TerminalSnapshot(const TerminalSnapshot&) = delete;
  TerminalSnapshot& operator=(const TerminalSnapshot&) = delete;

  // Terminal lock held by the caller (stops the process otherwise). True, with nothing copied,
  // while synchronized output is active. With deferBidi, resolvePendingBidi must follow once
  // the lock is released.
  bool refresh(Terminal& terminal, const FrameViewState& viewState,
               const SnapshotSelectionState& selection, bool deferBidi);
  // Without the terminal lock.
  void resolvePendingBidi();

  const Row* row(std::int64_t absoluteRow) const;
  // The text a renderer shows for one cell of a snapshot row.
  std::string cellText(std::int64_t col, PackedCell cell, const Row& row) const;
  // Cached while the appearance and the palette stay the same.
  const SnapshotNativeColors& resolveNativeColors(const FrameAppearance& appearance);

  std::vector<std::unique_ptr<Row>> rows;
  std::vector<std::unique_ptr<Row>> rowPool;
  std::shared_ptr<CellArena> cellArenaSnapshot;

  std::int64_t firstRow = 0;
  std::int64_t yDisp = 0;
  std::int64_t yBase = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t cols = 0;
  std::int64_t rowCount = 0;
  std::int64_t linesCount = 0;
  std::int64_t linesTop = 0;
  std::int64_t totalLinesTrimmed = 0;
  bool hasAnyImages = false;
  bool isAltBuffer = false;
  bool cursorHidden = false;
  CursorStyle cursorStyle = CursorStyle::blinkBlock;
  std::int64_t maximumBidiParagraphRows = 1;
  std::optional<SnapshotCursor> cursor;
  SnapshotStyle style;
  KittyGraphicsRenderSnapshot kitty;
  std::vector<Color> ansiColors;
  std::optional<FrameRect> cgRegion;             // written by the render owner
  std::optional<FrameChangedRange> rangeChanged; // written by the render owner
  bool appearanceChanged = false;
  std::optional<SnapshotRenderContext> renderContext;

  // Diagnostics: rows copied by the last refresh.
  std::int64_t lastCopiedRows = 0;

private:
  struct PendingBidi {
    std::size_t rowIndex;
    std::int64_t absoluteRow;
    std::shared_ptr<TerminalBidi::DeferredParagraph> deferred;
  };
  struct NativeColorCache {
    FrameAppearance appearance;
    std::vector<Color> ansiColors;
    SnapshotNativeColors colors;
    std::uint64_t version = 0;
  };
  // What the render context is made of besides the style and the drawing colours; an unchanged
  // set keeps the context (and spares hashing its identity).
  struct ContextInputs {
    FrameFontSet fonts;
    bool customBlockGlyphs = false;
    bool useBrightColors = false;
    double minimumContrastRatio = 1;
    const void* glyphFallbackProvider = nullptr;
    std::uint64_t glyphFallbackRevision = 0;
    const void* fontService = nullptr;
    BidiHostPolicy bidiHostPolicy = BidiHostPolicy::respectTerminal;
    std::int64_t cols = 0;
    std::uint64_t colorsVersion = 0;
    bool operator==(const ContextInputs&) const = default;
  };

  void layOutRow(Row& row, std::size_t index, std::int64_t absoluteRow, std::uint64_t revision,
                 Terminal& terminal, const FrameViewState& viewState);
  void computeCursor(Terminal& terminal, const FrameViewState& viewState);

  std::vector<PendingBidi> _pendingBidi;
  std::optional<NativeColorCache> _nativeColorCache;
  std::optional<SnapshotStyle> _previousStyle;
  std::vector<Color> _previousAnsiColors;
  std::optional<BidiHostPolicy> _previousBidiHostPolicy;
  std::optional<FontId> _previousBidiFont;
  std::optional<ContextInputs> _contextInputs;
  std::uint64_t _nativeColorsVersion = 0;
};

// The render context of a frame from the view state, the style, the drawing colours and the
// column count.
SnapshotRenderContext makeSnapshotRenderContext(const FrameViewState& viewState,
                                                const SnapshotStyle& style,
                                                const SnapshotNativeColors& colors,
                                                std::int64_t cols);

} // namespace vantrel
