// Permission payloads: the shared character budget, the other caps, message normalisation,
// golden JSON and decoding failures.
#include "MessageTestSupport.hpp"
#include "Ossel/protocol/PermissionPayloads.hpp"
#include "Ossel/protocol/TextUtil.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

using ossel::testing::repeat;
// Checks that permission payloads cut long input when they are built but keep what arrives when
// they are decoded. The constructors apply the limits and, for some fields, record a loss in
// isTruncated; the tests feed them texts right at and just past each limit. The later tests encode
// payloads to exact JSON, read them back and try texts that must be refused. Most lengths come
// from this helper, whose one-byte letters make size() equal to the number of characters.
std::string chars(std::size_t n) {
  return std::string(n, 'x');
}
const std::string kFlag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"; // 🇯🇵: two code points, one character

using Edits = std::vector<PermissionEdit>;

TEST(PermissionDetailTest, EditsAndContentShareOneBudget) {
  struct Case {
    const char* name;
    Edits edits;
    std::optional<std::string> content;
    std::vector<std::size_t> expectedEditLengths; // old, new, old, new, ...
    std::optional<std::size_t> expectedContentLength;
    bool truncated;
  };
  // The 12,000 characters are spent in order: old and new text of each edit, then the content. In
  // "cut in the middle", 5000 go to the old text, the new text gets 7000 of its 8000, and "a", "b"
  // and the content are left empty. The flag is set only when characters are lost, so texts that
  // were empty anyway do not set it. Content cut to nothing stays present with size 0, which
  // differs from absent content.
  const Case cases[] = {
      {"exact budget, content emptied",
       {{chars(6000), chars(6000)}},
       "more",
       {6000, 6000},
       0,
       true},
      {"exact budget, no content",
       {{chars(6000), chars(6000)}},
       std::nullopt,
       {6000, 6000},
       std::nullopt,
       false},
      {"first old over budget",
       {{chars(12001), "n"}},
       std::nullopt,
       {12000, 0},
       std::nullopt,
       true},
      {"empty texts after the budget stay quietly empty",
       {{chars(12000), ""}, {"", ""}},
       std::nullopt,
       {12000, 0, 0, 0},
       std::nullopt,
       false},
      {"cut in the middle",
       {{chars(5000), chars(8000)}, {"a", "b"}},
       chars(3),
       {5000, 7000, 0, 0},
       0,
       true},
      {"content gets the rest", {{chars(100), chars(100)}}, chars(11900), {100, 100}, 11800, true},
      {"no edits: the whole budget for content", {}, chars(12000), {}, 12000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionDetail d(std::nullopt, std::nullopt, c.edits,
                       c.content ? std::optional<std::string_view>(*c.content) : std::nullopt);
    std::vector<std::size_t> lengths;
    for (const auto& e : d.edits()) {
      lengths.push_back(e.oldText.size());
      lengths.push_back(e.newText.size());
    }
    EXPECT_EQ(lengths, c.expectedEditLengths);
    EXPECT_EQ(d.content() ? std::optional<std::size_t>(d.content()->size()) : std::nullopt,
              c.expectedContentLength);
    EXPECT_EQ(d.isTruncated(), c.truncated);
  }
}

TEST(PermissionDetailTest, OtherLimits) {
  // Twenty edits of two characters use only 40 of the shared budget, so the 21st edit below is
  // dropped by the cap on the number of edits alone.
  EXPECT_FALSE(PermissionDetail(std::nullopt, std::nullopt, Edits(20, {"a", "b"}), std::nullopt)
                   .isTruncated());
  PermissionDetail many(std::nullopt, std::nullopt, Edits(21, {"a", "b"}), std::nullopt);
  EXPECT_EQ(many.edits().size(), 20u);
  EXPECT_TRUE(many.isTruncated());

  EXPECT_FALSE(PermissionDetail(std::nullopt, chars(4000), {}, std::nullopt).isTruncated());
  PermissionDetail longCommand(std::nullopt, chars(4001), {}, std::nullopt);
  EXPECT_EQ(longCommand.command()->size(), 4000u);
  EXPECT_TRUE(longCommand.isTruncated());

  // A long path is cut to 1024 characters without setting the flag, unlike the command above.
  PermissionDetail longPath(chars(2000), std::nullopt, {}, std::nullopt);
  EXPECT_EQ(longPath.path()->size(), 1024u);
  EXPECT_FALSE(longPath.isTruncated());

  EXPECT_TRUE(PermissionDetail(std::nullopt, std::nullopt, {}, std::nullopt).isEmpty());
  EXPECT_FALSE(PermissionDetail("", std::nullopt, {}, std::nullopt).isEmpty());

  // Characters, not bytes or code points: 3000 flags count as 3000.
  PermissionDetail flags(std::nullopt, repeat(kFlag, 3000), {}, std::nullopt);
  // 3000 flags are 6000 code points and 24,000 bytes, so counting either of those against the
  // limit of 4000 would cut this command.
  EXPECT_FALSE(flags.isTruncated());
  PermissionDetail flagsCut(std::nullopt, repeat(kFlag, 4001), {}, std::nullopt);
  EXPECT_EQ(*flagsCut.command(), repeat(kFlag, 4000));
}

TEST(PlanProposalTest, CutsTheTextAndPath) {
  PlanProposal exact(chars(24000), chars(1025));
  EXPECT_FALSE(exact.isTruncated());
  EXPECT_EQ(exact.filePath()->size(), 1024u);
  PlanProposal over(chars(24001), std::nullopt);
  EXPECT_TRUE(over.isTruncated());
  EXPECT_EQ(over.text().size(), 24000u);
  EXPECT_EQ(*wire::encode(PlanProposal("Step 1", "/tmp/plan.md")),
            "{\"filePath\":\"\\/tmp\\/plan.md\",\"isTruncated\":false,\"text\":\"Step 1\"}");
}

TEST(PermissionResponseTest, NormalisesTheMessage) {
  // Trimming covers the Unicode line and paragraph separators (U+2028 and U+2029) and leaves inner
  // spaces alone; a message with nothing left becomes absent. The last row fixes the order:
  // trimming comes before the cut to 2000, since cutting first would spend one place on the space
  // and leave 1999 letters.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {" \n\t\r\n \xE2\x80\xA8", std::nullopt},
      {"  no thanks \n", "no thanks"},
      {"\xE2\x80\xA9keep inner  spaces\xE2\x80\xA8", "keep inner  spaces"},
      {" " + chars(2500), chars(2000)},
  };
  for (const auto& [in, out] : cases) {
    PermissionResponse r("r1", PermissionDecision::deny, std::nullopt, std::nullopt,
                         in ? std::optional<std::string_view>(*in) : std::nullopt);
    EXPECT_EQ(r.message(), out);
  }
}

