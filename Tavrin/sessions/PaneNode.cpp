// PaneNode: tree operations and the stored form.
#include "Tavrin/sessions/PaneNode.hpp"

namespace tavrin {

using ossel::Json;
using ossel::Uuid;

// Searches and edits a layout tree of leaves and splits, and converts it to and from JSON. The
// edits recurse through the tree and copy what does not change, so a caller has to keep the
// returned tree. Reading checks each level and stops at the first bad node, whose error passes up
// through the enclosing splits; readWire then reports it on the reader.
std::string_view describe(PaneNodeReadError error) {
  switch (error) {
  case PaneNodeReadError::notOneCase:
    return "Invalid number of keys found, expected one.";
  case PaneNodeReadError::invalidLeaf:
    return "A layout leaf does not hold a valid session id.";
  case PaneNodeReadError::invalidSplit:
    return "A layout split does not hold a valid axis and list of children.";
  }
  // Reached only with a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new error is not handled above.
  return "The layout could not be read.";
}

PaneNode PaneNode::leaf(const Uuid& id) {
  return PaneNode(id);
}

PaneNode PaneNode::split(SplitAxis axis, std::vector<PaneNode> children) {
  return PaneNode(Split{axis, std::move(children)});
}

Uuid PaneNode::leafId() const {
  const Uuid* id = std::get_if<Uuid>(&_node);
  // A default-made leaf holds the nil id as well, so only isLeaf tells it apart from a split.
  return id ? *id : Uuid();
}

SplitAxis PaneNode::axis() const {
  const Split* s = std::get_if<Split>(&_node);
  return s ? s->axis : SplitAxis::horizontal;
}

const std::vector<PaneNode>& PaneNode::children() const {
  // The static list gives the returned reference something that outlives the call. For a split,
  // the reference points into the node and is valid only as long as that node is.
  static const std::vector<PaneNode> none;
  const Split* s = std::get_if<Split>(&_node);
  return s ? s->children : none;
}

// One vector is passed down the whole recursion, so no lists have to be joined on the way up.
void PaneNode::collectLeafIds(std::vector<Uuid>& out) const {
  if (const Uuid* id = std::get_if<Uuid>(&_node)) {
    out.push_back(*id);
    return;
  }
  for (const PaneNode& child : children()) child.collectLeafIds(out);
}

std::vector<Uuid> PaneNode::leafIds() const {
  std::vector<Uuid> out;
  collectLeafIds(out);
  return out;
}

bool PaneNode::contains(const Uuid& id) const {
  if (const Uuid* leafId = std::get_if<Uuid>(&_node)) return *leafId == id;
  for (const PaneNode& child : children())
    if (child.contains(id)) return true;
  return false;
}

PaneNode PaneNode::insertingSplit(const Uuid& target, const Uuid& newId, SplitAxis axis) const {
  if (const Uuid* id = std::get_if<Uuid>(&_node)) {
    if (*id != target) return *this;
    return split(axis, {leaf(target), leaf(newId)});
  }
  const Split& s = std::get<Split>(_node);
  // Lengthening the split avoids nesting: D after B in horizontal [A, B, C] has i = 1, goes in at
  // position 2 and gives [A, B, D, C]. Only direct leaf children match here; deeper targets are
  // left to the recursion below.
  if (s.axis == axis) {
    for (std::size_t i = 0; i < s.children.size(); ++i) {
      const PaneNode& child = s.children[i];
      if (child.isLeaf() && child.leafId() == target) {
        std::vector<PaneNode> lengthened = s.children;
        lengthened.insert(lengthened.begin() + static_cast<std::ptrdiff_t>(i) + 1, leaf(newId));
        return split(axis, std::move(lengthened));
      }
    }
  }
  std::vector<PaneNode> mapped;
  mapped.reserve(s.children.size());
  // With another axis the target leaf itself becomes a split: D after B along vertical turns
  // horizontal [A, B] into horizontal [A, vertical [B, D]]. This split keeps its own axis.
  for (const PaneNode& child : s.children)
    mapped.push_back(child.insertingSplit(target, newId, axis));
  return split(s.axis, std::move(mapped));
}

std::optional<PaneNode> PaneNode::removingLeaf(const Uuid& id) const {
  if (const Uuid* leafId = std::get_if<Uuid>(&_node)) {
    if (*leafId == id) return std::nullopt;
    return *this;
  }
  const Split& s = std::get<Split>(_node);
  std::vector<PaneNode> kept;
  kept.reserve(s.children.size());
  for (const PaneNode& child : s.children) {
    if (auto remaining = child.removingLeaf(id)) kept.push_back(std::move(*remaining));
  }
  if (kept.empty()) return std::nullopt;
  // Removing A from horizontal [A, vertical [B, C]] leaves vertical [B, C]. The count is checked
  // even when the id was not found, so a stored split with one child collapses too. A child moved
  // up this way is not merged into a parent with the same axis.
  if (kept.size() == 1) return std::move(kept.front());
  return split(s.axis, std::move(kept));
}

bool operator==(const PaneNode& a, const PaneNode& b) {
  // The kinds are compared first because the accessors answer with defaults for the other kind.
  // For splits the order of the children counts.
  if (a.isLeaf() != b.isLeaf()) return false;
  if (a.isLeaf()) return a.leafId() == b.leafId();
  return a.axis() == b.axis() && a.children() == b.children();
}

// ----- Stored form ------------------------------------------------------------------------------

ossel::Result<PaneNode, PaneNodeReadError> PaneNode::fromJson(const Json& json) {
  if (!json.is_object()) return ossel::failure(PaneNodeReadError::notOneCase);
  const auto leafIt = json.find("leaf");
  const auto splitIt = json.find("split");
  const bool hasLeaf = leafIt != json.end();
  const bool hasSplit = splitIt != json.end();
  // Equal flags cover both bad cases, neither key present and both present.
  if (hasLeaf == hasSplit) return ossel::failure(PaneNodeReadError::notOneCase);

  if (hasLeaf) {
    const Json& body = *leafIt;
    if (!body.is_object()) return ossel::failure(PaneNodeReadError::invalidLeaf);
    const auto idIt = body.find("_0");
    if (idIt == body.end() || !idIt->is_string())
      return ossel::failure(PaneNodeReadError::invalidLeaf);
    auto id = Uuid::parse(idIt->get_ref<const std::string&>());
    if (!id) return ossel::failure(PaneNodeReadError::invalidLeaf);
    return leaf(*id);
  }

  const Json& body = *splitIt;
  if (!body.is_object()) return ossel::failure(PaneNodeReadError::invalidSplit);
  const auto axisIt = body.find("axis");
  const auto childrenIt = body.find("children");
  if (axisIt == body.end() || !axisIt->is_string() || childrenIt == body.end() ||
      !childrenIt->is_array())
    return ossel::failure(PaneNodeReadError::invalidSplit);
  auto axis = ossel::wireEnumFromName<SplitAxis>(axisIt->get_ref<const std::string&>());
  if (!axis) return ossel::failure(PaneNodeReadError::invalidSplit);
  // An empty list is accepted and gives a split without children.
  std::vector<PaneNode> children;
  children.reserve(childrenIt->size());
  for (const Json& childJson : *childrenIt) {
    auto child = fromJson(childJson);
    // The child's own error is passed on, so a bad leaf deep inside a split reports invalidLeaf,
    // not invalidSplit.
    if (!child) return ossel::failure(child.error());
    children.push_back(std::move(*child));
  }
  return split(*axis, std::move(children));
}

Json PaneNode::toJson() const {
  if (const Uuid* id = std::get_if<Uuid>(&_node)) {
    // fromJson looks for these same keys, so the two must change together or stored layouts stop
    // loading.
    return Json{{"leaf", Json{{"_0", id->toString()}}}};
  }
  const Split& s = std::get<Split>(_node);
  // Starting from an array makes a split without children write an empty list, as fromJson
  // requires an array there.
  Json children = Json::array();
  for (const PaneNode& child : s.children) children.push_back(child.toJson());
  return Json{{"split", Json{{"axis", std::string(ossel::wireName(s.axis))},
                             {"children", std::move(children)}}}};
}

void writeWire(ossel::WireWriter& w, const PaneNode& node) {
  w.putRaw({}, node.toJson());
}

PaneNode readWire(ossel::WireReader& r, ossel::WireTag<PaneNode>) {
  auto node = PaneNode::fromJson(r.raw());
  if (!node) {
    // Only notOneCase has a wire code of its own; a bad leaf and a bad split both become
    // invalidValue.
    r.fail(node.error() == PaneNodeReadError::notOneCase ? ossel::WireErrorCode::notOneCase
                                                         : ossel::WireErrorCode::invalidValue);
    // This nil leaf only fills the return value; the failure set on the reader is what tells the
    // caller that the read went wrong.
    return PaneNode();
  }
  return std::move(*node);
}

} // namespace tavrin
