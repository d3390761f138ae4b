// The Kitty graphics protocol of one terminal: command entry, transmission, the per-screen
// image store with its quota, placements, and the render snapshot. Every call runs with the
// terminal lock held, on the thread that holds it; replies leave through the host.
#pragma once

#include "Vantrel/core/terminal/KittyGraphicsRenderSnapshot.hpp"
#include "Vantrel/graphics/KittyGraphicsControl.hpp"
#include "Vantrel/graphics/KittyGraphicsHost.hpp"
#include "Vantrel/graphics/KittyGraphicsStore.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel {

// Decoded pixels of a transmission, or the error text to reply.
struct KittyLoadedPixels {
  std::vector<std::uint8_t> rgba;
  std::int64_t width = 0;
  std::int64_t height = 0;
};
using KittyLoadResult = std::variant<KittyLoadedPixels, std::string>;

using KittyPlacementKeySet = std::unordered_set<KittyPlacementKey, KittyPlacementKeyHash>;

class KittyGraphics {
public:
  static constexpr std::size_t maximumApcBytes = 68'157'440; // 0x4100000
  static constexpr std::size_t maximumImagesPerScreen = 4096;
  static constexpr std::size_t maximumPlacementsPerScreen = 16384;

  explicit KittyGraphics(KittyGraphicsHost& host) : _host(host) {}

  KittyGraphicsState& state() { return _state; }
  const KittyGraphicsState& state() const { return _state; }

  // --- Commands ------------------------------------------------------------------------------
  void handleKittyGraphicsApc(std::string_view bytes);
  void dispatchKittyGraphicsCommand(const KittyGraphicsControl& control, std::string_view payload);
  void queryKittyGraphics(const KittyGraphicsControl& control, std::string_view payload);
  void sendKittyGraphicsError(const KittyGraphicsControl& control, std::string_view error);
  void sendKittyGraphicsOK(const KittyGraphicsControl& control,
                           std::optional<std::uint32_t> imageId,
                           std::optional<std::uint32_t> imageNumber,
                           std::optional<std::uint32_t> placementId,
                           std::optional<std::uint32_t> frameNumber);

  // --- Transmission --------------------------------------------------------------------------
  KittyLoadResult loadKittyPayload(const KittyGraphicsControl& control, std::string_view payload);
  KittyLoadResult loadKittyDirectPayload(const KittyGraphicsControl& control,
                                         std::string_view payload);
  KittyLoadResult loadKittyFilePayload(const KittyGraphicsControl& control,
                                       std::string_view payload, bool temporary);
  KittyLoadResult loadKittySharedMemoryPayload(const KittyGraphicsControl& control,
                                               std::string_view payload);
  // Bytes read from a file or shared memory: inflated if the control asks, then decoded.
  KittyLoadResult decodeMediaBytes(const KittyGraphicsControl& control,
                                   std::vector<std::uint8_t> data);
  void storeTransmittedKittyImage(const KittyGraphicsControl& control, KittyLoadedPixels pixels,
                                  bool display);

  // --- Store ---------------------------------------------------------------------------------
  KittyGraphicsScreenState& activeKittyScreen() {
    return _state.activeIsAlternate ? _state.alternate : _state.primary;
  }
  void selectActiveKittyScreen();
  std::uint64_t bumpKittyStorageGeneration();
  struct StorageId {
    std::uint32_t imageId = 0;
    std::optional<std::uint32_t> imageNumber;
    bool isExplicit = false;
  };
  StorageId resolveKittyStorageId(const KittyGraphicsControl& control);
  bool insertKittyImage(KittyPixels pixels, std::int64_t width, std::int64_t height,
                        std::uint32_t imageId, std::optional<std::uint32_t> imageNumber,
                        bool transient);
  std::optional<KittyGraphicsImage> touchKittyImage(std::uint32_t imageId);
  struct FoundImage {
    KittyGraphicsImage image;
    std::uint32_t imageId = 0;
    std::optional<std::uint32_t> imageNumber;
    bool replyWanted = false;
  };
  std::optional<FoundImage> lookupKittyImageForPut(const KittyGraphicsControl& control);
  void deleteKittyImage(std::uint32_t imageId);
  KittyPlacementMap placementsOfImageOnActiveBuffer(std::uint32_t imageId);
  void updateHasKittyPlacements();
  // Removes the placements of the active store that `matches` accepts, with the bookkeeping
  // every removal ends with; returns the removed keys.
  template <typename Predicate> KittyPlacementKeySet removeKittyPlacementsWhere(Predicate matches);
  KittyPlacementKeySet removeKittyPlacementsOfImage(std::uint32_t imageId,
                                                    std::optional<std::uint32_t> clientPlacementId);

  // --- Quota ---------------------------------------------------------------------------------
  // Makes room for `neededBytes` (and, when `needsSlot`, for one more image) in the active
  // store by evicting other images; false when it cannot.
  bool ensureKittyStorageRoom(std::int64_t neededBytes, std::optional<std::uint32_t> storingId,
                              bool needsSlot = false);

