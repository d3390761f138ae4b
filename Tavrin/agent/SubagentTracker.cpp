// Sub-agent runs from their metadata and transcript files, cached by the files' stamps.
#include "Tavrin/agent/SubagentTracker.hpp"

#include "Tavrin/agent/TranscriptParser.hpp"
#include "Tavrin/agent/TranscriptTailer.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {

namespace {

// Lists a session's sub-agent runs by finding metadata files in a folder and joining each with its
// transcript. `scanRuns` gathers the ids, `loadRun` answers from the cache or reads both files,
// and `remember` stores the result. A stamp of both files and the failed flag decides whether a
// cached run still holds. The cache map and the list of uses change together, since each cached
// entry points at its own place in the list.
constexpr std::string_view kPrefix = "agent-";
constexpr std::string_view kMetaSuffix = ".meta.json";

// Size and modification time, "-1:0.0" for a file that cannot be read; any change to either
// changes the stamp.
std::string fileStamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-1:0.0";
  return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Gives the whole file or nothing: one over the limit is refused, not cut short, as cut JSON would
// not parse.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char chunk[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Tested before appending, so `data` never grows past the limit; a file of exactly `limit`
    // bytes is accepted.
    if (n < 0 || data.size() + static_cast<std::size_t>(n) > limit) ok = false;
    if (n <= 0 || !ok) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

// What a run needs from its transcript, gathered line by line without keeping the entries.
struct TranscriptSummary {
  std::optional<ossel::WireDate> first;
  std::optional<ossel::WireDate> last;
  std::int64_t toolCount = 0;
  std::string lastToolName;
  std::string lastToolSummary;

  // Times follow the order of the file and are not compared. They are taken before the tool check,
  // so entries without a tool call also move `last`.
  void add(std::string_view line) {
    for (const TranscriptEntry& entry :
         TranscriptParser::parseLine(line, TranscriptKind::subagent)) {
      if (!first) first = entry.at;
      last = entry.at;
      const auto* block = std::get_if<ossel::ChatBlock>(&entry.piece.value);
      if (!block) continue;
      if (const auto* use = std::get_if<ossel::ChatBlock::ToolUse>(&block->value())) {
        ++toolCount;
        lastToolName = use->name;
        lastToolSummary = use->summary;
      }
    }
  }
};

// Reads the transcript in pieces; a missing file is an empty transcript.
TranscriptSummary summarise(const std::filesystem::path& path) {
  TranscriptSummary summary;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return summary;
  // Carries an unfinished line from one read to the next. If one read ends in `{"a":` and the next
  // begins with `1}` and a newline, the two are joined before parsing.
  std::string pending;
  bool skipping = false; // inside a line longer than the tailer's limit
  std::string chunk(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    while (!piece.empty()) {
      auto nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping) pending.append(piece);
        // Dropping the overlong part at once bounds memory; `skipping` then discards the rest of
        // that line up to its newline.
        if (pending.size() > TranscriptTailer::maxLineBytes) {
          pending.clear();
          skipping = true;
        }
        break;
      }
      if (!skipping) {
        pending.append(piece.substr(0, nl));
        // The final piece can itself take a line over the limit, so the length is tested here as
        // well.
        if (!pending.empty() && pending.size() <= TranscriptTailer::maxLineBytes)
          summary.add(pending);
      }
      pending.clear();
      skipping = false;
      piece.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  // The last line counts even without its newline.
  if (!skipping && !pending.empty()) summary.add(pending);
  return summary;
}

} // namespace

SubagentTracker::SubagentTracker(std::size_t cacheLimit)
    : _cacheLimit(std::max<std::size_t>(1, cacheLimit)) {}

std::optional<std::filesystem::path>
SubagentTracker::folderFor(const std::filesystem::path& transcript) {
  const std::string& text = transcript.native();
  constexpr std::string_view kExtension = ".jsonl";
  // For example, "/p/s1.jsonl" gives "/p/s1/subagents".
  if (!std::string_view(text).ends_with(kExtension)) return std::nullopt;
  return std::filesystem::path(text.substr(0, text.size() - kExtension.size())) / "subagents";
}

std::filesystem::path SubagentTracker::transcriptFor(const std::filesystem::path& folder,
                                                     std::string_view id) {
  return folder / (std::string(kPrefix) + std::string(id) + ".jsonl");
}

