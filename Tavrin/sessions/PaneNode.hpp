// PaneNode: the layout tree of a workspace's panes. A leaf is one pane, named by its session id;
// a split lays its children out side by side (horizontal) or stacked (vertical). A plain value:
// every operation returns a new tree.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin {

enum class SplitAxis : std::uint8_t { horizontal, vertical };
constexpr std::array<std::string_view, 2> wireNames(ossel::WireTag<SplitAxis>) {
  return {"horizontal", "vertical"};
}

// Why a stored layout node could not be read.
enum class PaneNodeReadError : std::uint8_t { notOneCase, invalidLeaf, invalidSplit };
std::string_view describe(PaneNodeReadError error);

class PaneNode {
public:
  // A leaf for the nil id; records need a default value while they are read.
  PaneNode() : _node(ossel::Uuid()) {}

  static PaneNode leaf(const ossel::Uuid& id);
  static PaneNode split(SplitAxis axis, std::vector<PaneNode> children);

  bool isLeaf() const { return std::holds_alternative<ossel::Uuid>(_node); }
  // The leaf's session id (the nil id for a split).
  ossel::Uuid leafId() const;
  // The split's axis and children (horizontal and none for a leaf).
  SplitAxis axis() const;
  const std::vector<PaneNode>& children() const;

  // Leaf ids depth first, first child before later ones.
  std::vector<ossel::Uuid> leafIds() const;
  // Calls `visit` with each leaf id in the order of leafIds, without gathering them.
  template <class Visit> void forEachLeaf(Visit&& visit) const {
    if (const ossel::Uuid* id = std::get_if<ossel::Uuid>(&_node))
      visit(*id);
    else
      for (const PaneNode& child : std::get<Split>(_node).children) child.forEachLeaf(visit);
  }
  bool contains(const ossel::Uuid& id) const;

  // A new leaf `newId` directly after the leaf `target` along `axis`: a sibling when the split
  // holding the target already runs along `axis`, otherwise the target becomes a two-pane
  // split. The tree comes back unchanged when the target is not in it.
  PaneNode insertingSplit(const ossel::Uuid& target, const ossel::Uuid& newId,
                          SplitAxis axis) const;
  // The tree without the leaf `id`; a split left with one child is replaced by that child,
  // one left with none disappears. Absent when nothing remains.
  std::optional<PaneNode> removingLeaf(const ossel::Uuid& id) const;

  // The stored form: {"leaf":{"_0":"<UUID>"}} or {"split":{"axis":…,"children":[…]}}. Keys
  // other than "leaf" and "split" are ignored; exactly one of the two must be present.
  static ossel::Result<PaneNode, PaneNodeReadError> fromJson(const ossel::Json& json);
  ossel::Json toJson() const;

  friend bool operator==(const PaneNode& a, const PaneNode& b);

private:
  struct Split {
    SplitAxis axis = SplitAxis::horizontal;
    std::vector<PaneNode> children;
  };
  explicit PaneNode(ossel::Uuid id) : _node(id) {}
  explicit PaneNode(Split split) : _node(std::move(split)) {}

  void collectLeafIds(std::vector<ossel::Uuid>& out) const;

  std::variant<ossel::Uuid, Split> _node;
};

constexpr std::string_view wireRecordName(ossel::WireTag<PaneNode>) {
  return "PaneNode";
}
void writeWire(ossel::WireWriter& w, const PaneNode& node);
PaneNode readWire(ossel::WireReader& r, ossel::WireTag<PaneNode>);

} // namespace tavrin
