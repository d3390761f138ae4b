// The chat hub on transcript files in a scratch folder: pages, paging back, batches, phones
// following the same stream, sub-agent streams and a conversation that moves to a new file.
#include "Tavrin/agent/MemoryMediaStore.hpp"
#include "Tavrin/relay/ChatHub.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace ossel;

std::string say(const std::string& uuid, const std::string& text) {
  nlohmann::json record{
      {"type", "assistant"},
      {"uuid", uuid},
      {"timestamp", "2025-03-01T09:30:00.250Z"},
      {"message",
       {{"role", "assistant"},
        {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}}};
  return record.dump() + "\n";
}

std::vector<std::int64_t> seqs(const std::vector<ChatItem>& items) {
  std::vector<std::int64_t> out;
  for (const auto& item : items) out.push_back(item.seq);
  return out;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto i = from; i <= to; ++i) out.push_back(i);
  return out;
}

class ChatHubTest : public ::testing::Test {
protected:
  void append(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::app | std::ios::binary) << text;
  }
  pellmoor::testing::TemporaryFolder folder;
  Uuid session = Uuid::random();
  std::optional<std::string> path = (folder.path() / "conv.jsonl").string();
  ChatHub hub{std::make_shared<MemoryMediaStore>(),
              [this](const Uuid& id) { return id == session ? path : std::nullopt; }};
};

TEST_F(ChatHubTest, PagesAndPagingBack) {
  std::string lines;
  for (int i = 1; i <= 250; ++i) lines += say("u" + std::to_string(i), "item");
  append(*path, lines);
  auto first = hub.subscribe("d1", session, std::nullopt, std::nullopt);
  EXPECT_EQ(seqs(first.items), range(51, 250));
  EXPECT_TRUE(first.reset);
  EXPECT_TRUE(first.hasMore);
  EXPECT_EQ(first.agents, std::vector<AgentRun>{}); // the main stream carries the list, empty too
  auto older = hub.subscribe("d1", session, 51, std::nullopt);
  EXPECT_EQ(seqs(older.items), range(1, 50));
  EXPECT_FALSE(older.reset);
  EXPECT_FALSE(older.hasMore);
  auto none = hub.subscribe("d1", session, 1, std::nullopt);
  EXPECT_TRUE(none.items.empty());
  EXPECT_FALSE(none.hasMore);
  // No transcript known: an empty reset page.
  auto unknown = hub.subscribe("d1", Uuid::random(), std::nullopt, std::nullopt);
  EXPECT_TRUE(unknown.items.empty());
  EXPECT_TRUE(unknown.reset);
}

TEST_F(ChatHubTest, BudgetsAndOversizedItems) {
  auto item = [](std::int64_t seq, std::size_t bytes) {
    return ChatItem{"i" + std::to_string(seq), seq, ChatRole::assistant, WireDate{},
                    ChatBlock::text(std::string(bytes, 'x'))};
  };
  std::vector<ChatItem> items{item(1, 100'000), item(2, 100'000), item(3, 10)};
  auto batches = ChatHub::batches(items, ChatHub::batchBytes);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(seqs(batches[1]), (std::vector<std::int64_t>{2, 3}));
  // An item that fills the budget goes alone; one beyond the relay's reach is cut, marked.
  std::deque<ChatItem> big{item(1, 10'000), item(2, 155'000)};
  auto [page, hasMore] = ChatHub::page(big, std::nullopt, 200, ChatHub::pageBytes);
  EXPECT_EQ(seqs(page), std::vector<std::int64_t>{2});
  EXPECT_TRUE(hasMore);
  const ChatItem cut = ChatHub::fitted(item(3, 400'000));
  EXPECT_LE(ChatHub::encodedSize(cut), ChatHub::maxItemBytes);
  EXPECT_GT(ChatHub::encodedSize(cut), ChatHub::maxItemBytes - 1'000);
  EXPECT_TRUE(std::get<ChatBlock::Text>(cut.block.value()).text.ends_with("\u2026"));
}

TEST_F(ChatHubTest, RefreshFollowsEveryPhoneAndTheAgentList) {
  append(*path, say("u1", "one"));
  hub.subscribe("d2", session, std::nullopt, std::nullopt);
  hub.subscribe("d1", session, std::nullopt, std::nullopt);
  // The first refresh sends the agent list again; later ones only new items.
  auto updates = hub.refresh();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].deviceId, "d1");
  EXPECT_TRUE(updates[0].items.agents);
  EXPECT_TRUE(hub.refresh().empty());
  append(*path, say("u2", "two"));
  updates = hub.refresh();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(seqs(updates[1].items.items), std::vector<std::int64_t>{2});
  EXPECT_FALSE(updates[1].items.reset);
  EXPECT_FALSE(updates[1].items.agents);

  // A sub-agent stream lives beside the transcript and never carries the list.
  const fs::path subagents = folder.path() / "conv" / "subagents";
  fs::create_directories(subagents);
  append(subagents / "agent-a1.jsonl", say("s1", "sub"));
  auto sub = hub.subscribe("d1", session, std::nullopt, std::string("a1"));
  EXPECT_EQ(seqs(sub.items), std::vector<std::int64_t>{1});
  EXPECT_FALSE(sub.agents);
  EXPECT_FALSE(hub.streamPath({session, std::string("../x")}));

  // A new conversation file: every follower gets a reset page numbered from 1.
  path = (folder.path() / "next.jsonl").string();
  append(*path, say("n1", "new"));
  updates = hub.refresh();
  ASSERT_FALSE(updates.empty());
  EXPECT_TRUE(updates[0].items.reset);
  EXPECT_EQ(seqs(updates[0].items.items), std::vector<std::int64_t>{1});

  hub.unsubscribe("d1", session);
  hub.unsubscribe("d2", session);
  EXPECT_FALSE(hub.hasSubscribers());
  EXPECT_TRUE(hub.subscribers().contains("d1"));
  hub.subscribe("d1", session, std::nullopt, std::nullopt);
  hub.forget(session);
  EXPECT_FALSE(hub.hasSubscribers());
}

} // namespace
} // namespace tavrin