std::vector<ossel::AgentRun> SubagentTracker::scanRuns(const std::filesystem::path& folder,
                                                       const std::set<std::string>& failedAgents) {
  std::vector<std::string> ids;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name.size() < kPrefix.size() + kMetaSuffix.size() || !name.starts_with(kPrefix) ||
          !name.ends_with(kMetaSuffix))
        continue;
      // "agent-a1.meta.json" has 18 characters; less 6 for the prefix and 10 for the suffix, that
      // leaves the id "a1".
      std::string_view id =
          name.substr(kPrefix.size(), name.size() - kPrefix.size() - kMetaSuffix.size());
      // The name belongs to the directory stream and may be overwritten by the next readdir, so
      // the id is copied. Ids are validated before any path is built from them.
      if (ossel::AgentRun::isValidId(id)) ids.emplace_back(id);
    }
    ::closedir(dir);
  } else {
    return {};
  }

  std::vector<ossel::AgentRun> runs;
  // A run whose metadata cannot be read is left out without affecting the others.
  for (const std::string& id : ids)
    if (auto run = loadRun(id, folder, failedAgents.contains(id))) runs.push_back(std::move(*run));
  std::sort(runs.begin(), runs.end(), [](const ossel::AgentRun& a, const ossel::AgentRun& b) {
    // A run without a start time lies in the far future.
    if (a.startedAt.has_value() != b.startedAt.has_value()) return a.startedAt.has_value();
    if (a.startedAt && *a.startedAt != *b.startedAt) return *a.startedAt < *b.startedAt;
    // Directory order is unspecified, so the id settles ties and keeps the list the same from scan
    // to scan.
    return a.id < b.id;
  });
  return runs;
}

std::optional<ossel::AgentRun>
SubagentTracker::loadRun(const std::string& id, const std::filesystem::path& folder, bool failed) {
  std::filesystem::path metaPath = folder / (std::string(kPrefix) + id + std::string(kMetaSuffix));
  std::filesystem::path transcriptPath = transcriptFor(folder, id);
  // The failed flag is part of the stamp because it changes the status and end time while the
  // files stay the same. The stamp is taken before reading, so a write during the read shows up as
  // a different stamp at the next scan and the run is loaded again.
  std::string stamp = fileStamp(metaPath) + "|" + fileStamp(transcriptPath) + (failed ? "|f" : "");
  if (auto found = _cache.find(id); found != _cache.end() && found->second.stamp == stamp) {
    // Splicing moves the list node to the most recent end without invalidating the stored
    // iterator.
    _uses.splice(_uses.end(), _uses, found->second.use);
    return found->second.run;
  }

  auto metaText = readSmallFile(metaPath, maxMetadataBytes);
  // Failures are not cached, so metadata caught half-written is tried again at the next scan.
  if (!metaText) return std::nullopt;
  // The final `false` turns off exceptions; bad JSON comes back as a discarded value.
  auto meta = nlohmann::json::parse(*metaText, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return std::nullopt;
  // The views point into `meta`, which must live until the run is built. A value that is not a
  // string counts as absent.
  auto text = [&](const char* key) -> std::optional<std::string_view> {
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  auto finished = meta.find("finished");
  bool isFinished = finished != meta.end() && finished->is_boolean() && finished->get<bool>();

  TranscriptSummary summary = summarise(transcriptPath);
  using Status = ossel::AgentRun::Status;
  // Failure outranks the metadata: a run marked finished is still failed when its id is in the
  // failed set.
  Status status = failed ? Status::failed : isFinished ? Status::done : Status::running;
  std::optional<std::string> activity;
  if (status == Status::running && summary.toolCount > 0) {
    activity = summary.lastToolName;
    if (!summary.lastToolSummary.empty()) *activity += " \u00b7 " + summary.lastToolSummary;
  }
  std::optional<ossel::WireDate> endedAt;
  // The last transcript entry stands for the end time; it stays unset when the transcript gave no
  // entries.
  if (status != Status::running) endedAt = summary.last;

  ossel::AgentRun run(id, text("toolUseId"), text("agentType").value_or("Agent"),
                      text("description").value_or(""), status,
                      text("requestShape") == std::optional<std::string_view>("background"),
                      summary.first, endedAt, summary.toolCount,
                      activity ? std::optional<std::string_view>(*activity) : std::nullopt);
  remember(id, std::move(stamp), run);
  return run;
}

void SubagentTracker::remember(const std::string& id, std::string stamp,
                               const ossel::AgentRun& run) {
  // An id already cached has a stale stamp here. It is updated in place, as a second list node for
  // one id would break the pairing of map and list.
  if (auto found = _cache.find(id); found != _cache.end()) {
    found->second.stamp = std::move(stamp);
    found->second.run = run;
    _uses.splice(_uses.end(), _uses, found->second.use);
    return;
  }
  _uses.push_back(id);
  // The list node must exist first, because the entry stores an iterator to it.
  _cache.emplace(id, Cached{std::move(stamp), run, std::prev(_uses.end())});
  // The limit is at least 1, so the entry just added at the back survives. With a limit of 2 and
  // uses a, b, adding c drops a.
  while (_cache.size() > _cacheLimit) {
    // The map entry goes first, since the list's front holds the key needed to find it.
    _cache.erase(_uses.front());
    _uses.pop_front();
  }
}

} // namespace tavrin
