// For tests whose panes run the test double of the agent in a login shell: its place on the
// PATH, and the JSON-lines logs it writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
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

} // namespace tavrin::testing
