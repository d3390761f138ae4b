// Sixel images through the parser of a real terminal with the real hooks, checked at the
// delegate's createImageFromBitmap: sizes, colours, transparency and the limits that drop an
// image without a word.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"
#include "Vantrel/graphics/SixelDcsHandler.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

struct Image {
  std::vector<std::uint8_t> bytes;
  std::int64_t width = 0;
  std::int64_t height = 0;

  std::uint32_t pixel(std::int64_t x, std::int64_t y) const {
    const std::uint8_t* p = bytes.data() + (y * width + x) * 4;
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }
  bool allPixels(std::uint32_t value) const {
    for (std::int64_t y = 0; y < height; ++y)
      for (std::int64_t x = 0; x < width; ++x)
        if (pixel(x, y) != value) return false;
    return true;
  }
};

class ImageRecorder : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t>) override {}
  void createImageFromBitmap(Terminal&, std::vector<std::uint8_t>& bytes, std::int64_t width,
                             std::int64_t height) override {
    images.push_back({bytes, width, height});
  }
  std::vector<Image> images;
};

class Sixel : public ::testing::Test {
protected:
  std::shared_ptr<ImageRecorder> delegate = std::make_shared<ImageRecorder>();
  std::unique_ptr<Terminal> terminal;

  void SetUp() override {
    TerminalOptions options;
    options.cols = 20;
    options.rows = 6;
    terminal = std::make_unique<Terminal>(delegate, options);
    installGraphicsHooks(*terminal);
  }
  std::vector<Image> feed(std::string_view body) {
    delegate->images.clear();
    terminal->feed("\x1bPq");
    terminal->feed(body);
    terminal->feed("\x1b\\");
    return std::exchange(delegate->images, {});
  }
  std::uint32_t paletteEntry(int index) const {
    const Color& color =
        TerminalTestAccess(*terminal).core().defaultAnsiColors()[static_cast<std::size_t>(index)];
    return std::uint32_t(color.red() >> 8) << 24 | std::uint32_t(color.green() >> 8) << 16 |
           std::uint32_t(color.blue() >> 8) << 8 | 0xFF;
  }
};

TEST_F(Sixel, DecodesSizesAndColours) {
  struct Case {
    std::string body;
    std::int64_t width, height;
    std::optional<std::uint32_t> everyPixel;
  };
  const std::vector<Case> cases = {
      {"#0;2;100;0;0#0!3~", 3, 6, 0xFF0000FF},
      {"#1;1;0;50;100#1~", 1, 6, 0x0000FFFF},   // HLS hue 0 is blue
      {"#1;1;120;50;100#1~", 1, 6, 0xFF0000FF}, // 120 red
      {"#1;1;240;50;100#1~", 1, 6, 0x00FF00FF}, // 240 green
      {"#1;1;0;50;0#1~", 1, 6, 0x7F7F7FFF},     // no saturation: grey
      {"#1;2;50;0;200#1~", 1, 6, 0x7F00FFFF},   // percentages clamped to 100
      {"~-~", 1, 12, std::nullopt},
      {"#300~", 1, 6, 0x00000000}, // an undefined high register is transparent
      {"#2;2;0;100;0#2!2~#2;2;0;0;100$~", 2, 6, std::nullopt},
      {"#1;2;100;0;0#1~#x~~", 1, 6, 0xFF0000FF},      // "#" without a number ends the body
      {"\"1;1;4;6#1;2;100;0;0#1~", 1, 6, 0xFF0000FF}, // raster attributes never size it
      {"!0~", 1, 6, std::nullopt},                    // repeat below 2 counts as 1
      {"#1;2;0;0;100#1!2#1~\r\n", 2, 6, 0x0000FFFF},  // the count survives "#"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::vector<Image> images = feed(c.body);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].width, c.width);
    EXPECT_EQ(images[0].height, c.height);
    EXPECT_EQ(images[0].bytes.size(), static_cast<std::size_t>(c.width * c.height * 4));
    if (c.everyPixel) {
      EXPECT_TRUE(images[0].allPixels(*c.everyPixel));
    }
  }
}

