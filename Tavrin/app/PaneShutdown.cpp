// PaneShutdown: ending the panes' process groups together.
#include "Tavrin/app/PaneShutdown.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <poll.h>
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
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name may hold spaces and parentheses; the fields after its last ")" are fixed.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  long parent = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return false;
  return parent == ::getpid();
}

} // namespace

int endProcessGroups(const std::vector<pid_t>& leaders, std::chrono::milliseconds delay) {
  std::vector<pollfd> watched;
  for (pid_t leader : leaders) {
    if (leader <= 0) continue;
    const int fd = openProcessDescriptor(leader);
    if (fd >= 0) watched.push_back(pollfd{fd, POLLIN, 0});
  }
  const auto deadline = Clock::now() + delay;
  while (true) {
    std::vector<pollfd> running;
    for (auto entry : watched) {
      if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
        ::close(entry.fd);
      } else {
        entry.revents = 0;
        running.push_back(entry);
      }
    }
    watched = std::move(running);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (watched.empty() || left.count() <= 0) break;
    if (::poll(watched.data(), watched.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  for (auto entry : watched) ::close(entry.fd);

  int killed = 0;
  for (pid_t leader : leaders) {
    // A group id stays taken while any member lives, so this never reaches a stranger's group.
    if (leader > 0 && leader != ::getpgrp() && ::kill(-leader, SIGKILL) == 0) ++killed;
  }
  return killed;
}

bool waitUntilReaped(const std::vector<pid_t>& children, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    bool anyLeft = false;
    for (pid_t child : children) {
      if (child > 0 && isUnreapedChild(child)) anyLeft = true;
    }
    if (!anyLeft) return true;
    if (Clock::now() >= deadline) break;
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
