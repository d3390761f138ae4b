/*
 * Makes a row's private copy of a live line, with its images and layout alongside, and reads cells
 * from it with the column clamped to what is stored.
 */
#include "Vantrel/text/SnapshotRow.hpp"

#include <algorithm>

namespace vantrel {

SnapshotRow SnapshotRow::copyOf(const BufferLine& live,
                                const std::shared_ptr<CellArena>& snapshotArena,
                                std::shared_ptr<const BidiRowLayout> layout) {
  auto copy = BufferLine::make(std::max<std::int64_t>(live.count(), 0), PackedCell(),
                               live.isWrapped(), live.bidiState(), snapshotArena);
  copy->copyFrom(live, snapshotArena);
  BufferLine::ImageList images;
  if (const BufferLine::ImageList* liveImages = live.images()) images = *liveImages;
  return SnapshotRow{std::move(copy), std::move(layout), std::move(images)};
}

PackedCell SnapshotRow::cellAt(std::int64_t col) const {
  // A missing line counts as one without cells, which also keeps the clamp's upper bound from
  // going negative.
  const std::int64_t count = line ? line->count() : 0;
  if (count <= 0) return PackedCell();
  return line->packedCell(std::clamp<std::int64_t>(col, 0, count - 1));
}

} // namespace vantrel
