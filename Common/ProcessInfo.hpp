// What /proc tells about another process: its arguments and its place in the process tree.
// Both the hook tool (to find the agent it runs for) and the application (to tell a pane's own
// agent from one started by hand, and to end a pane's process groups) read them.
#pragma once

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

// Every process /proc lists (zombies included), as processStatus reads it; one that ends
// meanwhile is left out.
std::vector<ProcessStatus> allProcesses();

// The ids of `pid` in each pid namespace it belongs to, from the one /proc is mounted for to its
// own ("NSpid" in its status); nullopt when it is gone or unreadable.
std::optional<std::vector<pid_t>> namespaceProcessIds(pid_t pid);

// Whether `pid` is in the same pid namespace as the calling process; false when unreadable.
bool inOwnPidNamespace(pid_t pid);

// The agent process a hook tool reported, as this process sees it. The tool reports the id its
// own pid namespace gives the agent: one in this process's namespace is taken as it is; inside
// another one (a sandbox, `unshare -p`) it is the process above the tool (its parent, or one a
// shell or launcher further up) that has the reported id in its innermost namespace. None when
// no such process is found (the tool is gone, say): the agent cannot be told.
std::optional<pid_t> hookAgentProcess(pid_t reported, pid_t hookTool);

} // namespace pellmoor
