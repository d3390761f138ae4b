// The chat records: clipping and first-line rules, send validity, the block union and the pages.
#include "MessageTestSupport.hpp"
#include "Ossel/protocol/ChatRecords.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

using namespace ossel::testing;

// Pins the text limits of chat blocks, then the JSON of the blocks and of the records that carry
// them. clip() works in bytes and oneLine() in user-perceived characters, and clipped() applies
// limits like these per kind of block, so the tables keep the two units apart. The wire tests
// compare exact text in both directions, which fixes key order and the leaving out of absent
// members as well as the values.
const std::string kEllipsis = "\u2026";

TEST(ChatBlock, ClipKeepsWholeScalars) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string emoji = "\xF0\x9F\x98\x80"; // four bytes
  // The limit counts bytes of the original text, and the ellipsis comes on top of it. In "ab" +
  // emoji + "cd" the emoji fills bytes 2 to 5, so a limit of 4 falls inside it and the cut moves
  // back to 2, while 6 falls just after it. A combining mark is a scalar of its own and may be cut
  // from its letter.
  const Case cases[] = {
      {"fits exactly", "0123456789", 10, "0123456789"},
      {"one byte over", "0123456789", 9, "012345678" + kEllipsis},
      {"limit inside an emoji", "ab" + emoji + "cd", 4, "ab" + kEllipsis},
      {"limit after an emoji", "ab" + emoji + "cd", 6, "ab" + emoji + kEllipsis},
      {"limit zero", "abc", 0, kEllipsis},
      {"empty text", "", 0, ""},
      {"cut between letter and combining mark", "e\xCC\x81xyz", 1, "e" + kEllipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChatBlock::clip(c.text, c.limit), c.expected);
  }
}

