// For tests whose panes run the test double of the agent in a login shell: its place on the
// PATH, the JSON-lines logs it writes, and the hook tools its hooks run.
#pragma once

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
  // Field 4 (parent) and field 22 (start time) of a process's stat line.
  auto stat = [](pid_t pid) -> std::optional<std::pair<pid_t, unsigned long long>> {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::vector<std::string> after;
    for (std::string field; fields >> field;) after.push_back(field);
    if (after.size() < 20) return std::nullopt;
    return std::pair{static_cast<pid_t>(std::stol(after[1])), std::stoull(after[19])};
  };
  std::vector<std::pair<unsigned long long, pid_t>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) != tool) continue;
    const pid_t pid = std::stoi(name);
    const auto own = stat(pid);
    if (!own) continue;
    for (pid_t at = own->first; at > 1;) {
      if (at == ::getpid()) {
        found.emplace_back(own->second, pid);
        break;
      }
      const auto up = stat(at);
      if (!up) break;
      at = up->first;
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> pids;
  for (const auto& [started, pid] : found) pids.push_back(pid);
  return pids;
}

} // namespace tavrin::testing
