// The workspace and folder records: enumerations, the command unions, folder names and slots.
#include "MessageTestSupport.hpp"
#include "Ossel/protocol/FolderRecords.hpp"
#include "Ossel/protocol/WorkspaceRecords.hpp"

#include <gtest/gtest.h>
#include <unordered_set>

namespace ossel {
namespace {

using namespace ossel::testing;

// Fixes the JSON form of the workspace and folder records and of the commands that act on them.
// Most tests encode a value, compare the exact text, and decode it again. Others feed in text that
// a peer could send, to separate tolerated differences from input that must be refused. The two
// ids are written in lower case here, while the encoder writes upper case.
const Uuid kId = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid kOther = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");

TEST(WorkspaceRecords, EnumerationsMatchExactly) {
  EXPECT_EQ(wireEnumFromName<WorkspaceColor>("teal"), WorkspaceColor::teal);
  // Names are matched with their case, so a capital letter makes a known colour unknown.
  EXPECT_FALSE(wireEnumFromName<WorkspaceColor>("Red"));
  // The wire name differs from the enumerator here, since "this" is a reserved word in C++.
  EXPECT_EQ(wireEnumFromName<WorkspaceCloseScope>("this"), WorkspaceCloseScope::thisOne);
  EXPECT_FALSE(wireEnumFromName<WorkspaceMove>("bottom"));
  EXPECT_EQ(kWorkspaceColors.size(), 8u);
  EXPECT_EQ(wireName(kWorkspaceColors.back()), "pink");
}

TEST(WorkspaceInfo, WireForm) {
  WorkspaceInfo bare(kId, "api", false, std::nullopt, true, {}, std::nullopt);
  // Keys come in alphabetical order, and an empty optional is left out, while an empty sessionIds
  // list is still written.
  EXPECT_EQ(
      wireText(bare),
      R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","isPinned":false,"isUnread":true,"sessionIds":[],"title":"api"})");
  // Reading is more lenient than writing: ids may be in lower case, and an explicit null equals a
  // missing key.
  EXPECT_EQ(
      fromWire<WorkspaceInfo>(
          R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","isPinned":false,"isUnread":true,"sessionIds":[],)"
          R"("title":"api","color":null,"folderId":null})"),
      bare);
  WorkspaceInfo full(kId, "web", true, WorkspaceColor::blue, false, {kOther, kId}, kOther);
  EXPECT_EQ(fromWire<WorkspaceInfo>(wireText(full)), full);
  // Only the optional fields may be absent; without sessionIds the whole record is refused.
  EXPECT_FALSE(fromWire<WorkspaceInfo>(
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","isPinned":false,"isUnread":true,"title":"api"})"));
  // An unknown colour fails the record instead of being read as no colour.
  EXPECT_FALSE(fromWire<WorkspaceInfo>(
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","isPinned":false,"isUnread":true,"sessionIds":[],"title":"a","color":"Red"})"));
}

TEST(WorkspaceCommand, WireForms) {
  using C = WorkspaceCommand;
  struct Case {
    WorkspaceCommand command;
    std::string text;
  };
  // A command is an object whose single key names it, with the value under "_0". An empty optional
  // leaves the inner object empty but keeps the command key, so clearing a colour is still a
  // command of its own.
  const Case cases[] = {
      {{C::Pin{true}}, R"({"pin":{"_0":true}})"},
      {{C::Color{WorkspaceColor::green}}, R"({"color":{"_0":"green"}})"},
      {{C::Color{std::nullopt}}, R"({"color":{}})"},
      {{C::Move{WorkspaceMove::top}}, R"({"move":{"_0":"top"}})"},
      {{C::Close{WorkspaceCloseScope::thisOne}}, R"({"close":{"_0":"this"}})"},
      {{C::MarkUnread{false}}, R"({"markUnread":{"_0":false}})"},
      {{C::MoveToFolder{kId}}, R"({"moveToFolder":{"_0":"0F8FAD5B-D9CB-469F-A165-70867728950E"}})"},
      {{C::MoveToFolder{std::nullopt}}, R"({"moveToFolder":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wireText(c.command), c.text);
    EXPECT_EQ(fromWire<WorkspaceCommand>(c.text), c.command);
  }
  EXPECT_EQ(fromWire<WorkspaceCommand>(R"({"color":{"_0":null}})"), (WorkspaceCommand{C::Color{}}));
  // Unknown keys beside the command are ignored, so a sender may add fields without breaking this
  // reader.
  EXPECT_EQ(fromWire<WorkspaceCommand>(R"({"pin":{"_0":true},"extra":1})"),
            (WorkspaceCommand{C::Pin{true}}));
  // Exactly one known command must be present with a valid value. Two known keys are ambiguous and
  // refused, unlike a known key beside an unknown one.
  const char* bad[] = {
      R"({"pin":{}})",
      R"({"close":{"_0":"all"}})",
      R"({"move":{"_0":"left"}})",
      R"({"pin":{"_0":true},"markUnread":{"_0":true}})",
      R"({})",
      R"({"rename":{"_0":"x"}})",
      R"({"color":{"_0":"Blue"}})",
      R"({"moveToFolder":{"_0":"not-a-uuid"}})",
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(fromWire<WorkspaceCommand>(t));
  }
  WorkspaceAction action{kId, {C::Close{WorkspaceCloseScope::finished}}};
  EXPECT_EQ(fromWire<WorkspaceAction>(wireText(action)), action);
}

TEST(WorkspaceFolder, SanitizedName) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
  };
  // 26 letters and then 19 more, so the cut after 40 drops the last five.
  std::string letters45 = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrs";
  std::string emoji41;
  std::string accented41;
  for (int i = 0; i < 41; ++i) {
    emoji41 += "\xF0\x9F\x8C\xB2";
    // An e followed by a combining acute accent: two code points and three bytes, but one
    // character to the reader. The limit must count such characters. Counting code points would
    // keep only 20 of them, and counting bytes could cut one apart.
    accented41 += "e\xCC\x81";
  }
  // Trimming comes before the cut and is not repeated after it. In the case with 39 letters, a
  // space and a b, the cut drops the b and the space stays as the 40th character.
  const Case cases[] = {
      {"only white space", " \t\n\r\n ", std::nullopt},
      {"word with space around", "  \n Work \n", "Work"},
      {"45 characters", letters45, letters45.substr(0, 40)},
      {"40th character a space", std::string(39, 'a') + " b", std::string(39, 'a') + " "},
      {"41 emoji", emoji41, emoji41.substr(0, 40 * 4)},
      {"41 accented letters", accented41, accented41.substr(0, 40 * 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WorkspaceFolder::sanitizedName(c.input), c.expected);
  }
}

TEST(WorkspaceFolder, WireFormAndCopies) {
  WorkspaceFolder plain(kId, "Work", std::nullopt);
  EXPECT_EQ(wireText(plain), R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"Work"})");
  EXPECT_EQ(fromWire<WorkspaceFolder>(
                R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Work","color":null})"),
            plain);
  std::string longName(60, 'n');
  auto decoded = fromWire<WorkspaceFolder>(
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":")" + longName + "\"}");
  ASSERT_TRUE(decoded);
  // Decoding does not apply the limit of 40, so a name of 60 characters arrives whole.
  EXPECT_EQ(decoded->name, longName);

