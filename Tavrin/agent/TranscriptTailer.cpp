// Transcript tailing: bounded reads of the appended bytes, line splitting with a held partial
// line, restarts when the file shrinks or is replaced, and entries into chat items.
#include "Tavrin/agent/TranscriptTailer.hpp"

#include "Log/Log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {

namespace {

class FileHandle {
public:
  explicit FileHandle(const std::string& path) : _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (_fd >= 0) ::close(_fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return _fd; }

private:
  int _fd;
};

void logSkippedLine(const std::string& path, std::size_t bytes) {
  pellmoor::log::write("pellmoor", "transcripts", pellmoor::log::Level::warning,
                       "Skipped a transcript line that is too long",
                       {{"path", path, true}, {"bytes", std::to_string(bytes)}});
}

} // namespace

TranscriptTailer::TranscriptTailer(std::string path, MediaStore& media, TranscriptKind kind)
    : _path(std::move(path)), _media(media), _kind(kind) {}

TranscriptTailer::~TranscriptTailer() {
  _timer.cancel();
}

TranscriptTailer::ReadState TranscriptTailer::ReadState::fromEndOf(const std::string& path) {
  ReadState state;
  state.onlyNew = true;
  FileHandle file(path);
  struct stat st {};
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0 || st.st_size < 0) return state;
  state.offset = static_cast<std::uint64_t>(st.st_size);
  state.file = std::pair<dev_t, ino_t>{st.st_dev, st.st_ino};
  // The agent may be inside a line: what is left of it is no line of its own.
  char last = '\n';
  if (state.offset > 0 && ::pread(file.fd(), &last, 1, static_cast<off_t>(state.offset - 1)) == 1 &&
      last != '\n')
    state.skipToNextLine = true;
  return state;
}

TranscriptTailer::ReadResult TranscriptTailer::readAndParse(const std::string& path,
                                                            ReadState& state, TranscriptKind kind) {
  std::vector<TranscriptEntry> entries;
  ReadResult result = readLines(path, state, [&](std::string_view line) {
    auto parsed = TranscriptParser::parseLine(line, kind);
    std::move(parsed.begin(), parsed.end(), std::back_inserter(entries));
  });
  result.entries = std::move(entries);
  return result;
}

TranscriptTailer::ReadResult
TranscriptTailer::readLines(const std::string& path, ReadState& state,
                            const std::function<void(std::string_view)>& onLine) {
  ReadResult result;
  FileHandle file(path);
  if (file.fd() < 0) return result;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || st.st_size < 0) return result;
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};

  // Decided here, stored only once something was read.
  std::uint64_t offset = state.offset;
  bool skip = state.skipToNextLine;
  // A shorter file was rewritten; a different file under the same path replaced it. Either
  // way the old offset means nothing in it.
  if (size < offset || (state.file && *state.file != identity)) {
    offset = state.onlyNew ? size : 0;
    // Whether to skip is decided afresh below: a line start left over from the old file would
    // throw away the new file's first line.
    skip = false;
    result.restarted = true;
  }
  if (state.onlyNew && size - offset > maxReadBytes) {
    // Busy, not waiting for anybody: only the newest part is worth a look.
    offset = size - maxReadBytes;
    skip = true;
    result.skippedHead = true;
  } else if (offset == 0 && size > firstReadBytes) {
    offset = size - firstReadBytes;
    skip = true;
    result.skippedHead = true;
  }
  // A cut that falls exactly on a line start skips nothing: the line there is whole.
  if (skip && offset > 0 && offset < size) {
    char before = 0;
    ssize_t n;
    do {
      n = ::pread(file.fd(), &before, 1, static_cast<off_t>(offset - 1));
    } while (n < 0 && errno == EINTR);
    if (n == 1 && before == '\n') skip = false;
  }
  if (offset >= size) {
    if (result.restarted) {
      // Nothing new, but the restart still has to reach the tailer.
      state = ReadState{offset, {}, skip, identity, state.onlyNew};
      result.readSomething = true;
    }
    return result;
  }

  std::uint64_t want = std::min<std::uint64_t>(size - offset, maxReadBytes);
  std::string buffer =
      result.restarted || result.skippedHead ? std::string() : std::move(state.partial);
  std::size_t held = buffer.size();
  buffer.resize(held + want);
  std::uint64_t got = 0;
  bool failed = false;
  while (got < want) {
    ssize_t n = ::pread(file.fd(), buffer.data() + held + got, want - got,
                        static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break; // an error, or the file shrank meanwhile
    got += static_cast<std::uint64_t>(n);
  }
  if (failed || got == 0) {
    // Nothing changes; the next poll tries again.
    if (!result.restarted) {
      buffer.resize(held);
      state.partial = std::move(buffer);
    }
    return ReadResult{};
  }
  buffer.resize(held + got);
  state.offset = offset + got;
  state.file = identity;
  state.skipToNextLine = skip;
  state.partial.clear();
  result.hasMore = state.offset < size;
  result.readSomething = true;

  std::string_view view(buffer);
  if (state.skipToNextLine) {
    auto nl = view.find('\n');
    if (nl == std::string_view::npos) return result; // still inside the skipped line
    view.remove_prefix(nl + 1);
    state.skipToNextLine = false;
  }
  auto last = view.rfind('\n');
  std::string_view rest = last == std::string_view::npos ? view : view.substr(last + 1);
  // Keep the unfinished line: a short one is copied (the buffer's capacity is a whole read),
  // a long one keeps the buffer once the complete lines before it are parsed.
  bool keepBuffer = false;
  if (rest.size() > maxLineBytes) {
    logSkippedLine(path, rest.size());
    state.skipToNextLine = true;
  } else if (rest.size() < (1u << 20)) {
    state.partial.assign(rest);
  } else {
    keepBuffer = true;
  }
  auto keepRest = [&] {
    if (!keepBuffer) return;
    buffer.erase(0, static_cast<std::size_t>(rest.data() - buffer.data()));
    state.partial = std::move(buffer);
  };
  if (last == std::string_view::npos) {
    keepRest();
    return result;
  }
  std::string_view lines = view.substr(0, last);
  std::size_t pos = 0;
  while (pos <= lines.size()) {
    auto nl = lines.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? lines.size() : nl;
    std::string_view line = lines.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (line.size() > maxLineBytes) {
      logSkippedLine(path, line.size());
      continue;
    }
    onLine(line);
  }
  keepRest();
  return result;
}

