// Deletion by every selector, in both cases, on a fake screen whose first line has scrolled
// into the scrollback.
#include "GraphicsTestSupport.hpp"

#include <gtest/gtest.h>
#include <set>
#include <utility>

namespace vantrel {
namespace {

using testing::base64;
using testing::FakeGraphicsHost;

using PlacementSet = std::set<std::pair<std::uint32_t, std::uint32_t>>; // image, client id

class KittyDeletion : public ::testing::Test {
protected:
  FakeGraphicsHost host;
  KittyGraphics graphics{host};

  void send(const std::string& command) { graphics.handleKittyGraphicsApc(command); }
  void transmit(std::uint32_t id) {
    send("a=t,f=32,s=4,v=4,i=" + std::to_string(id) + ";" +
         base64(std::vector<std::uint8_t>(64, 7)));
  }
  void put(std::uint32_t image, std::optional<std::uint32_t> id, std::int64_t column,
           std::int64_t row, const std::string& extra) {
    host.geometry.cursorX = column;
    host.geometry.cursorY = row;
    send("a=p,C=1,i=" + std::to_string(image) + (id ? ",p=" + std::to_string(*id) : "") + "," +
         extra);
  }
  KittyGraphicsScreenState& primary() { return graphics.state().primary; }
  PlacementSet placements() {
    PlacementSet result;
    for (const auto& [key, record] : primary().placementsByKey)
      result.insert({record.imageId, record.clientPlacementId});
    return result;
  }
  std::set<std::uint32_t> images() {
    std::set<std::uint32_t> result;
    for (const auto& [id, image] : primary().imagesById) result.insert(id);
    return result;
  }

