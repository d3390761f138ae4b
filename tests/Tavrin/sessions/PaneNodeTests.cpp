// Layout tree operations and the stored form, written as tables in a small notation: a letter
// is a leaf, H[...] and V[...] horizontal and vertical splits.
#include "Tavrin/sessions/PaneNode.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {
namespace {

using ossel::Json;
using ossel::Uuid;

// Letter 'a' is 00000000-0000-0000-0000-000000000061 and so on: readable in failures.
Uuid idOf(char letter) {
  // The braces zero the whole array, so ids from this helper differ in the last byte alone.
  // notation() and the leaf order test turn an id back into its letter from that byte.
  Uuid::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(letter);
  return Uuid(bytes);
}

// Recursive descent over one shared view: each call consumes exactly its own node, so the caller
// goes on right behind it. For "H[a,V[b,c]]" the outer call takes "H[", the inner ones "a" and
// "V[b,c]", and the outer one the last bracket. Malformed text is not detected, so the strings in
// the tables must have balanced brackets.
PaneNode parseTree(std::string_view& text) {
  const char c = text.front();
  text.remove_prefix(1);
  // Any character but the capitals H and V makes a leaf. That includes N, which the insertion
  // table uses for the new pane, but it rules out leaves named H or V.
  if (c != 'H' && c != 'V') return PaneNode::leaf(idOf(c));
  text.remove_prefix(1); // '['
  std::vector<PaneNode> children;
  // The bracket is tested before a child is read, so "H[]" yields a split without children.
  while (text.front() != ']') {
    children.push_back(parseTree(text));
    // A comma left in place would be read as a leaf by the next round.
    if (text.front() == ',') text.remove_prefix(1);
  }
  text.remove_prefix(1);
  return PaneNode::split(c == 'H' ? SplitAxis::horizontal : SplitAxis::vertical,
                         std::move(children));
}

// The by-value parameter gives parseTree a view of its own to consume, so literals can be passed
// directly. Text after the first complete node is ignored.
PaneNode tree(std::string_view text) {
  return parseTree(text);
}

// The reverse of tree() for ids built by idOf. Comparing these strings makes a failed expectation
// show both layouts in the notation of the table.
std::string notation(const PaneNode& node) {
  if (node.isLeaf()) return std::string(1, static_cast<char>(node.leafId().bytes()[15]));
  std::string out = node.axis() == SplitAxis::horizontal ? "H[" : "V[";
  for (std::size_t i = 0; i < node.children().size(); ++i) {
    if (i > 0) out += ",";
    out += notation(node.children()[i]);
  }
  return out + "]";
}

// The leaves of a nested split come at the place of that split among its siblings: in
// H[a,V[b,c],d], b and c are listed between a and d.
TEST(PaneNodeTests, LeafIdsAreDepthFirstLeftToRight) {
  struct Case {
    const char* tree;
    const char* leaves;
  };
  for (const Case& c : {Case{"a", "a"}, Case{"H[a,V[b,c],d]", "abcd"},
                        Case{"V[H[a,b],H[c,V[d,e]]]", "abcde"}, Case{"H[]", ""}}) {
    SCOPED_TRACE(c.tree);
    std::string leaves;
    for (const Uuid& id : tree(c.tree).leafIds())
      leaves.push_back(static_cast<char>(id.bytes()[15]));
    EXPECT_EQ(leaves, c.leaves);
  }
}

// The new leaf N goes directly after the target. If the split holding the target runs along the
// requested axis, N becomes a sibling: b in V[b,c] split along V gives V[b,N,c]. Otherwise the
// target is replaced by a two-child split: along H the same b gives V[H[b,N],c]. A target that is
// not in the tree leaves it as it was.
TEST(PaneNodeTests, InsertingSplitAddsASiblingAlongTheAxisOrNestsAcrossIt) {
  struct Case {
    const char* tree;
    char target;
    SplitAxis axis;
    const char* expected;
  };
  constexpr auto H = SplitAxis::horizontal;
  constexpr auto V = SplitAxis::vertical;
  for (const Case& c : {
           Case{"H[a,V[b,c],d]", 'b', V, "H[a,V[b,N,c],d]"},
           Case{"H[a,V[b,c],d]", 'b', H, "H[a,V[H[b,N],c],d]"},
           Case{"H[a,b]", 'a', H, "H[a,N,b]"},
           Case{"H[a,b]", 'b', H, "H[a,b,N]"},
           Case{"a", 'a', V, "V[a,N]"},
           Case{"a", 'z', H, "a"},
           Case{"H[a,V[b,c]]", 'z', V, "H[a,V[b,c]]"},
           // A same-axis split whose target is deeper down nests there, not beside it.
           Case{"H[V[a,b],c]", 'a', H, "H[V[H[a,N],b],c]"},
           Case{"H[]", 'a', H, "H[]"},
       }) {
    SCOPED_TRACE(std::string(c.tree) + " after " + c.target);
    EXPECT_EQ(notation(tree(c.tree).insertingSplit(idOf(c.target), idOf('N'), c.axis)), c.expected);
  }
}

// A split left with one child gives way to that child: H[a,V[b,c]] without c would hold V[b],
// which becomes plain b, hence H[a,b]. Removing the last leaf yields no tree at all, and so does
// any removal from an empty split, whereas a lone leaf survives the removal of another id.
TEST(PaneNodeTests, RemovingLeafCollapsesSplitsLeftWithOneChild) {
  struct Case {
    const char* tree;
    char removed;
    const char* expected; // nullptr: nothing remains
  };
  for (const Case& c : {
           Case{"H[a,V[b,c]]", 'c', "H[a,b]"},
           Case{"H[a,b]", 'a', "b"},
           Case{"a", 'a', nullptr},
           Case{"a", 'b', "a"},
           Case{"H[a,b,c]", 'b', "H[a,c]"},
           // A nested split of the same axis stays nested.
           Case{"H[a,H[b,c],d]", 'a', "H[H[b,c],d]"},
           Case{"H[V[a,b],c]", 'c', "V[a,b]"},
           Case{"H[]", 'a', nullptr},
       }) {
    SCOPED_TRACE(std::string(c.tree) + " without " + c.removed);
    auto result = tree(c.tree).removingLeaf(idOf(c.removed));
    if (!c.expected) {
      EXPECT_FALSE(result.has_value());
    } else {
      // An assertion that ends the test here, because the next line dereferences the result.
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(notation(*result), c.expected);
    }
  }
}

TEST(PaneNodeTests, EqualityComparesShapeAxesAndIds) {
  EXPECT_EQ(tree("H[a,V[b,c]]"), tree("H[a,V[b,c]]"));
  EXPECT_NE(tree("H[a,V[b,c]]"), tree("H[a,H[b,c]]"));
  EXPECT_NE(tree("H[a,b]"), tree("H[a,b,c]"));
  // A split with one child is kept as built and differs from the bare leaf; collapsing belongs to
  // removingLeaf.
  EXPECT_NE(tree("H[a]"), tree("a"));
  EXPECT_TRUE(tree("H[a,V[b,c]]").contains(idOf('c')));
  EXPECT_FALSE(tree("H[a,V[b,c]]").contains(idOf('d')));
}

TEST(PaneNodeTests, StoredFormRoundTripsAndReadsEitherCase) {
  const PaneNode layout = tree("H[a,V[b,c]]");
  const Json json = layout.toJson();
  // These two lines pin the key names and nesting of the stored form. The round trip below could
  // not notice a change made to writer and reader alike.
  EXPECT_EQ(json["split"]["axis"], "horizontal");
  EXPECT_EQ(json["split"]["children"][0]["leaf"]["_0"], "00000000-0000-0000-0000-000000000061");
  auto back = PaneNode::fromJson(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, layout);

  auto lower =
      PaneNode::fromJson(Json::parse(R"({"leaf":{"_0":"0000000a-0000-0000-0000-00000000abcd"}})"));
  ASSERT_TRUE(lower);
  // Hex digits are accepted in lower case but written in upper case, so a stored id can change its
  // spelling when it is read and written again.
  EXPECT_EQ(lower->leafId().toString(), "0000000A-0000-0000-0000-00000000ABCD");
}

// A node needs exactly one of the keys "leaf" and "split"; neither or both is notOneCase. Unknown
// keys beside them or inside the leaf are tolerated. Once the case is settled, a bad or absent id
// is invalidLeaf, and a bad axis or children that are absent or no array is invalidSplit.
TEST(PaneNodeTests, ReadingTable) {
  // The JSON quotes are part of the constant, so it can be spliced in directly as a value.
  constexpr const char* kId = "\"00000000-0000-0000-0000-000000000061\"";
  struct Case {
    std::string json;
    std::optional<PaneNodeReadError> error; // absent: reads
  };
  const std::string leaf = std::string(R"({"leaf":{"_0":)") + kId + "}}";
  const Case cases[] = {
      {leaf, std::nullopt},
      {std::string(R"({"leaf":{"_0":)") + kId + R"(},"extra":1})", std::nullopt},
      {std::string(R"({"leaf":{"_0":)") + kId + R"(,"more":true}})", std::nullopt},
      {R"({"split":{"axis":"vertical","children":[]}})", std::nullopt},
      {R"({"split":{"axis":"vertical","children":[)" + leaf + "]}}", std::nullopt},
      {R"({})", PaneNodeReadError::notOneCase},
      {R"({"other":1})", PaneNodeReadError::notOneCase},
      {R"({"leaf":{"_0":)" + std::string(kId) + R"(},"split":{"axis":"vertical","children":[]}})",
       PaneNodeReadError::notOneCase},
      {R"({"leaf":{"_0":"not-a-uuid"}})", PaneNodeReadError::invalidLeaf},
      {R"({"leaf":{}})", PaneNodeReadError::invalidLeaf},
      {R"({"split":{"axis":"diagonal","children":[]}})", PaneNodeReadError::invalidSplit},
      {R"({"split":{"axis":"vertical"}})", PaneNodeReadError::invalidSplit},
      {R"({"split":{"axis":"vertical","children":{}}})", PaneNodeReadError::invalidSplit},
      // A bad child fails the whole node.
      {R"({"split":{"axis":"vertical","children":[{}]}})", PaneNodeReadError::notOneCase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Each text in the table is well-formed JSON, so an error comes from reading the node and not
    // from the parser.
    auto result = PaneNode::fromJson(Json::parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    }
  }
  EXPECT_EQ(describe(PaneNodeReadError::notOneCase), "Invalid number of keys found, expected one.");
}

// An empty split can come out of stored data, so the operations have to accept one. Insertion
// finds no target there, even along the split's own axis, and returns an equal tree.
TEST(PaneNodeTests, EmptyStoredSplitHasNoLeavesAndStaysUnchangedOnInsert) {
  auto empty = PaneNode::fromJson(Json::parse(R"({"split":{"axis":"horizontal","children":[]}})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->leafIds().empty());
  EXPECT_FALSE(empty->removingLeaf(idOf('a')).has_value());
  EXPECT_EQ(empty->insertingSplit(idOf('a'), idOf('N'), SplitAxis::horizontal), *empty);
}

} // namespace
} // namespace tavrin
