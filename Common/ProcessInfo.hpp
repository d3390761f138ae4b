// What /proc tells about another process: its arguments and its place in the process tree.
// Both the hook tool (to find the agent it runs for) and the application (to tell a pane's own
// agent from one started by hand, and to end a pane's process groups) read them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pellmoor {

// The whole of /proc/<pid>/<name>; nullopt when the process is gone or the file unreadable. A
// process that ends while it is read is gone, never an error.
std::optional<std::string> processFile(pid_t pid, const std::string& name);

// The arguments `pid` runs with (argv[0] first); nullopt when the process is gone or unreadable.
// A zombie's are empty.
std::optional<std::vector<std::string>> processArguments(pid_t pid);

struct ProcessStatus {
  pid_t pid = 0;
  char state = 0; // 'R', 'S', 'Z', ...
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  // The foreground process group of its controlling terminal; 0 or less without one.
  pid_t terminalGroup = 0;
  // Clock ticks after boot at which the process started: with the id, it tells a process from
  // a later one that was given the same id.
  unsigned long long started = 0;
};

// The state and tree ids of `pid`; nullopt when it is gone or unreadable.
std::optional<ProcessStatus> processStatus(pid_t pid);

// The processes whose parent is `pid` (started by any of its threads), in no order; nullopt when
// it is gone or unreadable. One that ends meanwhile may or may not be among them.
std::optional<std::vector<pid_t>> childProcesses(pid_t pid);

// Every process /proc lists (zombies included), as processStatus reads it; one that ends
// meanwhile is left out.
std::vector<ProcessStatus> allProcesses();

// The ids of `pid` in each pid namespace it belongs to, from the one /proc is mounted for to its
// own ("NSpid" in its status); nullopt when it is gone or unreadable.
std::optional<std::vector<pid_t>> namespaceProcessIds(pid_t pid);

// Whether `pid` is in the same pid namespace as the calling process; false when unreadable.
bool inOwnPidNamespace(pid_t pid);

// When a process with this start time (in clock ticks after boot, ProcessStatus::started)
// started, on the steady clock; none when the clocks cannot be read. Truncated to the tick, so
// never later than the real start.
std::optional<std::chrono::steady_clock::time_point> processStartedAt(unsigned long long started);

// A hook tool and the processes above it (its shell, a launcher, the agent), as this process
// reads them while the tool is still alive; what the agent it reports is can be told from this
// after the tool has gone.
struct HookToolAncestry {
  struct Process {
    pid_t pid = 0;
    unsigned long long started = 0;
    // The ids of the process in each pid namespace it belongs to (namespaceProcessIds); empty
    // when unreadable.
    std::vector<pid_t> namespaceIds;
  };
  // The tool is in this process's pid namespace.
  bool ownNamespace = false;
  // The tool first, then up to four processes above it (not the first process of the system).
  std::vector<Process> processes;
};

// Reads the tool `hookTool` and the processes above it; nullopt when the tool cannot be read.
// Only worth as much as the caller's knowledge that the tool was alive throughout.
std::optional<HookToolAncestry> readHookToolAncestry(pid_t hookTool);

// The agent process a hook tool reported, as this process sees it. The tool reports the id its
// own pid namespace gives the agent: one in this process's namespace is taken as it is; inside
// another one (a sandbox, `unshare -p`) it is the process above the tool that has the reported
// id in its innermost namespace. None when no such process was read: the agent cannot be told.
std::optional<pid_t> hookAgentProcess(pid_t reported, const HookToolAncestry& ancestry);

// The start time of the process the agent ran for the hook (the one just below `agent` on the
// way to the tool: the tool, or a shell that ran it), which starts the agent's count of the
// hook's time; the tool's own when `agent` is not among the processes read.
unsigned long long hookStartTime(const HookToolAncestry& ancestry, pid_t agent);

} // namespace pellmoor
