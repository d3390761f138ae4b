// The platform-neutral copy of one frame that renderers draw from: visible rows with decoded
// cells, cursor, colours and what changed since the previous frame. It owns everything it holds
// and may cross to the render thread once the terminal lock is released.
#pragma once

#include "Vantrel/core/terminal/TerminalOptions.hpp"
#include "Vantrel/screen/Attribute.hpp"
#include "Vantrel/screen/Color.hpp"
#include "Vantrel/screen/SemanticContent.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

enum class RenderSnapshotScope : std::uint8_t { dirty, full };
enum class RenderSnapshotDirtyKind : std::uint8_t { clean, partial, full };
enum class RenderSnapshotWidthState : std::uint8_t { narrow, wide, spacerTail, spacerHead };

struct RenderSnapshotRange {
  std::int64_t startY = 0;
  std::int64_t endY = 0;
  friend bool operator==(const RenderSnapshotRange&, const RenderSnapshotRange&) = default;
};

struct RenderSnapshotCursor {
  std::int64_t x = 0; // 0...cols: cols is the pending-wrap position
  std::int64_t y = 0;
  bool hidden = false;
  CursorStyle style = CursorStyle::blinkBlock;
  bool blink = false;
  friend bool operator==(const RenderSnapshotCursor&, const RenderSnapshotCursor&) = default;
};

struct RenderSnapshotCell {
  std::string text; // empty for spacers and empty cells
  std::uint8_t width = 1;
  RenderSnapshotWidthState widthState = RenderSnapshotWidthState::narrow;
  Attribute attribute{};
  bool isProtected = false;
  std::optional<SemanticContent> semanticContent;
  std::optional<std::uint16_t> payloadID;
  friend bool operator==(const RenderSnapshotCell&, const RenderSnapshotCell&) = default;
};

struct RenderSnapshotRow {
  std::int64_t y = 0;
  bool isWrapped = false;   // this row continues the previous one
  bool wrapsToNext = false; // the next row continues this one
  std::uint8_t renderMode = 0;
  std::vector<RenderSnapshotCell> cells; // exactly cols cells
};

struct TerminalRenderSnapshot {
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  bool isAlternateScreen = false;
  RenderSnapshotDirtyKind dirtyKind = RenderSnapshotDirtyKind::clean;
  std::optional<RenderSnapshotRange> dirtyRange;
  std::optional<RenderSnapshotRange> scrollDirtyRange; // absolute line indexes
  Color foregroundColor;
  Color backgroundColor;
  std::optional<Color> cursorColor;
  std::vector<Color> palette;
  bool reverseVideo = false;
  bool synchronizedOutputActive = false;
  RenderSnapshotCursor cursor;
  std::vector<RenderSnapshotRow> lines; // in increasing y
};

// What the previous snapshot was built from; a difference makes the next one whole-screen.
struct PortableRenderMetadata {
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  bool alternate = false;
  std::int64_t yDisp = 0;
  std::int64_t linesTop = 0;
  Color foreground;
  Color background;
  std::optional<Color> cursorColor;
  std::vector<Color> palette;
  bool reverse = false;
  std::vector<std::uint8_t> modes;
  friend bool operator==(const PortableRenderMetadata&, const PortableRenderMetadata&) = default;
};

// The decoded cells of one row of the previous snapshot and the line state they came from.
struct PortableRenderCellCache {
  std::optional<std::uint64_t> identity;
  std::uint64_t generation = 0;
  std::vector<RenderSnapshotCell> cells;
};

} // namespace vantrel
