// AgentRun: the sub-agent id rule and the wire form.
#include "MessageTestSupport.hpp"
#include "Ossel/protocol/AgentRun.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

using namespace ossel::testing;

TEST(AgentRun, IdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Valid ids are 1 to 64 ASCII letters, digits, hyphens and underscores, with 64 and 65 testing
  // the upper edge. The accented letter fails although it is a letter, and a line break at the end
  // is not forgiven.
  const Case cases[] = {
      {"", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"-lead_and-trail_", true},
      {"a7f3-B2_x", true},
      {"a.b", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {"ab\r\n", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(AgentRun::isValidId(c.id), c.valid);
  }
}

TEST(AgentRun, AbsentOptionalsAreLeftOut) {
  // The four empty optionals must leave no key behind, not even a null, while false and the count
  // are still written.
  AgentRun run("run1", std::nullopt, "general", "look around", AgentRun::Status::running, false,
               std::nullopt, std::nullopt, 3, std::nullopt);
  EXPECT_EQ(
      wireText(run),
      R"({"description":"look around","id":"run1","isBackground":false,"status":"running","toolCount":3,)"
      R"("type":"general"})");
}

TEST(AgentRun, FullRecordRoundTrips) {
  // The byte FF can never occur in UTF-8, so it stands for broken input. The two times are 60
  // seconds apart, 09:30:00 and 09:31:00 on the wire.
  AgentRun run("run1", "toolu_1", "Explore", "find \xFF files", AgentRun::Status::done, true,
               dateAt(1740821400), dateAt(1740821460), 12, "Reading a/b");
  EXPECT_EQ(run.description, "find \xEF\xBF\xBD files"); // repaired where built
  // Comparing exact text pins the alphabetical key order and the slash written with a backslash
  // before it.
  EXPECT_EQ(
      wireText(run),
      R"({"activity":"Reading a\/b","description":"find � files","endedAt":"2025-03-01T09:31:00Z",)"
      R"("id":"run1","isBackground":true,"startedAt":"2025-03-01T09:30:00Z","status":"done",)"
      R"("toolCount":12,"toolUseId":"toolu_1","type":"Explore"})");
  // Equality holds because run already carries the repaired description; had it kept the raw byte,
  // the decoded copy would differ.
  EXPECT_EQ(fromWire<AgentRun>(wireText(run)), run);
}

TEST(AgentRun, DecodingFailures) {
  // One fault per text: an unknown status, no isBackground, and a fractional toolCount, which must
  // be refused and not rounded. The optional fields are absent from all three, so their absence is
  // not what fails.
  const char* texts[] = {
      R"({"id":"a","type":"t","description":"d","status":"paused","isBackground":false,"toolCount":0})",
      R"({"id":"a","type":"t","description":"d","status":"done","toolCount":0})",
      R"({"id":"a","type":"t","description":"d","status":"done","isBackground":false,"toolCount":1.5})",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(fromWire<AgentRun>(t));
  }
  // Decoding does not apply the id rule.
  auto run = fromWire<AgentRun>(
      R"({"id":"../x","type":"t","description":"d","status":"failed","isBackground":false,"toolCount":0,"startedAt":null})");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->id, "../x");
  // An explicit null for an optional date reads as absent and does not fail the decoding.
  EXPECT_FALSE(run->startedAt);
}

} // namespace
} // namespace ossel
