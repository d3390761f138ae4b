// Running a helper program: spawn, drain, deadline, reap.
#include "Tavrin/sessions/ChildProcess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with its output on pipes, collects what it prints until it exits, the deadline
// passes or the caller has seen enough, and then reaps it. One loop on the calling thread does
// this: it waits in poll on the pipes and an exit descriptor, drains what is there and asks
// waitpid about the child. Small owner objects close the descriptors on every return path. A kill
// comes before the reaping here, while the pid still belongs to the child.
extern char** environ;

namespace tavrin {

namespace {

// Sole owner of one descriptor; a negative value means none. Copying is deleted because two owners
// would close the same number twice, the second time perhaps after it had been reused.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }
  void adopt(int fd) {
    reset();
    _fd = fd;
  }
  void reset() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

private:
  int _fd = -1;
};

} // namespace

ChildOutcome runChild(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options) {
  ChildOutcome outcome;
  const bool captureErrors = options.errorOutput == ChildOptions::ErrorOutput::capture;
  int outPipe[2], errPipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
  // copy of a write end would hold the pipe open. The dup2 actions below give the child copies
  // that survive the exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    outcome.startError = errno;
    return outcome;
  }
  Fd outRead(outPipe[0]), outWrite(outPipe[1]), errRead, errWrite;
  if (captureErrors) {
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      outcome.startError = errno;
      return outcome;
    }
    errRead.adopt(errPipe[0]);
    errWrite.adopt(errPipe[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.nullInput) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  if (captureErrors)
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling whatever this process ignores or blocks.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  // argv and envp point into the strings of `program`, `args` and the options, so those must stay
  // unchanged until the spawn returns. A null pointer ends each list.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                         options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While this process still held a write end, the pipe could never report its end.
  outWrite.reset();
  errWrite.reset();
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    outcome.startError = rc;
    return outcome;
  }

  // In its own session the child leads its group, so the group's id is its pid.
  const auto killChild = [&] { ::kill(options.ownSession ? -pid : pid, SIGKILL); };
  Fd exited(processExitDescriptor(pid));
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  // Non-blocking reads let drain stop at an empty pipe; a blocking read could sit past the
  // deadline.
  if (errRead.get() >= 0) ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);

  std::string* sinks[2] = {&outcome.out, &outcome.err};
  const std::size_t limits[2] = {options.maxOutputBytes, options.maxErrorBytes};
  int readers[2] = {outRead.get(), errRead.get()};
  char buffer[65536];
  // Reads what is there now, up to a budget so a child that writes without pause cannot keep
  // the loop from its deadline; false when the pipe ended.
  const auto drain = [&](int i) {
    for (std::size_t budget = 1 << 20; budget > 0;) {
      ssize_t n = ::read(readers[i], buffer, sizeof buffer);
      if (n > 0) {
        budget -= std::min(budget, static_cast<std::size_t>(n));
        // Room left under the cap: with 2,097,152 bytes allowed and 2,090,000 kept, a read of
        // 65,536 adds 7,152 and drops the rest. Reading goes on beyond the cap so that a full pipe
        // does not stall the child.
        std::size_t room = limits[i] - std::min(limits[i], sinks[i]->size());
        sinks[i]->append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        if (i == 0 && options.enough && options.enough(outcome.out)) {
          outcome.stoppedEarly = true;
          return true;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      // End of file or a read error retires this reader. poll skips negative descriptors, so an
      // ended pipe no longer wakes the loop.
      readers[i] = -1;
      return false;
    }
    return true;
  };

  int status = 0;
  bool reaped = false;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (!outcome.stoppedEarly) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      outcome.timedOut = true;
      killChild();
      break;
    }
    pollfd fds[3] = {{readers[0], POLLIN, 0}, {readers[1], POLLIN, 0}, {exited.get(), POLLIN, 0}};
    // An exit descriptor wakes poll at the exit itself, so a second is only an upper bound.
    // Without one the loop must return every 20 ms to ask waitpid. The time left shortens either
    // wait: with 7 ms to go, poll gets 7.
    const int period = exited.get() >= 0 ? 1000 : 20;
    int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left, period)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i)
      if (readers[i] >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) drain(i);
    if (outcome.stoppedEarly) {
      killChild();
      break;
    }
    // Asked on every pass, whatever the pipes did: a child may close its outputs and run on, or
    // exit while a grandchild keeps them open.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      reaped = true;
      // What the child wrote before it ended is in the pipes; a grandchild may still hold them.
      for (int i = 0; i < 2 && !outcome.stoppedEarly; ++i)
        if (readers[i] >= 0) drain(i);
      break;
    }
  }
  if (!reaped) {
    // Blocks until a killed child is really gone, so that no zombie stays behind; EINTR only means
    // that a signal interrupted the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // WEXITSTATUS has a meaning only after WIFEXITED; a child ended by a signal has no exit status.
  outcome.exitedCleanly =
      !outcome.timedOut && !outcome.stoppedEarly && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

int processExitDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  // The guard above covers headers that lack the call, the result check a running kernel that
  // refuses it; both end in -1.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

} // namespace tavrin
