// The image store, the quota and its eviction order, placements and parent chains, and the
// render snapshot, on a fake screen.
#include "GraphicsTestSupport.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using testing::base64;
using testing::FakeGraphicsHost;

// Drives the graphics code directly with command text, without a terminal. The tests set the fake
// host's geometry, cell size and limits by hand, then check the replies, the stored state and the
// snapshot.
class KittyStore : public ::testing::Test {
protected:
  // Has to be declared before graphics, which is constructed from it; members are built in this
  // order.
  FakeGraphicsHost host;
  KittyGraphics graphics{host};

  // Clears the old replies first, so the result holds only the answers to this command. The
  // command is given without its APC wrapping.
  std::vector<std::string> send(const std::string& command) {
    host.replies.clear();
    graphics.handleKittyGraphicsApc(command);
    return host.replies;
  }
  // Stores a width × height image straight into the active store.
  void store(std::uint32_t id, std::int64_t width, std::int64_t height) {
    // A direct insert skips the command handler, so the store of the screen now shown has to be
    // selected here.
    graphics.selectActiveKittyScreen();
    auto pixels = std::make_shared<const std::vector<std::uint8_t>>(
        static_cast<std::size_t>(width * height * 4), 1);
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(graphics.insertKittyImage(pixels, width, height, id, std::nullopt, false));
  }
  // The tail of a transmit command. The caller puts the action and id keys in front, ending with a
  // comma.
  std::string transmit(std::int64_t width, std::int64_t height) {
    return "f=32,s=" + std::to_string(width) + ",v=" + std::to_string(height) + ";" +
           base64(std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4), 3));
  }
  KittyGraphicsScreenState& primary() { return graphics.state().primary; }
  // Looks up a placement by client id and throws if there is none. Anonymous placements have true
  // as the last part of their key and aren't found here.
  const KittyPlacementRecord& placement(std::uint32_t image, std::uint32_t id) {
    return primary().placementsByKey.at({image, id, false});
  }
};

std::string reply(const std::string& text) {
  return "\x1b_" + text + "\x1b\\";
}

TEST_F(KittyStore, ImplicitIdsSkipTakenOnesAndScreensAreSeparate) {
  // 2147483649 is 0x80000001, the second id that would be given out without a key. The three
  // images that follow therefore get 0x80000000, 0x80000002 and 0x80000003.
  send("a=t,i=2147483649," + transmit(1, 1));
  for (int i = 0; i < 3; ++i) send("a=t," + transmit(1, 1));
  for (std::uint32_t id : {0x80000000u, 0x80000001u, 0x80000002u, 0x80000003u})
    EXPECT_TRUE(primary().imagesById.contains(id)) << id;

  host.geometry.alternateShown = true;
  send("a=t,i=5," + transmit(2, 1));
  host.geometry.alternateShown = false;
  EXPECT_FALSE(primary().imagesById.contains(5));
  EXPECT_EQ(graphics.state().alternate.imagesById.at(5).payload.width, 2);
  // Storing a 1 × 1 image 5 on the normal screen must leave the 2 × 1 image 5 of the alternate
  // screen alone.
  send("a=t,i=5," + transmit(1, 1));
  EXPECT_EQ(graphics.state().alternate.imagesById.at(5).payload.width, 2);
}

TEST_F(KittyStore, NumbersAndReplacement) {
  // Sent by number only, so the image gets an id of its own, here 1, and the number is mapped to
  // it.
  send("a=t,I=3," + transmit(1, 1));
  ASSERT_EQ(primary().imageNumbers.at(3), 1u);
  send("a=t,i=1," + transmit(1, 1));
  EXPECT_FALSE(primary().imageNumbers.contains(3)) << "replacing image 1 forgets its number";
  // The number no longer leads anywhere, and the error names I=3, the key the command used.
  EXPECT_EQ(send("a=p,I=3"), std::vector<std::string>{reply("GI=3;ENOENT: image not found")});
}

