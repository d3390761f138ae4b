// Launch options: the model sanitiser, command-line arguments, the phone's mode filter and
// the lenient reading of permission modes.
#include "Ossel/protocol/ClaudeLaunchOptions.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

using M = ClaudePermissionMode;
using Strings = std::vector<std::string>;

// Checks how launch options clean their input and what comes out as command-line arguments and
// JSON. A model name goes through the sanitiser whether it is passed to the constructor or read
// from JSON, and a name that fails becomes absent without spoiling the mode beside it. The default
// mode is likewise stored as absent, so later steps meet only modes that need an argument. The
// remote filter works on options already cleaned and can only drop the mode.
TEST(ClaudeLaunchOptionsTest, SanitisesModelNames) {
  const std::string ok64(64, 'a');
  // Trimming takes blanks from the ends only, so a space inside the name rejects it. 64 letters
  // are accepted and 65 are not. A leading hyphen is refused while a trailing one is kept, because
  // the name becomes a separate argument after --model.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  opus \t", "opus"},
      {"\xC2\xA0sonnet\xE3\x80\x80", "sonnet"}, // other space separators are trimmed too
      {"claude-3.5_sonnet[1m]", "claude-3.5_sonnet[1m]"},
      {ok64, ok64},
      {ok64 + "a", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"opus 4", std::nullopt},
      {"op\xC3\xBCs", std::nullopt}, // non-ASCII letter
      {"a/b", std::nullopt},
      {"opus\n", std::nullopt}, // line feeds are not trimmed
      {"opus\r\n", std::nullopt},
      {"--dangerously-skip-permissions", std::nullopt}, // would read as another option
      {"-x", std::nullopt},
      {"x-", "x-"},
      {"op\xFFus", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ClaudeLaunchOptions::sanitizedModel(in), out) << in;
}

TEST(ClaudeLaunchOptionsTest, BuildsArgumentsModelFirst) {
  struct Case {
    std::optional<std::string_view> model;
    std::optional<M> mode;
    Strings arguments;
    bool empty;
  };
  // " opus " is trimmed, and its default mode adds no argument. "bad name" is rejected for its
  // space, yet the mode next to it still produces its own two arguments.
  const Case cases[] = {
      {" opus ", M::defaultMode, {"--model", "opus"}, false},
      {"", std::nullopt, {}, true},
      {"haiku", M::plan, {"--model", "haiku", "--permission-mode", "plan"}, false},
      {std::nullopt, M::autoMode, {"--permission-mode", "auto"}, false},
      {"bad name", M::bypassPermissions, {"--permission-mode", "bypassPermissions"}, false},
  };
  for (const auto& c : cases) {
    ClaudeLaunchOptions o(c.model, c.mode);
    EXPECT_EQ(o.arguments(), c.arguments);
    EXPECT_EQ(o.isEmpty(), c.empty);
    // An absent mode compares unequal to any value, so this holds for dropped and for real modes
    // alike and fails only if the default were stored.
    EXPECT_NE(o.permissionMode(), M::defaultMode);
  }
  EXPECT_EQ(*wire::encode(ClaudeLaunchOptions("", std::nullopt)), "{}");
  EXPECT_EQ(*wire::encode(ClaudeLaunchOptions("opus", M::acceptEdits)),
            "{\"model\":\"opus\",\"permissionMode\":\"acceptEdits\"}");
}

