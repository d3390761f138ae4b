// libFuzzer entry point: streams of Kitty graphics commands (one APC G string per line) into a
// small terminal with the real hooks, local media off and a small quota. Lines beginning with
// "!" switch screens, "^" moves the cursor (and sometimes scrolls), "~" runs a screen change
// (region scrolls, line feeds, erasing, margins, column mode, resets), "&" prints placeholder
// cells and "@" lets the animation timer run on a manual clock. After every input the store's
// invariants must hold and the placeholder pieces must lie inside their images.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"
#include "Vantrel/graphics/KittyGraphics.hpp"
#include "Vantrel/graphics/KittyPlaceholders.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace vantrel;

void check(bool condition) {
  // Aborting works in every build type, unlike assert, which vanishes under NDEBUG, and libFuzzer
  // records the abort as a crash together with its input.
  if (!condition) std::abort();
}

// Drops the terminal's replies and reports a fixed 8 by 16 cell. checkInvariants uses the same two
// numbers for placeholder pieces, so change them together.
class CellSizeDelegate : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t>) override {}
  std::optional<CellPixelSize> cellSizeInPixels(Terminal&) override { return CellPixelSize{8, 16}; }
};

// Call with the terminal lock held. It checks the stored state of both screens first, then the
// render snapshot built from it, then the placeholder pieces built from that snapshot.
void checkInvariants(KittyGraphics& graphics, Terminal& terminal) {
  const KittyGraphicsState& state = graphics.state();
  const std::int64_t limit =
      TerminalTestAccess(terminal).core().options().kittyGraphics.storageLimitBytesPerScreen;
  for (const KittyGraphicsScreenState* screen : {&state.primary, &state.alternate}) {
    std::int64_t total = 0;
    for (const auto& [id, image] : screen->imagesById) {
      check(id != 0);
      // Four bytes per RGBA pixel: a 10 by 20 image must hold exactly 800 bytes, and so must each
      // of its animation frames.
      const std::int64_t size = image.payload.width * image.payload.height * 4;
      check(image.payload.rgba && static_cast<std::int64_t>(image.payload.rgba->size()) == size);
      if (image.animation) {
        check(image.animation->frames.size() >= 1);
        check(image.animation->currentIndex < image.animation->frames.size());
        for (const KittyGraphicsAnimationFrame& frame : image.animation->frames)
          check(frame.rgba && static_cast<std::int64_t>(frame.rgba->size()) == size);
        // An animated image may count more than one frame's bytes, so only the sign is checked
        // here; the value still goes into the screen total below.
        check(image.byteSize >= 0);
      } else {
        check(image.byteSize == size);
      }
      total += image.byteSize;
    }
    // The running total must equal a fresh sum, so code that adds, replaces or deletes an image
    // has to adjust both together.
    check(total == screen->totalImageBytes);
    check(total <= limit);
    check(screen->imagesById.size() <= KittyGraphics::maximumImagesPerScreen);
    check(screen->placementsByKey.size() <= KittyGraphics::maximumPlacementsPerScreen);
    // Deleting an image must also drop the numbers that map to it.
    for (const auto& [number, id] : screen->imageNumbers) check(screen->imagesById.contains(id));
    for (const auto& [key, record] : screen->placementsByKey) {
      // Changing a record field that key() reads without inserting the record again under its new
      // key fails here.
      check(key == record.key());
      check(screen->imagesById.contains(record.imageId));
      check(record.cols >= 1 && record.rows >= 1 && record.sourceWidth >= 1 &&
            record.sourceHeight >= 1);
    }
  }
  // The flag covers both screens, so placements on the hidden screen keep it set.
  check(TerminalTestAccess(terminal).core().hasKittyPlacements() ==
        (!state.primary.placementsByKey.empty() || !state.alternate.placementsByKey.empty()));
  const KittyGraphicsRenderSnapshot snapshot = terminal.kittyGraphicsRenderSnapshot();
  for (std::size_t i = 0; i < snapshot.placements.size(); ++i) {
    const KittyGraphicsRenderPlacement& placement = snapshot.placements[i];
    auto image = snapshot.imagesById.find(placement.imageId);
    check(image != snapshot.imagesById.end());
    const KittyGraphicsPixelRect& source = placement.visibleSource;
    // A placement with no visible pixel must be left out of the snapshot, not listed with an empty
    // source.
    check(source.width >= 1 && source.height >= 1 && source.x >= 0 && source.y >= 0);
    check(source.x + source.width <= image->second.width &&
          source.y + source.height <= image->second.height);
    check(placement.geometry.columns >= 1 && placement.geometry.rows >= 1);
    if (i > 0) {
      const KittyGraphicsRenderPlacement& previous = snapshot.placements[i - 1];
      // The order is strict: z-index first, then insertion order. As (z 0, order 3), (z 0, order
      // 5), (z 1, order 2) passes, while two entries equal in both fail.
      check(previous.zIndex < placement.zIndex ||
            (previous.zIndex == placement.zIndex &&
             previous.insertionOrder < placement.insertionOrder));
    }
  }
  for (const TerminalKittyPlaceholderPlacement& piece :
       visibleKittyPlaceholderPlacements(terminal, snapshot, 8, 16)) {
    const KittyGraphicsRenderImage& image = snapshot.imagesById.at(piece.imageId);
    // Piece rectangles are floating point, so scaling may overshoot an edge by a rounding error.
    const double slack = 1e-6;
    check(piece.source.x >= -slack && piece.source.y >= -slack);
    check(piece.source.x + piece.source.width <= static_cast<double>(image.width) + slack);
    check(piece.source.y + piece.source.height <= static_cast<double>(image.height) + slack);
    // A piece never covers more than one cell.
    check(piece.destination.width > 0 && piece.destination.width <= 8 + slack);
    check(piece.destination.height > 0 && piece.destination.height <= 16 + slack);
  }
}

