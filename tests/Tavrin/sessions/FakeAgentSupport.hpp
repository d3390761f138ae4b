// For tests whose panes run the test double of the agent in a login shell: its place on the
// PATH, the JSON-lines logs it writes, and the hook tools its hooks run.
#pragma once

#include "Common/ProcessInfo.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrin::testing {

// Links `fakeClaude` into `bin` as `claude` and puts `bin` on the PATH of `home`'s login shell:
// Debian's /etc/profile sets PATH anew, so the pane's environment alone would not do.
inline void putAgentOnPath(const std::filesystem::path& fakeClaude,
                           const std::filesystem::path& bin, const std::filesystem::path& home) {
  std::filesystem::create_symlink(fakeClaude, bin / "claude");
  std::ofstream(home / ".profile") << "PATH=\"" << bin.string() << ":$PATH\"\n";
}

inline std::vector<nlohmann::json> jsonLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) {
    // A line without its newline is still being written: a later look reads it whole.
    if (in.eof()) break;
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// The hook runs of one event, as the agent saw them.
inline std::vector<nlohmann::json> hookRuns(const std::filesystem::path& hookLog,
                                            const std::string& event) {
  std::vector<nlohmann::json> runs;
  for (auto& run : jsonLines(hookLog))
    if (run["event"] == event) runs.push_back(run);
  return runs;
}

// The hook tools this process started (its descendants running `hookTool`), oldest first.
inline std::vector<pid_t> hookToolsOldestFirst(const std::filesystem::path& hookTool) {
  namespace fs = std::filesystem;
  const auto tool = fs::canonical(hookTool);
  std::vector<std::pair<unsigned long long, pid_t>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) != tool) continue;
    const pid_t pid = std::stoi(name);
    const auto own = pellmoor::processStatus(pid);
    if (!own) continue;
    for (pid_t at = own->parent; at > 1;) {
      if (at == ::getpid()) {
        found.emplace_back(own->started, pid);
        break;
      }
      const auto up = pellmoor::processStatus(at);
      if (!up) break;
      at = up->parent;
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> pids;
  for (const auto& [started, pid] : found) pids.push_back(pid);
  return pids;
}

} // namespace tavrin::testing
