// ChildProcess: the one way the application runs a short-lived helper program and reads what it
// prints (git, the login shell's lookup, the journal). Blocking; call it from a background
// thread. The child is started without a shell, its outputs are drained together so neither
// pipe can stall it, it is killed at the deadline and exactly this child is reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tavrin {

// A descriptor that becomes readable when the process exits (a pidfd, close-on-exec); -1 where
// the kernel has none, and the caller then looks for the exit on a short period instead.
int processExitDescriptor(pid_t pid);

struct ChildOptions {
  enum class ErrorOutput : std::uint8_t { capture, discard };

  // "NAME=value" entries; absent: this process's environment.
  std::optional<std::vector<std::string>> environment;
  ErrorOutput errorOutput = ErrorOutput::capture;
  // Standard input from /dev/null instead of this process's.
  bool nullInput = false;
  // The child leads a new session and process group (an interactive shell then finds no
  // terminal to take), and the whole group is killed at the deadline.
  bool ownSession = false;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Bytes kept of each output; the rest is read and dropped.
  std::size_t maxOutputBytes = 2'097'152;
  std::size_t maxErrorBytes = 65'536;
  // Sees the standard output kept so far after each read; returning true ends the run early
  // (the child, or its group, is killed). Runs on the calling thread.
  std::function<bool(std::string_view output)> enough;
};

struct ChildOutcome {
  int startError = 0; // errno of a failed start
  bool timedOut = false;
  bool stoppedEarly = false;  // `enough` ended the run
  bool exitedCleanly = false; // exit status 0
  std::string out;
  std::string err;
};

// Reading ends when the child exits: whatever it wrote before is still read, but a background
// grandchild that keeps the pipe open cannot hold the caller.
ChildOutcome runChild(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options);

} // namespace tavrin
