// libFuzzer entry point: streams of Kitty graphics commands (one per line) on a small screen
// with local media off and a small quota. Lines beginning with "!" switch screens and "^" moves
// the cursor. After every input the store's invariants must hold.
#include "GraphicsTestSupport.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace vantrel;

void check(bool condition) {
  if (!condition) std::abort();
}

void checkInvariants(KittyGraphics& graphics, const testing::FakeGraphicsHost& host) {
  const KittyGraphicsState& state = graphics.state();
  const std::int64_t limit = host.configuration.storageLimitBytesPerScreen;
  for (const KittyGraphicsScreenState* screen : {&state.primary, &state.alternate}) {
    std::int64_t total = 0;
    for (const auto& [id, image] : screen->imagesById) {
      check(id != 0);
      check(image.payload.rgba && static_cast<std::int64_t>(image.payload.rgba->size()) ==
                                      image.payload.width * image.payload.height * 4);
      check(image.byteSize == static_cast<std::int64_t>(image.payload.rgba->size()));
      total += image.byteSize;
    }
    check(total == screen->totalImageBytes);
    check(total <= limit);
    check(screen->imagesById.size() <= KittyGraphics::maximumImagesPerScreen);
    check(screen->placementsByKey.size() <= KittyGraphics::maximumPlacementsPerScreen);
    for (const auto& [number, id] : screen->imageNumbers) check(screen->imagesById.contains(id));
    for (const auto& [key, record] : screen->placementsByKey) {
      check(key == record.key());
      check(screen->imagesById.contains(record.imageId));
      check(record.cols >= 1 && record.rows >= 1 && record.sourceWidth >= 1 &&
            record.sourceHeight >= 1);
    }
  }
  check(host.hasPlacements ==
        (!state.primary.placementsByKey.empty() || !state.alternate.placementsByKey.empty()));
  const KittyGraphicsRenderSnapshot snapshot = graphics.kittyGraphicsRenderSnapshot();
  for (std::size_t i = 0; i < snapshot.placements.size(); ++i) {
    const KittyGraphicsRenderPlacement& placement = snapshot.placements[i];
    auto image = snapshot.imagesById.find(placement.imageId);
    check(image != snapshot.imagesById.end());
    const KittyGraphicsPixelRect& source = placement.visibleSource;
    check(source.width >= 1 && source.height >= 1 && source.x >= 0 && source.y >= 0);
    check(source.x + source.width <= image->second.width &&
          source.y + source.height <= image->second.height);
    check(placement.geometry.columns >= 1 && placement.geometry.rows >= 1);
    if (i > 0) {
      const KittyGraphicsRenderPlacement& previous = snapshot.placements[i - 1];
      check(previous.zIndex < placement.zIndex ||
            (previous.zIndex == placement.zIndex &&
             previous.insertionOrder < placement.insertionOrder));
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testing::FakeGraphicsHost host;
  host.configuration.storageLimitBytesPerScreen = 4096;
  host.geometry = {false, 0, 0, 0, 0, 20, 6, 5};
  host.cellSize = CellPixelSize{8, 16};
  KittyGraphics graphics(host);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (!line.empty() && line[0] == '!') {
      host.geometry.alternateShown = !host.geometry.alternateShown;
    } else if (line.size() >= 2 && line[0] == '^') {
      host.geometry.cursorX = static_cast<unsigned char>(line[1]) % host.geometry.columns;
      host.geometry.cursorY = (static_cast<unsigned char>(line[1]) / 20) % host.geometry.rows;
    } else {
      graphics.handleKittyGraphicsApc(line);
    }
  }
  checkInvariants(graphics, host);
  return 0;
}
