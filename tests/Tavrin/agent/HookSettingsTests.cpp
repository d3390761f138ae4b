// The hook settings document (byte-exact golden file) and the shell-quoting rule.
#include "Tavrin/agent/HookSettings.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tavrin {
namespace {

// Builds hook settings documents and checks them in two ways: byte for byte against a golden file,
// and parsed, event by event. The pieces the document is made of, shell quoting, the folder's read
// rule and the table of event names, are then tested on their own, so a golden mismatch can be
// narrowed down. A golden file that cannot be opened reads as empty text, so the comparison fails
// rather than passing by accident.
std::string readGolden(const std::string& name) {
  std::ifstream file(std::string(PELLMOOR_TEST_DATA_DIR) + "/Tavrin/agent/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(HookSettings, DocumentEqualsGoldenFile) {
  // The space in the helper's path and the "./" and closing slash in the folder put both the
  // quoting and the folder clean-up to work in one document.
  auto document = buildClaudeHookSettings("/opt/My Apps/Pellmoor/bin/skerrit",
                                          std::string("/home/me/.cache/Pellmoor/./uploads/"));
  ASSERT_TRUE(document.ok());
  // The document itself ends without a line break; the stored file ends with one, hence the added
  // "\n".
  EXPECT_EQ(*document + "\n", readGolden("claude-settings.json"));
}

TEST(HookSettings, EveryEventRunsTheQuotedHelperWithItsTimeout) {
  auto document = buildClaudeHookSettings("/tmp/it's/skerrit", std::nullopt);
  ASSERT_TRUE(document.ok());
  auto json = nlohmann::json::parse(*document);
  // Without a folder to read, the whole "permissions" member is left out, not written empty.
  EXPECT_FALSE(json.contains("permissions"));
  ASSERT_EQ(json["hooks"].size(), 9u);
  for (auto event : kHookedEvents) {
    SCOPED_TRACE(std::string(event));
    const auto& groups = json["hooks"][std::string(event)];
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["matcher"], "*");
    ASSERT_EQ(groups[0]["hooks"].size(), 1u);
    // Undone from C++ escaping, the quote in "it's" is '\'' : close the quoted part, add an
    // escaped quote, open it again.
    EXPECT_EQ(groups[0]["hooks"][0]["command"], "'/tmp/it'\\''s/skerrit' hook");
    // These two events may wait for a person's answer and get 300; the rest must finish within 10.
    bool waits = event == "PreToolUse" || event == "PermissionRequest";
    EXPECT_EQ(groups[0]["hooks"][0]["timeout"], waits ? 300 : 10);
  }
}

TEST(HookSettings, ReadRuleStandardisesTheFolder) {
  struct Case {
    const char* folder;
    const char* rule;
  };
  const Case cases[] = {
      {"/x/uploads/", "Read(//x/uploads/**)"},
      {"/x/uploads", "Read(//x/uploads/**)"},
      {"/x/./a/../uploads//", "Read(//x/uploads/**)"},
      {"/x/my uploads", "Read(//x/my uploads/**)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(readRule(c.folder), c.rule);
  }
}

TEST(HookSettings, PathThatIsNotTextFailsInsteadOfBeingMangled) {
  // The byte 0xff occurs in no UTF-8 text, so JSON cannot carry this path and the build must
  // return an error.
  auto document = buildClaudeHookSettings("/opt/bad\xff/skerrit", std::nullopt);
  ASSERT_FALSE(document.ok());
  EXPECT_NE(document.error().description.find("could not encode"), std::string::npos);
}

TEST(ShellQuoting, WrapsEveryValueAsOneWord) {
  struct Case {
    const char* text;
    const char* quoted;
  };
  // Empty text still needs '' or the word would vanish from the command. Two quotes give ten
  // characters: the outer pair plus four for each quote.
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$HOME `x` \"y\" \\z;|&", "'$HOME `x` \"y\" \\z;|&'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shellQuoted(c.text), c.quoted);
  }
}

// Names are read into kinds once; a name the table lacks, or one misspelt, is no kind at all.
TEST(HookSettings, EventNamesAndKindsMapBothWays) {
  for (const auto& entry : pellmoor::kHookEventNames) {
    SCOPED_TRACE(std::string(entry.name));
    EXPECT_EQ(pellmoor::hookEventKind(entry.name), entry.kind);
    EXPECT_EQ(pellmoor::hookEventName(entry.kind), entry.name);
  }
  // Lookup is exact: letter case, a trailing blank and empty text each lead to "other".
  for (std::string_view name : {"stop", "Stop ", "", "pretooluse"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(pellmoor::hookEventKind(name), pellmoor::HookEventKind::other);
  }
  EXPECT_EQ(pellmoor::hookEventName(pellmoor::HookEventKind::other), "");
  // The table's "hooked" flags and kHookedEvents must agree in number, so an event added to one
  // has to be added to the other.
  EXPECT_EQ(std::count_if(pellmoor::kHookEventNames.begin(), pellmoor::kHookEventNames.end(),
                          [](const auto& entry) { return entry.hooked; }),
            static_cast<std::ptrdiff_t>(kHookedEvents.size()));
}

} // namespace
} // namespace tavrin