  // Screen rows are absolute lines 1 … 24; line 0 is in the scrollback.
  //   (1,1) columns 0–2, lines 1–2     (1,anonymous) column 40, line 16
  //   (2,1) column 10, line 5          (3,1) columns 20–21, lines 10–11, z 5
  //   (4,1) virtual 2 × 2              (5,1) column 0, line 0 (scrollback)
  //   image 6 has no placement; number 9 names image 2.
  void SetUp() override {
    for (std::uint32_t id = 1; id <= 6; ++id) transmit(id);
    put(5, 1, 0, 0, "c=1,r=1");
    host.geometry.yBase = 1;
    put(1, 1, 0, 0, "c=3,r=2");
    put(1, std::nullopt, 40, 15, "c=1,r=1");
    put(2, 1, 10, 4, "c=1,r=1");
    put(3, 1, 20, 9, "c=2,r=2,z=5");
    put(4, 1, 0, 0, "U=1,c=2,r=2");
    primary().imageNumbers[9] = 2;
    host.geometry.cursorX = 1;
    host.geometry.cursorY = 1;
    host.replies.clear();
  }
};

TEST_F(KittyDeletion, EverySelector) {
  const PlacementSet all = {{1, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
  const std::set<std::uint32_t> allImages = {1, 2, 3, 4, 5, 6};
  auto without = [&](PlacementSet removed) {
    PlacementSet result = all;
    for (const auto& entry : removed) result.erase(entry);
    return result;
  };
  auto imagesWithout = [&](std::set<std::uint32_t> removed) {
    std::set<std::uint32_t> result = allImages;
    for (std::uint32_t id : removed) result.erase(id);
    return result;
  };
  struct Case {
    std::string command;
    PlacementSet placements;
    std::set<std::uint32_t> images;
  };
  const std::vector<Case> cases = {
      // Whatever meets the screen, never virtual ones nor the scrollback.
      {"a=d", without({{1, 0}, {1, 1}, {2, 1}, {3, 1}}), allImages},
      {"a=d,d=a", without({{1, 0}, {1, 1}, {2, 1}, {3, 1}}), allImages},
      {"a=d,d=A", without({{1, 0}, {1, 1}, {2, 1}, {3, 1}}), imagesWithout({1, 2, 3})},
      // By image, and by its client placement id (anonymous ones never match a given p).
      {"a=d,d=i,i=2", without({{2, 1}}), allImages},
      {"a=d,d=I,i=2", without({{2, 1}}), imagesWithout({2})},
      {"a=d,d=i,i=1,p=1", without({{1, 1}}), allImages},
      {"a=d,d=I,i=1,p=1", without({{1, 1}}), allImages},
      {"a=d,d=I,i=2,p=1", without({{2, 1}}), imagesWithout({2})},
      {"a=d,d=i,i=2,p=7", all, allImages},
      {"a=d,d=i,i=4", without({{4, 1}}), allImages},
      {"a=d,d=i,i=6", all, allImages},
      {"a=d,d=I,i=6", all, imagesWithout({6})},
      {"a=d,d=i", all, allImages},
      // By number.
      {"a=d,d=n,I=9", without({{2, 1}}), allImages},
      {"a=d,d=N,I=9", without({{2, 1}}), imagesWithout({2})},
      {"a=d,d=N,I=8", all, allImages},
      // The cursor cell (column 1, screen row 1 = line 2).
      {"a=d,d=c", without({{1, 1}}), allImages},
      // A cell, with and without the z-index.
      {"a=d,d=p,x=0,y=1", all, allImages},
      {"a=d,d=p,x=1,y=1", without({{1, 1}}), allImages},
      {"a=d,d=P,x=11,y=5", without({{2, 1}}), imagesWithout({2})},
      {"a=d,d=q,x=21,y=10", all, allImages},
      {"a=d,d=q,x=22,y=11,z=5", without({{3, 1}}), allImages},
      // A column, a row, a z-index.
      {"a=d,d=x,x=21", without({{3, 1}}), allImages},
      {"a=d,d=x", all, allImages},
      {"a=d,d=y,y=5", without({{2, 1}}), allImages},
      {"a=d,d=Y,y=0", all, allImages},
      {"a=d,d=z,z=5", without({{3, 1}}), allImages},
      {"a=d,d=Z", without({{1, 0}, {1, 1}, {2, 1}, {5, 1}}), imagesWithout({1, 2, 5})},
      // A range of image ids, placed or not, virtual ones included.
      {"a=d,d=r,x=5,y=3", all, allImages},
      {"a=d,d=r,x=3,y=6", without({{3, 1}, {4, 1}, {5, 1}}), allImages},
      {"a=d,d=R,x=3,y=6", without({{3, 1}, {4, 1}, {5, 1}}), imagesWithout({3, 4, 5, 6})},
      {"a=d,d=w", all, allImages},
  };
  for (const Case& c : cases) {
    graphics.state() = KittyGraphicsState();
    host.geometry = FakeGraphicsHost().geometry;
    SetUp();
    send(c.command);
    EXPECT_EQ(placements(), c.placements) << c.command;
    EXPECT_EQ(images(), c.images) << c.command;
    EXPECT_TRUE(host.replies.empty()) << c.command;
    EXPECT_EQ(host.hasPlacements, !c.placements.empty()) << c.command;
  }
}

TEST_F(KittyDeletion, TheCursorCellIsReadWhenTheCommandArrives) {
  host.geometry.cursorX = 30;
  send("a=d,d=c");
  EXPECT_EQ(placements().size(), 6u);
}

TEST_F(KittyDeletion, ChildrenGoWithTheirParentAndUpperCaseFreesTheirImages) {
  put(6, 2, 0, 0, "P=2,Q=1,H=1");
  ASSERT_TRUE(placements().contains({6, 2}));
  const std::uint64_t before = primary().generation;
  send("a=d,d=P,x=11,y=5");
  EXPECT_FALSE(placements().contains({6, 2}));
  EXPECT_FALSE(images().contains(2));
  EXPECT_FALSE(images().contains(6));
  EXPECT_NE(primary().generation, before);
}

TEST_F(KittyDeletion, TheOtherScreenIsLeftAlone) {
  host.geometry.alternateShown = true;
  host.fullRedraws = 0;
  send("a=d,d=A");
  EXPECT_EQ(placements().size(), 6u);
  EXPECT_EQ(images().size(), 6u);
  EXPECT_EQ(host.fullRedraws, 0);
}

} // namespace
} // namespace vantrel
