// WorkspaceOrder: arranging by pinning and folder, moves among peers, the positions a close takes.
#include "Ossel/protocol/FolderRecords.hpp"
#include "Ossel/protocol/WorkspaceOrder.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ossel {
namespace {

// Exercises the ordering functions on a small record of the test's own, which they read only
// through the accessors passed in. Arranging groups items by pinning and folder, moving shifts one
// item past its peers, and closing turns a count, a position and a scope into the positions to
// close. Results are compared as strings of one-letter names, so a wrong order is readable in the
// failure message.
struct Item {
  std::string name;
  std::optional<Uuid> folder;
  bool pinned = false;
  bool operator==(const Item&) const = default;
};

const Uuid kF = *Uuid::parse("00000000-0000-0000-0000-0000000000f1");
const Uuid kG = *Uuid::parse("00000000-0000-0000-0000-0000000000f2");
// No folder list in these tests contains this id, so its members stand for items whose folder is
// unknown.
const Uuid kGone = *Uuid::parse("00000000-0000-0000-0000-0000000000f9");

std::string names(const std::vector<Item>& items) {
  std::string out;
  for (const auto& i : items) out += i.name;
  return out;
}

auto folderOf = [](const Item& i) { return i.folder; };
auto pinnedOf = [](const Item& i) { return i.pinned; };
// Items with equal slots are peers, so both the folder and the pinning must agree.
auto slotOf = [](const Item& i) { return WorkspaceSlot{i.folder, i.pinned}; };

TEST(WorkspaceOrder, Arranged) {
  std::vector<Item> items{
      {"a", std::nullopt, false}, {"b", kF, false},    {"c", kG, true},
      {"d", std::nullopt, true},  {"e", kF, true},     {"f", kGone, true},
      {"g", kG, false},           {"h", kGone, false},
  };
  // Without folders only pinning counts, and each half keeps its order: c, d, e, f are pinned,
  // then a, b, g, h.
  EXPECT_EQ(names(WorkspaceOrder::arranged(items, pinnedOf)), "cdefabgh");
  // Folders follow the order of the list, not that of the items, and pinned members lead inside
  // each one: G gives c, g and F gives e, b, although b comes before e in the input.
  auto arranged = WorkspaceOrder::arranged(items, {kG, kF}, folderOf, pinnedOf);
  // Pinned loose (an unlisted folder counts as loose), G's members, F's members, unpinned loose.
  EXPECT_EQ(names(arranged), "dfcgebah");
  // Treating the item as loose affects only its place; the folder id it carries is kept.
  EXPECT_EQ(arranged[1].folder, kGone);
  // Arranging a list that is already arranged must change nothing.
  EXPECT_EQ(WorkspaceOrder::arranged(arranged, {kG, kF}, folderOf, pinnedOf), arranged);
  EXPECT_EQ(names(WorkspaceOrder::arranged(items, {}, folderOf, pinnedOf)), "cdefabgh");
}

TEST(WorkspaceOrder, MovingAmongPeers) {
  // A, B and C are peers (loose, unpinned); x is pinned.
  std::vector<Item> items{{"A", std::nullopt, false},
                          {"x", std::nullopt, true},
                          {"B", std::nullopt, false},
                          {"C", std::nullopt, false}};
  struct Case {
    const char* name;
    // Counts in the whole list, not among the peers. It is signed, so that -1 can be tried as
    // well.
    std::int64_t at;
    WorkspaceMove move;
    std::string expected;
  };
  // The item is taken out and put back next to a peer, not swapped with it. Moving A down in AxBC
  // leaves xBC, and A then goes right after B, giving xBAC; a swap would give BxAC. Moves with
  // nowhere to go return the list unchanged.
  const Case cases[] = {
      {"down at A", 0, WorkspaceMove::down, "xBAC"},
      {"up at C", 3, WorkspaceMove::up, "AxCB"},
      {"top at C", 3, WorkspaceMove::top, "CAxB"},
      {"up on the first peer", 0, WorkspaceMove::up, "AxBC"},
      {"top on the first peer", 0, WorkspaceMove::top, "AxBC"},
      {"down on the last peer", 3, WorkspaceMove::down, "AxBC"},
      {"no peers", 1, WorkspaceMove::down, "AxBC"},
      {"position -1", -1, WorkspaceMove::up, "AxBC"},
      {"position past the end", 4, WorkspaceMove::up, "AxBC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(WorkspaceOrder::moving(items, c.at, c.move, slotOf)), c.expected);
  }
}

TEST(WorkspaceOrder, FoldersAreAllPeers) {
  std::vector<Item> folders{
      {"P", std::nullopt, false}, {"Q", std::nullopt, false}, {"R", std::nullopt, false}};
  // A constant key makes every item a peer of every other, so a move passes its direct neighbour.
  auto always = [](const Item&) { return true; };
  EXPECT_EQ(names(WorkspaceOrder::moving(folders, 2, WorkspaceMove::up, always)), "PRQ");
  EXPECT_EQ(names(WorkspaceOrder::moving(folders, 2, WorkspaceMove::top, always)), "RPQ");
  EXPECT_EQ(names(WorkspaceOrder::moving(folders, 2, WorkspaceMove::down, always)), "PQR");
}

TEST(WorkspaceOrder, Closing) {
  using S = WorkspaceCloseScope;
  using P = std::vector<std::int64_t>;
  EXPECT_EQ(WorkspaceOrder::closing(0, 0, S::thisOne), P{});
  EXPECT_EQ(WorkspaceOrder::closing(3, 1, S::thisOne), (P{1}));
  // The positions come back in ascending order, without the one that was asked about.
  EXPECT_EQ(WorkspaceOrder::closing(3, 1, S::others), (P{0, 2}));
  EXPECT_EQ(WorkspaceOrder::closing(3, 1, S::below), (P{2}));
  EXPECT_EQ(WorkspaceOrder::closing(3, 1, S::above), (P{0}));
  // A count and a position do not tell which workspaces are finished, so this scope yields no
  // positions here.
  EXPECT_EQ(WorkspaceOrder::closing(3, 1, S::finished), P{});
  EXPECT_EQ(WorkspaceOrder::closing(3, 2, S::below), P{});
  EXPECT_EQ(WorkspaceOrder::closing(3, 0, S::above), P{});
  EXPECT_EQ(WorkspaceOrder::closing(1, 0, S::others), P{});
  // A position equal to the count is already outside, as is -1, and every listed scope must then
  // close nothing.
  for (auto scope : kWorkspaceCloseScopes) {
    EXPECT_EQ(WorkspaceOrder::closing(3, 3, scope), P{});
    EXPECT_EQ(WorkspaceOrder::closing(3, -1, scope), P{});
  }
}

} // namespace
} // namespace ossel
