// The sub-agents of one agent session as a list of runs (kind, description, state, tool calls,
// latest activity, times), read from the metadata file and transcript each sub-agent keeps in
// the session's sub-agent folder. Runs are cached by the size and modification time of their
// two files, so an unchanged sub-agent costs two stat calls. Main-thread object.
#pragma once

#include "Ossel/protocol/AgentRun.hpp"

#include <cstddef>
#include <filesystem>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin {

class SubagentTracker {
public:
  // Runs kept in the cache; the least recently used are forgotten beyond this.
  static constexpr std::size_t maxCachedRuns = 10'000;
  // A metadata file larger than this is treated as unreadable.
  static constexpr std::uintmax_t maxMetadataBytes = 1'048'576;

  explicit SubagentTracker(std::size_t cacheLimit = maxCachedRuns);

  // The runs of the sub-agents in `folder`, by start time (runs without one last, ties by
  // id). Ids in `failedAgents` are shown as failed. An unreadable folder gives no runs.
  std::vector<ossel::AgentRun> scanRuns(const std::filesystem::path& folder,
                                        const std::set<std::string>& failedAgents);

  // The sub-agent folder of a session's main transcript: beside it, named like it without
  // ".jsonl", then "subagents". None when the path does not end in ".jsonl".
  static std::optional<std::filesystem::path> folderFor(const std::filesystem::path& transcript);
  // The transcript of one sub-agent in that folder.
  static std::filesystem::path transcriptFor(const std::filesystem::path& folder,
                                             std::string_view id);

  std::size_t cachedCount() const { return _cache.size(); }

private:
  struct Cached {
    std::string stamp;
    ossel::AgentRun run;
    std::list<std::string>::iterator use;
  };
  std::optional<ossel::AgentRun> loadRun(const std::string& id, const std::filesystem::path& folder,
                                         bool failed);
  void remember(const std::string& id, std::string stamp, const ossel::AgentRun& run);

  std::size_t _cacheLimit;
  std::unordered_map<std::string, Cached> _cache;
  std::list<std::string> _uses; // least recently used first
};

} // namespace tavrin
