// Follows one transcript file as the agent appends to it: each poll reads what was appended
// since the last one (at most maxReadBytes), parses the complete lines and turns every new entry
// into a chat item with a sequence number. Keeps the newest windowSize items for phones paging
// back, and the sub-agents this transcript reported as failed.
//
// Main-thread object. follow() polls on the main executor's clock and may hand the reading and
// parsing to another executor; results always come back on the main thread.
#pragma once

#include "Ossel/protocol/ChatRecords.hpp"
#include "Tavrin/agent/MediaStore.hpp"
#include "Tavrin/agent/TranscriptParser.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

namespace tavrin {

class TranscriptTailer {
public:
  // The first read of a longer file starts this far before its end, at the next line.
  static constexpr std::uint64_t firstReadBytes = 8'388'608;
  // No poll reads more than this; the rest waits for the next poll.
  static constexpr std::uint64_t maxReadBytes = 8'388'608;
  static constexpr std::size_t windowSize = 2000;
  // Entry ids remembered against repeats; the oldest are forgotten beyond this.
  static constexpr std::size_t maxSeenIds = 10'000;
  // A line longer than this is skipped instead of being held and parsed.
  static constexpr std::size_t maxLineBytes = 67'108'864;

  using ItemsCallback = std::function<void(std::vector<ossel::ChatItem>)>;

  TranscriptTailer(std::string path, MediaStore& media, TranscriptKind kind);
  ~TranscriptTailer();
  TranscriptTailer(const TranscriptTailer&) = delete;
  TranscriptTailer& operator=(const TranscriptTailer&) = delete;

  // Reads what was appended since the last poll and returns the new items in file order, also
  // those the window has already let go. Never fails: a file that cannot be read gives nothing
  // and is tried again next time. Gives nothing while follow() has a read under way.
  std::vector<ossel::ChatItem> poll();

  // Polls now and then every `interval` on `main`, calling `onItems` there with every
  // non-empty result; polls again at once while a read stopped at maxReadBytes. With a
  // `reader`, the file is read and parsed there and the items made back on `main`.
  void follow(vantrel::Executor& main, std::chrono::nanoseconds interval, ItemsCallback onItems,
              vantrel::Executor* reader = nullptr);
  void stop();

  const std::string& path() const { return _path; }
  const std::deque<ossel::ChatItem>& items() const { return _items; }
  const std::set<std::string>& failedAgents() const { return _failedAgents; }
  // The window does not start at the beginning of the conversation.
  bool isTruncated() const { return _truncated; }
  // The last read stopped at maxReadBytes before the end of the file.
  bool hasMore() const { return _hasMore; }

  // Where reading stands; travels to the reader and back.
  struct ReadState {
    std::uint64_t offset = 0;
    std::string partial; // the start of a line whose newline has not been read yet
    bool skipToNextLine = false;
    // The file read so far; none until one was seen, and a file that appears then is read from
    // its start (the agent writes its transcript from the first line).
    std::optional<std::pair<dev_t, ino_t>> file;
    // For a reader that only cares what is appended from now on: a file that shrank or was
    // replaced is read from its new end instead of its start, and of a longer stretch appended
    // since the last read only its newest maxReadBytes are read (at a line start).
    bool onlyNew = false;

    // Only what is appended to the file at `path` from now on; a file absent now is read from
    // its start once it appears.
    static ReadState fromEndOf(const std::string& path);
  };
  struct ReadResult {
    bool readSomething = false; // false: nothing changed
    bool restarted = false;     // the file shrank or was replaced: start over
    bool skippedHead = false;   // this read began before the end of a long file
    bool hasMore = false;
    std::vector<TranscriptEntry> entries;
  };
  // One read and parse step that advances `state` (left as it was when nothing could be
  // read); touches no tailer, so it runs on any thread.
  static ReadResult readAndParse(const std::string& path, ReadState& state, TranscriptKind kind);
  // The same read, handing each complete line (without its newline) to `line` unparsed;
  // `entries` stays empty.
  static ReadResult readLines(const std::string& path, ReadState& state,
                              const std::function<void(std::string_view)>& line);

private:
  std::vector<ossel::ChatItem> apply(ReadResult result);
  std::optional<ossel::ChatItem> chatItem(TranscriptEntry entry);
  bool markSeen(const std::string& id);
  void schedule(std::chrono::nanoseconds delay);
  void followStep();

  const std::string _path;
  MediaStore& _media;
  const TranscriptKind _kind;
  std::set<std::string> _failedAgents;
  ReadState _state;
  std::int64_t _nextSeq = 1;
  std::unordered_set<std::string> _seen;
  std::deque<std::string> _seenOrder;
  std::deque<ossel::ChatItem> _items;
  bool _truncated = false;
  bool _hasMore = false;

  bool _readInFlight = false;
  vantrel::Executor* _main = nullptr;
  vantrel::Executor* _reader = nullptr;
  std::chrono::nanoseconds _interval{};
  ItemsCallback _onItems;
  vantrel::DelayedWork _timer;
  std::uint64_t _generation = 0;
  // Tasks posted to the executors hold this weakly and do nothing once the tailer is gone.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

} // namespace tavrin
