// The activity feed: which status changes make items, the cap, reading state, the file and its
// failures, and the activity counts.
#include "Tavrin/attention/ActivityFeed.hpp"
#include "tests/Tavrin/attention/AttentionTestSupport.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

namespace tavrin {
namespace {

using ossel::AgentKind;
using ossel::AgentStatus;
using testing::makeSession;
using testing::withStatus;

// 2025-01-01 00:00:00 UTC.
const ossel::WireDate kNow = ossel::WireDate(std::chrono::seconds(1735689600));

// Builds a feed whose surroundings are fixed: every session resolves to the same workspace, and
// the clock stands at kNow, so a test can compare an item's date exactly. Passing nullopt as the
// workspace stands for a session that belongs to none. Without a file the feed is given no path,
// and the test works on the list in memory alone.
ActivityFeed makeFeed(std::optional<std::filesystem::path> file = std::nullopt,
                      std::optional<std::string> workspace = "Backend") {
  // The lambda holds its own copy of the workspace, because the feed calls it on later updates,
  // when this function's parameter is gone.
  return ActivityFeed([workspace](const ossel::AgentSession&) { return workspace; },
                      std::move(file), [] { return kNow; });
}

// A file that cannot be opened reads as an empty string rather than failing here, so the caller's
// comparison or JSON parse is what reports it.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  // The stream is a temporary that closes at the end of this statement, so the whole text is on
  // disk before the caller makes a feed that loads it.
  std::ofstream(path) << text;
}

// One stored item in the file's form. The number goes into the workspace name, so a test can tell
// from "w0" or "w199" which entries survived and in what order. Passing false for withRead leaves
// out a key that loading requires.
nlohmann::json itemJson(int n, bool withRead = true) {
  nlohmann::json item = {{"id", ossel::Uuid::random().toString()},
                         {"sessionId", ossel::Uuid::random().toString()},
                         {"title", "Claude finished"},
                         {"workspace", "w" + std::to_string(n)},
                         {"date", 1000.5 + n}};
  if (withRead) item["isRead"] = false;
  return item;
}

// A title of nullopt means the status is not worth an item, as for idle and running. The error
// title is the same for both kinds, while the others begin with the kind's name.
TEST(ActivityFeedTest, TitlesByStatusAndKind) {
  struct Case {
    AgentStatus status;
    AgentKind kind;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {AgentStatus::waitingPermission, AgentKind::claude, "Claude needs your permission"},
      {AgentStatus::waitingPermission, AgentKind::shell, "Shell needs your permission"},
      {AgentStatus::waitingInput, AgentKind::claude, "Claude is waiting for your input"},
      {AgentStatus::waitingInput, AgentKind::shell, "Shell is waiting for your input"},
      {AgentStatus::done, AgentKind::claude, "Claude finished"},
      {AgentStatus::done, AgentKind::shell, "Shell finished"},
      {AgentStatus::error, AgentKind::claude, "Agent hit an error"},
      {AgentStatus::error, AgentKind::shell, "Agent hit an error"},
      {AgentStatus::idle, AgentKind::claude, std::nullopt},
      {AgentStatus::running, AgentKind::shell, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ActivityFeed::activityTitle(c.status, c.kind), c.title)
        << ossel::wireName(c.status) << " " << ossel::wireName(c.kind);
  }
}

// Each case replays a run of reports for one session. For input, running, input the first report
// makes an item, running makes none, and the second input makes another because it differs from
// the running before it: two equal titles.
TEST(ActivityFeedTest, StatusChangesMakeItemsNewestFirst) {
  struct Case {
    const char* name;
    std::vector<AgentStatus> reports; // the first has no previous value
    std::vector<std::string> titles;  // newest first
  };
  const Case cases[] = {
      {"first report done", {AgentStatus::done}, {"Claude finished"}},
      {"first report running", {AgentStatus::running}, {}},
      {"running to permission",
       {AgentStatus::running, AgentStatus::waitingPermission},
       {"Claude needs your permission"}},
      {"input, running, input",
       {AgentStatus::waitingInput, AgentStatus::running, AgentStatus::waitingInput},
       {"Claude is waiting for your input", "Claude is waiting for your input"}},
      {"error after done",
       {AgentStatus::done, AgentStatus::error},
       {"Agent hit an error", "Claude finished"}},
  };
  for (const auto& c : cases) {
    auto feed = makeFeed();
    // Empty for the first report, which is how the feed is told that it has not seen the session
    // before.
    std::optional<ossel::AgentSession> previous;
    auto session = makeSession(c.reports.front());
    for (auto status : c.reports) {
      auto next = withStatus(session, status);
      feed.sessionDidUpdate(next, previous);
      // Moves on only after the update, so each report is compared with the one just before it.
      previous = next;
    }
    std::vector<std::string> titles;
    for (const auto& item : feed.items()) titles.push_back(item.title);
    EXPECT_EQ(titles, c.titles) << c.name;
  }
}

TEST(ActivityFeedTest, ItemCarriesWorkspaceDetailAndDate) {
  auto feed = makeFeed();
  auto running = makeSession(AgentStatus::running);
  auto waiting = withStatus(running, AgentStatus::waitingPermission, "Run rm -rf build?");
  feed.sessionDidUpdate(waiting, running);
  ASSERT_EQ(feed.items().size(), 1u);
  const auto& item = feed.items().front();
  EXPECT_EQ(item.sessionId, running.id());
  EXPECT_EQ(item.workspace, "Backend");
  EXPECT_EQ(item.detail, "Run rm -rf build?");
  EXPECT_EQ(item.date, kNow);
  EXPECT_FALSE(item.isRead);

  // A repeated status with a new message adds nothing.
  feed.sessionDidUpdate(withStatus(waiting, AgentStatus::waitingPermission, "other"), waiting);
  EXPECT_EQ(feed.items().size(), 1u);

  // Without a workspace the session's own title stands in.
  auto lonely = makeFeed(std::nullopt, std::nullopt);
  lonely.sessionDidUpdate(waiting, running);
  EXPECT_EQ(lonely.items().front().workspace, "api");
}

TEST(ActivityFeedTest, CapDropsTheOldest) {
  auto feed = makeFeed();
  std::vector<ActivityFeed::Item> items;
  for (int i = 0; i < 200; ++i)
    items.push_back({ossel::Uuid::random(), ossel::Uuid::random(), "t", "w" + std::to_string(i),
                     std::nullopt, kNow, false});
  // The list is given newest first, so w0 is the newest and w199 the oldest before the update.
  feed.setItems(items);
  // This would make 201 items. The new one takes the front, w0 moves to index 1, and w199 falls
  // off the end, leaving w198 last.
  feed.sessionDidUpdate(makeSession(AgentStatus::done), std::nullopt);
  ASSERT_EQ(feed.items().size(), 200u);
  EXPECT_EQ(feed.items().front().title, "Claude finished");
  EXPECT_EQ(feed.items()[1].workspace, "w0");
  EXPECT_EQ(feed.items().back().workspace, "w198");
}

TEST(ActivityFeedTest, ReadingStateAndClose) {
  auto feed = makeFeed();
  int changes = 0;
  feed.changed.connect([&] { ++changes; });
  auto a = makeSession(AgentStatus::done);
  auto b = makeSession(AgentStatus::error);
  feed.sessionDidUpdate(a, std::nullopt);
  feed.sessionDidUpdate(b, std::nullopt);
  feed.sessionDidUpdate(withStatus(a, AgentStatus::waitingInput), a);
  // One signal for each of the three updates, as each of them made an item.
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(feed.unreadCount(), 3u);
  EXPECT_EQ(feed.firstUnread()->sessionId, a.id());

  // Closing a session marks its items read but keeps them in the list: both of a's items are read
  // at once, so the unread count goes from 3 to 1 and b's is the one left.
  feed.sessionDidClose(a.id());
  EXPECT_EQ(feed.items().size(), 3u);
  EXPECT_EQ(feed.unreadCount(), 1u);
  EXPECT_EQ(feed.firstUnread()->sessionId, b.id());

  feed.markRead(feed.firstUnread()->id);
  EXPECT_EQ(feed.unreadCount(), 0u);
  EXPECT_FALSE(feed.firstUnread());
  // Closing again changes nothing and tells nobody.
  const int before = changes;
  feed.sessionDidClose(a.id());
  feed.markAllRead();
  EXPECT_EQ(changes, before);
}

TEST(ActivityFeedTest, FileFormRoundTrips) {
  pellmoor::testing::TemporaryFolder folder;
  const auto file = folder / "activity.json";
  {
    auto feed = makeFeed(file);
    auto running = makeSession(AgentStatus::running);
    feed.sessionDidUpdate(withStatus(running, AgentStatus::waitingInput, "Which branch?"), running);
    feed.sessionDidUpdate(makeSession(AgentStatus::done), std::nullopt);
  }
  const std::string text = readFile(file);
  // The ordered form keeps keys as they stand in the text; plain nlohmann::json would sort them
  // and hide the order checked below.
  auto json = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(json.size(), 2u);
  // Newest first; keys in item order; the detail key left out when absent.
  std::vector<std::string> keys;
  // The first entry is the later update, which carried no message; the second holds the question
  // and so has a detail key.
  for (auto& [key, value] : json[0].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "sessionId", "title", "workspace", "date", "isRead"}));
  keys.clear();
  for (auto& [key, value] : json[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "title", "workspace", "detail",
                                            "date", "isRead"}));
  // The file counts seconds from a point 978307200 seconds after the 1970 epoch, so kNow is stored
  // as 757382400. Files already written depend on this offset.
  EXPECT_DOUBLE_EQ(json[0]["date"].get<double>(), 1735689600.0 - 978307200.0);
  const std::string id = json[0]["id"];
  EXPECT_EQ(id, ossel::Uuid::parse(id)->toString()); // upper case
  EXPECT_EQ(text.find('\n'), std::string::npos);     // compact

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask leaves only the permission bits: the owner may read and write, and nobody else has
  // access.
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // A second feed on the same path has nothing but the file to go by, so what it holds shows that
  // loading reverses saving.
  auto again = makeFeed(file);
  ASSERT_EQ(again.items().size(), 2u);
  EXPECT_EQ(again.items()[1].detail, "Which branch?");
  EXPECT_EQ(again.items()[0].date, kNow);
}