  // For both arguments, nullopt or leaving it out means "keep the present value".
  auto coloured = plain.with(std::nullopt, std::optional<WorkspaceColor>(WorkspaceColor::red));
  EXPECT_EQ(coloured, WorkspaceFolder(kId, "Work", WorkspaceColor::red));
  EXPECT_EQ(coloured.with("Home"), WorkspaceFolder(kId, "Home", WorkspaceColor::red));
  // Passing an optional that is itself empty clears the colour, which differs from passing nullopt
  // or nothing.
  EXPECT_EQ(coloured.with(std::nullopt, std::optional<WorkspaceColor>()), plain);
  EXPECT_EQ(wireText(FoldersPayload{}), R"({"folders":[]})");
}

TEST(FolderCommand, WireForms) {
  using C = FolderCommand;
  struct Case {
    FolderCommand command;
    std::string text;
  };
  // Create and delete carry named fields, the others a single value under "_0". An empty
  // workspaceIds list is written out, because a create without that key is refused below.
  const Case cases[] = {
      {{C::Create{"New", {kId}}},
       R"({"create":{"name":"New","workspaceIds":["0F8FAD5B-D9CB-469F-A165-70867728950E"]}})"},
      {{C::Create{"Empty", {}}}, R"({"create":{"name":"Empty","workspaceIds":[]}})"},
      {{C::Rename{"Old"}}, R"({"rename":{"_0":"Old"}})"},
      {{C::Color{WorkspaceColor::purple}}, R"({"color":{"_0":"purple"}})"},
      {{C::Color{std::nullopt}}, R"({"color":{}})"},
      {{C::Move{WorkspaceMove::down}}, R"({"move":{"_0":"down"}})"},
      {{C::Delete{false}}, R"({"delete":{"closeWorkspaces":false}})"},
      {{C::Delete{true}}, R"({"delete":{"closeWorkspaces":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wireText(c.command), c.text);
    EXPECT_EQ(fromWire<FolderCommand>(c.text), c.command);
  }
  EXPECT_EQ(fromWire<FolderCommand>(R"({"rename":{"_0":"x"},"note":true})"),
            (FolderCommand{C::Rename{"x"}}));
  const char* bad[] = {
      R"({})",
      R"({"rename":{"_0":"x"},"move":{"_0":"up"}})",
      R"({"note":{}})",
      R"({"rename":{}})",
      R"({"create":{"name":"x"}})",
      R"({"color":{"_0":"grey"}})",
      R"({"delete":{}})",
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(fromWire<FolderCommand>(t));
  }
  // The action and the nested command carry different ids, so mixing them up would break the
  // equality.
  FolderAction action{kOther, {C::Create{"F", {kId}}}};
  EXPECT_EQ(fromWire<FolderAction>(wireText(action)), action);
}

TEST(WorkspaceSlot, EqualityAndHash) {
  WorkspaceSlot loosePinned{std::nullopt, true};
  WorkspaceSlot loose{std::nullopt, false};
  EXPECT_NE(loosePinned, loose);
  EXPECT_EQ((WorkspaceSlot{kId, false}), (WorkspaceSlot{kId, false}));
  // Four entries leave three, as the two equal slots collapse. That needs equal hashes for equal
  // slots, not just a working comparison.
  std::unordered_set<WorkspaceSlot> slots{loosePinned, loose, {kId, false}, {kId, false}};
  EXPECT_EQ(slots.size(), 3u);
}

} // namespace
} // namespace ossel
