// PaneShutdown: ending the panes' process groups together.
#include "Tavrin/app/PaneShutdown.hpp"

#include "Common/ProcessInfo.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrin::app {

namespace {

using Clock = std::chrono::steady_clock;

int openProcessDescriptor(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Whether `pid` is still a child of this process that nobody reaped (running or a zombie).
bool isUnreapedChild(pid_t pid) {
  auto entry = pellmoor::processStatus(pid);
  return entry && entry->parent == ::getpid();
}

} // namespace

int endProcessGroups(const std::vector<pid_t>& leaders, std::chrono::milliseconds delay) {
  struct Watched {
    pollfd poll;
    Clock::time_point deadline;
  };
  const auto start = Clock::now();
  std::vector<Watched> watched;
  for (pid_t leader : leaders) {
    if (leader <= 0) continue;
    const int fd = openProcessDescriptor(leader);
    if (fd >= 0) watched.push_back({pollfd{fd, POLLIN, 0}, start + delay});
  }
  while (true) {
    const auto now = Clock::now();
    std::vector<Watched> running;
    for (auto entry : watched) {
      if ((entry.poll.revents & (POLLIN | POLLHUP | POLLERR)) || entry.deadline <= now) {
        ::close(entry.poll.fd);
      } else {
        entry.poll.revents = 0;
        running.push_back(entry);
      }
    }
    watched = std::move(running);
    if (watched.empty()) break;
    auto deadline = watched.front().deadline;
    std::vector<pollfd> polled;
    for (const auto& entry : watched) {
      deadline = std::min(deadline, entry.deadline);
      polled.push_back(entry.poll);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (::poll(polled.data(), polled.size(),
               static_cast<int>(std::max<std::int64_t>(1, left.count()))) < 0 &&
        errno != EINTR)
      break;
    for (std::size_t i = 0; i < polled.size(); ++i) watched[i].poll.revents = polled[i].revents;
  }
  for (const auto& entry : watched) ::close(entry.poll.fd);

  // A shell with job control puts each job in a group of its own, but all of them stay in the
  // pane's session: every group of every such session is killed, until none is left.
  std::set<pid_t> sessions;
  for (pid_t leader : leaders) {
    if (leader > 0 && leader != ::getsid(0)) sessions.insert(leader);
  }
  int killed = 0;
  for (int round = 0; round < 5; ++round) {
    std::set<pid_t> groups;
    for (const auto& process : pellmoor::allProcesses()) {
      if (process.state != 'Z' && sessions.count(process.session) && process.group != ::getpgrp())
        groups.insert(process.group);
    }
    if (groups.empty()) break;
    // A group or session id stays taken while any member lives, so this reaches no stranger.
    for (pid_t group : groups) {
      if (::kill(-group, SIGKILL) == 0) ++killed;
    }
  }
  return killed;
}

bool waitUntilReaped(const std::vector<pid_t>& children, std::chrono::milliseconds timeout,
                     const std::function<void()>& between) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    bool anyLeft = false;
    for (pid_t child : children) {
      if (child > 0 && isUnreapedChild(child)) anyLeft = true;
    }
    if (!anyLeft) return true;
    if (Clock::now() >= deadline) break;
    if (between) between();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The owners' reapers did not get there in time: collect what has exited ourselves.
  bool anyLeft = false;
  for (pid_t child : children) {
    if (child <= 0 || !isUnreapedChild(child)) continue;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) != child) anyLeft = true;
  }
  return !anyLeft;
}

} // namespace tavrin::app