  // --- Placements ----------------------------------------------------------------------------
  bool placeKittyImage(std::int64_t width, std::int64_t height, const KittyGraphicsControl& control,
                       std::optional<std::uint32_t> imageId);
  struct ParentResolution {
    std::optional<std::string> error;
    bool hasParent = false;
    std::uint32_t placementId = 0;
    bool isAnonymous = false;
    std::int64_t column = 0;
    std::int64_t row = 0;
  };
  ParentResolution validateKittyParent(const KittyGraphicsControl& control);
  struct Position {
    std::int64_t row = 0;
    std::int64_t column = 0;
  };
  using PositionMemo = std::unordered_map<KittyPlacementKey, Position, KittyPlacementKeyHash>;
  std::optional<Position> resolveKittyPlacementPosition(const KittyPlacementKey& key,
                                                        PositionMemo& memo,
                                                        KittyPlacementKeySet& visiting);
  KittyPlacementKeySet removeKittyPlacementsWithClientId(std::uint32_t imageId,
                                                         std::uint32_t clientPlacementId);
  KittyPlacementKeySet removeKittyPlacementsByKeys(const KittyPlacementKeySet& keys);
  std::set<std::uint32_t> removeOrphanedKittyPlacements();

  // --- Render snapshot -----------------------------------------------------------------------
  KittyGraphicsRenderSnapshot kittyGraphicsRenderSnapshot();

  // --- Deletion ------------------------------------------------------------------------------
  // Actions "d" and "D"; never replies.
  void deleteKittyGraphics(const KittyGraphicsControl& control);
  // Deletes each image of the set that no placement of the active store names.
  void freeUnplacedKittyImages(const std::set<std::uint32_t>& imageIds);
  void deleteKittyAnimationFrame(const KittyGraphicsControl& control, bool upperCase);

  // --- Screen changes ------------------------------------------------------------------------
  // Called with the store of the buffer they concern selected. Rows are absolute lines.
  void scrollKittyPlacements(std::int64_t top, std::int64_t bottom, std::int64_t left,
                             std::int64_t right, std::int64_t delta);
  // The full line ring dropped its oldest line.
  void shiftKittyPlacementsUp();
  KittyPlacementKeySet removeKittyPlacementsForBuffer(bool alternate);
  KittyPlacementKeySet removeKittyPlacementsInRows(std::int64_t first, std::int64_t last);
  void deleteUnplacedKittyImages();
  void resetKittyGraphics();
  void forgetKittyImageNumbers(std::uint32_t imageId);
  // Selects the store of the displayed buffer, or the alternate one.
  void selectKittyScreen(bool alternate) { _state.activeIsAlternate = alternate; }

  // --- Animation -----------------------------------------------------------------------------
  struct AnimatedImage {
    std::uint32_t imageId = 0;
    KittyGraphicsImage image;
  };
  std::optional<AnimatedImage> findKittyImageForAnimation(const KittyGraphicsControl& control);
  void transmitKittyFrame(const KittyGraphicsControl& control, std::string_view payload);
  void controlKittyAnimation(const KittyGraphicsControl& control);
  void composeKittyFrames(const KittyGraphicsControl& control);
  // Steps every due animation of the displayed store to `monotonicNanoseconds`; returns when
  // the next frame falls due, none when nothing runs.
  std::optional<std::uint64_t> kittyGraphicsAdvanceAnimations(std::uint64_t monotonicNanoseconds);
  // Takes a new timer serial, advances now and arms the host's timer for the next deadline.
  void scheduleKittyAnimationTimer();
  // The timer's work: does nothing unless `serial` is the latest one.
  void fireKittyAnimationTimer(std::uint64_t serial);

  virtual ~KittyGraphics() = default;

protected:
  KittyGraphicsHost& host() { return _host; }
  bool alternateShown() { return _host.screenGeometry().alternateShown; }
  std::int64_t storageLimit() { return _host.kittyConfiguration().storageLimitBytesPerScreen; }
  // Pixel decoding shared by every medium; `pngPixelLimit` refuses larger PNGs before decoding.
  // RGBA data in `owned` (the same bytes as `data`) is taken over instead of copied.
  std::optional<KittyLoadedPixels> decodeKittyPixels(const KittyGraphicsControl& control,
                                                     std::span<const std::uint8_t> data,
                                                     std::int64_t pngPixelLimit, bool* tooLarge,
                                                     std::vector<std::uint8_t>* owned = nullptr);
  std::int64_t inflationLimit(const KittyGraphicsControl& control);
  void sendReply(std::string_view text);
  void writeKittyImageBack(std::uint32_t imageId, KittyGraphicsImage image);

  // While a frame is loaded: the image's size, so larger PNGs are refused before decoding.
  std::optional<std::pair<std::int64_t, std::int64_t>> _frameBounds;
  bool _frameExceedsImage = false;

private:
  KittyGraphicsHost& _host;
  KittyGraphicsState _state;
};

template <typename Predicate>
KittyPlacementKeySet KittyGraphics::removeKittyPlacementsWhere(Predicate matches) {
  KittyGraphicsScreenState& screen = activeKittyScreen();
  const bool alternate = alternateShown();
  KittyPlacementKeySet removed;
  bool displayed = false;
  for (auto it = screen.placementsByKey.begin(); it != screen.placementsByKey.end();) {
    if (matches(it->second)) {
      removed.insert(it->first);
      displayed = displayed || it->second.isAlternateBuffer == alternate;
      it = screen.erasePlacement(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) {
    updateHasKittyPlacements();
    if (displayed) _host.updateFullScreen();
    bumpKittyStorageGeneration();
  }
  return removed;
}

} // namespace vantrel
