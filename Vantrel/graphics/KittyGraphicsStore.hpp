// The in-memory store of the Kitty graphics protocol: one per screen (normal and alternate),
// with the images, client image numbers, placements and the counters that stamp them.
#pragma once

#include "Vantrel/core/terminal/KittyGraphicsRenderSnapshot.hpp"
#include "Vantrel/graphics/KittyGraphicsControl.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantrel {

// One frame of an animated image: the image's size, straight-alpha RGBA, shown for its gap
// (0: passed over).
struct KittyGraphicsAnimationFrame {
  KittyPixels rgba;
  std::uint32_t gapMilliseconds = 0;
};

struct KittyGraphicsAnimation {
  enum class PlaybackState : std::uint8_t { stopped, runningWait, running };
  std::vector<KittyGraphicsAnimationFrame> frames; // frames[0] is the root frame
  std::size_t currentIndex = 0;
  PlaybackState playbackState = PlaybackState::stopped;
  std::uint32_t maxLoops = 0; // 0: without end
  std::uint32_t currentLoop = 0;
  // Monotonic time the current frame was shown; absent: the next advance takes its own time.
  std::optional<std::uint64_t> frameShownAtNanoseconds;

  bool isRunning() const { return playbackState != PlaybackState::stopped; }
};

// Straight-alpha RGBA, 4 bytes per pixel, rows from the top.
struct KittyGraphicsPayload {
  KittyPixels rgba;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct KittyGraphicsImage {
  KittyGraphicsPayload payload;
  std::int64_t byteSize = 0;
  std::uint64_t lastAccessTick = 0;
  std::optional<std::uint32_t> imageNumber;
  std::uint64_t contentGeneration = 0;
  bool transient = false;
  std::optional<KittyGraphicsAnimation> animation; // none for a still image
};

struct KittyPlacementKey {
  std::uint32_t imageId = 0;
  std::uint32_t placementId = 0;
  bool isAnonymous = false;
  friend bool operator==(const KittyPlacementKey&, const KittyPlacementKey&) = default;
};

struct KittyPlacementKeyHash {
  std::size_t operator()(const KittyPlacementKey& key) const noexcept {
    std::uint64_t value = (std::uint64_t{key.imageId} << 32) | key.placementId;
    value ^= key.isAnonymous ? 0x9e3779b97f4a7c15ull : 0;
    return std::hash<std::uint64_t>{}(value * 0xff51afd7ed558ccdull);
  }
};

struct KittyPlacementRecord {
  std::uint64_t token = 0;
  std::uint32_t imageId = 0;
  std::uint32_t clientPlacementId = 0;
  std::uint32_t placementId = 0;
  std::optional<std::uint32_t> parentImageId;
  std::optional<std::uint32_t> parentPlacementId;
  bool parentPlacementIsAnonymous = false;
  std::int64_t parentOffsetH = 0;
  std::int64_t parentOffsetV = 0;
  std::int64_t pixelOffsetX = 0;
  std::int64_t pixelOffsetY = 0;
  std::int64_t col = 0;
  std::int64_t row = 0; // absolute buffer line (scrollback included)
  std::int64_t cols = 1;
  std::int64_t rows = 1;
  std::int64_t zIndex = 0;
  bool isVirtual = false;
  bool isAlternateBuffer = false;
  std::int64_t sourceX = 0;
  std::int64_t sourceY = 0;
  std::int64_t sourceWidth = 0;
  std::int64_t sourceHeight = 0;
  std::uint64_t insertionOrder = 0;

  KittyPlacementKey key() const { return {imageId, placementId, clientPlacementId == 0}; }
  bool isRelative() const { return parentImageId && parentPlacementId; }
  std::optional<KittyPlacementKey> parentKey() const {
    if (!isRelative()) return std::nullopt;
    return KittyPlacementKey{*parentImageId, *parentPlacementId, parentPlacementIsAnonymous};
  }
};

using KittyPlacementMap =
    std::unordered_map<KittyPlacementKey, KittyPlacementRecord, KittyPlacementKeyHash>;

struct KittyGraphicsScreenState {
  std::unordered_map<std::uint32_t, KittyGraphicsImage> imagesById;
  std::unordered_map<std::uint32_t, std::uint32_t> imageNumbers;
  std::uint32_t nextImplicitImageId = 0x80000000u;
  std::uint32_t nextPlacementId = 1;
  // Changed only through storePlacement and erasePlacement, which keep the counts below.
  KittyPlacementMap placementsByKey;
  // Placements per image and placements hanging from a parent, so that a delete by key need
  // not look at the others.
  std::unordered_map<std::uint32_t, std::int64_t> placementsPerImage;
  std::int64_t relativePlacements = 0;
  std::int64_t totalImageBytes = 0;
  std::uint64_t nextImageAccessTick = 1;
  std::uint64_t generation = 0;
  std::uint64_t nextToken = 1;
  std::uint64_t nextInsertionOrder = 1;

  // Empties the store under a fresh generation; the id, token and order counters go on.
  void reset(std::uint64_t freshGeneration);
  // Adds the record under its key, replacing one stored there.
  void storePlacement(const KittyPlacementRecord& record);
  KittyPlacementMap::iterator erasePlacement(KittyPlacementMap::iterator at);
  bool imageHasPlacements(std::uint32_t imageId) const {
    return placementsPerImage.contains(imageId);
  }
};

// A chunked transfer in progress: the first chunk's keys and the base64 text so far.
struct KittyGraphicsPending {
  KittyGraphicsControl control;
  std::string base64Payload;
};

struct KittyGraphicsState {
  KittyGraphicsScreenState primary;
  KittyGraphicsScreenState alternate;
  bool activeIsAlternate = false;
  std::uint64_t nextGeneration = 1;
  // Identifies the one animation timer that may still act; every scheduling increments it.
  std::uint64_t kittyAnimationTimerSerial = 0;
  std::optional<KittyGraphicsPending> pending;
};

} // namespace vantrel
