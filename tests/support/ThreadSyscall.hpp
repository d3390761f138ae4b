// What a thread of this process, or a child process, is blocked in, as /proc shows it: lets a
// test wait until the other side has reached a wait (a poll, a sleep, a full pipe) instead of
// guessing how long that takes.
#pragma once

#include "Common/ProcessInfo.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace pellmoor::testing {

// The system call the task is in, or none when it runs or cannot be read.
inline std::optional<long> syscallAt(const std::string& taskFolder) {
  std::ifstream syscall(taskFolder + "/syscall");
  long number = -1;
  if (!(syscall >> number) || number < 0) return std::nullopt;
  return number;
}

inline std::optional<long> threadSyscall(pid_t thread) {
  return syscallAt("/proc/self/task/" + std::to_string(thread));
}

// A child process (single-threaded) blocked writing: its pipe or terminal is full. Read as the
// application reads /proc: one that ends meanwhile is gone.
inline bool processBlockedInWrite(pid_t process) {
  std::istringstream syscall(processFile(process, "syscall").value_or(""));
  long call = -1;
  return syscall >> call && (call == SYS_write || call == SYS_writev);
}

inline bool threadWaitsInPoll(pid_t thread) {
  const auto call = threadSyscall(thread);
  return call && (*call == SYS_poll || *call == SYS_ppoll);
}

inline bool threadSleeps(pid_t thread) {
  const auto call = threadSyscall(thread);
  return call && (*call == SYS_nanosleep || *call == SYS_clock_nanosleep);
}

// The first thread of this process with that name.
inline std::optional<pid_t> threadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    if (std::getline(comm, threadName) && threadName == name)
      return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return std::nullopt;
}

} // namespace pellmoor::testing
