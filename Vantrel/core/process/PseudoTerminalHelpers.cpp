// Pseudo-terminal spawn. The child shares the parent's memory until it executes the program
// (clone with CLONE_VM | CLONE_VFORK, as posix_spawn does): nothing of a large parent is
// copied, so a start costs the same whatever the application's size. The child runs on a
// stack of its own, with every signal blocked until its handlers are back to the defaults, and
// calls only async-signal-safe functions that write nothing but errno; everything it needs is
// prepared before the clone.
#include "Vantrel/core/process/PseudoTerminalHelpers.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <memory>
#include <sched.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

// The child code runs on a stack the sanitizer does not know and shares the parent's shadow
// memory: it must not be instrumented.
#if defined(__SANITIZE_ADDRESS__)
#define CHILD_CODE __attribute__((no_sanitize_address))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHILD_CODE __attribute__((no_sanitize_address))
#endif
#endif
#ifndef CHILD_CODE
#define CHILD_CODE
#endif

namespace vantrel::PseudoTerminalHelpers {
namespace {

constexpr const char* shellPath = "/bin/sh";

// A null-terminated vector of C strings that owns its storage.
class CStringVector {
public:
  explicit CStringVector(const std::vector<std::string>& strings) : _strings(strings) {
    _pointers.reserve(_strings.size() + 1);
    for (auto& s : _strings) {
      _pointers.push_back(s.data());
    }
    _pointers.push_back(nullptr);
  }
  char* const* get() { return _pointers.data(); }

private:
  std::vector<std::string> _strings;
  std::vector<char*> _pointers;
};

void closeQuietly(int fd) {
  if (fd >= 0) {
    ::close(fd);
  }
}

// Writes the whole buffer; async-signal-safe.
CHILD_CODE void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Closes every descriptor above 2; async-signal-safe.
CHILD_CODE void closeDescriptorsAbove2() {
  if (::close_range(3, ~0U, 0) == 0) {
    return;
  }
  // Kernels without close_range: close one by one up to the descriptor limit.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
    ::close(static_cast<int>(fd));
  }
}

// What the child needs to run the program: prepared before the fork.
struct ChildLaunch {
  const char* path;
  char* const* argv;
  char* const* envp;
  // The program read by /bin/sh, for a file the kernel cannot execute (a script without "#!").
  char* const* shellArgv;
  const char* directory;
  const std::string& directoryMessage;
  const std::string& failurePrefix; // "Cannot run PATH: "
};

CHILD_CODE void writeText(int fd, const char* text) {
  writeAll(fd, text, std::strlen(text));
}

// After execve failed with `error`: a line naming the reason, and the status shells give, 127
// for a program that is not there and 126 for one that is but cannot be run. Async-signal-safe
// (strerrordesc_np reads a constant table, unlike strerror).
[[noreturn]] CHILD_CODE void reportExecFailure(const ChildLaunch& launch, int error) {
  writeAll(STDERR_FILENO, launch.failurePrefix.data(), launch.failurePrefix.size());
  // A file that is there but whose interpreter is not.
  const bool present = ::access(launch.path, F_OK) == 0;
  if ((error == ENOENT || error == ENOTDIR) && present)
    writeText(STDERR_FILENO, "bad interpreter: ");
  const char* reason = ::strerrordesc_np(error);
  writeText(STDERR_FILENO, reason ? reason : "unknown error");
  writeText(STDERR_FILENO, "\r\n");
  ::_exit((error == ENOENT || error == ENOTDIR) && !present ? childLaunchFailureStatus
                                                            : childCannotExecuteStatus);
}

[[noreturn]] CHILD_CODE void runChild(int slave, const ChildLaunch& launch) {
  ::setsid();
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) {
    ::_exit(childLaunchFailureStatus);
  }
  ::dup2(slave, STDIN_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  ::dup2(slave, STDERR_FILENO);
  // dup2 onto itself keeps close-on-exec; clear it on the three standard descriptors.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    ::fcntl(fd, F_SETFD, 0);
  }
  closeDescriptorsAbove2();

  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  defaultAction.sa_flags = 0;
  // Every signal, real-time ones included: a handler of the parent must never run here, in
  // the parent's memory. The C library's own signals refuse the change, which is harmless.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) {
      continue;
    }
    ::sigaction(signal, &defaultAction, nullptr);
  }
  sigset_t emptySet;
  sigemptyset(&emptySet);
  if (::sigprocmask(SIG_SETMASK, &emptySet, nullptr) != 0) {
    ::_exit(childLaunchFailureStatus);
  }
  if (launch.directory != nullptr && ::chdir(launch.directory) != 0) {
    writeAll(STDERR_FILENO, launch.directoryMessage.data(), launch.directoryMessage.size());
    ::_exit(childLaunchFailureStatus);
  }
  ::execve(launch.path, launch.argv, launch.envp);
  int error = errno;
  if (error == ENOEXEC) {
    // As shells do: a file that is not a binary and names no interpreter is a shell script.
    ::execve(shellPath, launch.shellArgv, launch.envp);
    error = errno;
  }
  reportExecFailure(launch, error);
}

struct ChildStart {
  int slave;
  const ChildLaunch* launch;
};

CHILD_CODE int childMain(void* argument) {
  const auto* start = static_cast<const ChildStart*>(argument);
  runChild(start->slave, *start->launch);
}

// Room for the child's few frames, and for the C library's execve and error paths.
constexpr std::size_t childStackSize = 128 * 1024;

