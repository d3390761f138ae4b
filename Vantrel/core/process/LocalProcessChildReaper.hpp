// The only way a local process signals or reaps its child. Signals and the reaping happen under
// one lock, and a process-id descriptor names the child, so no signal can reach a recycled
// process id. Never waits on any process but its own child.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace vantrel {

class LocalProcessChildReaper {
public:
  explicit LocalProcessChildReaper(pid_t pid);
  ~LocalProcessChildReaper();
  LocalProcessChildReaper(const LocalProcessChildReaper&) = delete;
  LocalProcessChildReaper& operator=(const LocalProcessChildReaper&) = delete;

  pid_t pid() const { return _pid; }
  // The child's process-id descriptor, -1 where the kernel has none.
  int descriptor() const { return _pidfd; }

  // Waits until the child has exited without reaping it.
  bool waitForExit();
  // The same, for at most `timeout`; true once the child has exited.
  bool waitForExit(std::chrono::milliseconds timeout);
  // The same, but past `minimum` only while the child is at work (running, runnable, in an
  // uninterruptible wait, or using the processor since the last look), and never past
  // `maximum`: a shell that was hung up on may need seconds to write a long history on a busy
  // machine, while one asleep waiting for input would wait for ever. True once it has exited.
  bool waitForExitWhileWorking(std::chrono::milliseconds minimum,
                               std::chrono::milliseconds maximum);
  // Waits, for at most `timeout`, while the child is running or runnable rather than waiting.
  void waitWhileRunning(std::chrono::milliseconds timeout);
  // Waits for the exit, then reaps the child once; the wait status (as waitpid reports it),
  // absent when none could be obtained. Later calls return the same result.
  std::optional<int> reap();
  // Sends the signal unless the child has been reaped. True when it was sent.
  bool sendSignal(int signal);
  // The process group in the foreground of the terminal the child leads, when that is not the
  // child's own (a job of a shell with job control); absent once the child is reaped or the
  // terminal is gone (a hang-up takes it from every process of the session).
  std::optional<pid_t> foregroundJob();
  // Kills the child's own process group (the child alone where it leads none) and the given
  // job, while one of its processes is still in the child's session, unless the child has been
  // reaped. Its other jobs, and whatever left its job control or its session, are not touched.
  // True when anything was killed.
  bool killGroup(std::optional<pid_t> job = std::nullopt);

  // The exit code in a wait status: absent when the child was ended by a signal.
  static std::optional<std::int32_t> exitCode(std::optional<int> waitStatus);

private:
  const pid_t _pid;
  int _pidfd = -1;
  std::mutex _lock;
  bool _signalAllowed = true;
  bool _reaped = false;
  std::optional<int> _status;
};

} // namespace vantrel
