// Reading /proc/<pid>/cmdline, stat and status.
#include "Common/ProcessInfo.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace pellmoor {

// A process that ends while it is read fails the read (ESRCH): it is gone, not an error to raise.
std::optional<std::string> processFile(pid_t pid, const std::string& name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

std::optional<std::vector<std::string>> processArguments(pid_t pid) {
  const auto read = processFile(pid, "cmdline");
  if (!read) return std::nullopt;
  const std::string& text = *read;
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
  const auto read = processFile(pid, "stat");
  if (!read || read->empty()) return std::nullopt;
  const std::string line = read->substr(0, read->find('\n'));
  // The command name may hold spaces and parentheses; the fields after its last ")" are fixed.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessStatus status;
  status.pid = pid;
  long parent = 0, group = 0, session = 0, terminalGroup = 0;
  // Fields 3 to 6, 8, then (skipping 9 to 21) the start time, field 22.
  if (std::sscanf(
          line.c_str() + close + 1,
          " %c %ld %ld %ld %*d %ld %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
          &status.state, &parent, &group, &session, &terminalGroup, &status.started) != 6)
    return std::nullopt;
  status.parent = static_cast<pid_t>(parent);
  status.group = static_cast<pid_t>(group);
  status.session = static_cast<pid_t>(session);
  status.terminalGroup = static_cast<pid_t>(terminalGroup);
  return status;
}

std::vector<ProcessStatus> allProcesses() {
  std::vector<ProcessStatus> found;
  DIR* folder = ::opendir("/proc");
  if (!folder) return found;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto status = processStatus(static_cast<pid_t>(pid))) found.push_back(*status);
  }
  ::closedir(folder);
  return found;
}

std::optional<std::vector<pid_t>> namespaceProcessIds(pid_t pid) {
  const auto read = processFile(pid, "status");
  if (!read) return std::nullopt;
  constexpr std::string_view kKey = "\nNSpid:";
  const auto at = read->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  const auto end = read->find('\n', at + kKey.size());
  const std::string ids = read->substr(at + kKey.size(), end - at - kKey.size());
  std::vector<pid_t> found;
  const char* cursor = ids.c_str();
  for (;;) {
    char* next = nullptr;
    const long id = std::strtol(cursor, &next, 10);
    if (next == cursor) break;
    found.push_back(static_cast<pid_t>(id));
    cursor = next;
  }
  if (found.empty()) return std::nullopt;
  return found;
}

bool inOwnPidNamespace(pid_t pid) {
  struct stat own {
  }, other{};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
  if (::stat("/proc/self/ns/pid", &own) != 0 || ::stat(path.c_str(), &other) != 0) return false;
  return own.st_dev == other.st_dev && own.st_ino == other.st_ino;
}

std::optional<pid_t> hookAgentProcess(pid_t reported, pid_t hookTool) {
  // The tool, a shell that ran it, a launcher, the agent.
  constexpr int kMaxHops = 4;
  if (reported <= 0 || hookTool <= 0) return std::nullopt;
  if (inOwnPidNamespace(hookTool)) return reported;
  pid_t at = hookTool;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    const auto status = processStatus(at);
    if (!status || status->parent <= 1) return std::nullopt;
    at = status->parent;
    const auto ids = namespaceProcessIds(at);
    if (!ids) return std::nullopt;
    // Only a process seen in a namespace of its own: the same id out here is another process.
    if (ids->size() > 1 && ids->back() == reported) return at;
  }
  return std::nullopt;
}

} // namespace pellmoor
