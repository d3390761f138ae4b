// This process's threads as the kernel names them, for tests of which threads exist.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace pellmoor::testing {

inline std::size_t threadsNamed(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

} // namespace pellmoor::testing