// Screen changes chosen by one byte.
std::string screenChange(unsigned char value) {
  // Regions, margins and modes set by one entry stay in force for later lines, which lets changes
  // combine. The reset is written in octal because "c" is a hex digit and would be absorbed into a
  // \x1b escape.
  static const char* const changes[] = {
      "\x1b[2;5r\x1b[S",
      "\x1b[2;5r\x1b[3T",
      "\x1b[2;5r\x1b[2;1H\x1bM",
      "\x1b[r\x1b[S",
      "\x1b[2;4r\x1b[4;1H\n",
      "\x1b[6;1H\n\n\n\n\n\n\n\n\n\n\n\n",
      "\x1b[2J",
      "\x1b[J",
      "\x1b[3J",
      "\033c",
      "\x1b[?69h\x1b[3;12s\x1b[2S",
      "\x1b[?69l",
      "\x1b[?40h\x1b[?3h",
      "\x1b[?3l",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[?47h",
      "\x1b[?47l",
      "\x1b[2K",
      "\x1b[2;5r\x1b[L",
  };
  // The table size is the modulus, so adding or removing an entry changes what saved inputs do.
  // With 20 entries, '0' (48) picks index 8, the scrollback erase.
  return changes[value % (sizeof changes / sizeof changes[0])];
}

// Placeholder cells: per byte, an image colour and up to three marks.
std::string placeholderCells(std::string_view bytes) {
  std::string text;
  auto utf8 = [&](char32_t c) { UnicodeUtil::appendUtf8(text, c); };
  for (unsigned char b : bytes) {
    text += "\x1b[38;5;" + std::to_string(b & 7) + "m";
    // The underline colour carries over to later cells without the top bit, since only the final
    // reset clears it.
    if (b & 0x80) text += "\x1b[58;5;" + std::to_string((b >> 3) & 3) + "m";
    utf8(kittyPlaceholderCharacter);
    // Bits 5 and 6 give the count, and each mark reads three bits starting one higher than the
    // last. Byte 0xC9 yields foreground 1, underline 1 and two marks, with indices 2 and 1.
    for (int mark = 0; mark < ((b >> 5) & 3); ++mark)
      utf8(kittyPlaceholderDiacritics[static_cast<std::size_t>((b >> (mark + 2)) & 7)]);
  }
  return text + "\x1b[m";
}

} // namespace

// Everything is built anew for each input and time moves only through the manual clock, so a
// failing input replays the same way.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TerminalOptions options;
  options.cols = 20;
  options.rows = 6;
  options.scrollback = 10;
  // A single 32 by 32 image fills this exactly, so short inputs can reach the quota.
  options.kittyGraphics.storageLimitBytesPerScreen = 4096;
  auto delegate = std::make_shared<CellSizeDelegate>();
  // Declared before the terminal so that it is destroyed after it, because the terminal's core is
  // given a pointer to it.
  ManualRunLoop timers;
  Terminal terminal(delegate, options);
  TerminalTestAccess(terminal).core().setWatchdogTimers(&timers);
  KittyGraphics& graphics = installGraphicsHooks(terminal);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool alternate = false;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    // A final newline adds no extra line, but a blank line in the middle still sends an empty
    // graphics command.
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    // The line's length, "@" included, sets the step: "@abc" advances 28 ms.
    if (!line.empty() && line[0] == '@') {
      // The timer takes the terminal lock itself.
      timers.advance(std::chrono::milliseconds(line.size() * 7));
      continue;
    }
    terminal.terminalLock().with([&] {
      if (!line.empty() && line[0] == '!') {
        // Follows only "!" lines. A "~" line can also switch screens, so "!" may ask for the
        // screen already showing.
        alternate = !alternate;
        terminal.feed(alternate ? "\x1b[?1049h" : "\x1b[?1049l");
      } else if (line.size() >= 2 && line[0] == '^') {
        // 'A' (65) moves to row 4, column 6. Rows run to 8, two past the bottom, to exercise
        // clamping.
        const auto value = static_cast<unsigned char>(line[1]);
        terminal.feed("\x1b[" + std::to_string(value / 20 % 8 + 1) + ";" +
                      std::to_string(value % 20 + 1) + "H");
        // Seven line feeds scroll a six-row screen even from the top row when no region is set.
        if (value > 200) terminal.feed("\n\n\n\n\n\n\n");
      } else if (line.size() >= 2 && line[0] == '~') {
        terminal.feed(screenChange(static_cast<unsigned char>(line[1])));
      } else if (!line.empty() && line[0] == '&') {
        terminal.feed(placeholderCells(line.substr(1)));
      } else {
        // A lone "^" or "~" also lands here, as those need a second byte.
        terminal.feed("\x1b_G" + std::string(line) + "\x1b\\");
      }
    });
  }
  // Runs once, after the last line, so a failure does not show which line broke the state.
  terminal.terminalLock().with([&] { checkInvariants(graphics, terminal); });
  return 0;
}
