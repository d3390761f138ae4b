// The put operation, parent chains and orphan removal.
#include "Vantrel/graphics/KittyGraphics.hpp"

#include <algorithm>
#include <limits>

namespace vantrel {

namespace {

// 25 by 10 gives (25 + 9) / 10 = 3, and a numerator of 0 or less gives 0. The denominator must be
// at least 1, which the callers check beforehand.
std::int64_t divideRoundingUp(std::int64_t numerator, std::int64_t denominator) {
  return numerator <= 0 ? 0 : (numerator + denominator - 1) / denominator;
}

} // namespace

bool KittyGraphics::placeKittyImage(std::int64_t width, std::int64_t height,
                                    const KittyGraphicsControl& control,
                                    std::optional<std::uint32_t> imageId) {
  if (!imageId) return false;
  const std::optional<std::uint32_t> parentImage = control.parentImageId();
  const std::optional<std::uint32_t> parentPlacement = control.parentPlacementId();
  const std::optional<std::uint32_t> clientPlacement = control.placementId();
  // A virtual placement is shown wherever its placeholder cells stand, so a position taken from a
  // parent would contradict it.
  if (control.unicodePlaceholder() != 0 && (parentImage || parentPlacement)) {
    sendKittyGraphicsError(control, "EINVAL: virtual placement cannot refer to a parent");
    return false;
  }
  const ParentResolution parent = validateKittyParent(control);
  if (parent.error) {
    sendKittyGraphicsError(control, *parent.error);
    return false;
  }
  // Compares with the image id passed in, while validateKittyParent knows only the one in the
  // control, which may be absent.
  if (parentImage && parentPlacement && clientPlacement && *parentImage == *imageId &&
      *parentPlacement == *clientPlacement) {
    sendKittyGraphicsError(control, "EINVAL: placement cannot be its own parent");
    return false;
  }
  // Putting a placement id again replaces the earlier placement; the new record gets its own token
  // and insertion order.
  if (clientPlacement) removeKittyPlacementsWithClientId(*imageId, *clientPlacement);

  // Source rectangle in image pixels.
  const std::int64_t sourceX = std::clamp<std::int64_t>(control.cropX(), 0, width);
  const std::int64_t sourceY = std::clamp<std::int64_t>(control.cropY(), 0, height);
  const std::int64_t cropWidth = control.cropWidth(), cropHeight = control.cropHeight();
  const std::int64_t sourceWidth =
      cropWidth >= 1 && cropWidth <= width - sourceX ? cropWidth : width - sourceX;
  const std::int64_t sourceHeight =
      cropHeight >= 1 && cropHeight <= height - sourceY ? cropHeight : height - sourceY;
  if (sourceWidth < 1 || sourceHeight < 1) {
    sendKittyGraphicsError(control, "EINVAL: invalid source rectangle");
    return false;
  }

  // Pixel offsets inside the first cell.
  const std::optional<CellPixelSize> cell = _host.cellSizeInPixels();
  // In a cell 10 pixels wide the offset is held to 0 to 9, so the image still starts in its first
  // cell. With no known cell size the offsets stay 0.
  std::int64_t offsetX = 0, offsetY = 0;
  if (cell) {
    offsetX =
        cell->width < 1 ? 0 : std::clamp<std::int64_t>(control.pixelOffsetX(), 0, cell->width - 1);
    offsetY = cell->height < 1
                  ? 0
                  : std::clamp<std::int64_t>(control.pixelOffsetY(), 0, cell->height - 1);
  }

  // Cell area.
  const std::int64_t c = control.columns(), r = control.rows();
  std::int64_t cols = 1, rows = 1;
  // Columns and rows that are both given are taken as they are, even if they distort the image.
  // Without a usable cell size nothing can be computed, so a missing one becomes 1.
  if (c >= 1 && r >= 1) {
    cols = c;
    rows = r;
  } else if (!cell || cell->width < 1 || cell->height < 1) {
    cols = std::max<std::int64_t>(c, 1);
    rows = std::max<std::int64_t>(r, 1);
  } else if (c < 1 && r < 1) {
    // With neither given, the source keeps its own size and the area covers it with its offset:
    // offset 5 plus 100 pixels in cells 10 wide need 11 columns.
    cols = std::max<std::int64_t>(divideRoundingUp(offsetX + sourceWidth, cell->width), 1);
    rows = std::max<std::int64_t>(divideRoundingUp(offsetY + sourceHeight, cell->height), 1);
  } else if (c < 1) {
    // With only rows given, the width follows from the proportions. Two rows of 20 pixels without
    // offset draw a 200 by 100 source 40 high and 80 wide, so cells 10 wide need 8 columns.
    const std::int64_t drawnHeight = std::max<std::int64_t>(r * cell->height - offsetY, 1);
    const std::int64_t drawnWidth =
        std::max<std::int64_t>(divideRoundingUp(sourceWidth * drawnHeight, sourceHeight), 1);
    cols = std::max<std::int64_t>(divideRoundingUp(offsetX + drawnWidth, cell->width), 1);
    rows = r;
  } else {
    // The same the other way round: 4 columns of 10 pixels draw that source 40 wide and 20 high,
    // which fills 1 row of 20.
    const std::int64_t drawnWidth = std::max<std::int64_t>(c * cell->width - offsetX, 1);
    const std::int64_t drawnHeight =
        std::max<std::int64_t>(divideRoundingUp(sourceHeight * drawnWidth, sourceWidth), 1);
    rows = std::max<std::int64_t>(divideRoundingUp(offsetY + drawnHeight, cell->height), 1);
    cols = c;
  }

  KittyGraphicsScreenState& screen = activeKittyScreen();
  std::uint32_t placementId = 0;
  if (clientPlacement) {
    placementId = *clientPlacement;
  } else {
    // Looks for the next id free among this image's anonymous placements, skipping 0, which the
    // counter can reach by wrapping round. Anonymous and named ids are kept apart by the key's
    // flag, so both may hold the same number.
    placementId = screen.nextPlacementId;
    while (placementId == 0 || screen.placementsByKey.contains({*imageId, placementId, true}))
      ++placementId;
    screen.nextPlacementId = placementId + 1;
  }
  const KittyPlacementKey key{*imageId, placementId, !clientPlacement};
  // The limit applies to new keys only; a put that overwrites a stored key does not add to the
  // count.
  if (!screen.placementsByKey.contains(key) &&
      screen.placementsByKey.size() >= maximumPlacementsPerScreen) {
    sendKittyGraphicsError(control, "ENOMEM: out of memory");
    return false;
  }

  const KittyScreenGeometry geometry = _host.screenGeometry();
  KittyPlacementRecord record;
  record.token = screen.nextToken++;
  record.insertionOrder = screen.nextInsertionOrder++;
  record.imageId = *imageId;
  record.clientPlacementId = clientPlacement.value_or(0);
  record.placementId = placementId;
  record.parentImageId = parentImage;
  // A parent placement given without a parent image leaves hasParent false, and the placement goes
  // to the cursor.
  if (parent.hasParent) {
    // The resolved parent is stored. If the command named only the parent image, the placement
    // stays tied to the one chosen now, even if a better match is added later.
    record.parentPlacementId = parent.placementId;
    record.parentPlacementIsAnonymous = parent.isAnonymous;
    record.col = parent.column;
    record.row = parent.row;
  } else {
    record.col = geometry.cursorX;
    // yBase turns the cursor's screen row into an absolute buffer line, so the record keeps its
    // line when the screen scrolls.
    record.row = geometry.yBase + geometry.cursorY;
  }
  record.parentOffsetH = control.offsetH();
  record.parentOffsetV = control.offsetV();
  record.pixelOffsetX = offsetX;
  record.pixelOffsetY = offsetY;
  record.cols = cols;
  record.rows = rows;
  record.zIndex = control.zIndex();
  record.isVirtual = control.unicodePlaceholder() != 0;
  record.isAlternateBuffer = geometry.alternateShown;
  record.sourceX = sourceX;
  record.sourceY = sourceY;
  record.sourceWidth = sourceWidth;
  record.sourceHeight = sourceHeight;
  _state.activeIsAlternate = geometry.alternateShown;
  activeKittyScreen().storePlacement(record);
  _host.setHasKittyPlacements(true);
  bumpKittyStorageGeneration();

  // The image's animation may already be marked running when this placement arrives, so the timer
  // is scheduled again.
  if (auto it = activeKittyScreen().imagesById.find(*imageId);
      it != activeKittyScreen().imagesById.end() && it->second.animation &&
      it->second.animation->isRunning())
    scheduleKittyAnimationTimer();

  // Virtual and relative placements leave the cursor alone, as does cursor policy 1.
  if (!record.isVirtual && !parentImage && control.cursorPolicy() != 1) {
    // If the image ends before the last column, the cursor goes to its last row, just right of it.
    // Otherwise it goes one row further, to column 0: on 80 columns, an image at column 70 and 10
    // wide ends at 80, which is not inside.
    const std::int64_t end = record.col + record.cols;
    const bool inside = end < geometry.columns;
    std::int64_t lines = inside ? record.rows - 1 : record.rows;
    // Bounds the loop when a command asks for a huge number of rows. With the scroll bottom at 23,
    // the cursor on row 20 and 24 screen rows, at most 3 + 24 = 27 steps are made.
    lines = std::min(lines, std::max<std::int64_t>(geometry.scrollBottom - geometry.cursorY, 0) +
                                geometry.rows);
    for (std::int64_t i = 0; i < lines; ++i) _host.indexCursor();
    _host.setCursorColumnAndRestrict(inside ? end : 0);
  }
  _host.updateFullScreen();
  return true;
}

// Finds the parent's key, walks up its ancestors, then computes where the new placement goes.
// Without a parent image the result has neither an error nor a parent, and the caller reads that
// as a plain placement.
KittyGraphics::ParentResolution
KittyGraphics::validateKittyParent(const KittyGraphicsControl& control) {
  ParentResolution result;
  const std::optional<std::uint32_t> parentImage = control.parentImageId();
  if (!parentImage) return result;
  KittyGraphicsScreenState& screen = activeKittyScreen();
  auto fail = [&](std::string text) {
    result.error = std::move(text);
    return result;
  };
  if (!screen.imagesById.contains(*parentImage)) return fail("ENOPARENT: parent image not found");

  KittyPlacementKey parentKey;
  if (std::optional<std::uint32_t> parentPlacement = control.parentPlacementId()) {
    parentKey = {*parentImage, *parentPlacement, false};
    if (!screen.placementsByKey.contains(parentKey))
      return fail("ENOPARENT: parent placement not found");
  } else {
    const KittyPlacementRecord* chosen = nullptr;
    for (const auto& [key, record] : placementsOfImageOnActiveBuffer(*parentImage)) {
      (void)key;
      // Named placements come before anonymous ones, then the lowest client id, then the oldest.
      // Among an anonymous one and the ids 7 and 3, 3 is chosen. The full ordering keeps the
      // choice independent of the map's iteration order.
      auto better = [](const KittyPlacementRecord& a, const KittyPlacementRecord& b) {
        const bool aNamed = a.clientPlacementId != 0, bNamed = b.clientPlacementId != 0;
        if (aNamed != bNamed) return aNamed;
        if (a.clientPlacementId != b.clientPlacementId)
          return a.clientPlacementId < b.clientPlacementId;
        return a.insertionOrder < b.insertionOrder;
      };
      // The pointer must outlive the loop, so it is taken to the record in the store and not to
      // the loop's own.
      const KittyPlacementRecord& stored = screen.placementsByKey.at(record.key());
      if (!chosen || better(stored, *chosen)) chosen = &stored;
    }
    if (!chosen) return fail("ENOPARENT: parent placement not found");
    parentKey = chosen->key();
  }

  const std::optional<std::uint32_t> ownImage = control.imageId(),
                                     ownPlacement = control.placementId();
  // Only a placement with both ids given can already be in the chain; an anonymous one gets its
  // key later.
  const auto isSelf = [&](const KittyPlacementKey& key) {
    return ownImage && ownPlacement && key == KittyPlacementKey{*ownImage, *ownPlacement, false};
  };
  if (isSelf(parentKey)) return fail("EINVAL: placement cannot be its own parent");

  // At most 8 placements above the new one.
  int budget = 8;
  KittyPlacementKey current = parentKey;
  for (;;) {
    auto it = screen.placementsByKey.find(current);
    if (it == screen.placementsByKey.end()) return fail("ENOENT: parent chain ancestor not found");
    std::optional<KittyPlacementKey> next = it->second.parentKey();
    if (!next) break;
    // The walk starts at the direct parent with a budget of 8. Seven steps up leave 1 at the
    // eighth placement, and a further parent would be the ninth.
    if (budget == 1) return fail("ETOODEEP: parent chain too deep");
    // This happens when an existing placement is put again under its own descendant: if 2 hangs
    // from 1, putting 1 with parent 2 meets 1 here.
    if (isSelf(*next)) return fail("ECYCLE: parent chain creates a cycle");
    --budget;
    if (!screen.placementsByKey.contains(*next))
      return fail("ENOENT: parent chain ancestor not found");
    current = *next;
  }

  PositionMemo memo;
  KittyPlacementKeySet visiting;
  // The walk above did not look at buffers. This lookup also fails if the parent or an ancestor
  // belongs to the buffer that is not shown.
  std::optional<Position> position = resolveKittyPlacementPosition(parentKey, memo, visiting);
  if (!position) return fail("ENOPARENT: parent placement not found");
  result.hasParent = true;
  result.placementId = parentKey.placementId;
  result.isAnonymous = parentKey.isAnonymous;
  // The caller stores this column and row as they are, so the offsets must already be included.
  result.column = position->column + control.offsetH();
  result.row = position->row + control.offsetV();
  return result;
}

// Climbs to the root by recursion and adds the offsets on the way back. Gives none if a placement
// on the path is missing, lies on the other buffer or is met twice. The memo lets callers that
// resolve several placements reuse shared ancestors.
std::optional<KittyGraphics::Position>
KittyGraphics::resolveKittyPlacementPosition(const KittyPlacementKey& key, PositionMemo& memo,
                                             KittyPlacementKeySet& visiting) {
  if (auto found = memo.find(key); found != memo.end()) return found->second;
  KittyGraphicsScreenState& screen = activeKittyScreen();
  auto it = screen.placementsByKey.find(key);
  if (it == screen.placementsByKey.end() || it->second.isAlternateBuffer != alternateShown())
    return std::nullopt;
  // A key already in the set is being resolved further up this same call chain, so the parents
  // form a loop; without this the recursion would not end.
  if (!visiting.insert(key).second) return std::nullopt;
  const KittyPlacementRecord& record = it->second;
  Position position{record.row, record.col};
  // For a relative placement the stored row and column are not used, so it follows a parent that
  // has moved. A parent at row 10, column 4 with offsets V 2 and H -1 gives row 12, column 3.
  if (std::optional<KittyPlacementKey> parentKey = record.parentKey()) {
    std::optional<Position> parent = resolveKittyPlacementPosition(*parentKey, memo, visiting);
    if (!parent) {
      visiting.erase(key);
      return std::nullopt;
    }
    position = {parent->row + record.parentOffsetV, parent->column + record.parentOffsetH};
  }
  // The set holds just the current path. If finished keys stayed in it, an ancestor shared by two
  // placements would look like a loop.
  visiting.erase(key);
  memo[key] = position;
  return position;
}

KittyPlacementKeySet
KittyGraphics::removeKittyPlacementsWithClientId(std::uint32_t imageId,
                                                 std::uint32_t clientPlacementId) {
  // A placement the program named is stored under (image id, its id): one lookup, whatever
  // the number of placements.
  const KittyPlacementKey key{imageId, clientPlacementId, false};
  // Client id 0 stands for an unnamed placement and removes nothing here.
  if (clientPlacementId == 0 || !activeKittyScreen().placementsByKey.contains(key)) return {};
  return removeKittyPlacementsByKeys({key});
}

// Keys that are not stored are skipped, and the returned set holds only those really removed. If
// there are none, the generation does not change and nothing is redrawn.
KittyPlacementKeySet KittyGraphics::removeKittyPlacementsByKeys(const KittyPlacementKeySet& keys) {
  KittyGraphicsScreenState& screen = activeKittyScreen();
  const bool alternate = alternateShown();
  KittyPlacementKeySet removed;
  bool displayed = false;
  for (const KittyPlacementKey& key : keys) {
    auto it = screen.placementsByKey.find(key);
    if (it == screen.placementsByKey.end()) continue;
    removed.insert(key);
    // Must be read before the erase, which invalidates the iterator. One removed placement on the
    // shown buffer is enough to need a redraw.
    displayed = displayed || it->second.isAlternateBuffer == alternate;
    screen.erasePlacement(it);
  }
  if (!removed.empty()) {
    updateHasKittyPlacements();
    if (displayed) _host.updateFullScreen();
    bumpKittyStorageGeneration();
  }
  return removed;
}

// Removes placements whose parent is gone and returns the ids of the images they showed.
std::set<std::uint32_t> KittyGraphics::removeOrphanedKittyPlacements() {
  std::set<std::uint32_t> affected;
  // Only a placement with a parent can be left an orphan.
  if (activeKittyScreen().relativePlacements == 0) return affected;
  // Removing orphans can orphan their own children, so rounds repeat until one finds none. If B
  // hangs from A and C from B, and A is gone, the first round removes B, the second C, and the
  // third returns.
  for (;;) {
    const KittyPlacementMap& placements = activeKittyScreen().placementsByKey;
    // Images with at least one placement named by the client, rebuilt each round because the
    // removals change it.
    std::unordered_set<std::uint32_t> named;
    for (const auto& [key, record] : placements)
      if (record.clientPlacementId != 0) named.insert(record.imageId);
    KittyPlacementKeySet orphans;
    for (const auto& [key, record] : placements) {
      if (!record.parentImageId) continue;
      // With a parent placement id other than 0, that exact placement must still exist. Otherwise
      // any named placement of the parent image is enough.
      const bool orphan =
          record.parentPlacementId && *record.parentPlacementId != 0
              ? !placements.contains({*record.parentImageId, *record.parentPlacementId,
                                      record.parentPlacementIsAnonymous})
              : !named.contains(*record.parentImageId);
      // Orphans are only collected here, since erasing from the map while iterating over it would
      // invalidate the loop.
      if (orphan) {
        orphans.insert(key);
        affected.insert(record.imageId);
      }
    }
    if (orphans.empty()) return affected;
    removeKittyPlacementsByKeys(orphans);
  }
}

} // namespace vantrel
