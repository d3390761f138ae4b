// ChatHub: the agent's conversation for phones. Each chat stream (a session's main agent or one
// of its sub-agents) is followed by one transcript tailer; a phone subscribes to a stream, gets
// one page of the newest items, may page back, and from then on receives new items in batches
// from refresh(). The hub also tells phones which sub-agent runs a session has. It only computes
// what to send; the bridge sends it. Main-thread object.
#pragma once

#include "Ossel/protocol/ChatRecords.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/MediaStore.hpp"
#include "Tavrin/agent/SubagentTracker.hpp"
#include "Tavrin/agent/TranscriptTailer.hpp"

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrin {

class ChatHub {
public:
  static constexpr std::size_t pageItems = 200;
  static constexpr std::size_t pageBytes = 163'840;
  static constexpr std::size_t batchBytes = 163'840;
  static constexpr std::size_t unencodableItemBytes = 1'024;
  // An item whose encoding alone is larger than this goes out with its text cut to fit.
  static constexpr std::size_t maxItemBytes = 160'000;

  // One chat stream: a session's main agent (no agent id) or one sub-agent.
  struct Key {
    ossel::Uuid session;
    std::optional<std::string> agentId;
    bool operator==(const Key&) const = default;
    // By the session's text, then the agent id with none taken as "" (none first on a tie).
    bool operator<(const Key& other) const;
  };
  // One chat.items payload for one phone.
  struct Update {
    std::string deviceId;
    ossel::Uuid sessionId;
    ossel::ChatItems items;
  };

  using TranscriptPath = std::function<std::optional<std::string>(const ossel::Uuid&)>;

  ChatHub(std::shared_ptr<MediaStore> media, TranscriptPath transcriptPath);

  MediaStore& media() { return *_media; }
  const std::shared_ptr<MediaStore>& mediaStore() const { return _media; }
  bool hasSubscribers() const;
  const std::map<std::string, std::set<Key>>& subscribers() const { return _subscribers; }

  // Registers the phone for the stream and returns the page to answer with, reading a stream
  // not read yet on this thread. The caller has checked the session and the agent id.
  ossel::ChatItems subscribe(const std::string& deviceId, const ossel::Uuid& session,
                             std::optional<std::int64_t> beforeSeq,
                             const std::optional<std::string>& agentId);
  // The same in steps, so the first read of a stream (up to 8 MiB) can run elsewhere: the
  // phone follows the stream at once; startFirstRead gives the tailer to poll once on another
  // thread when the stream has not been read, and refresh() leaves the stream alone until
  // finishFirstRead; answer() is the page to send then.
  void addSubscriber(const std::string& deviceId, const Key& key);
  std::shared_ptr<TranscriptTailer> startFirstRead(const Key& key);
  void finishFirstRead(const Key& key);
  bool isReading(const Key& key) const { return _reading.contains(key); }
  ossel::ChatItems answer(const Key& key, std::optional<std::int64_t> beforeSeq);
  // Every stream of the session, main and sub-agents; the phone's entry stays.
  void unsubscribe(const std::string& deviceId, const ossel::Uuid& session);
  void removeDevice(const std::string& deviceId);
  // The session closed: its tailers, its sent agent list and every phone's streams of it go.
  void forget(const ossel::Uuid& session);
  // What to send now: new items of every followed stream, and changed agent lists.
  std::vector<Update> refresh();

  std::optional<std::string> streamPath(const Key& key) const;
  // The newest items before `beforeSeq` within the limits, and whether older ones remain.
  static std::pair<std::vector<ossel::ChatItem>, bool>
  page(const std::deque<ossel::ChatItem>& items, std::optional<std::int64_t> beforeSeq,
       std::size_t limit, std::size_t maxBytes);
  static std::vector<std::vector<ossel::ChatItem>>
  batches(const std::vector<ossel::ChatItem>& items, std::size_t maxBytes);
  // The item's wire size (unencodableItemBytes when it cannot be encoded).
  static std::size_t encodedSize(const ossel::ChatItem& item);
  // The item as it may travel: one over maxItemBytes has its longest text cut, with a marker.
  static ossel::ChatItem fitted(ossel::ChatItem item);

private:
  std::shared_ptr<TranscriptTailer> tailer(const Key& key);
  std::vector<ossel::AgentRun> agentRuns(const ossel::Uuid& session);
  std::vector<ossel::ChatItems> poll(const Key& key);

  std::shared_ptr<MediaStore> _media;
  TranscriptPath _transcriptPath;
  std::map<Key, std::shared_ptr<TranscriptTailer>> _tailers;
  std::set<Key> _reading;
  std::map<std::string, std::set<Key>> _subscribers;
  SubagentTracker _agents;
  std::map<ossel::Uuid, std::vector<ossel::AgentRun>> _sentAgents;
};

} // namespace tavrin
