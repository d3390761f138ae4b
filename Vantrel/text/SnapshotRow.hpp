// One row of a terminal snapshot as the text runs read it: a copy of the live line bound to
// the snapshot's read-only arena, the row's bidi layout (absent: drawn left to right) and its
// images. The frame layer makes these while it holds the terminal lock and hands them to the
// drawing thread; nothing here touches the live terminal.
#pragma once

#include "Vantrel/screen/BufferLine.hpp"
#include "Vantrel/screen/CellArena.hpp"
#include "Vantrel/screen/PackedCell.hpp"
#include "Vantrel/text/BidiRowLayout.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace vantrel {

struct SnapshotRow {
  ConstBufferLinePtr line;
  std::shared_ptr<const BidiRowLayout> bidiLayout;
  // The line copy drops images; the row keeps the live line's list.
  BufferLine::ImageList images;

  // Copies a live line into the snapshot's arena (a CellArena::makeSnapshotCopy kept current
  // with CellArena::syncSnapshot). Terminal lock held.
  static SnapshotRow copyOf(const BufferLine& live, const std::shared_ptr<CellArena>& snapshotArena,
                            std::shared_ptr<const BidiRowLayout> layout);

  const CellArena& arena() const { return *line->arena(); }

  // Column c reads stored cell min(c, count - 1): the last stored cell stands for the rest of
  // the row; a line without cells reads the default blank.
  PackedCell cellAt(std::int64_t col) const;
  std::span<const PackedCell> storedCells() const {
    return line ? line->cells() : std::span<const PackedCell>();
  }
};

// Identifies a cell's look for run comparison and caching: the attribute id, or for a cell
// with an inline background (blank or not) 0x1000000 + index for a palette colour and
// 0x2000000 + colour for a 24-bit one.
constexpr std::uint32_t attributeKey(PackedCell cell) {
  if (!cell.isBackground()) return cell.attributeId();
  if (cell.hasRgbBackground()) return 0x2000000u + cell.backgroundPayload();
  return 0x1000000u + (cell.backgroundPayload() & 0xFF);
}

} // namespace vantrel