TEST(PermissionRequestTest, KeepsFourQuestionsWhenBuiltAndAllWhenRead) {
  std::vector<AskQuestion> five(5, AskQuestion("q", "", {}, false));
  PermissionRequest built("r1", "AskUserQuestion", "asks", std::nullopt, five, std::nullopt);
  EXPECT_EQ(built.questions()->size(), 4u);
  EXPECT_TRUE(built.isQuestion());
  EXPECT_FALSE(built.isPlan());

  // An empty list is kept as present, so code that asks whether this is a question must use
  // isQuestion and not test questions().
  PermissionRequest none("r1", "AskUserQuestion", "asks", std::nullopt, std::vector<AskQuestion>{},
                         std::nullopt);
  EXPECT_TRUE(none.questions());
  EXPECT_FALSE(none.isQuestion());

  // The built request holds four questions, so a fifth has to be added to the JSON by hand to show
  // that decoding does not apply the cap.
  Json j = *wire::encodeValue(built);
  j["questions"].push_back(j["questions"][0]);
  auto read = wire::decodeValue<PermissionRequest>(j);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->questions()->size(), 5u);
}

TEST(PermissionPayloadsTest, WritesGoldenJson) {
  PermissionDetail detail("/src/a.cpp", std::nullopt, {{"x = 1", "x = 2"}}, std::nullopt);
  PermissionRequest req("req-7", "Edit", "Edit a.cpp", detail, std::nullopt,
                        PlanProposal("Plan", std::nullopt));
  // Absent optionals, such as the questions here and the command and content inside the detail,
  // leave no key, while isTruncated is written even when false.
  EXPECT_EQ(*wire::encode(req),
            "{\"detail\":{\"edits\":[{\"new\":\"x = 2\",\"old\":\"x = "
            "1\"}],\"isTruncated\":false,\"path\":"
            "\"\\/src\\/"
            "a.cpp\"},\"plan\":{\"isTruncated\":false,\"text\":\"Plan\"},\"requestId\":\"req-7\","
            "\"summary\":\"Edit a.cpp\",\"tool\":\"Edit\"}");
  EXPECT_EQ(*wire::encode(PermissionDetail(std::nullopt, std::nullopt, {}, std::nullopt)),
            "{\"edits\":[],\"isTruncated\":false}");
  PermissionResponse resp("req-7", PermissionDecision::allow, std::vector<std::string>{"Yes"},
                          ClaudePermissionMode::autoMode, std::nullopt);
  EXPECT_EQ(
      *wire::encode(resp),
      "{\"answers\":[\"Yes\"],\"decision\":\"allow\",\"mode\":\"auto\",\"requestId\":\"req-7\"}");
  EXPECT_EQ(*wire::encode(PermissionResponse("r", PermissionDecision::deny, std::nullopt,
                                             std::nullopt, std::nullopt)),
            "{\"decision\":\"deny\",\"requestId\":\"r\"}");
  EXPECT_EQ(*wire::decode<PermissionResponse>(*wire::encode(resp)), resp);
  EXPECT_EQ(*wire::decode<PermissionRequest>(*wire::encode(req)), req);
}