TEST_F(Sixel, PaintsBitsColumnsAndBands) {
  // "?" only advances; the first two columns stay transparent.
  std::vector<Image> images = feed("??~");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, 3);
  EXPECT_EQ(images[0].height, 6);
  for (std::int64_t y = 0; y < 6; ++y) {
    EXPECT_EQ(images[0].pixel(0, y), 0u);
    EXPECT_EQ(images[0].pixel(1, y), 0u);
    EXPECT_EQ(images[0].pixel(2, y), paletteEntry(15)); // register 15 before any "#"
  }
  // "@" is bit 0 only: the band's top row; "$" returns to column 0 and overwrites it.
  images = feed("#1;2;100;0;0#1@$#2;2;0;0;100#2A");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].height, 2);
  EXPECT_EQ(images[0].pixel(0, 0), 0xFF0000FFu);
  EXPECT_EQ(images[0].pixel(0, 1), 0x0000FFFFu);
  // Unset low registers come from the default palette, not from OSC 4 changes.
  terminal->feed("\x1b]4;3;rgb:12/34/56\x1b\\");
  images = feed("#3~");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].pixel(0, 0), paletteEntry(3));
  // The second band starts six rows down.
  images = feed("#1;2;100;0;0#1@-#1@");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].height, 7);
  EXPECT_EQ(images[0].pixel(0, 6), 0xFF0000FFu);
  EXPECT_EQ(images[0].pixel(0, 3), 0u);
}

TEST_F(Sixel, DropsWhatBreaksALimitOrHasNothingToShow) {
  std::string thirtyThree = "#1";
  for (int i = 0; i < 32; ++i) thirtyThree += ";1";
  const std::vector<std::string> bodies = {
      "",
      "#1;2;100;0;0#2;1;0;50;100",
      "???",
      "!16777217~",
      thirtyThree + "~",
      "!99999999999999999999~",
      "\"1;1;16777217;1~",
      "\"1;1;5000;5000~",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    EXPECT_TRUE(feed(body).empty());
  }
  // 32 numbers are still fine.
  EXPECT_EQ(feed(thirtyThree.substr(0, thirtyThree.size() - 2) + "~").size(), 1u);
}

TEST_F(Sixel, InputAndPixelLimits) {
  // The real input limit: 64 MiB + 1 bytes of body, in two puts.
  std::string body(64u << 20, '~');
  terminal->feed("\x1bPq");
  terminal->feed(body);
  terminal->feed("~");
  terminal->feed("\x1b\\");
  EXPECT_TRUE(delegate->images.empty());

  // Small limits on a handler of its own: width × height and pixel writes.
  struct Case {
    SixelDcsHandler::Limits limits;
    std::string body;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {{100, 12, 100}, "~~", true},
      {{100, 12, 100}, "~~~", false},                                // 3 × 6 > 12 pixels
      {{100, 100, 12}, "~~", true},                                  // 12 writes
      {{100, 100, 12}, "~~@", false},                                // 13 writes
      {{100, 100, 100}, "~-~-~-~-~-~-~-~-~-~-~-~-~-~-~-~-~", false}, // too tall
      {{4, 100, 100}, "~~~~", true},
      {{4, 100, 100}, "~~~~~", false}, // 5 input bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SixelDcsHandler handler(*terminal, c.limits);
    handler.hook({}, CsiParameters::emptyView(), 'q');
    for (char ch : c.body) handler.put(std::span(reinterpret_cast<const std::uint8_t*>(&ch), 1));
    handler.unhook();
    EXPECT_EQ(std::exchange(delegate->images, {}).size(), c.delivered ? 1u : 0u);
  }
}

} // namespace
} // namespace vantrel