TEST(ClaudeLaunchOptionsTest, RemoteFilterDropsModesAPhoneMayNotAskFor) {
  struct Case {
    M mode;
    bool allowBypass;
    std::optional<M> kept;
  };
  // The flag lifts the ban on bypassPermissions alone; dontAsk is dropped with or without it. The
  // model is kept in each case, even when the mode goes.
  const Case cases[] = {
      {M::plan, false, M::plan},
      {M::acceptEdits, false, M::acceptEdits},
      {M::autoMode, false, M::autoMode},
      {M::bypassPermissions, false, std::nullopt},
      {M::bypassPermissions, true, M::bypassPermissions},
      {M::dontAsk, false, std::nullopt},
      {M::dontAsk, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto remote = ClaudeLaunchOptions("sonnet", c.mode).forRemote(c.allowBypass);
    EXPECT_EQ(remote.permissionMode(), c.kept) << rawValue(c.mode) << " bypass=" << c.allowBypass;
    EXPECT_EQ(remote.model(), "sonnet");
  }
  EXPECT_EQ(ClaudeLaunchOptions("haiku", std::nullopt).forRemote(false),
            ClaudeLaunchOptions("haiku", std::nullopt));
}

TEST(ClaudeLaunchOptionsTest, ModesHaveTheirStringsAndLists) {
  EXPECT_EQ(rawValue(M::defaultMode), "default");
  EXPECT_EQ(rawValue(M::autoMode), "auto");
  EXPECT_EQ(label(M::dontAsk), "Don't ask");
  EXPECT_EQ(label(M::defaultMode), "Ask (default)");
  EXPECT_EQ(claudePermissionModeFromRaw("plan"), M::plan);
  EXPECT_EQ(claudePermissionModeFromRaw("Plan"), std::nullopt);
  // This lookup is strict and returns nothing for "manual", whereas decoding a mode by itself
  // turns the same string into the default.
  EXPECT_EQ(claudePermissionModeFromRaw("manual"), std::nullopt);
  // The tests here name six modes, so a list of five leaves at least one out and cannot stand in
  // for the full enumeration.
  EXPECT_EQ(kStartablePermissionModes.size(), 5u);
  EXPECT_EQ(kRemoteAllowedPermissionModes.back(), M::plan);
}

TEST(ClaudeLaunchOptionsTest, ReadsLeniently) {
  struct Case {
    const char* json;
    std::optional<std::string> model;
    std::optional<M> mode;
  };
  // Within launch options a mode that cannot be understood, even a number or an object, is treated
  // as absent. A model that fails the sanitiser is treated the same way.
  const Case cases[] = {
      {"{}", std::nullopt, std::nullopt},
      {"{\"model\":null,\"permissionMode\":null}", std::nullopt, std::nullopt},
      {"{\"model\":\" opus \"}", "opus", std::nullopt},
      {"{\"model\":\"a b\"}", std::nullopt, std::nullopt},
      {"{\"permissionMode\":\"manual\"}", std::nullopt, std::nullopt},
      {"{\"permissionMode\":\"sideways\"}", std::nullopt, std::nullopt},
      {"{\"permissionMode\":3}", std::nullopt, std::nullopt},
      {"{\"permissionMode\":{\"plan\":{}}}", std::nullopt, std::nullopt},
      {"{\"permissionMode\":\"dontAsk\"}", std::nullopt, M::dontAsk},
  };
  for (const auto& c : cases) {
    auto r = wire::decode<ClaudeLaunchOptions>(c.json);
    ASSERT_TRUE(r.ok()) << c.json;
    EXPECT_EQ(r->model(), c.model) << c.json;
    EXPECT_EQ(r->permissionMode(), c.mode) << c.json;
  }
  // The leniency has limits: a model that is not a string fails the record, and so does anything
  // but an object at the top.
  EXPECT_FALSE(wire::decode<ClaudeLaunchOptions>("{\"model\":5}").ok());
  EXPECT_FALSE(wire::decode<ClaudeLaunchOptions>("[]").ok());

  // Outside launch options a mode reads by the mode's own rule: unknown strings are default,
  // a non-string fails.
  EXPECT_EQ(*wire::decode<M>("\"manual\""), M::defaultMode);
  EXPECT_EQ(*wire::decode<M>("\"whatever\""), M::defaultMode);
  EXPECT_EQ(*wire::decode<M>("\"bypassPermissions\""), M::bypassPermissions);
  EXPECT_FALSE(wire::decode<M>("1").ok());
}

} // namespace
} // namespace ossel