std::vector<ossel::ChatItem> TranscriptTailer::poll() {
  if (_readInFlight) return {};
  return apply(readAndParse(_path, _state, _kind));
}

std::vector<ossel::ChatItem> TranscriptTailer::apply(ReadResult result) {
  if (!result.readSomething) return {};
  if (result.restarted) {
    _items.clear();
    _seen.clear();
    _seenOrder.clear();
    _truncated = false;
  }
  if (result.skippedHead) _truncated = true;
  _hasMore = result.hasMore;

  std::vector<ossel::ChatItem> fresh;
  for (TranscriptEntry& entry : result.entries)
    if (auto item = chatItem(std::move(entry))) fresh.push_back(std::move(*item));
  // Only the newest items stay in the window; all new ones are still returned.
  std::size_t keepFrom = fresh.size() > windowSize ? fresh.size() - windowSize : 0;
  for (std::size_t i = keepFrom; i < fresh.size(); ++i) _items.push_back(fresh[i]);
  if (keepFrom > 0 || _items.size() > windowSize) {
    _truncated = true;
    while (_items.size() > windowSize) _items.pop_front();
  }
  return fresh;
}

bool TranscriptTailer::markSeen(const std::string& id) {
  if (!_seen.insert(id).second) return false;
  _seenOrder.push_back(id);
  if (_seenOrder.size() > maxSeenIds) {
    _seen.erase(_seenOrder.front());
    _seenOrder.pop_front();
  }
  return true;
}

std::optional<ossel::ChatItem> TranscriptTailer::chatItem(TranscriptEntry entry) {
  // Remembered also when the entry is refused below, so a refused file is not tried again.
  if (!markSeen(entry.id)) return std::nullopt;
  std::optional<ossel::ChatBlock> block;
  std::visit(
      [&](auto& piece) {
        using Piece = std::decay_t<decltype(piece)>;
        if constexpr (std::is_same_v<Piece, ossel::ChatBlock>) {
          block = piece.clipped();
        } else if constexpr (std::is_same_v<Piece, TranscriptPiece::InlineImage>) {
          if (auto ref = _media.storeImageData(piece.data, piece.mime))
            block = ossel::ChatBlock::media(std::move(*ref));
        } else if constexpr (std::is_same_v<Piece, TranscriptPiece::MediaPath>) {
          if (auto ref = _media.registerFile(piece.path))
            block = ossel::ChatBlock::media(std::move(*ref));
        } else {
          bool done = piece.status == ossel::AgentRun::Status::done;
          if (piece.status == ossel::AgentRun::Status::failed) _failedAgents.insert(piece.agentId);
          block = ossel::ChatBlock::text((done ? "\u2713 " : "\u2715 ") + piece.summary);
        }
      },
      entry.piece.value);
  if (!block) return std::nullopt;
  return ossel::ChatItem{std::move(entry.id), _nextSeq++, entry.role, entry.at, std::move(*block)};
}

void TranscriptTailer::follow(vantrel::Executor& main, std::chrono::nanoseconds interval,
                              ItemsCallback onItems, vantrel::Executor* reader) {
  stop();
  _main = &main;
  _reader = reader;
  _interval = interval;
  _onItems = std::move(onItems);
  ++_generation;
  schedule(std::chrono::nanoseconds(0));
}

void TranscriptTailer::stop() {
  _timer.cancel();
  _timer = {};
  _onItems = nullptr;
  _main = nullptr;
  ++_generation;
}

void TranscriptTailer::schedule(std::chrono::nanoseconds delay) {
  std::weak_ptr<int> alive = _alive;
  std::uint64_t generation = _generation;
  _timer = _main->asyncAfter(delay, [this, alive, generation] {
    if (alive.expired() || generation != _generation) return;
    followStep();
  });
}

void TranscriptTailer::followStep() {
  std::uint64_t generation = _generation;
  auto finish = [this, generation](std::vector<ossel::ChatItem> fresh) {
    if (generation != _generation) return;
    if (!fresh.empty() && _onItems) _onItems(std::move(fresh));
    if (generation == _generation && _main)
      schedule(_hasMore ? std::chrono::nanoseconds(0) : _interval);
  };
  if (!_reader) {
    finish(poll());
    return;
  }
  if (_readInFlight) return;
  _readInFlight = true;
  // The reader gets the state whole (a held partial line can be large); poll() waits meanwhile.
  std::weak_ptr<int> alive = _alive;
  vantrel::Executor* main = _main;
  _reader->async(
      [this, alive, main, finish, path = _path, kind = _kind, state = std::move(_state)]() mutable {
        ReadResult result = readAndParse(path, state, kind);
        main->async(
            [this, alive, finish, state = std::move(state), result = std::move(result)]() mutable {
              if (alive.expired()) return;
              _readInFlight = false;
              _state = std::move(state);
              finish(apply(std::move(result)));
            });
      });
}

} // namespace tavrin
