// The real hooks on a real terminal: APC G bytes through the parser, replies through the
// delegate (7- and 8-bit), cursor moves and scrolling of the screen, and the snapshot the
// terminal hands its renderers.
#include "GraphicsTestSupport.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using testing::base64;

// Feeds escape sequences to a 20 by 6 terminal and checks the reply bytes, the cursor and
// placement rows, and which screen's images the snapshot shows. The fixture installs the hooks on
// a fresh terminal for each test, before any bytes are fed, and the delegate gathers replies in
// one string. The last test builds a terminal without hooks.
class Recorder : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t> data) override {
    replies.append(data.begin(), data.end());
  }
  std::optional<CellPixelSize> cellSizeInPixels(Terminal&) override { return cellSize; }
  std::string replies;
  std::optional<CellPixelSize> cellSize;
};

class KittyTerminal : public ::testing::Test {
protected:
  std::shared_ptr<Recorder> delegate = std::make_shared<Recorder>();
  std::unique_ptr<Terminal> terminal;
  KittyGraphics* kitty = nullptr;

  void SetUp() override {
    TerminalOptions options;
    options.cols = 20;
    options.rows = 6;
    terminal = std::make_unique<Terminal>(delegate, options);
    kitty = &installGraphicsHooks(*terminal);
  }
  // Returns only what this input caused, but the terminal keeps its state between calls.
  std::string reply(std::string_view bytes) {
    delegate->replies.clear();
    terminal->feed(bytes);
    return std::exchange(delegate->replies, std::string());
  }
  static std::string apc(const std::string& command) { return "\x1b_G" + command + "\x1b\\"; }
  static std::string onePixelPng() { return base64(testing::rgbaPng(1, 1, {1, 2, 3, 4})); }
  // Carries the payload, so it must end the command, after keys such as "a=T,i=1,". Side 25 gives
  // 2500 bytes before base64.
  static std::string square(int side) {
    return "f=32,s=" + std::to_string(side) + ",v=" + std::to_string(side) + ";" +
           base64(std::vector<std::uint8_t>(static_cast<std::size_t>(side * side * 4), 200));
  }
  KittyGraphics& graphics() { return *kitty; }
};

TEST_F(KittyTerminal, RepliesThroughTheParser) {
  struct Case {
    std::string bytes;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {apc("a=T,f=100,i=5;" + onePixelPng()), "\x1b_Gi=5;OK\x1b\\"},
      {apc("a=T,f=100,i=5,q=1;" + onePixelPng()), ""},
      {apc("a=t,f=100,i=5,q=1;AAAA"), "\x1b_Gi=5;EINVAL: invalid data\x1b\\"},
      {apc("a=t,f=100;" + onePixelPng()), ""},
      {apc("a=t,f=100,I=7;" + onePixelPng()), "\x1b_Gi=1,I=7;OK\x1b\\"},
      {"\x1b_Xignored\x1b\\", ""},
      {"\x1b G" + apc("a=p,i=99"), "\x9fGi=99;ENOENT: image not found\x9c"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.bytes), c.reply) << c.bytes.substr(0, 40);
}

TEST_F(KittyTerminal, PlacementMovesTheCursorAndScrollsAtTheBottom) {
  delegate->cellSize = CellPixelSize{10, 20};
  terminal->feed(apc("a=T,i=1,q=2," + square(25)));
  KittyGraphicsRenderSnapshot snapshot = terminal->kittyGraphicsRenderSnapshot();
  ASSERT_EQ(snapshot.placements.size(), 1u);
  // 25 pixels over cells of 10 by 20 round up to 3 columns and 2 rows. The cursor ends right of
  // the image on its last row.
  EXPECT_EQ(snapshot.placements[0].geometry, (KittyGraphicsCellGeometry{0, 0, 3, 2}));
  EXPECT_EQ(terminal->buffer().x(), 3);
  EXPECT_EQ(terminal->buffer().y(), 1);

  // Near the bottom: the index scrolls, so the placement moves up the displayed rows.
  terminal->feed("\x1b[6;1H");
  // Three rows starting at row 5 need two more than the screen has, so both placements move up by
  // two: 5 to 3, and 0 to -2.
  terminal->feed(apc("a=T,i=2,q=2,r=3," + square(25)));
  EXPECT_EQ(terminal->buffer().y(), 5);
  snapshot = terminal->kittyGraphicsRenderSnapshot();
  ASSERT_EQ(snapshot.placements.size(), 2u);
  EXPECT_EQ(snapshot.placements[1].geometry.row, 3) << "made on row 5, two lines scrolled";
  EXPECT_EQ(snapshot.placements[0].geometry.row, -2);
}

TEST_F(KittyTerminal, EachScreenHasItsOwnStore) {
  // Mode 47 leaves the alternate screen without clearing it.
  terminal->feed("\x1b[?47h");
  terminal->feed(apc("a=T,i=3,q=2," + square(2)));
  EXPECT_EQ(terminal->kittyGraphicsRenderSnapshot().placements.size(), 1u);
  terminal->feed("\x1b[?47l");
  EXPECT_TRUE(terminal->kittyGraphicsRenderSnapshot().imagesById.empty());
  // The image is still stored, so the empty snapshot comes from the screen switch, not from a
  // deletion.
  EXPECT_TRUE(graphics().state().alternate.imagesById.contains(3));
}

TEST(KittyTerminalHooks, WithoutHooksTheSnapshotIsEmpty) {
  TerminalOptions options;
  Terminal terminal(std::make_shared<Recorder>(), options);
  terminal.feed("\x1b_Ga=T,f=100,i=5;" + base64(testing::rgbaPng(1, 1, {1, 2, 3, 4})) + "\x1b\\");
  EXPECT_EQ(terminal.kittyGraphicsRenderSnapshot(), KittyGraphicsRenderSnapshot{});
}

} // namespace
} // namespace vantrel
