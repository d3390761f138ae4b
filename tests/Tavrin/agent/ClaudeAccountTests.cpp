// The accounts file format and the login e-mail of an account.
#include "Tavrin/agent/ClaudeAccount.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace tavrin {
namespace {

// Pins the text form of the account list and what may be read back from it, then the lookup of the
// e-mail in an account's .claude.json. Encoding is compared character by character, with
// upper-case ids, a fixed key order and escaped slashes. Decoding is looser about form but strict
// about missing keys and wrong types, and reports those through error.
TEST(ClaudeAccount, EncodesCompactlyWithEscapedSlashes) {
  ClaudeAccount account{*ossel::Uuid::parse("6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"), "Work",
                        "/home/me/.local/share/Pellmoor/claude-accounts/6F1E2D3C"};
  EXPECT_EQ(encodeAccounts({account}),
            R"([{"id":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","name":"Work","configDir":)"
            R"("\/home\/me\/.local\/share\/Pellmoor\/claude-accounts\/6F1E2D3C"}])");
  EXPECT_EQ(encodeAccounts({}), "[]");
  // Decoding keeps both entries with the same id; dropping duplicates is left to the account
  // store.
  auto back = decodeAccounts(encodeAccounts({account, account}));
  ASSERT_FALSE(back.error);
  EXPECT_EQ(back.accounts, (std::vector<ClaudeAccount>{account, account}));
}

TEST(ClaudeAccount, DecodingAcceptsAnyOrderAndCaseButNoMissingKey) {
  struct Case {
    const char* json;
    bool readable;
  };
  // JSON reads "\/" as a plain slash, so both spellings decode to /a/b. Unknown keys are skipped,
  // but a missing configDir, a numeric name or a bad id makes the list unreadable, as does an
  // object in place of the array.
  const Case cases[] = {
      {R"([])", true},
      {R"([{"configDir":"/a/b","name":"x","id":"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","extra":1}])",
       true},
      {R"([{"id":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","name":"x","configDir":"\/a\/b"}])", true},
      {R"([{"id":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","name":"x"}])", false},
      {R"([{"id":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","name":7,"configDir":"/a"}])", false},
      {R"([{"id":"not-a-uuid","name":"x","configDir":"/a"}])", false},
      {R"({"id":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"})", false},
      {R"([{"id":)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = decodeAccounts(c.json);
    EXPECT_EQ(!decoded.error, c.readable);
    if (c.readable && !decoded.accounts.empty()) {
      EXPECT_EQ(decoded.accounts[0].configDir, "/a/b");
    }
  }
}

TEST(ClaudeAccount, ReadEmail) {
  struct Case {
    const char* content; // nullptr: no file
    std::optional<std::string> email;
  };
  // An empty address counts as none. Wrong types, broken JSON and a missing file give nullopt too,
  // so callers have one case to handle.
  const Case cases[] = {
      {R"({"oauthAccount":{"emailAddress":"me@example.com"},"other":1})", "me@example.com"},
      {R"({"oauthAccount":{"emailAddress":""}})", std::nullopt},
      {R"({"oauthAccount":"me@example.com"})", std::nullopt},
      {R"({"oauthAccount":{"emailAddress":42}})", std::nullopt},
      {R"(["oauthAccount"])", std::nullopt},
      {"{not json", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    pellmoor::testing::TemporaryFolder folder;
    auto path = folder / ".claude.json";
    // A null content writes no file at all, which differs from an empty one.
    if (c.content) std::ofstream(path) << c.content;
    EXPECT_EQ(ClaudeAccount::readEmail(path), c.email);
  }
}

} // namespace
} // namespace tavrin
