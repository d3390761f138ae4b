// The scheduling group the kernel keeps for each session (Linux's autogroups), as
// /proc/PID/autogroup shows it: "/autogroup-57 nice 0".
#pragma once

#include "Common/ProcessInfo.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace pellmoor::testing {

struct SessionGroup {
  std::string name;
  int nice = 0;
};

inline std::optional<SessionGroup> sessionGroupOf(pid_t pid) {
  const auto line = processFile(pid, "autogroup");
  if (!line) return std::nullopt;
  std::istringstream words(*line);
  SessionGroup group;
  std::string label;
  if (!(words >> group.name >> label >> group.nice) || label != "nice") return std::nullopt;
  return group;
}

// Whether this process may set its own group's nice: false where the kernel keeps no such
// groups. Writes back the value it has, so nothing changes.
inline bool sessionGroupsSettable() {
  const auto own = sessionGroupOf(::getpid());
  if (!own) return false;
  std::ofstream file("/proc/self/autogroup");
  file << own->nice;
  file.flush();
  return file.good();
}

} // namespace pellmoor::testing
