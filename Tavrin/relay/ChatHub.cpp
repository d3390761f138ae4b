/*
 * Turns the transcript tailers' items into the payloads phones receive. Subscribing records a
 * stream for a device, starts a first read when no tailer with the current path exists, and
 * answers with a page; refresh() then polls the followed streams and addresses the result to their
 * devices. _reading joins the two paths: while a stream is in it, refresh() skips it and answer()
 * leaves its tailer alone. Done in steps, the order is addSubscriber, startFirstRead, one poll of
 * the returned tailer, finishFirstRead, answer.
 */
#include "Tavrin/relay/ChatHub.hpp"

#include "Ossel/protocol/AgentRun.hpp"

#include <algorithm>
#include <variant>

namespace tavrin {

using namespace ossel;

bool ChatHub::Key::operator<(const Key& other) const {
  const std::string a = session.toString(), b = other.session.toString();
  if (a != b) return a < b;
  const std::string x = agentId.value_or(""), y = other.agentId.value_or("");
  if (x != y) return x < y;
  // A missing id and an empty one look alike as text here; this line keeps them apart, as
  // operator== does, so maps and sets do not merge the two keys.
  return !agentId && other.agentId;
}

ChatHub::ChatHub(std::shared_ptr<MediaStore> media, TranscriptPath transcriptPath)
    : _media(std::move(media)), _transcriptPath(std::move(transcriptPath)) {}

bool ChatHub::hasSubscribers() const {
  // unsubscribe() and forget() can leave a device with an empty set, so the sets are tested and
  // not the map.
  return std::any_of(_subscribers.begin(), _subscribers.end(),
                     [](const auto& entry) { return !entry.second.empty(); });
}

std::optional<std::string> ChatHub::streamPath(const Key& key) const {
  auto main = _transcriptPath ? _transcriptPath(key.session) : std::nullopt;
  if (!key.agentId) return main;
  // The id is checked before it helps to form a path; one that fails the check gives no stream.
  if (!main || !AgentRun::isValidId(*key.agentId)) return std::nullopt;
  auto folder = SubagentTracker::folderFor(*main);
  if (!folder) return std::nullopt;
  return SubagentTracker::transcriptFor(*folder, *key.agentId).string();
}

std::shared_ptr<TranscriptTailer> ChatHub::tailer(const Key& key) {
  auto path = streamPath(key);
  if (!path) return nullptr;
  // The slot is created only once a path is known and is filled right after, so startFirstRead()
  // and poll() can dereference stored entries without a null check.
  auto& slot = _tailers[key];
  // A changed path replaces the tailer, so items of the former file are not served as the new
  // one's.
  if (!slot || slot->path() != *path)
    slot = std::make_shared<TranscriptTailer>(
        *path, *_media, key.agentId ? TranscriptKind::subagent : TranscriptKind::main);
  return slot;
}

std::vector<AgentRun> ChatHub::agentRuns(const Uuid& session) {
  auto main = _transcriptPath ? _transcriptPath(session) : std::nullopt;
  if (!main) return {};
  auto folder = SubagentTracker::folderFor(*main);
  if (!folder) return {};
  static const std::set<std::string> none;
  // A tailer in its first read belongs to another thread until it is done.
  const Key mainStream{session, std::nullopt};
  auto it = _tailers.find(mainStream);
  const bool usable = it != _tailers.end() && !_reading.contains(mainStream);
  return _agents.scanRuns(*folder, usable ? it->second->failedAgents() : none);
}

std::size_t ChatHub::encodedSize(const ChatItem& item) {
  auto text = wire::encode(item);
  return text ? text->size() : unencodableItemBytes;
}

ChatItem ChatHub::fitted(ChatItem item) {
  const std::size_t size = encodedSize(item);
  if (size <= maxItemBytes) return item;
  // Only free text grows without bound; every other block is cut to its budget already.
  const std::size_t excess = size - maxItemBytes + 64;
  if (const auto* text = std::get_if<ChatBlock::Text>(&item.block.value())) {
    // An item encoded as 170,000 bytes has an excess of 10,064, so a text of 165,000 bytes keeps
    // 154,936. When the excess is larger than the text, the test gives 0 where the unsigned
    // subtraction would wrap.
    const std::size_t keep = text->text.size() > excess ? text->text.size() - excess : 0;
    item.block = ChatBlock::text(ChatBlock::clip(text->text, keep));
  }
  return item;
}

std::pair<std::vector<ChatItem>, bool> ChatHub::page(const std::deque<ChatItem>& items,
                                                     std::optional<std::int64_t> beforeSeq,
                                                     std::size_t limit, std::size_t maxBytes) {
  std::vector<const ChatItem*> candidates;
  for (const auto& item : items)
    if (!beforeSeq || item.seq < *beforeSeq) candidates.push_back(&item);
  std::vector<ChatItem> taken;
  std::size_t total = 0;
  // Walks from the newest item back, so the limits drop the oldest candidates; the reversal below
  // restores the order of the input.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    ChatItem item = fitted(**it);
    const std::size_t size = encodedSize(item);
    // The first item is taken whatever its size, so one large item cannot block paging. With
    // 163,840 bytes allowed and items of 100,000 and 70,000, only the newer is taken and hasMore
    // is true.
    if (taken.size() >= limit || (!taken.empty() && total + size > maxBytes)) break;
    taken.push_back(std::move(item));
    total += size;
  }
  std::reverse(taken.begin(), taken.end());
  const bool hasMore = taken.size() < candidates.size();
  return {std::move(taken), hasMore};
}

