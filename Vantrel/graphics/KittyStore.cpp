// The per-screen image store and its byte quota.
#include "Vantrel/graphics/KittyGraphics.hpp"

#include <algorithm>

namespace vantrel {

// Stores, finds and evicts the images of the active screen. An insert first asks for room, which
// may delete other images, then clears whatever the replaced image left behind and records the new
// one. Placements, the number-to-id map and totalImageBytes have to change together with the image
// map, which is why deletion has one common path. Access ticks, handed out on insert and on
// lookup, decide the eviction order, while generations mark changes to the store.
void KittyGraphics::selectActiveKittyScreen() {
  _state.activeIsAlternate = alternateShown();
}

// Stamps the active screen and returns the number used. The counter is shared by both screens, and
// 0 is skipped when it wraps.
std::uint64_t KittyGraphics::bumpKittyStorageGeneration() {
  const std::uint64_t generation = _state.nextGeneration;
  _state.nextGeneration = generation + 1 == 0 ? 1 : generation + 1;
  activeKittyScreen().generation = generation;
  return generation;
}

// An explicit id wins and is used even when taken, which means replacement. A number gets the
// lowest free id, so with 1, 2 and 4 in use it gets 3; an earlier image with the same number is
// not reused. With neither, the implicit counter supplies the id and the last field is false.
KittyGraphics::StorageId KittyGraphics::resolveKittyStorageId(const KittyGraphicsControl& control) {
  KittyGraphicsScreenState& screen = activeKittyScreen();
  if (std::optional<std::uint32_t> id = control.imageId()) return {*id, std::nullopt, true};
  if (std::optional<std::uint32_t> number = control.imageNumber()) {
    std::uint32_t id = 1;
    while (screen.imagesById.contains(id)) {
      ++id;
      // Zero is reached only when every nonzero id is taken; 1 is then reused.
      if (id == 0) {
        id = 1;
        break;
      }
    }
    return {id, number, true};
  }
  // The counter may have wrapped to 0 after the highest id, and 0 is never handed out.
  std::uint32_t id = screen.nextImplicitImageId;
  while (id == 0 || screen.imagesById.contains(id)) ++id;
  screen.nextImplicitImageId = id + 1;
  return {id, std::nullopt, false};
}

bool KittyGraphics::insertKittyImage(KittyPixels pixels, std::int64_t width, std::int64_t height,
                                     std::uint32_t imageId,
                                     std::optional<std::uint32_t> imageNumber, bool transient) {
  const auto byteCount = static_cast<std::int64_t>(pixels ? pixels->size() : 0);
  // A replacement keeps its slot, so the image count limits only new ids.
  const bool isNew = !activeKittyScreen().imagesById.contains(imageId);
  if (!ensureKittyStorageRoom(byteCount, imageId, isNew)) return false;
  KittyGraphicsScreenState& screen = activeKittyScreen();
  const std::uint64_t tick = screen.nextImageAccessTick++;
  if (auto existing = screen.imagesById.find(imageId); existing != screen.imagesById.end()) {
    screen.totalImageBytes =
        std::max<std::int64_t>(0, screen.totalImageBytes - existing->second.byteSize);
    removeKittyPlacementsOfImage(imageId, std::nullopt);
    // This has to run before the new number is entered below, because it drops every number that
    // leads to this id.
    forgetKittyImageNumbers(imageId);
  }
  const std::uint64_t generation = bumpKittyStorageGeneration();
  KittyGraphicsImage image;
  image.payload = {std::move(pixels), width, height};
  image.byteSize = byteCount;
  image.lastAccessTick = tick;
  image.imageNumber = imageNumber;
  image.contentGeneration = generation;
  image.transient = transient;
  screen.imagesById[imageId] = std::move(image);
  screen.totalImageBytes += byteCount;
  // A repeated number now leads to the newest image; the older one stays reachable by its id.
  if (imageNumber) screen.imageNumbers[*imageNumber] = imageId;
  return true;
}

// Returns a copy of the record and makes the stored image the most recently used. Changes to the
// copy take effect only through writeKittyImageBack.
std::optional<KittyGraphicsImage> KittyGraphics::touchKittyImage(std::uint32_t imageId) {
  KittyGraphicsScreenState& screen = activeKittyScreen();
  auto it = screen.imagesById.find(imageId);
  if (it == screen.imagesById.end()) return std::nullopt;
  it->second.lastAccessTick = screen.nextImageAccessTick++;
  return it->second;
}

// The number is tried before the id, the reverse of resolveKittyStorageId. A number that leads to
// no image falls through to the id.
std::optional<KittyGraphics::FoundImage>
KittyGraphics::lookupKittyImageForPut(const KittyGraphicsControl& control) {
  KittyGraphicsScreenState& screen = activeKittyScreen();
  const bool replyWanted = control.suppressResponses() == 0;
  if (std::optional<std::uint32_t> number = control.imageNumber()) {
    if (auto it = screen.imageNumbers.find(*number); it != screen.imageNumbers.end()) {
      const std::uint32_t id = it->second;
      if (std::optional<KittyGraphicsImage> image = touchKittyImage(id))
        return FoundImage{std::move(*image), id, number, replyWanted};
    }
  }
  if (std::optional<std::uint32_t> id = control.imageId()) {
    if (std::optional<KittyGraphicsImage> image = touchKittyImage(*id))
      return FoundImage{std::move(*image), *id, std::nullopt, replyWanted};
  }
  return std::nullopt;
}

// Placements go first, so none is left naming an erased image; for an unknown id nothing further
// happens.
void KittyGraphics::deleteKittyImage(std::uint32_t imageId) {
  removeKittyPlacementsOfImage(imageId, std::nullopt);
  KittyGraphicsScreenState& screen = activeKittyScreen();
  auto it = screen.imagesById.find(imageId);
  if (it == screen.imagesById.end()) return;
  screen.totalImageBytes = std::max<std::int64_t>(0, screen.totalImageBytes - it->second.byteSize);
  screen.imagesById.erase(it);
  forgetKittyImageNumbers(imageId);
  bumpKittyStorageGeneration();
}

void KittyGraphics::forgetKittyImageNumbers(std::uint32_t imageId) {
  std::erase_if(activeKittyScreen().imageNumbers,
                [&](const auto& entry) { return entry.second == imageId; });
}

// Neither totalImageBytes nor the generation is touched, so a caller that alters byteSize or
// visible content must account for that itself.
void KittyGraphics::writeKittyImageBack(std::uint32_t imageId, KittyGraphicsImage image) {
  activeKittyScreen().imagesById.insert_or_assign(imageId, std::move(image));
}

// The result holds copies, so the caller can change the store while walking it.
KittyPlacementMap KittyGraphics::placementsOfImageOnActiveBuffer(std::uint32_t imageId) {
  const bool alternate = alternateShown();
  KittyPlacementMap result;
  for (const auto& [key, record] : activeKittyScreen().placementsByKey)
    if (record.imageId == imageId && record.isAlternateBuffer == alternate)
      result.emplace(key, record);
  return result;
}

void KittyGraphics::updateHasKittyPlacements() {
  _host.setHasKittyPlacements(!_state.primary.placementsByKey.empty() ||
                              !_state.alternate.placementsByKey.empty());
}

// Without a placement id all placements of the image go. An id of 0 is no key lookup but a scan
// for the records whose client id is 0.
KittyPlacementKeySet
KittyGraphics::removeKittyPlacementsOfImage(std::uint32_t imageId,
                                            std::optional<std::uint32_t> clientPlacementId) {
  // A named placement is stored under (image id, its id): one lookup.
  if (clientPlacementId && *clientPlacementId != 0)
    return removeKittyPlacementsByKeys(
        KittyPlacementKeySet{KittyPlacementKey{imageId, *clientPlacementId, false}});
  if (!activeKittyScreen().imageHasPlacements(imageId)) return {};
  return removeKittyPlacementsWhere([&](const KittyPlacementRecord& record) {
    return record.imageId == imageId &&
           (!clientPlacementId || record.clientPlacementId == *clientPlacementId);
  });
}

// Evicts until neededBytes fits: with a limit of 100 and 30 needed, the total must fall to 70 or
// less. The image under storingId is never evicted, and a request above the limit fails before
// anything is deleted.
bool KittyGraphics::ensureKittyStorageRoom(std::int64_t neededBytes,
                                           std::optional<std::uint32_t> storingId, bool needsSlot) {
  const std::int64_t limit = storageLimit();
  if (neededBytes > limit) return false;
  const std::int64_t target = limit - neededBytes;
  KittyGraphicsScreenState& screen = activeKittyScreen();
  // The quota counts pixel bytes; the image count is capped as well, evicting in the same order.
  auto fits = [&] {
    return screen.totalImageBytes <= target &&
           (!needsSlot || screen.imagesById.size() < maximumImagesPerScreen);
  };
  if (fits()) return true;

  std::unordered_set<std::uint32_t> placed;
  for (const auto& [key, record] : screen.placementsByKey) placed.insert(record.imageId);
  struct Candidate {
    std::uint32_t id;
    bool transient;
    bool placed;
    std::uint64_t tick;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(screen.imagesById.size());
  for (const auto& [id, image] : screen.imagesById)
    if (!storingId || id != *storingId)
      candidates.push_back({id, image.transient, placed.contains(id), image.lastAccessTick});
  // Ticks are unique per store, so this order is total and no stable sort is needed.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Transient images go first, then those without placements, then the least recently used. An
    // old placed image therefore outlasts a newer unplaced one of the same kind.
    if (a.transient != b.transient) return a.transient;
    if (a.placed != b.placed) return !a.placed;
    if (a.tick != b.tick) return a.tick < b.tick;
    return a.id < b.id;
  });
  for (const Candidate& candidate : candidates) {
    // Candidates hold ids rather than iterators, so they stay usable while images are erased.
    deleteKittyImage(candidate.id);
    if (fits()) return true;
  }
  return false;
}

} // namespace vantrel
