// Reading /proc/<pid>/cmdline, stat and status.
#include "Common/ProcessInfo.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace pellmoor {

namespace {

// The whole of a /proc file; nullopt when it cannot be read. A process that ends while it is
// read fails the read (ESRCH): it is gone, not an error to raise.
std::optional<std::string> readFile(const std::string& path) {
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

// The numeric entries of a /proc folder: processes, or a process's threads.
template <class Visit> bool forEachId(const std::string& folder, Visit&& visit) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (id > 0 && *end == '\0') visit(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  return true;
}

// The ids of a blank-separated list (a thread's children, a status line's NSpid).
void appendIds(const std::string& text, std::vector<pid_t>& ids) {
  const char* cursor = text.c_str();
  for (;;) {
    char* next = nullptr;
    const long id = std::strtol(cursor, &next, 10);
    if (next == cursor) break;
    ids.push_back(static_cast<pid_t>(id));
    cursor = next;
  }
}

// Kernels built without them have no per-thread lists of children.
bool kernelListsChildren() {
  static const bool lists = ::access("/proc/thread-self/children", R_OK) == 0;
  return lists;
}

} // namespace

std::optional<std::string> processFile(pid_t pid, const std::string& name) {
  return readFile("/proc/" + std::to_string(pid) + "/" + name);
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

std::optional<std::vector<pid_t>> childProcesses(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  if (kernelListsChildren()) {
    // Each thread lists the children it started; a thread that ends meanwhile has none left.
    const bool read = forEachId(tasks, [&](pid_t thread) {
      const auto list = readFile(tasks + std::to_string(thread) + "/children");
      if (!list) return;
      appendIds(*list, children);
    });
    if (!read) return std::nullopt;
    return children;
  }
  // Every process's parent, then: a few hundred short reads.
  forEachId("/proc", [&](pid_t other) {
    const auto status = other != pid ? processStatus(other) : std::nullopt;
    if (status && status->parent == pid) children.push_back(other);
  });
  if (!processStatus(pid)) return std::nullopt;
  return children;
}

std::vector<ProcessStatus> allProcesses() {
  std::vector<ProcessStatus> found;
  forEachId("/proc", [&](pid_t pid) {
    if (auto status = processStatus(pid)) found.push_back(*status);
  });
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
  appendIds(ids, found);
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

std::optional<std::chrono::steady_clock::time_point> processStartedAt(unsigned long long started) {
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (ticksPerSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  const auto sinceBoot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  const auto startedAfterBoot =
      std::chrono::nanoseconds(static_cast<std::int64_t>(started) * 1'000'000'000 / ticksPerSecond);
  return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(sinceBoot -
                                                                               startedAfterBoot);
}

std::optional<HookToolAncestry> readHookToolAncestry(pid_t hookTool) {
  // The tool, a shell that ran it, a launcher, the agent.
  constexpr int kMaxHops = 4;
  if (hookTool <= 0) return std::nullopt;
  const auto tool = processStatus(hookTool);
  if (!tool) return std::nullopt;
  HookToolAncestry ancestry;
  ancestry.ownNamespace = inOwnPidNamespace(hookTool);
  ancestry.processes.push_back({hookTool, tool->started, {}});
  pid_t parent = tool->parent;
  for (int hop = 0; hop < kMaxHops && parent > 1; ++hop) {
    const auto status = processStatus(parent);
    if (!status) break;
    ancestry.processes.push_back(
        {parent, status->started, namespaceProcessIds(parent).value_or(std::vector<pid_t>{})});
    parent = status->parent;
  }
  return ancestry;
}

std::optional<pid_t> hookAgentProcess(pid_t reported, const HookToolAncestry& ancestry) {
  if (reported <= 0) return std::nullopt;
  if (ancestry.ownNamespace) return reported;
  for (std::size_t i = 1; i < ancestry.processes.size(); ++i) {
    const auto& ids = ancestry.processes[i].namespaceIds;
    // Only a process seen in a namespace of its own: the same id out here is another process.
    if (ids.size() > 1 && ids.back() == reported) return ancestry.processes[i].pid;
  }
  return std::nullopt;
}

unsigned long long hookStartTime(const HookToolAncestry& ancestry, pid_t agent) {
  if (ancestry.processes.empty()) return 0;
  for (std::size_t i = 1; i < ancestry.processes.size(); ++i)
    if (ancestry.processes[i].pid == agent) return ancestry.processes[i - 1].started;
  return ancestry.processes.front().started;
}

} // namespace pellmoor