TEST(ActivityFeedTest, LoadingKeepsTheFirst200AndRewrites) {
  pellmoor::testing::TemporaryFolder folder;
  const auto file = folder / "activity.json";
  auto list = nlohmann::json::array();
  for (int i = 0; i < 250; ++i) list.push_back(itemJson(i));
  // A null detail loads as no detail, and an unknown key does not spoil its item. Both entries lie
  // among the 200 that are kept.
  list[3]["detail"] = nullptr;
  list[4]["extra"] = "ignored";
  writeFile(file, list.dump());
  auto feed = makeFeed(file);
  ASSERT_EQ(feed.items().size(), 200u);
  EXPECT_EQ(feed.items().front().workspace, "w0");
  EXPECT_EQ(feed.items().back().workspace, "w199");
  EXPECT_FALSE(feed.items()[3].detail);
  // No update has been made since loading, so the shortened list was written back by the load
  // itself.
  EXPECT_EQ(nlohmann::json::parse(readFile(file)).size(), 200u);
}

TEST(ActivityFeedTest, UnreadableFileIsKeptAside) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Only the second item lacks isRead, yet the whole list is expected to be turned down: one bad
  // item is not skipped with the rest kept.
  auto missingRead = nlohmann::json::array({itemJson(0), itemJson(1, false)});
  auto badId = nlohmann::json::array({itemJson(0)});
  badId[0]["id"] = "not-a-uuid";
  auto badDetail = nlohmann::json::array({itemJson(0)});
  badDetail[0]["detail"] = 7;
  const Case cases[] = {
      {"item without isRead", missingRead.dump()},
      {"bad id", badId.dump()},
      {"detail not text", badDetail.dump()},
      {"not JSON", "{{{"},
      {"an object", "{}"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that the file kept aside is the only entry in it.
    pellmoor::testing::TemporaryFolder folder;
    const auto file = folder / "activity.json";
    writeFile(file, c.text);
    auto feed = makeFeed(file);
    EXPECT_TRUE(feed.items().empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
      aside.push_back(entry.path());
    // Stops the test here if nothing was kept, as the checks below index the first entry.
    ASSERT_EQ(aside.size(), 1u) << c.name;
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix and leaves the rest of the name open.
    EXPECT_EQ(aside[0].filename().string().rfind("activity.json.unreadable-", 0), 0u) << c.name;
    EXPECT_EQ(readFile(aside[0]), c.text) << c.name;
    // The next change writes a fresh file and leaves the kept one alone.
    feed.sessionDidUpdate(makeSession(AgentStatus::done), std::nullopt);
    EXPECT_EQ(nlohmann::json::parse(readFile(file)).size(), 1u) << c.name;
    EXPECT_EQ(readFile(aside[0]), c.text) << c.name;
  }
}

TEST(ActivityFeedTest, MissingFileOrUnwritableFolder) {
  pellmoor::testing::TemporaryFolder folder;
  // A missing file is no error: the feed starts empty, and loading alone does not create the file.
  auto feed = makeFeed(folder / "activity.json");
  EXPECT_TRUE(feed.items().empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "activity.json"));

  // A folder that is gone: the list in memory stays right.
  auto homeless = makeFeed(folder / "gone" / "activity.json");
  homeless.sessionDidUpdate(makeSession(AgentStatus::error), std::nullopt);
  EXPECT_EQ(homeless.items().size(), 1u);
}

TEST(ActivityCountsTest, CountsWaitingAndWorking) {
  std::vector<ossel::AgentSession> sessions = {
      makeSession(AgentStatus::running), makeSession(AgentStatus::waitingPermission),
      makeSession(AgentStatus::done), makeSession(AgentStatus::error),
      makeSession(AgentStatus::idle)};
  ActivityCounts counts(sessions);
  // Five sessions give 2 waiting and 1 working, so the waiting count takes in another status
  // besides waitingPermission, while running alone makes up the working count.
  EXPECT_EQ(counts.waiting, 2);
  EXPECT_EQ(counts.working, 1);
  // No sessions at all must equal the default counts.
  EXPECT_EQ(ActivityCounts(std::span<const ossel::AgentSession>{}), ActivityCounts());
}

} // namespace
} // namespace tavrin