TEST(PermissionPayloadsTest, DecodingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The check after the loop picks the "manual" row by its index 4, so a row inserted before it
  // would break that check. A null message is accepted, but a mode of the wrong type or one
  // non-string answer refuses the whole response.
  const Case responses[] = {
      {"{\"requestId\":\"r\",\"decision\":\"allow\"}", true},
      {"{\"requestId\":\"r\",\"decision\":\"Allow\"}", false},
      {"{\"requestId\":\"r\"}", false},
      {"{\"decision\":\"deny\"}", false},
      {"{\"requestId\":\"r\",\"decision\":\"deny\",\"mode\":\"manual\",\"message\":null}", true},
      {"{\"requestId\":\"r\",\"decision\":\"deny\",\"mode\":7}", false},
      {"{\"requestId\":\"r\",\"decision\":\"deny\",\"answers\":[\"a\",1]}", false},
  };
  for (const auto& c : responses)
    EXPECT_EQ(wire::decode<PermissionResponse>(c.text).ok(), c.ok) << c.text;
  EXPECT_EQ(wire::decode<PermissionResponse>(responses[4].text)->mode(),
            ClaudePermissionMode::defaultMode);

  // The edits are required even when there are none, and each edit needs both its old and new
  // text. A null path is accepted.
  const Case details[] = {
      {"{\"isTruncated\":false}", false},
      {"{\"edits\":[],\"isTruncated\":\"no\"}", false},
      {"{\"edits\":[{\"old\":\"a\"}],\"isTruncated\":false}", false},
      {"{\"edits\":[],\"isTruncated\":true,\"path\":null}", true},
  };
  for (const auto& c : details)
    EXPECT_EQ(wire::decode<PermissionDetail>(c.text).ok(), c.ok) << c.text;

  // A decoded detail holds exactly what arrived, however long.
  Json big = {{"edits", Json::array()}, {"isTruncated", false}, {"command", chars(5000)}};
  EXPECT_EQ(wire::decodeValue<PermissionDetail>(big)->command()->size(), 5000u);

  // This request has no summary, and the plan below lacks isTruncated; neither gets a default.
  EXPECT_FALSE(wire::decode<PermissionRequest>("{\"requestId\":\"r\",\"tool\":\"Bash\"}").ok());
  EXPECT_FALSE(wire::decode<PlanProposal>("{\"text\":\"t\"}").ok());
}

} // namespace
} // namespace ossel
