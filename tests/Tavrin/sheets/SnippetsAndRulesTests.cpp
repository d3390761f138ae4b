// The sheets' pure rules as tables: prompt snippets and their stored form, launch options from
// the remembered model and mode, the folder as shown, and the broadcast words.
#include "Tavrin/sheets/Broadcast.hpp"
#include "Tavrin/sheets/NewSession.hpp"
#include "Tavrin/sheets/PromptSnippets.hpp"
#include "Tavrin/sheets/SheetDefaults.hpp"

#include <gtest/gtest.h>

namespace tavrin::sheets {
namespace {

using ossel::AgentKind;
using ossel::ClaudePermissionMode;

// Counts down, since the newest snippet stands first: numbered(3, 1) gives p3, p2, p1.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> items;
  for (int i = from; i >= to; --i) items.push_back("p" + std::to_string(i));
  return items;
}

TEST(PromptSnippets, AddingAndRemoving) {
  const std::string emoji = "\U0001F469\u200D\U0001F4BB"; // one character of three code points
  // The limit under test is 4000 characters as a reader sees them. 3999 letters and the emoji fill
  // it exactly, so "tail" is cut off, while the emoji's three code points, 11 bytes in UTF-8, are
  // kept together. A cut by bytes or code points would split it.
  const std::string long3999 = std::string(3999, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string added;
    std::vector<std::string> after;
  };
  // Lists run from newest to oldest. In the last row p50 to p1 are 50 items already, so adding p51
  // drops p1 and leaves p51 to p2. The wide U+3000 space counts as a blank too.
  const Case cases[] = {
      {"trimmed of blanks and blank lines", {}, "\n\n  fix the tests \t\n", {"fix the tests"}},
      {"only blanks are ignored", {"a"}, " \n\t\u3000", {"a"}},
      {"an equal one moves to the top", {"a", "b", "c"}, "c", {"c", "a", "b"}},
      {"comparison is case-sensitive", {"a"}, "A", {"A", "a"}},
      {"an emoji at the cut stays whole", {}, long3999 + emoji + "tail", {long3999 + emoji}},
      {"the 51st pushes the oldest out", numbered(50, 1), "p51", numbered(51, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PromptSnippets{c.before}.adding(c.added).items, c.after);
  }
  // Removal goes by exact text, so "a " with its trailing blank stays.
  EXPECT_EQ((PromptSnippets{{"a", "b", "a "}}.removing("a").items),
            (std::vector<std::string>{"b", "a "}));
}

TEST(PromptSnippets, MenuTitlesAreShortAndShowAmpersands) {
  // Qt menus read a single & as the mark of a shortcut key and show a doubled one as itself, so
  // each ampersand in the text must be doubled.
  EXPECT_EQ(snippetMenuTitle("R&D && ops"), "R&&D &&&& ops");
  // The last letter is written as two code points but is one character. It is the 60th, so it must
  // be kept whole while "rest" is cut.
  const std::string text = std::string(59, 'x') + "\u00e9\u0301" + "rest";
  EXPECT_EQ(snippetMenuTitle(text), std::string(59, 'x') + "\u00e9\u0301");
}

TEST(SheetDefaults, TypedValuesAndTheStoredSnippetList) {
  MemorySettings store;
  SheetDefaults defaults(store);
  EXPECT_EQ(defaults.launchModel(), "");
  EXPECT_EQ(defaults.launchPermissionMode(), "default");
  EXPECT_FALSE(defaults.isolateInWorktree());
  EXPECT_TRUE(defaults.promptSnippets().empty());

  defaults.setLaunchModel("opus");
  defaults.setLaunchPermissionMode("plan");
  defaults.setIsolateInWorktree(true);
  EXPECT_EQ(store.string("launchModel"), "opus");
  EXPECT_EQ(store.string("launchPermissionMode"), "plan");
  // A second SheetDefaults over the same store sees the value, so it lives in the store and not in
  // the object that set it.
  EXPECT_TRUE(SheetDefaults(store).isolateInWorktree());

  // A stored list is used as it is: untrimmed, duplicated, over any limit.
  const std::vector<std::string> stored{" a ", " a ", std::string(5000, 'z'), "\u00e9"};
  defaults.setPromptSnippets(stored);
  EXPECT_EQ(SheetDefaults(store).promptSnippets(), stored);
  // Text that isn't JSON, an object and a bare number all read as an empty list instead of
  // failing.
  for (const char* unreadable : {"not json", "{\"a\":1}", "42"}) {
    store.setString("promptSnippets", unreadable);
    EXPECT_TRUE(defaults.promptSnippets().empty()) << unreadable;
  }
}

TEST(NewSessionRules, LaunchOptionsFromModelAndMode) {
  struct Case {
    AgentKind agent;
    std::string model;
    std::string mode;
    std::optional<std::string> wantModel;
    std::optional<ClaudePermissionMode> wantMode;
    bool none;
  };
  // Default choices, and an unknown mode with no model, give no options at all. A model name that
  // begins with dashes is dropped while the valid mode beside it is kept. A shell gets nothing,
  // whatever is remembered.
  const Case cases[] = {
      {AgentKind::claude, "", "default", {}, {}, true},
      {AgentKind::claude, "opus", "plan", "opus", ClaudePermissionMode::plan, false},
      {AgentKind::claude,
       "",
       "bypassPermissions",
       {},
       ClaudePermissionMode::bypassPermissions,
       false},
      {AgentKind::claude, "", "nonsense", {}, {}, true},
      {AgentKind::claude, "--evil", "acceptEdits", {}, ClaudePermissionMode::acceptEdits, false},
      {AgentKind::shell, "opus", "plan", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + "/" + c.mode);
    const auto options = launchOptionsFor(c.agent, c.model, c.mode);
    // Must be an ASSERT: it ends the test on a mismatch, and the line after it skips the rows that
    // rightly have no options to read.
    ASSERT_EQ(!options.has_value(), c.none);
    if (!options) continue;
    EXPECT_EQ(options->model(), c.wantModel);
    EXPECT_EQ(options->permissionMode(), c.wantMode);
  }
}

// The sheet offers only modes a pane can start in; as root, where the agent refuses bypass,
// that mode is neither offered nor chosen again from what an earlier sheet remembered.
TEST(NewSessionRules, PermissionModesOfferedAndShown) {
  using M = ClaudePermissionMode;
  // The order is checked as well, and as root the list is the same without its last entry.
  EXPECT_EQ(
      offeredPermissionModes(false),
      (std::vector<M>{M::defaultMode, M::acceptEdits, M::autoMode, M::plan, M::bypassPermissions}));
  EXPECT_EQ(offeredPermissionModes(true),
            (std::vector<M>{M::defaultMode, M::acceptEdits, M::autoMode, M::plan}));
  // A stored mode is shown only if it is offered to this user. "dontAsk" is a real mode but not an
  // offered one, so it falls back to the default just as an unknown word does.
  const struct {
    std::string stored;
    bool root;
    M shown;
  } cases[] = {
      {"bypassPermissions", false, M::bypassPermissions},
      {"bypassPermissions", true, M::defaultMode},
      {"dontAsk", false, M::defaultMode},
      {"plan", true, M::plan},
      {"nonsense", false, M::defaultMode},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shownPermissionMode(c.stored, c.root), c.shown) << c.stored << " root " << c.root;
}

TEST(NewSessionRules, FolderAsShownAndTitlePlaceholder) {
  struct Case {
    std::string folder, home, shown;
  };
  // Home must match whole path parts: "/home/ann" is not a prefix of "/home/anna/app". A trailing
  // slash on home makes no difference, and a home of "/" shortens nothing, or else all paths would
  // begin with "~".
  const Case cases[] = {
      {"/home/ann/src/app", "/home/ann", "~/src/app"},
      {"/home/ann", "/home/ann/", "~"},
      {"/home/anna/app", "/home/ann", "/home/anna/app"},
      {"/srv/app", "/home/ann", "/srv/app"},
      {"/srv/app", "/", "/srv/app"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayFolder(c.folder, c.home), c.shown) << c.folder;
  EXPECT_EQ(titlePlaceholder(std::nullopt), "Optional");
  // The placeholder is the folder's last path part, with its blank kept.
  EXPECT_EQ(titlePlaceholder("/home/ann/src/web app"), "web app");
}

TEST(BroadcastRules, WhenSendIsOffered) {
  const std::set<ossel::Uuid> one{ossel::Uuid::random()};
  // Blanks around a word don't matter, but a prompt of blanks alone, or an empty set of agents,
  // keeps Send off.
  EXPECT_TRUE(canBroadcast(" go ", one));
  EXPECT_FALSE(canBroadcast(" \n ", one));
  EXPECT_FALSE(canBroadcast("go", {}));
  EXPECT_EQ(broadcastFailureText({"api", "web"}), "Couldn't send to: api, web");
}

} // namespace
} // namespace tavrin::sheets