// Starts the child on its own stack; the calling thread waits until the child has executed
// the program or exited. The child's pid, or -1 with errno set.
pid_t spawnSharingMemory(int slave, const ChildLaunch& launch) {
  void* stack = ::mmap(nullptr, childStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    return -1;
  }
  // Blocked until the child has put every handler back to the default: a signal arriving in
  // between would otherwise run one of the parent's handlers on the parent's memory.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  ChildStart start{slave, &launch};
  const pid_t pid = ::clone(childMain, static_cast<char*>(stack) + childStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, childStackSize);
  errno = error;
  return pid;
}

} // namespace

std::optional<OpenedTerminal> openTerminal(const winsize& desiredWindowSize) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    return std::nullopt;
  }
  std::array<char, 128> slaveName{};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, slaveName.data(), slaveName.size()) != 0) {
    const int error = errno;
    closeQuietly(master);
    errno = error;
    return std::nullopt;
  }
  const int slave = ::open(slaveName.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const int error = errno;
    closeQuietly(master);
    errno = error;
    return std::nullopt;
  }
  winsize size = desiredWindowSize;
  ::ioctl(slave, TIOCSWINSZ, &size);
  return OpenedTerminal{master, slave};
}

pid_t spawnOnTerminal(int slave, const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env,
                      const std::optional<std::string>& currentDirectory) {
  // Everything the child touches is built here, before it starts.
  std::unique_ptr<CStringVector> argv;
  std::unique_ptr<CStringVector> envp;
  std::unique_ptr<CStringVector> shellArgv;
  std::string directoryMessage;
  std::string failurePrefix;
  try {
    argv = std::make_unique<CStringVector>(args);
    envp = std::make_unique<CStringVector>(env);
    std::vector<std::string> shellArgs{shellPath, path};
    if (!args.empty()) shellArgs.insert(shellArgs.end(), args.begin() + 1, args.end());
    shellArgv = std::make_unique<CStringVector>(shellArgs);
    failurePrefix = "Cannot run " + path + ": ";
    if (currentDirectory) {
      directoryMessage = "Cannot enter the working directory " + *currentDirectory + "\r\n";
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  const ChildLaunch launch{path.c_str(),
                           argv->get(),
                           envp->get(),
                           shellArgv->get(),
                           currentDirectory ? currentDirectory->c_str() : nullptr,
                           directoryMessage,
                           failurePrefix};
  return spawnSharingMemory(slave, launch);
}

std::optional<ForkedChild> forkAndExec(const std::string& path,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env,
                                       const std::optional<std::string>& currentDirectory,
                                       const winsize& desiredWindowSize) {
  const auto terminal = openTerminal(desiredWindowSize);
  if (!terminal) {
    return std::nullopt;
  }
  const pid_t pid = spawnOnTerminal(terminal->slave, path, args, env, currentDirectory);
  const int error = errno;
  closeQuietly(terminal->slave);
  if (pid < 0) {
    closeQuietly(terminal->master);
    errno = error;
    return std::nullopt;
  }
  return ForkedChild{pid, terminal->master};
}

int setWinSize(int masterPtyDescriptor, const winsize& windowSize) {
  winsize size = windowSize;
  return ::ioctl(masterPtyDescriptor, TIOCSWINSZ, &size) == 0 ? 0 : -1;
}

AvailableBytes availableBytes(int fd) {
  int count = 0;
  const int status = ::ioctl(fd, FIONREAD, &count);
  return AvailableBytes{status, status == -1 ? 0 : count};
}

std::optional<std::set<std::uint8_t>> terminalControlBytesForPaste(int masterPtyDescriptor) {
  if (masterPtyDescriptor < 0) {
    return std::nullopt;
  }
  termios settings{};
  if (::tcgetattr(masterPtyDescriptor, &settings) != 0) {
    return std::nullopt;
  }
  const long disabled = ::fpathconf(masterPtyDescriptor, _PC_VDISABLE);
  // Linux has no VDSUSP and no VSTATUS.
  static constexpr std::array slots = {VEOF,  VEOL,  VERASE, VINTR,  VKILL,    VQUIT,    VSTART,
                                       VSTOP, VSUSP, VEOL2,  VLNEXT, VDISCARD, VREPRINT, VWERASE};
  std::set<std::uint8_t> bytes;
  for (const auto slot : slots) {
    if (slot >= NCCS) {
      continue;
    }
    const auto value = static_cast<std::uint8_t>(settings.c_cc[slot]);
    if (value == 0) {
      continue;
    }
    if (disabled >= 0 && disabled < 256 && value == disabled) {
      continue;
    }
    if (value < 32 || value == 127) {
      bytes.insert(value);
    }
  }
  return bytes;
}

const std::string& defaultLanguage() {
  static const std::string language = [] {
    locale_t locale = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) {
      return std::string("C.UTF-8");
    }
    ::freelocale(locale);
    return std::string("en_US.UTF-8");
  }();
  return language;
}

std::vector<std::string> getEnvironmentVariables(const std::optional<std::string>& termName,
                                                 bool trueColor) {
  std::vector<std::string> environment;
  environment.push_back("TERM=" + termName.value_or("xterm-256color"));
  if (trueColor) {
    environment.emplace_back("COLORTERM=truecolor");
  }
  environment.push_back("LANG=" + defaultLanguage());
  for (const char* name : {"LOGNAME", "USER", "DISPLAY", "LC_CTYPE", "HOME"}) {
    if (const char* value = std::getenv(name)) {
      environment.push_back(std::string(name) + "=" + value);
    }
  }
  return environment;
}

} // namespace vantrel::PseudoTerminalHelpers
