// Shared helpers of the application tests: paths in a temporary folder, the offscreen
// application object, and process helpers for tests that start real children.
#pragma once

#include "Common/ProcessInfo.hpp"
#include "Tavrin/sessions/AppPaths.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"
#include "tests/support/Wait.hpp"

#include <QApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrin::app::testing {

using tavrin::testing::pathsIn;
using tavrin::testing::processLoop;

// One offscreen application object for the whole test program.
inline QApplication& offscreenApplication() {
  static int argc = 1;
  static char name[] = "tavrin_app_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* application = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *application;
}

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;
  unsigned flags = 0; // the kernel's PF_* flags
};

// Every process whose parent is `parent`, zombies included. /proc is read as the application
// reads it: a process that ends while it is read is gone.
inline std::vector<ProcessInfo> childrenOf(pid_t parent) {
  std::vector<ProcessInfo> found;
  for (const auto& process : pellmoor::allProcesses()) {
    if (process.parent != parent) continue;
    ProcessInfo info{process.pid, process.parent, process.state};
    // The flags, field 9, are not among the status's fields.
    const auto stat = pellmoor::processFile(process.pid, "stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %u", &info.flags) != 1)
      continue;
    found.push_back(info);
  }
  return found;
}

// Whether `process` is already ending: it is exiting, or it has been sent SIGKILL. Nothing can
// stop either, though on a busy machine a process in the middle of a long system call (a fork,
// say) may take seconds to get there.
inline bool isEnding(const ProcessInfo& process) {
  constexpr unsigned exiting = 0x4; // PF_EXITING
  if (process.state == 'Z' || process.state == 'X' || (process.flags & exiting)) return true;
  std::istringstream status(pellmoor::processFile(process.pid, "status").value_or(""));
  constexpr unsigned long long kill = 1ull << (SIGKILL - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      if (std::stoull(line.substr(7), nullptr, 16) & kill) return true;
    }
  }
  return false;
}

// Every descendant of `root` that still runs and is not already ending. An ending process's
// children are still looked at: they may live on.
inline std::set<pid_t> livingDescendants(pid_t root) {
  std::set<pid_t> found;
  std::set<pid_t> seen;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t next = frontier.back();
    frontier.pop_back();
    for (const auto& child : childrenOf(next)) {
      if (!seen.insert(child.pid).second) continue;
      frontier.push_back(child.pid);
      if (!isEnding(child)) found.insert(child.pid);
    }
  }
  return found;
}

// Each process as "pid (state, group, session): arguments", for a failure to name what was left.
inline std::string describeProcesses(const std::set<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) {
    text += std::to_string(pid);
    if (const auto status = pellmoor::processStatus(pid))
      text += std::string(" (") + status->state + ", group " + std::to_string(status->group) +
              ", session " + std::to_string(status->session) + ")";
    text += ":";
    for (const auto& argument :
         pellmoor::processArguments(pid).value_or(std::vector<std::string>{}))
      text += " " + argument;
    text += "\n";
  }
  return text;
}

inline bool isAlive(pid_t pid) {
  const auto status = pellmoor::processStatus(pid);
  return status && status->state != 'Z';
}

// Real processes make a real clock unavoidable.
using pellmoor::testing::waitUntil;

} // namespace tavrin::app::testing
