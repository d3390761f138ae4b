// Reading /proc/<pid>/cmdline and /proc/<pid>/stat.
#include "Common/ProcessInfo.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace pellmoor {

std::optional<std::vector<std::string>> processArguments(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\0', begin);
    if (end == std::string::npos) end = text.size();
    arguments.emplace_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return arguments;
}

std::optional<ProcessStatus> processStatus(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields after its last ")" are fixed.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessStatus status;
  status.pid = pid;
  long parent = 0, group = 0, session = 0;
  // Fields 3 to 6, then (skipping 7 to 21) the start time, field 22.
  if (std::sscanf(
          line.c_str() + close + 1,
          " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
          &status.state, &parent, &group, &session, &status.started) != 5)
    return std::nullopt;
  status.parent = static_cast<pid_t>(parent);
  status.group = static_cast<pid_t>(group);
  status.session = static_cast<pid_t>(session);
  return status;
}

} // namespace pellmoor
