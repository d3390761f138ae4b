// Child reaping with waitid on a pidfd (the child's pid where pidfds are unavailable).
#include "Vantrel/core/process/LocalProcessChildReaper.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel {
namespace {

// Direct system calls: the C library's pidfd header of Debian 12 lacks C linkage for C++.
int openProcessDescriptor(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int sendSignalThrough(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int waitStatusFrom(const siginfo_t& info) {
  switch (info.si_code) {
  case CLD_EXITED:
    return (info.si_status & 0xff) << 8;
  case CLD_KILLED:
    return info.si_status & 0x7f;
  case CLD_DUMPED:
    return (info.si_status & 0x7f) | 0x80;
  default:
    return info.si_status & 0x7f;
  }
}

// waitid on the child, through its pidfd where there is one.
int waitOnChild(pid_t pid, int pidfd, siginfo_t& info, int options) {
  std::memset(&info, 0, sizeof info);
  return pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, options)
                    : ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
}

// What /proc says of a process: its state letter, its process group and session, the foreground
// group of its terminal (0 or -1 without one) and the processor time it used, in clock ticks.
// Absent once the process is gone or its entry cannot be read.
struct ProcessActivity {
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
  pid_t terminalGroup = 0;
  std::uint64_t ticks = 0;
};

std::optional<ProcessActivity> processActivity(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t length = ::read(file, buffer, sizeof buffer - 1);
  ::close(file);
  if (length <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(length));
  // The command name may hold anything, ")" included: the fields start after the last one.
  const auto nameEnd = text.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(text.substr(nameEnd + 1))};
  ProcessActivity activity;
  std::string skipped;
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  // state (3), ppid, pgrp, session, tty_nr, tpgid (8), then flags … cmajflt (fields 9 to 13),
  // then utime and stime.
  fields >> activity.state >> skipped >> activity.group >> activity.session >> skipped >>
      activity.terminalGroup;
  for (int field = 9; field <= 13; ++field) fields >> skipped;
  if (!(fields >> user >> system)) return std::nullopt;
  activity.ticks = user + system;
  return activity;
}

// Whether a live process of the group belongs to the session.
bool inSession(pid_t group, pid_t session) {
  DIR* folder = ::opendir("/proc");
  if (!folder) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::optional<ProcessActivity> process = processActivity(static_cast<pid_t>(pid));
    if (process && process->group == group && process->session == session &&
        process->state != 'Z') {
      found = true;
      break;
    }
  }
  ::closedir(folder);
  return found;
}

} // namespace

LocalProcessChildReaper::LocalProcessChildReaper(pid_t pid) : _pid(pid) {
  if (pid < 0) {
    std::abort();
  }
  _pidfd = openProcessDescriptor(pid);
}

LocalProcessChildReaper::~LocalProcessChildReaper() {
  if (_pidfd >= 0) {
    ::close(_pidfd);
  }
}

bool LocalProcessChildReaper::waitForExit() {
  for (;;) {
    siginfo_t info;
    const int result = waitOnChild(_pid, _pidfd, info, WEXITED | WNOWAIT);
    if (result == 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

bool LocalProcessChildReaper::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info;
    const int result = waitOnChild(_pid, _pidfd, info, WEXITED | WNOWAIT | WNOHANG);
    if (result == 0 && info.si_pid != 0) return true;
    if (result != 0 && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (_pidfd >= 0) {
      // A pidfd turns readable when the child exits.
      pollfd ready{_pidfd, POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(left.count()));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(left.count(), 10) * 1000));
    }
  }
}

bool LocalProcessChildReaper::waitForExitWhileWorking(std::chrono::milliseconds minimum,
                                                      std::chrono::milliseconds maximum) {
  const auto end = std::chrono::steady_clock::now() + maximum;
  if (waitForExit(minimum)) return true;
  // Processor time is counted in ticks of 10 ms: a look every quarter second sees a child that
  // works at all between two looks, even one that gets only a small share of a busy machine.
  constexpr std::chrono::milliseconds interval{250};
  std::optional<ProcessActivity> before = processActivity(_pid);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (waitForExit(std::min(interval, left))) return true;
    const std::optional<ProcessActivity> now = processActivity(_pid);
    if (!now) return waitForExit(std::chrono::milliseconds(0));
    const bool working =
        now->state == 'R' || now->state == 'D' || (before && now->ticks != before->ticks);
    if (!working) return false;
    before = now;
  }
}

void LocalProcessChildReaper::waitWhileRunning(std::chrono::milliseconds timeout) {
  constexpr std::chrono::milliseconds interval{5};
  for (auto waited = std::chrono::milliseconds(0); waited < timeout; waited += interval) {
    const std::optional<ProcessActivity> now = processActivity(_pid);
    if (!now || now->state != 'R') return;
    if (waitForExit(interval)) return;
  }
}

std::optional<int> LocalProcessChildReaper::reap() {
  const bool exited = waitForExit();
  std::lock_guard guard(_lock);
  if (_reaped) {
    return _status;
  }
  _reaped = true;
  _signalAllowed = false;
  if (!exited) {
    return std::nullopt;
  }
  for (;;) {
    siginfo_t info;
    const int result = waitOnChild(_pid, _pidfd, info, WEXITED);
    if (result == 0) {
      if (info.si_pid == _pid) {
        _status = waitStatusFrom(info);
      }
      return _status;
    }
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

bool LocalProcessChildReaper::sendSignal(int signal) {
  std::lock_guard guard(_lock);
  if (!_signalAllowed) {
    return false;
  }
  if (_pidfd >= 0) {
    return sendSignalThrough(_pidfd, signal) == 0;
  }
  return ::kill(_pid, signal) == 0;
}

std::optional<pid_t> LocalProcessChildReaper::foregroundJob() {
  std::lock_guard guard(_lock);
  if (!_signalAllowed) return std::nullopt;
  const std::optional<ProcessActivity> child = processActivity(_pid);
  if (!child || child->session != _pid || child->terminalGroup <= 0 ||
      child->terminalGroup == child->group)
    return std::nullopt;
  return child->terminalGroup;
}

bool LocalProcessChildReaper::killGroup(std::optional<pid_t> job) {
  std::lock_guard guard(_lock);
  if (!_signalAllowed) {
    return false;
  }
  // Not reaped yet, so the child's pid, and the id of its session, name no other process: a
  // group with a member in that session is still the job it was.
  bool sent = job && *job > 0 && inSession(*job, _pid) && ::kill(-*job, SIGKILL) == 0;
  const std::optional<ProcessActivity> child = processActivity(_pid);
  if (child && child->group == _pid) {
    sent = ::kill(-_pid, SIGKILL) == 0 || sent;
  } else {
    sent = (_pidfd >= 0 ? sendSignalThrough(_pidfd, SIGKILL) : ::kill(_pid, SIGKILL)) == 0 || sent;
  }
  return sent;
}

std::optional<std::int32_t> LocalProcessChildReaper::exitCode(std::optional<int> waitStatus) {
  if (!waitStatus || (*waitStatus & 0x7f) != 0) {
    return std::nullopt;
  }
  return (*waitStatus >> 8) & 0xff;
}

} // namespace vantrel
