// AskQuestion: caps by user-perceived characters when built and read, defaults when read.
#include "MessageTestSupport.hpp"
#include "Ossel/protocol/AskQuestion.hpp"
#include "Ossel/protocol/TextUtil.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

using ossel::testing::repeat;

// Checks that a question built in code and the same question read from JSON end up with the same
// caps on question, header and option count, while the texts inside an option are cut only on
// construction. The helpers make matching inputs for both routes, so one set of expectations
// serves both. The flag is a single visible character made of several code points, which tells
// counting characters from counting bytes or code points.
const std::string kRainbowFlag =
    "\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88"; // 🏳️‍🌈, 14 bytes

// Labels are numbered o0, o1 and so on, so a test can tell which options survived and in what
// order.
std::vector<AskQuestion::Option> options(std::size_t n) {
  std::vector<AskQuestion::Option> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back("o" + std::to_string(i), "d");
  return out;
}

// Mirrors options() in JSON, with the same labels and descriptions, so built and read questions
// can share their expectations.
Json questionJson(const std::string& question, const std::string& header, std::size_t optionCount) {
  Json j = {{"question", question}, {"header", header}, {"options", Json::array()}};
  for (std::size_t i = 0; i < optionCount; ++i)
    j["options"].push_back({{"label", "o" + std::to_string(i)}, {"description", "d"}});
  return j;
}

TEST(AskQuestionTest, CapsWhenBuiltAndWhenRead) {
  const auto question = repeat("q", 1001);
  // 41 flags of 14 bytes make 574 bytes; the cap keeps 40 whole flags, or 560 bytes.
  const auto header = repeat(kRainbowFlag, 41);
  AskQuestion built(question, header, options(8), false);
  auto read = wire::decodeValue<AskQuestion>(questionJson(question, header, 8));
  ASSERT_TRUE(read.ok());
  for (const AskQuestion* q : {&built, &*read}) {
    EXPECT_EQ(q->question(), repeat("q", 1000));
    EXPECT_EQ(q->header(), repeat(kRainbowFlag, 40)); // 40 emoji, not 40 bytes
    // Eight options go in and the first six stay, o0 to o5.
    ASSERT_EQ(q->options().size(), 6u);
    EXPECT_EQ(q->options().front().label(), "o0");
    EXPECT_EQ(q->options().back().label(), "o5");
  }
  // A header of exactly 40 characters is at the cap and stays whole.
  EXPECT_EQ(AskQuestion("q", repeat("h", 40), {}, false).header(), repeat("h", 40));
}

TEST(AskQuestionTest, OptionTextsAreCutOnlyWhenBuilt) {
  // Each é takes two bytes, so 300 of them are 600 bytes. Construction keeps 200 characters, or
  // 400 bytes; reading keeps all 300.
  const auto label = repeat("\xC3\xA9", 300);
  AskQuestion::Option built(label, repeat("d", 601));
  EXPECT_EQ(text::graphemeCount(built.label()), 200u);
  EXPECT_EQ(built.description().size(), 600u);
  auto read = wire::decodeValue<AskQuestion::Option>(Json{{"label", label}, {"description", "x"}});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->label(), label);
}

TEST(AskQuestionTest, ReadsDefaultsAndWritesEveryKey) {
  // Missing keys and null keys must give the same defaults, and writing then spells those defaults
  // out.
  for (const char* text :
       {"{\"question\":\"Which?\"}",
        "{\"question\":\"Which?\",\"header\":null,\"options\":null,\"multiSelect\":null}"}) {
    auto q = wire::decode<AskQuestion>(text);
    ASSERT_TRUE(q.ok()) << text;
    EXPECT_EQ(q->header(), "");
    EXPECT_TRUE(q->options().empty());
    EXPECT_FALSE(q->multiSelect());
    EXPECT_EQ(*wire::encode(*q),
              "{\"header\":\"\",\"multiSelect\":false,\"options\":[],\"question\":\"Which?\"}");
  }
  EXPECT_EQ(*wire::encode(AskQuestion("Go?", "Plan", {AskQuestion::Option("Yes", "go on")}, true)),
            "{\"header\":\"Plan\",\"multiSelect\":true,\"options\":[{\"description\":\"go "
            "on\",\"label\":\"Yes\"}],"
            "\"question\":\"Go?\"}");
}

TEST(AskQuestionTest, DecodingFailures) {
  // Only the question is required, but a key that is present with the wrong type still fails. One
  // option without its description fails the whole question.
  for (const char* text : {
           "{}",
           "{\"question\":3}",
           "{\"question\":\"q\",\"header\":1}",
           "{\"question\":\"q\",\"options\":{}}",
           "{\"question\":\"q\",\"options\":[{\"label\":\"a\"}]}",
           "{\"question\":\"q\",\"multiSelect\":\"yes\"}",
       })
    EXPECT_FALSE(wire::decode<AskQuestion>(text).ok()) << text;
}

} // namespace
} // namespace ossel