TEST(ChatBlock, OneLine) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // Here the ellipsis counts towards max: 201 letters with a max of 200 become 199 letters and the
  // ellipsis. Empty lines at the start are skipped, but the indentation of the chosen line is
  // kept. Each thumb with its skin tone is two scalars yet one character, so a max of 3 keeps two
  // of them and the ellipsis.
  const Case cases[] = {
      {"leading empty lines", "\n\nfirst words\nsecond words", 200, "first words"},
      {"only newlines", "\n\r\n\u2028", 200, ""},
      {"CR LF ends the line", "  indented\r\nnext", 200, "  indented"},
      {"NEL and paragraph separator", "a\u0085b\u2029c", 200, "a"},
      {"exactly max", repeat("x", 200), 200, repeat("x", 200)},
      {"one over max", repeat("x", 201), 200, repeat("x", 199) + kEllipsis},
      {"emoji counted as characters", repeat("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 5), 3,
       repeat("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2) + kEllipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChatBlock::oneLine(c.text, c.max), c.expected);
  }
}

TEST(ChatBlock, ClippedAppliesEachCaseLimit) {
  // At 10,000 bytes this is longer than both the 4096 and the 8192 byte limits, so each field that
  // has one of them must show a cut.
  const std::string big(10'000, 'x');
  // Plain text passes through uncut at this size, unlike thinking.
  EXPECT_EQ(ChatBlock::text(big).clipped(), ChatBlock::text(big));
  EXPECT_EQ(ChatBlock::thinking(big).clipped(),
            ChatBlock::thinking(big.substr(0, 8192) + kEllipsis));
  auto use = ChatBlock::toolUse(big, big, "line one\nline two", big).clipped();
  // The summary is reduced to its first line and the input to 4096 bytes, while the id and the
  // name stay whole even at this length.
  EXPECT_EQ(use, ChatBlock::toolUse(big, big, "line one", big.substr(0, 4096) + kEllipsis));
  auto result = ChatBlock::toolResult(big, big, true).clipped();
  EXPECT_EQ(result, ChatBlock::toolResult(big, big.substr(0, 8192) + kEllipsis, true));
  MediaRef ref("m", MediaKind::image, "image/png", "a.png", 1, std::nullopt, std::nullopt);
  EXPECT_EQ(ChatBlock::media(ref).clipped(), ChatBlock::media(ref));
}

TEST(ChatBlock, WireForms) {
  MediaRef ref("m1", MediaKind::image, "image/png", "a.png", 3, 2, 1);
  struct Case {
    ChatBlock block;
    std::string text;
  };
  // A block is written as an object with one key naming its case. Cases with a single unnamed
  // value hold it under "_0", the others use named members.
  const Case cases[] = {
      {ChatBlock::text("hi"), R"({"text":{"_0":"hi"}})"},
      {ChatBlock::thinking("hm"), R"({"thinking":{"_0":"hm"}})"},
      {ChatBlock::toolUse("t1", "Bash", "ls", "{}"),
       R"({"toolUse":{"id":"t1","input":"{}","name":"Bash","summary":"ls"}})"},
      {ChatBlock::toolResult("t1", "ok", false),
       R"({"toolResult":{"isError":false,"text":"ok","toolUseId":"t1"}})"},
      {ChatBlock::media(ref),
       R"({"media":{"_0":{"byteCount":3,"height":1,"id":"m1","kind":"image","mime":"image\/png","name":"a.png","width":2}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wireText(c.block), c.text);
    EXPECT_EQ(fromWire<ChatBlock>(c.text), c.block);
  }
  // Keys that name no case are not counted; exactly one case key must remain.
  EXPECT_EQ(fromWire<ChatBlock>(R"({"text":{"_0":"a","x":1},"other":5})"), ChatBlock::text("a"));
  // These fail in turn for two case keys, none, only an unknown key, a missing isError, a missing
  // "_0" and a value that is not an object.
  const char* bad[] = {
      R"({"text":{"_0":"a"},"thinking":{"_0":"b"}})",   R"({})",          R"({"other":{}})",
      R"({"toolResult":{"text":"a","toolUseId":"t"}})", R"({"text":{}})", R"({"text":"a"})",
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(fromWire<ChatBlock>(t));
  }
  // The error code tells a wrong number of cases apart from a badly formed payload.
  auto failure = wire::decode<ChatBlock>(R"({"text":{"_0":"a"},"thinking":{"_0":"b"}})");
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().code, WireErrorCode::notOneCase);
}

TEST(ChatSend, Validity) {
  Uuid a = Uuid::random();
  Uuid b = Uuid::random();
  struct Case {
    const char* name;
    std::string text;
    std::vector<Uuid> attachments;
    bool valid;
  };
  // Blank text is allowed only with an attachment, and U+3000 counts as blank. The size limit is
  // 16,384 bytes and an attachment does not lift it. At most four attachments may be sent, and
  // none twice.
  const Case cases[] = {
      {"plain text", "hello", {}, true},
      {"only white space", " \n\t\u3000\r\n", {}, false},
      {"white space with an attachment", " \n", {a}, true},
      {"at the byte limit", std::string(16'384, 'x'), {}, true},
      {"over the byte limit", std::string(16'385, 'x'), {a}, false},
      {"four attachments", "x", {a, b, Uuid::random(), Uuid::random()}, true},
      {"five attachments", "x", {a, b, Uuid::random(), Uuid::random(), Uuid::random()}, false},
      {"repeated attachment", "x", {a, a}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra parentheses are needed because the preprocessor would otherwise take the comma
    // inside the braces as separating macro arguments.
    EXPECT_EQ((ChatSend{c.text, c.attachments}.isValid()), c.valid);
  }
}

TEST(ChatRecords, OptionalMembers) {
  ChatSend send{"hi", {}};
  // An empty attachment list is left out when written, and a null one reads as empty, so both
  // forms give the same record.
  EXPECT_EQ(wireText(send), R"({"text":"hi"})");
  EXPECT_EQ(fromWire<ChatSend>(R"({"text":"hi","attachments":null})"), send);
  auto id = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  ChatSend withFile{"hi", {id}};
  EXPECT_EQ(wireText(withFile),
            R"({"attachments":["0F8FAD5B-D9CB-469F-A165-70867728950E"],"text":"hi"})");

  EXPECT_EQ(fromWire<ChatSubscribe>("{}"), ChatSubscribe{});
  EXPECT_EQ(wireText(ChatSubscribe{}), "{}");
  ChatSubscribe older{41, "agent-1"};
  EXPECT_EQ(fromWire<ChatSubscribe>(wireText(older)), older);

  ChatItems page{{}, true, false, std::nullopt, std::nullopt};
  // Only the optional members disappear; an empty items list is still written, unlike empty
  // attachments.
  EXPECT_EQ(wireText(page), R"({"hasMore":false,"items":[],"reset":true})");
  EXPECT_EQ(fromWire<ChatItems>(R"({"hasMore":false,"items":[],"reset":true})"), page);

  ChatItem item{"i1", 1, ChatRole::assistant, dateAt(1740821400), ChatBlock::text("yes")};
  AgentRun run("r1", std::nullopt, "t", "d", AgentRun::Status::running, false, std::nullopt,
               std::nullopt, 0, std::nullopt);
  ChatItems full{{item}, false, true, "r0", std::vector<AgentRun>{run}};
  EXPECT_EQ(fromWire<ChatItems>(wireText(full)), full);
  // Roles are a closed set when read: an unknown one fails the item instead of falling back to a
  // default.
  EXPECT_FALSE(fromWire<ChatItem>(
      R"({"id":"i","seq":1,"role":"tool","at":"2025-03-01T09:30:00Z","block":{"text":{"_0":"a"}}})"));
}

} // namespace
} // namespace ossel
