// Cutting hook input to fit the request limit: which strings are cut, the mark, the character
// boundaries, and what goes when strings alone are not enough.
#include "Common/JsonCut.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

// Gives the size in bytes of the compact text, so escapes count: 20000 quote characters measure
// 40002, two bytes each plus the enclosing quotes. The replace handler keeps a broken character
// from throwing here, leaving that check to isValidUtf8.
std::size_t written(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

// The library's default dump is strict and throws on malformed UTF-8, so a character cut in half
// shows up as an exception.
bool isValidUtf8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

TEST(JsonCut, CutsTheLongestStringsAndKeepsShortOnesWhole) {
  const std::string mark(pellmoor::kCutMark);
  struct Case {
    const char* name;
    json value;
    std::size_t limit;
    std::vector<std::string> cut;   // pointers of strings that must end in the mark
    std::vector<std::string> whole; // pointers of strings that must stay as they were
  };
  const std::string id = "conv-1";
  const Case cases[] = {
      {"fits already",
       {{"hook_event_name", "Stop"}, {"m", std::string(5000, 'a')}},
       10000,
       {},
       {"/m"}},
      {"one long string",
       {{"hook_event_name", "PostToolUse"},
        {"session_id", id},
        {"tool_response", {{"stdout", std::string(100000, 'o')}, {"stderr", "e"}}}},
       20000,
       {"/tool_response/stdout"},
       {"/hook_event_name", "/session_id", "/tool_response/stderr"}},
      {"the longest go first",
       {{"hook_event_name", "Stop"}, {"a", std::string(30000, 'a')}, {"b", std::string(3000, 'b')}},
       20000,
       {"/a"},
       {"/b"}},
      {"escapes count as written",
       {{"hook_event_name", "Stop"}, {"q", std::string(20000, '"')}},
       20000,
       {"/q"},
       {"/hook_event_name"}},
      {"a cut never splits a character",
       {{"hook_event_name", "Stop"},
        {"e", std::string(10001, 'x') +
                  [] {
                    std::string s;
                    // Each pass adds one two-byte character. After 10001 single bytes these
                    // characters start at odd offsets, so a cut at an even offset among them would
                    // split one.
                    for (int i = 0; i < 10000; ++i) s += "\xC3\xA9";
                    return s;
                  }()}},
       15001,
       {"/e"},
       {"/hook_event_name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fitJson changes its argument in place, so it gets a copy and c.value stays as the reference
    // for the strings that must be whole.
    json value = c.value;
    EXPECT_TRUE(pellmoor::fitJson(value, c.limit));
    EXPECT_LE(written(value), c.limit);
    for (const auto& pointer : c.cut) {
      // A pointer to a missing member would yield null here, and converting that to a string
      // throws, so a dropped member fails the test too.
      const std::string text = value[json::json_pointer(pointer)];
      EXPECT_TRUE(text.ends_with(mark)) << pointer;
      EXPECT_TRUE(isValidUtf8(text)) << pointer;
      // Without a lower bound, cutting a string down to the bare mark would pass. With a limit of
      // 20000 the cut string must still take more than 10000 bytes as written.
      EXPECT_GT(written(json(text)), c.limit / 2) << pointer << ": keeps as much as fits";
    }
    for (const auto& pointer : c.whole)
      EXPECT_EQ(value[json::json_pointer(pointer)], c.value[json::json_pointer(pointer)])
          << pointer;
  }
}

TEST(JsonCut, WhenStringsAreNotEnoughTheLargestMembersGoAndTheNameStays) {
  json numbers = json::array();
  // The array takes about 109 kB as text and holds no strings, so shortening strings cannot bring
  // the value under 2000 bytes and a whole member has to go.
  for (int i = 0; i < 20000; ++i) numbers.push_back(i);
  json value = {{"hook_event_name", "PostToolUse"},
                {"session_id", "conv-1"},
                {"tool_input", {{"command", "seq 20000"}}},
                {"tool_response", numbers}};
  EXPECT_TRUE(pellmoor::fitJson(value, 2000));
  EXPECT_EQ(value["hook_event_name"], "PostToolUse");
  EXPECT_EQ(value["session_id"], "conv-1");
  EXPECT_EQ(value["tool_input"]["command"], "seq 20000");
  EXPECT_FALSE(value.contains("tool_response"));

  // Short strings are never cut: a limit below them is not met.
  json names = {{"hook_event_name", std::string(200, 'n')}, {"session_id", std::string(200, 's')}};
  // Even when the limit cannot be met and the call returns false, the event name must come through
  // unchanged.
  EXPECT_FALSE(pellmoor::fitJson(names, 100));
  EXPECT_EQ(names["hook_event_name"], std::string(200, 'n'));
}

} // namespace
