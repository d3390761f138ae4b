// Shared helpers of the application tests: paths in a temporary folder, the offscreen
// application object, and process helpers for tests that start real children.
#pragma once

#include "Tavrin/sessions/AppPaths.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"
#include "tests/support/Wait.hpp"

#include <QApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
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
};

// Every process whose parent is `parent`, zombies included.
inline std::vector<ProcessInfo> childrenOf(pid_t parent) {
  std::vector<ProcessInfo> found;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = item.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(item.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    ProcessInfo info;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &info.state, &ppid) != 2) continue;
    info.pid = static_cast<pid_t>(std::stol(name));
    info.parent = static_cast<pid_t>(ppid);
    if (info.parent == parent) found.push_back(info);
  }
  return found;
}

// Every descendant of `root` that is still running (not a zombie).
inline std::set<pid_t> livingDescendants(pid_t root) {
  std::set<pid_t> found;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t next = frontier.back();
    frontier.pop_back();
    for (const auto& child : childrenOf(next)) {
      if (child.state != 'Z' && found.insert(child.pid).second) frontier.push_back(child.pid);
    }
  }
  return found;
}

inline bool isAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Real processes make a real clock unavoidable.
using pellmoor::testing::waitUntil;

} // namespace tavrin::app::testing