TEST_F(KittyStore, GenerationsAreFreshAndNeverZero) {
  // Starts at the largest value, so that the second call has to wrap. It gives 1 and skips 0.
  graphics.state().nextGeneration = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(graphics.bumpKittyStorageGeneration(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(graphics.bumpKittyStorageGeneration(), 1u);
}

TEST_F(KittyStore, QuotaEvictsLeastRecentlyUsedUnplacedFirst) {
  // Three 1000 × 1000 RGBA images under the default 10,000,000-byte limit.
  for (std::uint32_t id : {1u, 2u, 3u}) store(id, 1000, 1000);
  // Each image takes 4,000,000 bytes. The third would bring the total to 12,000,000, so the oldest
  // goes and 8,000,000 remain.
  EXPECT_FALSE(primary().imagesById.contains(1));
  EXPECT_TRUE(primary().imagesById.contains(2));
  EXPECT_EQ(primary().totalImageBytes, 8'000'000);
}

// Image 1 is the oldest, but it has a placement, so image 2 goes in its stead.
TEST_F(KittyStore, QuotaKeepsPlacedImages) {
  store(1, 1000, 1000);
  send("a=p,i=1,q=2");
  store(2, 1000, 1000);
  store(3, 1000, 1000);
  EXPECT_TRUE(primary().imagesById.contains(1));
  EXPECT_FALSE(primary().imagesById.contains(2));
}

TEST_F(KittyStore, QuotaOrderAndLimits) {
  host.configuration.storageLimitBytesPerScreen = 100;
  graphics.selectActiveKittyScreen();
  // The byte count is given apart from the width and height, so the sums against the limit of 100
  // stay simple.
  auto pixels = [](std::size_t bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(bytes, 0);
  };
  ASSERT_TRUE(graphics.insertKittyImage(pixels(40), 10, 1, 1, std::nullopt, false));
  // The last argument marks the image as transient.
  ASSERT_TRUE(graphics.insertKittyImage(pixels(40), 10, 1, 2, std::nullopt, true));
  graphics.touchKittyImage(1);
  // 40 + 40 + 40 = 120 is over 100, so one image has to go.
  ASSERT_TRUE(graphics.insertKittyImage(pixels(40), 10, 1, 3, std::nullopt, false));
  EXPECT_FALSE(primary().imagesById.contains(2)) << "transient goes first";
  // 101 bytes can't fit even into an empty store, so the insert is refused before anything is
  // evicted.
  EXPECT_FALSE(graphics.insertKittyImage(pixels(101), 101, 1, 4, std::nullopt, false));
  EXPECT_EQ(primary().imagesById.size(), 2u) << "too large for the limit: nothing evicted";
  // Replacing image 3 never evicts image 3 itself; its old bytes count until replaced.
  ASSERT_TRUE(graphics.insertKittyImage(pixels(60), 15, 1, 3, std::nullopt, false));
  // Images 1 and 3 hold 80 bytes, and the new 60 make 140 while the old image 3 still counts.
  // Evicting image 1 brings that to 100, which fits, and once image 3 is replaced only its 60
  // bytes are left.
  EXPECT_FALSE(primary().imagesById.contains(1));
  EXPECT_EQ(primary().totalImageBytes, 60);
  // 26 pixels of four bytes are 104, over the limit, and the command reports the refused insert as
  // ENOMEM.
  EXPECT_EQ(send("a=t,i=8,f=32,s=26,v=1;" + base64(std::vector<std::uint8_t>(104, 1))),
            std::vector<std::string>{reply("Gi=8;ENOMEM: out of memory")});
  EXPECT_TRUE(graphics.state().alternate.imagesById.empty());
}

TEST_F(KittyStore, ImageCountIsCapped) {
  graphics.selectActiveKittyScreen();
  // All the images share one four-byte buffer, so the test reaches the count limit with little
  // memory.
  auto pixel = std::make_shared<const std::vector<std::uint8_t>>(4, 0);
  for (std::uint32_t id = 1; id <= KittyGraphics::maximumImagesPerScreen + 1; ++id)
    ASSERT_TRUE(graphics.insertKittyImage(pixel, 1, 1, id, std::nullopt, false));
  EXPECT_EQ(primary().imagesById.size(), KittyGraphics::maximumImagesPerScreen);
  EXPECT_FALSE(primary().imagesById.contains(1)) << "evicted in the quota's order";
}

TEST_F(KittyStore, CellAreaFromCellSizeAndCursorMoves) {
  // The 25 × 25 image needs 25 / 10 = 2.5, so 3 columns, and 25 / 20 = 1.25, so 2 rows.
  host.cellSize = CellPixelSize{10, 20};
  store(1, 25, 25);
  struct Case {
    std::string keys;
    std::int64_t cols, rows;
    std::int64_t cursorX, cursorY; // after the put, starting at (0, 0)
  };
  // An offset adds to the size: X=4 gives 29 pixels, still 3 columns, and X=6 gives 31, so 4. A
  // missing side follows the image's shape: c=5 is 50 pixels wide and so 50 high, 3 rows; r=1 is
  // 20 by 20, 2 columns. The cursor goes to the column after the image, on its last row, but stays
  // put with C=1 or for a virtual placement.
  const std::vector<Case> cases = {
      {"", 3, 2, 3, 1},           {",X=4", 3, 2, 3, 1}, {",X=6", 4, 2, 4, 1},
      {",X=99,Y=99", 4, 3, 4, 2}, // clamped to 9 and 19
      {",c=5", 5, 3, 5, 2},       {",r=1", 2, 1, 2, 0}, {",c=2,r=7", 2, 7, 2, 6},
      {",C=1", 3, 2, 0, 0},       {",U=1", 3, 2, 0, 0}, {",w=5,h=5,x=20,y=20", 1, 1, 1, 0},
      {",c=80,r=3", 80, 3, 0, 3}, // ends at the right edge: column 0 below the last row
  };
  for (const Case& c : cases) {
    host.geometry.cursorX = host.geometry.cursorY = 0;
    // q=1 silences the OK but not errors, so an empty result means success. Each case replaces the
    // same placement 1.
    ASSERT_TRUE(send("a=p,i=1,p=1,q=1" + c.keys).empty()) << c.keys;
    const KittyPlacementRecord& record = placement(1, 1);
    EXPECT_EQ(record.cols, c.cols) << c.keys;
    EXPECT_EQ(record.rows, c.rows) << c.keys;
    EXPECT_EQ(host.geometry.cursorX, c.cursorX) << c.keys;
    EXPECT_EQ(host.geometry.cursorY, c.cursorY) << c.keys;
  }
  // With no cell size known, a pixel offset can't be measured against a cell: it is stored as 0,
  // and the placement takes one column.
  host.cellSize.reset();
  send("a=p,i=1,p=2,X=5");
  EXPECT_EQ(placement(1, 2).cols, 1);
  EXPECT_EQ(placement(1, 2).pixelOffsetX, 0);
}

TEST_F(KittyStore, PlacementIdsSourceRectangleAndReplacement) {
  store(1, 25, 25);
  send("a=p,i=1,C=1");
  send("a=p,i=1,C=1");
  // Anonymous placements are numbered from 1 on their own; the true in the key keeps them apart
  // from client ids 1 and 2.
  EXPECT_TRUE(primary().placementsByKey.contains({1, 1, true}));
  EXPECT_TRUE(primary().placementsByKey.contains({1, 2, true}));
  // The image is 25 wide, so its last column is 24 and nothing lies at or beyond x=25.
  EXPECT_EQ(send("a=p,i=1,x=25"),
            std::vector<std::string>{reply("Gi=1;EINVAL: invalid source rectangle")});
  send("a=p,i=1,p=4,x=5,w=100,C=1");
  // The width is cut to what lies right of x=5: 25 - 5 = 20.
  EXPECT_EQ(placement(1, 4).sourceWidth, 20);
  const std::uint64_t token = placement(1, 4).token;
  EXPECT_EQ(send("a=p,i=1,p=4,C=1"), std::vector<std::string>{reply("Gi=1,p=4;OK")});
  // The same client id replaces the placement, and the larger token shows it to be a new one.
  EXPECT_GT(placement(1, 4).token, token);
  EXPECT_TRUE(host.hasPlacements);
  // Removes the image's placements as well, anonymous ones included, so the host is told that none
  // are left.
  graphics.deleteKittyImage(1);
  EXPECT_FALSE(host.hasPlacements);
}

TEST_F(KittyStore, ParentChains) {
  store(1, 10, 10);
  store(2, 10, 10);
  host.geometry.cursorX = 5;
  host.geometry.cursorY = 3;
  send("a=p,i=1,p=1,C=1");
  struct Case {
    std::string command;
    std::string reply;
  };
  // The order matters: the fifth command hangs placement 2 of image 2 under image 1, and the sixth
  // needs that link to close a cycle. The failed commands before them must leave the root
  // placement as it was.
  const std::vector<Case> cases = {
      {"a=p,i=2,p=2,P=9", "Gi=2,p=2;ENOPARENT: parent image not found"},
      {"a=p,i=2,p=2,P=1,Q=7", "Gi=2,p=2;ENOPARENT: parent placement not found"},
      {"a=p,i=1,p=1,P=1,Q=1", "Gi=1,p=1;EINVAL: placement cannot be its own parent"},
      {"a=p,i=2,p=2,P=1,U=1", "Gi=2,p=2;EINVAL: virtual placement cannot refer to a parent"},
      {"a=p,i=2,p=2,P=1,Q=1,H=2,V=-1", "Gi=2,p=2;OK"},
      {"a=p,i=1,p=1,P=2,Q=2", "Gi=1,p=1;ECYCLE: parent chain creates a cycle"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(send(c.command), std::vector<std::string>{reply(c.reply)}) << c.command;
  // The parent is at column 5, row 3. H=2 and V=-1 move the child to 5 + 2 = 7 and 3 - 1 = 2.
  EXPECT_EQ(placement(2, 2).col, 7);
  EXPECT_EQ(placement(2, 2).row, 2);
  EXPECT_EQ(host.geometry.cursorY, 3) << "a relative placement leaves the cursor";
}

TEST_F(KittyStore, ParentChainDepthAndChoice) {
  for (std::uint32_t id = 1; id <= 10; ++id) store(id, 4, 4);
  send("a=p,i=1,p=1,C=1");
  // Hangs each image under the one before it, so image 9 ends up with eight ancestors, the most
  // allowed. Image 10 under image 9 would have nine and is refused; under image 8 it has eight and
  // is accepted.
  for (std::uint32_t id = 2; id <= 9; ++id)
    ASSERT_EQ(send("a=p,i=" + std::to_string(id) + ",p=1,P=" + std::to_string(id - 1) + ",Q=1"),
              std::vector<std::string>{reply("Gi=" + std::to_string(id) + ",p=1;OK")});
  EXPECT_EQ(send("a=p,i=10,p=1,P=9,Q=1"),
            std::vector<std::string>{reply("Gi=10,p=1;ETOODEEP: parent chain too deep")});
  EXPECT_EQ(send("a=p,i=10,p=1,P=8,Q=1"), std::vector<std::string>{reply("Gi=10,p=1;OK")});

  // "P" without "Q": the smallest client id, else the oldest anonymous placement.
  send("a=p,i=1,p=5,C=1");
  // The two anonymous placements of image 2 are put at different cursor columns, so the child's
  // column later tells which of them became its parent.
  send("a=p,i=2,C=1");
  host.geometry.cursorX = 9;
  send("a=p,i=2,C=1");
  send("a=p,i=3,p=2,P=1");
  EXPECT_EQ(placement(3, 2).parentPlacementId, 1u);
  send("a=p,i=3,p=3,P=2");
  EXPECT_EQ(placement(3, 3).parentPlacementId, 1u) << "(2, 1) has a client id";
  // Takes away the only client placement of image 2, so that a parent has to be chosen from the
  // anonymous ones.
  graphics.removeKittyPlacementsWithClientId(2, 1);
  send("a=p,i=3,p=4,P=2");
  EXPECT_TRUE(placement(3, 4).parentPlacementIsAnonymous);
  EXPECT_EQ(placement(3, 4).col, 0) << "the oldest anonymous parent";
}

TEST_F(KittyStore, DeletingAParentRemovesDescendants) {
  for (std::uint32_t id = 1; id <= 3; ++id) store(id, 4, 4);
  send("a=p,i=1,p=1,C=1");
  send("a=p,i=2,p=1,P=1,Q=1");
  send("a=p,i=3,p=1,P=2,Q=1");
  graphics.removeKittyPlacementsWithClientId(1, 1);
  // Removing a placement doesn't touch its children; this second step does. It follows the chain,
  // so image 3 goes because its parent on image 2 went, and it returns the image ids affected.
  EXPECT_EQ(graphics.removeOrphanedKittyPlacements(), (std::set<std::uint32_t>{2, 3}));
  EXPECT_TRUE(primary().placementsByKey.empty());
  EXPECT_FALSE(host.hasPlacements);

  // A child put again in its own place still goes with its parent's delete.
  send("a=p,i=1,p=1,C=1");
  send("a=p,i=2,p=1,P=1,Q=1");
  send("a=p,i=2,p=1,P=1,Q=1");
  // The delete command clears the descendants itself, with no separate call.
  send("a=d,d=i,i=1,p=1");
  EXPECT_TRUE(primary().placementsByKey.empty());
}

TEST_F(KittyStore, PlacementCountIsCapped) {
  store(1, 1, 1);
  for (std::size_t i = 0; i < KittyGraphics::maximumPlacementsPerScreen; ++i)
    send("a=p,i=1,C=1,q=1");
  EXPECT_EQ(send("a=p,i=1,C=1"), std::vector<std::string>{reply("Gi=1;ENOMEM: out of memory")});
  // The limit counts anonymous and client placements together, so a new client id is refused as
  // well.
  EXPECT_EQ(send("a=p,i=1,C=1,p=1"),
            std::vector<std::string>{reply("Gi=1,p=1;ENOMEM: out of memory")});
}

TEST_F(KittyStore, SnapshotOrderRowsAndGuarantees) {
  KittyGraphicsRenderSnapshot empty = graphics.kittyGraphicsRenderSnapshot();
  EXPECT_EQ(empty, KittyGraphicsRenderSnapshot{});

  store(1, 8, 8);
  KittyGraphicsRenderSnapshot imageOnly = graphics.kittyGraphicsRenderSnapshot();
  EXPECT_EQ(imageOnly.imagesById.size(), 1u);
  EXPECT_TRUE(imageOnly.placements.empty());
  EXPECT_EQ(imageOnly.storageGeneration, primary().generation);
  // Compares the pointers, not the bytes, so a snapshot that copied the pixels would fail.
  EXPECT_EQ(imageOnly.imagesById.at(1).rgba, primary().imagesById.at(1).payload.rgba)
      << "pixels are shared";

  host.geometry.cursorY = 5;
  send("a=p,i=1,p=1,z=5,C=1,x=2,w=3");
  send("a=p,i=1,p=2,z=-1,C=1");
  send("a=p,i=1,p=3,z=5,C=1,U=1");
  send("a=p,i=1,p=4,z=3000000000,C=1"); // overflows: the whole command vanishes
  // Stores image 2 on the alternate screen only, to show that the snapshot leaves it out.
  host.geometry.alternateShown = true;
  store(2, 1, 1);
  host.geometry.alternateShown = false;

  KittyGraphicsRenderSnapshot snapshot = graphics.kittyGraphicsRenderSnapshot();
  // Placement 4 was never made. The other three are sorted by z, -1 before 5, and the two with z=5
  // keep the order in which they were put.
  ASSERT_EQ(snapshot.placements.size(), 3u);
  EXPECT_EQ(snapshot.placements[0].placementId, 2u);
  EXPECT_EQ(snapshot.placements[1].placementId, 1u);
  EXPECT_EQ(snapshot.placements[2].placementId, 3u);
  EXPECT_TRUE(snapshot.placements[2].isVirtual);
  // No height was given, so it runs from y=0 to the bottom of the image, 8 pixels.
  EXPECT_EQ(snapshot.placements[1].visibleSource, (KittyGraphicsPixelRect{2, 0, 3, 8}));
  EXPECT_EQ(snapshot.placements[1].geometry.row, 5);
  EXPECT_FALSE(snapshot.imagesById.contains(2)) << "the other screen's image";

  // Three lines into the scrollback, viewport at the bottom; then the user scrolls up.
  host.geometry.yBase = host.geometry.yDisp = 3;
  // The row in the snapshot is the buffer row less the line at the top of the view: 5 - 3 = 2.
  EXPECT_EQ(graphics.kittyGraphicsRenderSnapshot().placements[1].geometry.row, 2);
  host.geometry.yDisp = 0;
  EXPECT_EQ(graphics.kittyGraphicsRenderSnapshot().placements[1].geometry.row, 5);

  // Equal generations mean equal content; a change takes a new generation.
  KittyGraphicsRenderSnapshot again = graphics.kittyGraphicsRenderSnapshot();
  EXPECT_EQ(again, graphics.kittyGraphicsRenderSnapshot());
  send("a=p,i=1,p=1,C=1");
  EXPECT_NE(graphics.kittyGraphicsRenderSnapshot().storageGeneration, again.storageGeneration);
  // Binding the loop to a member keeps the temporary snapshot alive until the loop ends.
  for (const KittyGraphicsRenderPlacement& placement :
       graphics.kittyGraphicsRenderSnapshot().placements)
    EXPECT_TRUE(snapshot.imagesById.contains(placement.imageId));
}

TEST_F(KittyStore, SnapshotLeavesOutRelativePlacementsOfTheOtherBuffer) {
  store(1, 4, 4);
  host.geometry.alternateShown = true;
  graphics.selectActiveKittyScreen();
  auto pixels = std::make_shared<const std::vector<std::uint8_t>>(64, 1);
  // Image 1 is inserted again because the shown screen has a store of its own; 4 × 4 pixels of
  // four bytes make 64.
  ASSERT_TRUE(graphics.insertKittyImage(pixels, 4, 4, 1, std::nullopt, false));
  send("a=p,i=1,p=1,C=1");
  send("a=p,i=1,p=2,P=1,Q=1,H=1");
  ASSERT_EQ(graphics.kittyGraphicsRenderSnapshot().placements.size(), 2u);
  // The parent now claims the normal buffer: the child has no position and is not drawn.
  graphics.state().alternate.placementsByKey.at({1, 1, false}).isAlternateBuffer = false;
  // The parent isn't drawn either, since it now belongs to the buffer that isn't shown.
  EXPECT_TRUE(graphics.kittyGraphicsRenderSnapshot().placements.empty());
}

TEST_F(KittyStore, AnimatedImageShowsItsCurrentFrame) {
  store(1, 1, 1);
  KittyGraphicsAnimation animation;
  auto frame =
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9, 9, 9, 9});
  // The first frame shares the stored image's own pixels and the second has a buffer of its own,
  // so comparing pointers shows which of them the snapshot took.
  animation.frames = {{primary().imagesById.at(1).payload.rgba, 4}, {frame, 4}};
  animation.currentIndex = 1;
  primary().imagesById.at(1).animation = animation;
  EXPECT_EQ(graphics.kittyGraphicsRenderSnapshot().imagesById.at(1).rgba, frame);
}

} // namespace
} // namespace vantrel
