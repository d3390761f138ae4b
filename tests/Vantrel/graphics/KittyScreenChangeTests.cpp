// What the real terminal's scrolling, erasing, column-mode change, screen switches and resets
// do to Kitty placements and images, through the bytes a program sends.
#include "GraphicsTestSupport.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using testing::base64;

// Drops the terminal's output; the tests read the stored state, and the commands ask for no
// replies with q=2.
class Silent : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t>) override {}
};

// Wraps a graphics command in its APC introducer and terminator. A payload has to be in the
// command already, after a semicolon.
std::string apc(const std::string& command) {
  return "\x1b_G" + command + "\x1b\\";
}
// Takes zero-based positions, while the sequence counts from 1: cup(5, 0) sends "6;1", the last of
// six rows.
std::string cup(int row, int column) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}
// A 10 × 30 pixel image.
std::string transmit(std::uint32_t id) {
  // With f=32 a pixel takes four bytes, so the payload has to be 10 × 30 × 4 = 1200 bytes to match
  // s and v.
  return apc("a=t,q=2,f=32,s=10,v=30,i=" + std::to_string(id) + ";" +
             base64(std::vector<std::uint8_t>(10 * 30 * 4, 9)));
}
// Image `id`, client placement 1, at a screen cell, c × r cells, cursor left in place.
std::string put(std::uint32_t id, int row, int column, int columns, int rows,
                const std::string& extra = "") {
  // The image has to exist before it is placed, and the cursor has to be moved first because the
  // placement starts at the cursor.
  return transmit(id) + cup(row, column) +
         apc("a=p,q=2,C=1,p=1,i=" + std::to_string(id) + ",c=" + std::to_string(columns) +
             ",r=" + std::to_string(rows) + extra);
}

class KittyScreenChanges : public ::testing::Test {
protected:
  std::unique_ptr<Terminal> terminal;
  // Set again by make along with each new terminal, so a copy taken before that call must not be
  // used after it.
  KittyGraphics* kitty = nullptr;

  // Tests call this again to get a fresh terminal, or one with another scrollback length.
  void make(std::int64_t scrollback = 100) {
    TerminalOptions options;
    options.cols = 20;
    options.rows = 6;
    options.scrollback = scrollback;
    terminal = std::make_unique<Terminal>(std::make_shared<Silent>(), options);
    kitty = &installGraphicsHooks(*terminal);
  }
  void SetUp() override { make(); }
  KittyGraphicsScreenState& primary() { return kitty->state().primary; }
  // Looks up client placement 1 of an image; null means it is gone. The pointer leads into the
  // map, so it has to be fetched again after bytes that may remove the placement.
  const KittyPlacementRecord* record(std::uint32_t image) {
    auto it = primary().placementsByKey.find({image, 1, false});
    return it == primary().placementsByKey.end() ? nullptr : &it->second;
  }
};

