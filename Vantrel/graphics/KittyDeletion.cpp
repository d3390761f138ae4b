// Actions "d" and "D": placements by selector, images left without placements, and animation
// frames. Deletion never replies.
#include "Vantrel/graphics/KittyGraphics.hpp"

#include <algorithm>
#include <cctype>

namespace vantrel {

namespace {

// Bounds are inclusive on both ends; rows are absolute lines, not screen rows.
struct CellArea {
  std::int64_t firstColumn, lastColumn, firstRow, lastRow;
};

// A stored width or height below 1 still covers one cell: col 4 with cols 3 spans columns 4 to 6,
// with cols 0 just column 4.
CellArea areaOf(const KittyPlacementRecord& record) {
  return {record.col, record.col + std::max<std::int64_t>(record.cols, 1) - 1, record.row,
          record.row + std::max<std::int64_t>(record.rows, 1) - 1};
}

bool containsCell(const KittyPlacementRecord& record, std::int64_t column, std::int64_t row) {
  const CellArea area = areaOf(record);
  return column >= area.firstColumn && column <= area.lastColumn && row >= area.firstRow &&
         row <= area.lastRow;
}

} // namespace

void KittyGraphics::deleteKittyGraphics(const KittyGraphicsControl& control) {
  // Without a "d" key the command acts as lower-case "a". Case is split off here because it
  // changes only what happens to image data, while the lower-cased letter picks the selector.
  const char selector = control.deleteMode().value_or('a');
  const bool upperCase = std::isupper(static_cast<unsigned char>(selector)) != 0;
  const char mode = static_cast<char>(std::tolower(static_cast<unsigned char>(selector)));
  const KittyScreenGeometry geometry = _host.screenGeometry();
  KittyGraphicsScreenState& screen = activeKittyScreen();
  // Keys as the selectors read them: x and y are 1-based screen cells.
  const std::int64_t x = control.cropX(), y = control.cropY(), z = control.zIndex();

  std::set<std::uint32_t> affected;
  // Removes the non-virtual placements that `matches` accepts; their images are affected.
  auto removeScreenPlacements = [&](auto matches) {
    // Virtual placements are exempt from every selector that goes through this helper; only "i",
    // "n" and "r" bypass it.
    auto accepted = [&](const KittyPlacementRecord& record) {
      return !record.isVirtual && matches(record);
    };
    // Image ids have to be gathered before the removal, since the records holding them are gone
    // afterwards.
    for (const auto& [key, record] : screen.placementsByKey)
      if (accepted(record)) affected.insert(record.imageId);
    removeKittyPlacementsWhere(accepted);
  };

  switch (mode) {
  case 'a': {
    const std::int64_t top = geometry.yBase, bottom = geometry.yBase + geometry.rows - 1;
    removeScreenPlacements([&](const KittyPlacementRecord& record) {
      const CellArea area = areaOf(record);
      return area.lastColumn >= 0 && area.firstColumn <= geometry.columns - 1 &&
             area.lastRow >= top && area.firstRow <= bottom;
    });
    break;
  }
  case 'i': {
    const std::optional<std::uint32_t> id = control.imageId();
    if (!id) return;
    // Recorded even if no placement matches, so "I" can also free an image that was never placed.
    affected.insert(*id);
    removeKittyPlacementsOfImage(*id, control.placementId());
    break;
  }
  case 'n': {
    const std::optional<std::uint32_t> number = control.imageNumber();
    if (!number) return;
    auto mapped = screen.imageNumbers.find(*number);
    // An unknown number leaves the switch instead of returning, so the orphan cleanup below still
    // runs.
    if (mapped == screen.imageNumbers.end()) break;
    const std::uint32_t id = mapped->second;
    affected.insert(id);
    removeKittyPlacementsOfImage(id, control.placementId());
    break;
  }
  case 'c': {
    const std::int64_t column = geometry.cursorX, row = geometry.yBase + geometry.cursorY;
    removeScreenPlacements(
        [&](const KittyPlacementRecord& record) { return containsCell(record, column, row); });
    break;
  }
  case 'p':
  case 'q': {
    if (x < 1 || y < 1) return;
    const std::int64_t column = x - 1, row = geometry.yBase + y - 1;
    removeScreenPlacements([&](const KittyPlacementRecord& record) {
      return containsCell(record, column, row) && (mode == 'p' || record.zIndex == z);
    });
    break;
  }
  case 'x': {
    if (x < 1) return;
    removeScreenPlacements([&](const KittyPlacementRecord& record) {
      const CellArea area = areaOf(record);
      return x - 1 >= area.firstColumn && x - 1 <= area.lastColumn;
    });
    break;
  }
  case 'y': {
    if (y < 1) return;
    const std::int64_t row = geometry.yBase + y - 1;
    removeScreenPlacements([&](const KittyPlacementRecord& record) {
      const CellArea area = areaOf(record);
      return row >= area.firstRow && row <= area.lastRow;
    });
    break;
  }
  case 'z':
    removeScreenPlacements([&](const KittyPlacementRecord& record) { return record.zIndex == z; });
    break;
  case 'r': {
    if (y < 1 || x > y) return;
    const std::int64_t first = std::max<std::int64_t>(x, 0);
    auto inRange = [&](std::uint32_t id) { return id >= first && id <= y; };
    // Takes ids from the image store, not from placements, so "R" reaches unplaced images in the
    // range too.
    for (const auto& [id, image] : screen.imagesById)
      if (inRange(id)) affected.insert(id);
    removeKittyPlacementsWhere(
        [&](const KittyPlacementRecord& record) { return inRange(record.imageId); });
    break;
  }
  case 'f':
    // Frame deletion does its own bookkeeping and skips the placement cleanup below.
    deleteKittyAnimationFrame(control, upperCase);
    return;
  default:
    return;
  }

  // Must precede the freeing step: the ids returned here join the set, so an upper-case command
  // considers those images as well.
  affected.merge(removeOrphanedKittyPlacements());
  if (upperCase) freeUnplacedKittyImages(affected);
}

void KittyGraphics::freeUnplacedKittyImages(const std::set<std::uint32_t>& imageIds) {
  KittyGraphicsScreenState& screen = activeKittyScreen();
  // An image that kept any placement survives, for example when "I" named just one of its
  // placements. The set may hold ids that are not in the store, hence the second test.
  for (std::uint32_t id : imageIds)
    if (!screen.imageHasPlacements(id) && screen.imagesById.contains(id)) deleteKittyImage(id);
}

void KittyGraphics::deleteKittyAnimationFrame(const KittyGraphicsControl& control, bool upperCase) {
  std::optional<AnimatedImage> found = findKittyImageForAnimation(control);
  if (!found) return;
  // This is a copy held by `found`; edits take effect only through writeKittyImageBack at the end.
  KittyGraphicsImage& image = found->image;
  // With fewer than two frames there is no frame to take out: "f" changes nothing and "F" deletes
  // the whole image.
  if (!image.animation || image.animation->frames.size() < 2) {
    if (upperCase) deleteKittyImage(found->imageId);
    return;
  }
  KittyGraphicsAnimation& animation = *image.animation;
  const auto count = static_cast<std::int64_t>(animation.frames.size());
  // The "r" key is a 1-based frame number. Absent or 0 means the first frame, and a number past
  // the end means the last: r=9 of 5 frames gives index 4.
  const std::int64_t index = std::clamp<std::int64_t>(control.rows(), 1, count) - 1;
  // Refers into the frame vector, so its size has to be read before the erase below.
  const KittyPixels& removed = animation.frames[static_cast<std::size_t>(index)].rgba;
  const auto removedBytes = static_cast<std::int64_t>(removed ? removed->size() : 0);
  KittyGraphicsScreenState& screen = activeKittyScreen();
  image.byteSize = std::max<std::int64_t>(0, image.byteSize - removedBytes);
  screen.totalImageBytes = std::max<std::int64_t>(0, screen.totalImageBytes - removedBytes);
  animation.frames.erase(animation.frames.begin() + index);

  // A single remaining frame turns the image back into a still one, its pixels becoming the
  // payload.
  if (animation.frames.size() == 1) {
    image.payload.rgba = animation.frames.front().rgba;
    image.animation.reset();
  } else {
    const auto current = static_cast<std::int64_t>(animation.currentIndex);
    const std::int64_t remaining = count - 1;
    // Keeps the same frame current when an earlier one goes: current 3, removed 1, gives 2.
    // Otherwise the index stays, clamped to the new end: removing frame 4 of 0 to 4 while it is
    // current gives 3.
    animation.currentIndex =
        static_cast<std::size_t>(index < current ? current - 1 : std::min(current, remaining - 1));
    animation.frameShownAtNanoseconds.reset();
  }
  // Stamped before the image is moved into the store, so the stored record carries the new
  // generation.
  image.contentGeneration = bumpKittyStorageGeneration();
  writeKittyImageBack(found->imageId, std::move(image));
  bumpKittyStorageGeneration();
  _host.updateFullScreen();
}

} // namespace vantrel
