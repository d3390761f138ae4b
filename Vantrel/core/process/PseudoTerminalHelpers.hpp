// Putting a child program on a new pseudo-terminal: the start with the exact set-up the child
// performs before it runs the program, window-size and readiness queries on the master, the
// control bytes the child's terminal settings give a special meaning, and the default child
// environment.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <vector>

namespace vantrel {

// Exit status of a child whose program is not there or whose working directory it could not
// enter.
inline constexpr int childLaunchFailureStatus = 127;
// Exit status of a child whose program is there but cannot be run (no permission, a missing
// interpreter, not a program).
inline constexpr int childCannotExecuteStatus = 126;

struct ForkedChild {
  pid_t pid = -1;
  int masterDescriptor = -1; // close-on-exec, blocking; owned by the caller
};

// Both ends of a new pseudo-terminal, close-on-exec and owned by the caller.
struct OpenedTerminal {
  int master = -1;
  int slave = -1;
};

struct AvailableBytes {
  int status = -1;
  std::int32_t size = 0;
};

namespace PseudoTerminalHelpers {

// Starts a child on a new pseudo-terminal of the given size and executes the program with
// exactly the given argument vector (its first element is the name the child sees) and
// environment; the path is not searched. Absent when anything failed, with errno set. The
// child shares the caller's memory until it executes the program (nothing of the caller is
// copied) and the calling thread waits for that moment; other threads go on.
//
// The master is opened close-on-exec, and the child closes every descriptor above 2 before it
// executes, so no pane inherits another pane's master or the application's sockets. A working
// directory that cannot be entered is a launch failure: the child writes one line naming the
// folder and exits with status 127. A program that cannot be executed is reported the same way,
// with the reason, and status 127 (not there) or 126 (cannot run), as shells do; a file the
// kernel does not take for a program and that names no interpreter runs under /bin/sh.
std::optional<ForkedChild> forkAndExec(const std::string& path,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env,
                                       const std::optional<std::string>& currentDirectory,
                                       const winsize& desiredWindowSize);

// The two halves of forkAndExec, for a caller that starts the child on another thread than
// the one that made its terminal: a new pseudo-terminal of the given size (absent with errno
// set), and a child started on its slave end exactly as forkAndExec starts it (its pid, or -1
// with errno set). The slave stays the caller's to close; the calling thread waits for the
// child's exec.
std::optional<OpenedTerminal> openTerminal(const winsize& desiredWindowSize);
pid_t spawnOnTerminal(int slave, const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env,
                      const std::optional<std::string>& currentDirectory);

// TIOCSWINSZ on the master: 0 on success, -1 on failure.
int setWinSize(int masterPtyDescriptor, const winsize& windowSize);

// FIONREAD on the descriptor: the request's result and the count (0 when it failed).
AvailableBytes availableBytes(int fd);

// The control bytes (below 32, or 127) that the terminal settings on the master give a special
// meaning; absent for a negative descriptor or unreadable settings.
std::optional<std::set<std::uint8_t>> terminalControlBytesForPaste(int masterPtyDescriptor);

// The default child environment: TERM (xterm-256color when no name is given), COLORTERM when
// true colour is announced, LANG, then LOGNAME, USER, DISPLAY, LC_CTYPE and HOME when the
// parent defines them. Nothing else of the parent's environment is passed on.
std::vector<std::string> getEnvironmentVariables(const std::optional<std::string>& termName,
                                                 bool trueColor);

// "en_US.UTF-8" when that locale is installed, else "C.UTF-8" (always present in glibc).
const std::string& defaultLanguage();

} // namespace PseudoTerminalHelpers

} // namespace vantrel