TEST_F(KittyScreenChanges, ScrollingMovesClipsAndDropsPlacements) {
  // Row and rows are counted in cells, the source values in image pixels. The image is 30 pixels
  // high, so over three rows each row shows 10.
  struct Expected {
    std::int64_t row, rows, sourceY, sourceHeight;
  };
  struct Case {
    std::string name;
    std::string setup;
    std::string action;
    std::optional<Expected> placement; // image 1's; none when removed
  };
  const std::string region = "\x1b[2;5r"; // lines 1…4
  // Mode 69 has to come first: without it "CSI s" doesn't set margins. The margins span columns 0
  // to 9, so three columns from 7 fit, while three from 8 reach column 10 and the placement stays
  // where it is.
  const std::string margins = "\x1b[?69h\x1b[1;10s";
  // Up 1 at the region top cuts one of three rows: the row stays 1, and the source starts at 10
  // with 20 pixels left. Down 3 leaves one of four rows, 30 / 4 = 7.5 pixels, expected as 8.
  // Reverse index moves rows 2 to 4 down to 3 to 5 and cuts the last. With room in the scrollback
  // the row stays 0, because rows count buffer lines, not screen lines.
  const std::vector<Case> cases = {
      {"region top, up 1", region + put(1, 1, 0, 2, 3), "\x1b[S", Expected{1, 2, 10, 20}},
      {"region top, up 3", region + put(1, 1, 0, 2, 3), "\x1b[3S", std::nullopt},
      {"inside, up 1", region + put(1, 3, 0, 2, 1), "\x1b[S", Expected{2, 1, 0, 30}},
      {"partly outside the region", region + put(1, 0, 0, 2, 2), "\x1b[S", Expected{0, 2, 0, 30}},
      {"region bottom, down 3", region + put(1, 1, 0, 2, 4), "\x1b[3T", Expected{4, 1, 0, 8}},
      {"reverse index at the top", region + put(1, 2, 0, 2, 3), cup(1, 0) + "\x1bM",
       Expected{3, 2, 0, 20}},
      {"line feed at the region bottom", region + put(1, 1, 0, 2, 3), cup(4, 0) + "\n",
       Expected{1, 2, 10, 20}},
      {"one column past the right margin", margins + put(1, 2, 8, 3, 1), "\x1b[S",
       Expected{2, 1, 0, 30}},
      {"inside the margins", margins + put(1, 2, 7, 3, 1), "\x1b[S", Expected{1, 1, 0, 30}},
      {"wider than the screen", region + put(1, 2, 15, 10, 1), "\x1b[S", Expected{1, 1, 0, 30}},
      {"full screen, scrollback room", put(1, 0, 0, 2, 1), cup(5, 0) + "\n\n\n",
       Expected{0, 1, 0, 30}},
  };
  for (const Case& c : cases) {
    // A fresh terminal, so no region, margins or images are left from the case before.
    make();
    terminal->feed(c.setup);
    // Without this check a failed setup would look like a removal and pass the case that expects
    // none.
    ASSERT_NE(record(1), nullptr) << c.name;
    terminal->feed(c.action);
    const KittyPlacementRecord* placement = record(1);
    if (!c.placement) {
      EXPECT_EQ(placement, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(placement, nullptr) << c.name;
    EXPECT_EQ(placement->row, c.placement->row) << c.name;
    EXPECT_EQ(placement->rows, c.placement->rows) << c.name;
    EXPECT_EQ(placement->sourceY, c.placement->sourceY) << c.name;
    EXPECT_EQ(placement->sourceHeight, c.placement->sourceHeight) << c.name;
  }
}

// Image 2 hangs on placement 1 of image 1, three columns to its right. Scrolling by the full
// height of the parent removes both placements.
TEST_F(KittyScreenChanges, AScrolledOutParentTakesItsChildren) {
  terminal->feed("\x1b[2;5r" + put(1, 1, 0, 2, 3) + transmit(2) +
                 apc("a=p,q=2,i=2,p=1,P=1,Q=1,H=3"));
  ASSERT_NE(record(2), nullptr);
  const std::uint64_t before = primary().generation;
  terminal->feed("\x1b[3S");
  EXPECT_EQ(record(1), nullptr);
  EXPECT_EQ(record(2), nullptr);
  // Only the placement goes; the image data stays and can be placed again.
  EXPECT_TRUE(primary().imagesById.contains(2));
  EXPECT_NE(primary().generation, before);
  // The terminal core keeps its own flag for placements, which has to be cleared together with the
  // last one.
  EXPECT_FALSE(TerminalTestAccess(*terminal).core().hasKittyPlacements());
}

TEST_F(KittyScreenChanges, TheSnapshotFollowsTextIntoTheScrollback) {
  terminal->feed(put(1, 2, 0, 2, 1) + cup(5, 0) + "\n\n\n");
  KittyGraphicsRenderSnapshot snapshot = terminal->kittyGraphicsRenderSnapshot();
  ASSERT_EQ(snapshot.placements.size(), 1u);
  // Three lines have gone into the scrollback, so buffer row 2 is now at 2 - 3 = -1, just above
  // the view.
  EXPECT_EQ(snapshot.placements[0].geometry.row, -1);
  terminal->buffer().setYDisp(terminal->buffer().yDisp() - 3); // the user scrolls up
  snapshot = terminal->kittyGraphicsRenderSnapshot();
  // With the view moved up by those three lines, the row is 2 - 0 = 2 again.
  EXPECT_EQ(snapshot.placements[0].geometry.row, 2);
}

TEST_F(KittyScreenChanges, AFullScrollbackShiftsPlacementsUp) {
  make(2); // 6 rows + 2 lines of scrollback
  terminal->feed(put(1, 0, 0, 2, 1) + put(2, 4, 0, 2, 2) + cup(5, 0) + "\n\n");
  // The first two line feeds only fill the scrollback, so the buffer rows haven't changed.
  EXPECT_EQ(record(1)->row, 0);
  EXPECT_EQ(record(2)->row, 4);
  // The scrollback is full, so the oldest line is dropped and each placement moves up by one.
  // Image 1 was on that line alone and goes with it.
  terminal->feed("\n");
  EXPECT_EQ(record(1), nullptr);
  ASSERT_NE(record(2), nullptr);
  EXPECT_EQ(record(2)->row, 3);
  terminal->feed("\n\n\n\n"); // partly above line 0: kept whole
  // 3 - 4 = -1, so the two rows cover lines -1 and 0, and one of them still exists. The next line
  // feed leaves none.
  EXPECT_EQ(record(2)->row, -1);
  EXPECT_EQ(record(2)->rows, 2);
  terminal->feed("\n");
  EXPECT_EQ(record(2), nullptr);
  EXPECT_FALSE(TerminalTestAccess(*terminal).core().hasKittyPlacements());
}

// Six line feeds push image 1 into the scrollback before image 2 is put on the screen. Mode 40 has
// to be set first, as it permits the column change that mode 3 then asks for.
TEST_F(KittyScreenChanges, ColumnModeClearsTheScreensPlacements) {
  terminal->feed(put(1, 0, 0, 2, 1) + cup(5, 0) + "\n\n\n\n\n\n" + put(2, 1, 0, 2, 1) +
                 "\x1b[?40h\x1b[?3h");
  EXPECT_NE(record(1), nullptr);
  EXPECT_EQ(record(2), nullptr);
  // The image data of the cleared placement goes too, unlike when a placement is scrolled out of a
  // region.
  EXPECT_FALSE(primary().imagesById.contains(2));
  EXPECT_TRUE(primary().imagesById.contains(1));
}

TEST_F(KittyScreenChanges, OnlyEraseDisplay2DropsEverything) {
  for (const std::string erase : {"\x1b[0J", "\x1b[1J", "\x1b[3J", "\x1b[?2J", "\x1b[2J"}) {
    make();
    // Places image 2 on the alternate screen and image 1 on the normal one, so the checks cover
    // both stores.
    terminal->feed("\x1b[?47h" + put(2, 0, 0, 1, 1) + "\x1b[?47l" + put(1, 0, 0, 1, 1) + erase);
    const bool kept = erase != "\x1b[2J";
    // Leaves out the escape byte, to keep the failure message readable.
    EXPECT_EQ(primary().imagesById.contains(1), kept) << erase.substr(1);
    EXPECT_EQ(kitty->state().alternate.imagesById.contains(2), kept) << erase.substr(1);
    EXPECT_EQ(TerminalTestAccess(*terminal).core().hasKittyPlacements(), kept) << erase.substr(1);
  }
}

TEST_F(KittyScreenChanges, TheAlternateScreenRoundTrip) {
  terminal->feed(put(1, 0, 0, 2, 1) + "\x1b[?1049h" + put(7, 1, 0, 2, 1));
  EXPECT_TRUE(kitty->state().alternate.imagesById.contains(7));
  // Both screens hold a placement now, but the snapshot has only that of the screen being shown.
  EXPECT_EQ(terminal->kittyGraphicsRenderSnapshot().placements.size(), 1u);
  terminal->feed("\x1b[?1049l");
  // Leaving through mode 1049 empties the alternate store, whereas leaving through mode 47 keeps
  // it.
  EXPECT_TRUE(kitty->state().alternate.imagesById.empty());
  EXPECT_TRUE(kitty->state().alternate.placementsByKey.empty());
  ASSERT_NE(record(1), nullptr);
  EXPECT_EQ(terminal->kittyGraphicsRenderSnapshot().placements.size(), 1u);
  for (int trip = 0; trip < 3; ++trip) terminal->feed("\x1b[?1049h\x1b[?1049l");
  EXPECT_NE(record(1), nullptr);
}

TEST_F(KittyScreenChanges, AResetKeepsPlacementIdsUnique) {
  // Without p the placement is anonymous and gets its id from the graphics code.
  terminal->feed(transmit(1) + apc("a=p,q=2,i=1"));
  const auto before = terminal->kittyGraphicsRenderSnapshot().placements.at(0).token;
  const std::uint32_t id = primary().placementsByKey.begin()->second.placementId;
  // The literal is split because "\x1bc" would be read as one longer hexadecimal escape.
  terminal->feed("\x1b"
                 "c");
  EXPECT_TRUE(primary().imagesById.empty());
  EXPECT_FALSE(TerminalTestAccess(*terminal).core().hasKittyPlacements());
  terminal->feed(transmit(1) + apc("a=p,q=2,i=1"));
  // Numbering goes on across the reset, so the same commands give a new id and token and the new
  // placement can't be taken for the old one.
  EXPECT_NE(primary().placementsByKey.begin()->second.placementId, id);
  EXPECT_NE(terminal->kittyGraphicsRenderSnapshot().placements.at(0).token, before);
}

} // namespace
} // namespace vantrel
