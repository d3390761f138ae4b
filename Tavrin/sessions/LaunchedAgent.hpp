// Which process is a pane's own agent. An agent pane's shell runs the launch command (the agent,
// then `exec` of a plain login shell); another agent started by hand in that pane inherits its
// hook environment and reports under the pane's id, so what it reports must not be taken for
// the pane's conversation.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrin {

// Whether `agent` is the process the pane's shell `shell` started for its launch command: a
// child of the shell while the shell still runs with `launchArguments` (once the agent has
// ended, the shell has replaced itself and anything started there was started by hand).
// Read from /proc; false for processes that are gone.
bool isLaunchedAgent(pid_t agent, pid_t shell, const std::vector<std::string>& launchArguments);

} // namespace tavrin
