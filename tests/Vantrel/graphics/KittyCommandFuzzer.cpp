// libFuzzer entry point: streams of Kitty graphics commands (one APC G string per line) into a
// small terminal with the real hooks, local media off and a small quota. Lines beginning with
// "!" switch screens and "^" moves the cursor (and sometimes scrolls). After every input the
// store's invariants must hold.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"
#include "Vantrel/graphics/KittyGraphics.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace vantrel;

void check(bool condition) {
  if (!condition) std::abort();
}

class CellSizeDelegate : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t>) override {}
  std::optional<CellPixelSize> cellSizeInPixels(Terminal&) override { return CellPixelSize{8, 16}; }
};

void checkInvariants(KittyGraphics& graphics, Terminal& terminal) {
  const KittyGraphicsState& state = graphics.state();
  const std::int64_t limit = terminal.options().kittyGraphics.storageLimitBytesPerScreen;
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
  check(terminal.hasKittyPlacements() ==
        (!state.primary.placementsByKey.empty() || !state.alternate.placementsByKey.empty()));
  const KittyGraphicsRenderSnapshot snapshot = terminal.kittyGraphicsRenderSnapshot();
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
  TerminalOptions options;
  options.cols = 20;
  options.rows = 6;
  options.scrollback = 10;
  options.kittyGraphics.storageLimitBytesPerScreen = 4096;
  auto delegate = std::make_shared<CellSizeDelegate>();
  Terminal terminal(delegate, options);
  KittyGraphics& graphics = installGraphicsHooks(terminal);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool alternate = false;
  terminal.terminalLock().with([&] {
    while (!input.empty()) {
      const std::size_t end = input.find('\n');
      std::string_view line = input.substr(0, end);
      input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
      if (!line.empty() && line[0] == '!') {
        alternate = !alternate;
        terminal.feed(alternate ? "\x1b[?1049h" : "\x1b[?1049l");
      } else if (line.size() >= 2 && line[0] == '^') {
        const auto value = static_cast<unsigned char>(line[1]);
        terminal.feed("\x1b[" + std::to_string(value / 20 % 8 + 1) + ";" +
                      std::to_string(value % 20 + 1) + "H");
        if (value > 200) terminal.feed("\n\n\n\n\n\n\n");
      } else {
        terminal.feed("\x1b_G" + std::string(line) + "\x1b\\");
      }
    }
    checkInvariants(graphics, terminal);
  });
  return 0;
}
