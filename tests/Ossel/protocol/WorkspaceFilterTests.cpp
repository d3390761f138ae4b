// Sidebar scopes, search ranking with folding, and the finished-workspace tests.
#include "Ossel/protocol/WorkspaceFilter.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

using S = AgentStatus;

// Pins down the rules of WorkspaceFilter with tables of inputs and expected answers. The first two
// tests cover text search, where a query is split into words and compared with a title and further
// texts. The other two cover agent statuses, which decide whether a scope shows a workspace and
// whether its work counts as finished. The tests share no state.
TEST(WorkspaceFilterTest, RanksQueries) {
  struct Case {
    const char* query;
    const char* title;
    std::vector<std::string> others;
    // 0 means the folded title starts with the trimmed query, 1 that every word is in the title, 2
    // that some word was found only in the other texts, and nullopt that a word is nowhere. For
    // "ecole main", "ecole" is in the title but "main" only in others, so the rank is 2.
    std::optional<int> rank;
  };
  const Case cases[] = {
      {"", "Anything", {}, 0},
      {" \n\t ", "Anything", {}, 0},
      {"ecole",
       "\xC3\x89"
       "cole primaire",
       {},
       0}, // case and accent folded, prefix
      {"  ecole pri",
       "\xC3\x89"
       "cole primaire",
       {},
       0}, // the whole trimmed query is the prefix
      {"primaire ecole",
       "\xC3\x89"
       "cole primaire",
       {},
       1},
      {"primaire\t\t  ecole",
       "\xC3\x89"
       "cole primaire",
       {},
       1},
      {"ecole main",
       "\xC3\x89"
       "cole primaire",
       {"feature/x", "main"},
       2},
      {"ecole nowhere",
       "\xC3\x89"
       "cole primaire",
       {"main"},
       std::nullopt},
      {"\xC4\x90"
       "akovica",
       "Djakovica",
       {},
       std::nullopt}, // Đ folds to d, not dj
      {"\xC4\x90"
       "akovica",
       "Dakovica notes",
       {},
       0},
      {"dakovica",
       "\xC4\x90"
       "akovica",
       {},
       0},
      {"STRASSE",
       "Stra\xC3\x9F"
       "e 1",
       {},
       0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkspaceFilter::rank(c.query, c.title, c.others), c.rank)
        << c.query << " / " << c.title;
  }
}

TEST(WorkspaceFilterTest, MatchesEveryWordSomewhere) {
  std::vector<std::string> texts{"Build server", "feature/login"};
  EXPECT_TRUE(WorkspaceFilter::matches("LOGIN build", texts));
  // A blank query holds no words, so nothing is left to be missing.
  EXPECT_TRUE(WorkspaceFilter::matches("   ", texts));
  EXPECT_TRUE(WorkspaceFilter::matches("x", std::vector<std::string>{"x"}));
  // One hit is not enough: "build" is in the first text, but "deploy" is in neither.
  EXPECT_FALSE(WorkspaceFilter::matches("build deploy", texts));
  EXPECT_FALSE(WorkspaceFilter::matches("a", std::vector<std::string>{}));
}

TEST(WorkspaceFilterTest, ScopesIncludeByStatus) {
  struct Case {
    WorkspaceScope scope;
    // One fitting status lets the workspace in: idle alone would not pass running, but idle with
    // waitingInput does. An error counts for needsMe and not for running.
    std::vector<S> statuses;
    bool included;
  };
  const Case cases[] = {
      {WorkspaceScope::all, {}, true},
      {WorkspaceScope::all, {S::done}, true},
      {WorkspaceScope::running, {S::idle, S::done}, false},
      {WorkspaceScope::running, {S::idle, S::waitingInput}, true},
      {WorkspaceScope::running, {S::waitingPermission}, true},
      {WorkspaceScope::running, {S::error}, false},
      {WorkspaceScope::running, {}, false},
      {WorkspaceScope::needsMe, {S::error}, true},
      {WorkspaceScope::needsMe, {S::running, S::idle, S::done}, false},
      {WorkspaceScope::needsMe, {S::waitingInput}, true},
      {WorkspaceScope::needsMe, {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WorkspaceFilter::includes(c.scope, c.statuses), c.included) << wireName(c.scope);
  EXPECT_EQ(label(WorkspaceScope::needsMe), "Needs Me");
  EXPECT_EQ(wireEnumFromName<WorkspaceScope>("needsMe"), WorkspaceScope::needsMe);
}

TEST(WorkspaceFilterTest, FinishedWorkspaces) {
  EXPECT_FALSE(WorkspaceFilter::isFinished(true, {true, true}));
  // An empty list is not finished, although "all are done" would hold for it trivially.
  EXPECT_FALSE(WorkspaceFilter::isFinished(false, {}));
  EXPECT_FALSE(WorkspaceFilter::isFinished(false, {true, false, true}));
  EXPECT_TRUE(WorkspaceFilter::isFinished(false, {true, true, true}));
  EXPECT_FALSE(WorkspaceFilter::paneIsDone(S::error, false));
  // The second argument turns idle into done, but it does not do so for error, as the last check
  // shows.
  EXPECT_TRUE(WorkspaceFilter::paneIsDone(S::idle, true));
  EXPECT_TRUE(WorkspaceFilter::paneIsDone(S::done, false));
  EXPECT_FALSE(WorkspaceFilter::paneIsDone(S::error, true)) << "an agent that failed is no success";
}

} // namespace
} // namespace ossel
