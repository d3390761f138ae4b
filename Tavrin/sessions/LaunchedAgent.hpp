// Which process is a pane's own agent. An agent pane's shell runs the launch command (the agent,
// then `exec` of a plain login shell); the agent may sit behind a launcher that does not exec
// (npx, a version manager's shim, a wrapper script), and the user may start the next agent by
// hand once the first has ended. Every agent started inside the pane inherits its hook
// environment and reports under the pane's id, so a nested one (started from the agent's own
// shell) must not be taken for the pane's agent.
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <sys/types.h>

namespace tavrin {

// A process told from a later one given the same id by its start time.
struct AgentProcess {
  pid_t pid = 0;
  unsigned long long started = 0;
  auto operator<=>(const AgentProcess&) const = default;
};

// Whether `agent` is the pane's own agent: walking up from it through its parents reaches the
// pane's shell `shell`, and none of the processes above it is one of `paneAgents` (the pane's
// agents seen so far) still running; an agent already among them is the pane's. Returns the
// process to remember, or none when it is not the pane's agent. Read from /proc.
std::optional<AgentProcess> paneAgentProcess(pid_t agent, pid_t shell,
                                             std::span<const AgentProcess> paneAgents);

} // namespace tavrin
