// The process tree behind a hook, read from /proc.
#include "Tavrin/sessions/LaunchedAgent.hpp"

#include "Common/ProcessInfo.hpp"

#include <algorithm>

namespace tavrin {

bool isLaunchedAgent(pid_t agent, pid_t shell, const std::vector<std::string>& launchArguments) {
  if (agent <= 1 || shell <= 1 || launchArguments.empty()) return false;
  const auto status = pellmoor::processStatus(agent);
  if (!status || status->parent != shell) return false;
  // argv[0] is the login shell's own name; the rest must still be the launch command.
  auto arguments = pellmoor::processArguments(shell);
  if (!arguments || arguments->empty()) return false;
  return std::equal(arguments->begin() + 1, arguments->end(), launchArguments.begin(),
                    launchArguments.end());
}

} // namespace tavrin
