// What the diagnostics tests share: journal files made by systemd-journal-remote from export
// text, executable scripts, and looking for processes a run left behind.
#pragma once

#include "Common/ProcessInfo.hpp"
#include "tests/support/Wait.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tavrin::sheets::testing {

namespace fs = std::filesystem;

struct JournalEntry {
  std::chrono::system_clock::time_point time;
  unsigned uid = 0;
  std::string subsystem;
  std::string category;
  std::string message;
};

inline std::uint64_t microsecondsOf(std::chrono::system_clock::time_point time) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
}

// The journal export format, every field in its binary form so any bytes pass.
inline std::string exportText(const std::vector<JournalEntry>& entries) {
  std::string out;
  const auto binary = [&](const std::string& name, const std::string& value) {
    out += name;
    out.push_back('\n');
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    out += value;
    out.push_back('\n');
  };
  for (const auto& entry : entries) {
    const auto stamp = std::to_string(microsecondsOf(entry.time));
    out += "__REALTIME_TIMESTAMP=" + stamp + "\n";
    out += "__MONOTONIC_TIMESTAMP=" + stamp + "\n";
    out += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
    binary("_UID", std::to_string(entry.uid));
    binary("SUBSYSTEM", entry.subsystem);
    binary("CATEGORY", entry.category);
    binary("MESSAGE", entry.message);
    out.push_back('\n');
  }
  return out;
}

inline std::optional<fs::path> journalRemote() {
  for (const char* path :
       {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"})
    if (fs::exists(path)) return fs::path(path);
  return std::nullopt;
}

// A journal file holding the entries; absent when systemd-journal-remote is missing or fails.
inline std::optional<fs::path> makeJournal(const fs::path& folder,
                                           const std::vector<JournalEntry>& entries) {
  const auto tool = journalRemote();
  if (!tool) return std::nullopt;
  const fs::path input = folder / "entries.export";
  const fs::path output = folder / "entries.journal";
  std::ofstream(input, std::ios::binary) << exportText(entries);
  fs::remove(output);
  const std::string command = "'" + tool->string() + "' --output='" + output.string() + "' - < '" +
                              input.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0 || !fs::exists(output)) return std::nullopt;
  return output;
}

inline void writeScript(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

inline std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Live (not zombie) processes of a process group. Read as the application reads /proc: one that
// ends while it is read is gone.
inline int livingInGroup(int group) {
  int count = 0;
  for (const auto& process : pellmoor::allProcesses())
    if (process.group == group && process.state != 'Z') ++count;
  return count;
}

// Whether the group has no living process within a few seconds: a process sent SIGKILL is gone
// only once it next runs, which on loaded cores is not at once.
inline bool groupEnds(int group) {
  return pellmoor::testing::waitUntil([&] { return livingInGroup(group) == 0; },
                                      std::chrono::seconds(5));
}

} // namespace tavrin::sheets::testing