std::vector<std::vector<ChatItem>> ChatHub::batches(const std::vector<ChatItem>& items,
                                                    std::size_t maxBytes) {
  std::vector<std::vector<ChatItem>> out;
  std::vector<ChatItem> current;
  std::size_t total = 0;
  for (const auto& original : items) {
    ChatItem item = fitted(original);
    const std::size_t size = encodedSize(item);
    // Order is kept and a batch is closed just before it would overflow: sizes 90,000, 60,000 and
    // 50,000 under 163,840 give two batches, the first of 150,000. An item too large for the limit
    // travels alone.
    if (!current.empty() && total + size > maxBytes) {
      out.push_back(std::move(current));
      // A moved-from vector has no guaranteed content, so it is cleared before reuse.
      current.clear();
      total = 0;
    }
    current.push_back(std::move(item));
    total += size;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

void ChatHub::addSubscriber(const std::string& deviceId, const Key& key) {
  _subscribers[deviceId].insert(key);
}

std::shared_ptr<TranscriptTailer> ChatHub::startFirstRead(const Key& key) {
  if (_reading.contains(key)) return nullptr;
  auto stored = _tailers.find(key);
  const std::optional<std::string> storedPath =
      stored != _tailers.end() ? std::optional(stored->second->path()) : std::nullopt;
  // Equal paths mean the stream already has its tailer, or has neither tailer nor path; both need
  // no first read.
  if (storedPath == streamPath(key)) return nullptr;
  auto t = tailer(key);
  // From here refresh() passes over the stream until finishFirstRead() or forget(), so the caller
  // must finish even when the poll brought nothing.
  if (t) _reading.insert(key);
  return t;
}

void ChatHub::finishFirstRead(const Key& key) {
  _reading.erase(key);
}

ChatItems ChatHub::answer(const Key& key, std::optional<std::int64_t> beforeSeq) {
  std::optional<std::vector<AgentRun>> agents;
  // _sentAgents is kept per session and not per phone, so a phone joining later gets the list
  // here; refresh() might find it unchanged and send nothing.
  if (!key.agentId) agents = agentRuns(key.session);
  // A tailer in its first read may be changing on another thread, so the answer is then an empty
  // page.
  auto t = _reading.contains(key) ? nullptr : tailer(key);
  if (!t) return ChatItems{{}, true, false, key.agentId, agents};
  auto [items, hasMore] = page(t->items(), beforeSeq, pageItems, pageBytes);
  return ChatItems{std::move(items), !beforeSeq, hasMore, key.agentId, agents};
}

ChatItems ChatHub::subscribe(const std::string& deviceId, const Uuid& session,
                             std::optional<std::int64_t> beforeSeq,
                             const std::optional<std::string>& agentId) {
  const Key key{session, agentId};
  addSubscriber(deviceId, key);
  // The polled items can be dropped because answer() pages from the tailer's own list.
  if (auto first = startFirstRead(key)) {
    (void)first->poll();
    finishFirstRead(key);
  }
  return answer(key, beforeSeq);
}

void ChatHub::unsubscribe(const std::string& deviceId, const Uuid& session) {
  auto it = _subscribers.find(deviceId);
  if (it == _subscribers.end()) return;
  std::erase_if(it->second, [&](const Key& key) { return key.session == session; });
}

void ChatHub::removeDevice(const std::string& deviceId) {
  _subscribers.erase(deviceId);
}

void ChatHub::forget(const Uuid& session) {
  // Whoever called startFirstRead() holds a shared pointer of their own, so a read still running
  // keeps its tailer alive.
  std::erase_if(_tailers, [&](const auto& entry) { return entry.first.session == session; });
  std::erase_if(_reading, [&](const Key& key) { return key.session == session; });
  _sentAgents.erase(session);
  for (auto& [device, keys] : _subscribers)
    std::erase_if(keys, [&](const Key& key) { return key.session == session; });
}

std::vector<ChatItems> ChatHub::poll(const Key& key) {
  // The stored path must be taken before tailer() runs, since that call may replace the entry and
  // hide the change.
  auto stored = _tailers.find(key);
  const std::optional<std::string> storedPath =
      stored != _tailers.end() ? std::optional(stored->second->path()) : std::nullopt;
  const bool unchanged = storedPath == streamPath(key);
  auto t = tailer(key);
  if (!t) return {};
  auto fresh = t->poll();
  std::vector<ChatItems> out;
  if (unchanged) {
    for (auto& batch : batches(fresh, batchBytes))
      out.push_back(ChatItems{std::move(batch), false, false, key.agentId, std::nullopt});
    return out;
  }
  // A new or replaced tailer sends its newest page, flagged as such, in place of the polled items,
  // which could be a whole transcript.
  auto [items, hasMore] = page(t->items(), std::nullopt, pageItems, pageBytes);
  out.push_back(ChatItems{std::move(items), true, hasMore, key.agentId, std::nullopt});
  return out;
}

std::vector<ChatHub::Update> ChatHub::refresh() {
  // Gathering the keys in a set first means a stream followed by several phones is polled once and
  // they share its batches.
  std::set<Key> keys;
  for (const auto& [device, set] : _subscribers) keys.insert(set.begin(), set.end());
  std::vector<Update> updates;
  for (const Key& key : keys) {
    if (_reading.contains(key)) continue; // its subscription answer comes first
    std::vector<std::string> devices;
    for (const auto& [device, set] : _subscribers)
      if (set.contains(key)) devices.push_back(device);
    auto batchList = poll(key);
    if (!key.agentId) {
      auto runs = agentRuns(key.session);
      auto sent = _sentAgents.find(key.session);
      // A session without an entry counts as changed, so even an empty list goes out once.
      if (sent == _sentAgents.end() || sent->second != runs) {
        _sentAgents[key.session] = runs;
        // With no new items, an empty payload is added to carry the list; otherwise it rides on
        // the first batch only.
        if (batchList.empty()) batchList.push_back(ChatItems{{}, false, false, std::nullopt, {}});
        batchList.front().agents = std::move(runs);
      }
    }
    for (const auto& batch : batchList)
      for (const auto& device : devices) updates.push_back(Update{device, key.session, batch});
  }
  return updates;
}

} // namespace tavrin
