// What scrolling, lost scrollback, buffer switches, the column-mode change, erasing the display
// and the full reset do to placements and images. Placements sit on absolute lines, so text
// scrolling into the scrollback needs no work here; only region scrolls and the loss of the
// oldest line move them.
#include "Vantrel/graphics/KittyGraphics.hpp"

#include <algorithm>

namespace vantrel {

namespace {

// Only free placements move with the text: relative ones follow their parents and virtual ones
// have no position of their own.
bool isFree(const KittyPlacementRecord& record) {
  return !record.isVirtual && !record.parentImageId;
}

// The last line is inclusive, and a record without rows counts as one: row 5 with 3 rows ends at
// 7, with 0 rows at 5.
std::int64_t lastRowOf(const KittyPlacementRecord& record) {
  return record.row + std::max<std::int64_t>(record.rows, 1) - 1;
}

} // namespace

// Moves the free placements lying wholly inside the region by delta lines, negative being up. What
// crosses the region's edge is cut off the placement and its source rectangle together, so the
// remaining picture keeps its scale.
void KittyGraphics::scrollKittyPlacements(std::int64_t top, std::int64_t bottom, std::int64_t left,
                                          std::int64_t right, std::int64_t delta) {
  const std::int64_t columns = _host.screenGeometry().columns;
  KittyGraphicsScreenState& screen = activeKittyScreen();
  KittyPlacementKeySet leaving;
  bool moved = false;
  for (auto& [key, record] : screen.placementsByKey) {
    if (!isFree(record)) continue;
    // A placement wider than the screen is measured only to the last column: column 70 with 20
    // columns on an 80-column screen ends at 79, so it still fits a full-width region.
    const std::int64_t lastColumn =
        std::min(record.col + std::max<std::int64_t>(record.cols, 1) - 1, columns - 1);
    if (record.row < top || lastRowOf(record) > bottom || record.col < left || lastColumn > right)
      continue;
    const std::int64_t row = record.row + delta;
    // With top 5, a 4-row placement at row 6 and delta -3, the new row is 3 and cutTop is 2. A
    // source height of 80 then loses 40 from its upper side, leaving 2 rows at row 5. As the
    // placement began inside the region, only one of the two cuts can be positive.
    const std::int64_t cutTop = std::max<std::int64_t>(top - row, 0);
    const std::int64_t cutBottom = row + record.rows - 1 - bottom;
    if (cutTop >= record.rows || cutBottom >= record.rows) {
      // Keys are only collected here, since erasing inside the range-for would invalidate its
      // iterator.
      leaving.insert(key);
      continue;
    }
    moved = true;
    if (cutTop > 0) {
      const std::int64_t lost =
          record.sourceHeight * cutTop / std::max<std::int64_t>(record.rows, 1);
      record.sourceY += lost;
      record.sourceHeight -= lost;
      record.rows -= cutTop;
      record.row = top;
    } else {
      record.row = row;
    }
    if (cutBottom > 0) {
      // The lower cut leaves row and sourceY alone: 3 rows of source height 60 cut by 1 become 2
      // rows of 40.
      const std::int64_t lost =
          record.sourceHeight * cutBottom / std::max<std::int64_t>(record.rows, 1);
      record.sourceHeight -= lost;
      record.rows -= cutBottom;
    }
  }
  if (!leaving.empty()) {
    removeKittyPlacementsByKeys(leaving);
    removeOrphanedKittyPlacements();
  } else if (moved) {
    // Moving changes no key, but the new generation still marks the screen as changed.
    bumpKittyStorageGeneration();
  }
}

// Losing the oldest line lowers the number of every remaining line by one, so free placements step
// down with their text.
void KittyGraphics::shiftKittyPlacementsUp() {
  KittyGraphicsScreenState& screen = activeKittyScreen();
  KittyPlacementKeySet leaving;
  bool moved = false;
  for (auto& [key, record] : screen.placementsByKey) {
    if (!isFree(record)) continue;
    if (lastRowOf(record) - 1 < 0) {
      leaving.insert(key);
      continue;
    }
    --record.row;
    moved = true;
  }
  if (!leaving.empty()) {
    removeKittyPlacementsByKeys(leaving);
    removeOrphanedKittyPlacements();
  } else if (moved) {
    bumpKittyStorageGeneration();
  }
}

KittyPlacementKeySet KittyGraphics::removeKittyPlacementsForBuffer(bool alternate) {
  return removeKittyPlacementsWhere(
      [&](const KittyPlacementRecord& record) { return record.isAlternateBuffer == alternate; });
}

KittyPlacementKeySet KittyGraphics::removeKittyPlacementsInRows(std::int64_t first,
                                                                std::int64_t last) {
  return removeKittyPlacementsWhere([&](const KittyPlacementRecord& record) {
    return isFree(record) && record.row <= last && lastRowOf(record) >= first;
  });
}

void KittyGraphics::deleteUnplacedKittyImages() {
  KittyGraphicsScreenState& screen = activeKittyScreen();
  std::unordered_set<std::uint32_t> placed;
  for (const auto& [key, record] : screen.placementsByKey) placed.insert(record.imageId);
  // The ids are gathered first because deleteKittyImage erases from the map being walked.
  std::vector<std::uint32_t> unplaced;
  for (const auto& [id, image] : screen.imagesById)
    if (!placed.contains(id)) unplaced.push_back(id);
  for (std::uint32_t id : unplaced) deleteKittyImage(id);
}

// An older record under the same key goes out through erasePlacement, so its counts are taken back
// before the new ones are added; storing one key twice counts once.
void KittyGraphicsScreenState::storePlacement(const KittyPlacementRecord& record) {
  if (auto stored = placementsByKey.find(record.key()); stored != placementsByKey.end())
    erasePlacement(stored);
  placementsByKey.emplace(record.key(), record);
  ++placementsPerImage[record.imageId];
  if (record.parentImageId) ++relativePlacements;
}

KittyPlacementMap::iterator
KittyGraphicsScreenState::erasePlacement(KittyPlacementMap::iterator at) {
  // This refers into the map entry, so both counters must be settled before the erase at the end.
  const KittyPlacementRecord& record = at->second;
  if (auto count = placementsPerImage.find(record.imageId);
      count != placementsPerImage.end() && --count->second == 0)
    placementsPerImage.erase(count);
  if (record.parentImageId) --relativePlacements;
  return placementsByKey.erase(at);
}

void KittyGraphicsScreenState::reset(std::uint64_t freshGeneration) {
  imagesById.clear();
  imageNumbers.clear();
  placementsByKey.clear();
  placementsPerImage.clear();
  relativePlacements = 0;
  totalImageBytes = 0;
  nextImageAccessTick = 1;
  // Implicit ids start in the upper half of the range, away from the ids chosen for image numbers,
  // which are searched from 1 upwards.
  nextImplicitImageId = 0x80000000u;
  generation = freshGeneration;
  // Placement ids, tokens and insertion orders go on counting, so they stay unique over the
  // terminal's life.
}

void KittyGraphics::resetKittyGraphics() {
  _state.pending.reset();
  for (KittyGraphicsScreenState* screen : {&_state.primary, &_state.alternate}) {
    // Each screen takes its own number from the shared counter, which passes over 0 when it wraps.
    const std::uint64_t generation = _state.nextGeneration;
    _state.nextGeneration = generation + 1 == 0 ? 1 : generation + 1;
    screen->reset(generation);
  }
  _host.setHasKittyPlacements(false);
  _host.updateScrollRegion();
}

} // namespace vantrel
